// The two exported entry points of libwnaspi32.so, and the test hooks.
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/aspi/aspi_manager.h"
#include "platform/aspi/aspi_test_hooks.h"
#include "platform/aspi/aspi_names.h"
#include "platform/aspi/emulated_backend.h"

namespace {

// Read on every request without a lock. Replacing the manager (a test's
// machine, unloading) happens while no request is being submitted, as
// FreeLibrary would be on the platform.
std::atomic<qvl::aspi::AspiManager*> g_manager{nullptr};
std::mutex g_replaceMutex;
std::atomic<bool> g_fellBack{false};

// `fellBack`: the backend is the emulated machine the library chose by itself.
qvl::aspi::AspiManager* NewManager(std::unique_ptr<qvl::aspi::Backend> backend, bool fellBack) {
  g_fellBack = fellBack;
  return new qvl::aspi::AspiManager(std::move(backend));
}

// The first call builds the manager from the environment.
__attribute__((noinline)) qvl::aspi::AspiManager& FirstManager() {
  std::lock_guard lock(g_replaceMutex);
  if (g_manager.load(std::memory_order_relaxed) == nullptr) {
    auto backend = qvl::aspi::MakeBackendFromEnvironment();
    g_manager.store(NewManager(std::move(backend), qvl::aspi::FellBackToEmulated()), std::memory_order_release);
  }
  return *g_manager.load(std::memory_order_relaxed);
}

inline qvl::aspi::AspiManager& Manager() {
  if (auto* manager = g_manager.load(std::memory_order_acquire)) [[likely]] return *manager;
  return FirstManager();
}

void Replace(std::unique_ptr<qvl::aspi::Backend> backend) {
  std::unique_ptr<qvl::aspi::AspiManager> old;
  {
    std::lock_guard lock(g_replaceMutex);
    old.reset(g_manager.exchange(
        backend ? NewManager(std::move(backend), false) : nullptr, std::memory_order_acq_rel));
  }
  old.reset();  // ends the old manager's requests outside the lock
}

// Stops the library's threads before its memory goes away. A thread still in
// a transport call is left running: the library is linked so that its code
// stays mapped (see CMakeLists.txt).
struct ShutdownAtUnload {
  ~ShutdownAtUnload() { Replace(nullptr); }
} g_shutdownAtUnload;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) DWORD GetASPI32SupportInfo() {
  return Manager().SupportInfo();
}

__attribute__((visibility("default"))) DWORD SendASPI32Command(void* srb) {
  return Manager().Send(srb);
}

// Why the transport could not start (already reported on stderr), or null.
__attribute__((visibility("default"))) const char* QvlAspiStartupError() {
  Manager();
  return qvl::aspi::StartupError();
}

__attribute__((visibility("default"))) int QvlAspiEmulatedFallback() {
  Manager();
  return g_fellBack ? 1 : 0;
}

__attribute__((visibility("default"))) void QvlAspiUseMachine(qvl::emulation::Machine* machine) {
  if (machine == nullptr) {
    Replace(nullptr);
    return;
  }
  Replace(std::make_unique<qvl::aspi::EmulatedBackend>(*machine));
}

__attribute__((visibility("default"))) void QvlAspiUseBackend(qvl::aspi::Backend* backend) {
  Replace(std::unique_ptr<qvl::aspi::Backend>(backend));
}

__attribute__((visibility("default"))) void QvlAspiShutdown() { Replace(nullptr); }

__attribute__((visibility("default"))) int QvlAspiPendingCount() {
  return Manager().PendingCount();
}

__attribute__((visibility("default"))) int QvlAspiDescribeDevice(BYTE ha, BYTE target, BYTE lun,
                                                                 QvlAspiDeviceNames* names) {
  if (names == nullptr) return 0;
  qvl::aspi::DeviceNames found;
  if (!Manager().DescribeDevice(ha, target, lun, found)) return 0;
  *names = QvlAspiDeviceNames{};
  names->host = found.host;
  names->channel = found.channel;
  names->target = found.target;
  names->lun = found.lun;
  names->peripheralType = found.peripheralType;
  // Node names longer than the fields are left out rather than cut.
  if (found.generic.size() < sizeof names->generic) found.generic.copy(names->generic, found.generic.size());
  if (found.device.size() < sizeof names->device) found.device.copy(names->device, found.device.size());
  return 1;
}

}  // extern "C"
