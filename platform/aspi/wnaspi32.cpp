// The two exported entry points of libwnaspi32.so, and the test hooks.
#include <memory>
#include <mutex>

#include "platform/aspi/aspi_manager.h"
#include "platform/aspi/aspi_test_hooks.h"
#include "platform/aspi/emulated_backend.h"

namespace {

std::mutex g_managerMutex;
std::unique_ptr<qvl::aspi::AspiManager> g_manager;

qvl::aspi::AspiManager& Manager() {
  std::lock_guard lock(g_managerMutex);
  if (!g_manager) {
    g_manager = std::make_unique<qvl::aspi::AspiManager>(qvl::aspi::MakeBackendFromEnvironment());
  }
  return *g_manager;
}

void Replace(std::unique_ptr<qvl::aspi::Backend> backend) {
  std::unique_ptr<qvl::aspi::AspiManager> old;
  {
    std::lock_guard lock(g_managerMutex);
    old = std::move(g_manager);
    if (backend) g_manager = std::make_unique<qvl::aspi::AspiManager>(std::move(backend));
  }
  old.reset();  // joins the old worker outside the lock
}

// Stops the worker thread before the library's memory goes away.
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

}  // extern "C"
