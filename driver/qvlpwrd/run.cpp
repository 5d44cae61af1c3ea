#include "driver/qvlpwrd/run.h"

#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <ostream>
#include <vector>

#include "driver/filter.h"
#include "driver/qvlpwrd/control_socket.h"
#include "platform/kernel/sim/machine.h"
#include "platform/registry/hive.h"
#include "platform/registry/machine_hive.h"
#include "platform/win32/clock.h"

namespace qvl::qvlpwrd {

namespace {

using kernel::sim::SimulatedMachine;
using kernel::sim::TraceEvent;

constexpr char kGroup[] = "qvltools";
constexpr long kLookNs = 200'000'000;  // how often the disks are looked at

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

const char* StateName(LONG state) {
  static const char* const names[] = {"PWR_STOPPED", "PWR_ACTIVE", "PWR_STOPPING", "PWR_STARTING", "PWR_UNMANAGED"};
  return state >= 0 && state <= 4 ? names[state] : "unknown";
}

// What a change of state means for the disk.
const char* Meaning(LONG from, LONG to) {
  if (to == PWR_STOPPING) return "spin-down";
  if (to == PWR_STARTING) return "spin-up";
  if (from == PWR_STOPPING && to == PWR_STOPPED) return "stopped";
  if (from == PWR_STARTING && to == PWR_STOPPED) return "start failed, stopped";
  if (from == PWR_STARTING && to == PWR_ACTIVE) return "running";
  return "state set";
}

LONG StateOf(PFILTER_EXTENSION disk) {
  const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  const LONG state = disk->State;
  KfReleaseSpinLock(&disk->StateLock, irql);
  return state;
}

// Tells on stderr what the driver did: each change of a disk's state and
// each command that failed, with the disk's address.
class Watcher {
 public:
  Watcher(SimulatedMachine& machine, PDRIVER_OBJECT driver, std::ostream& log) : machine_(machine), log_(log) {
    for (const auto& disk : machine.Disks()) {
      PDEVICE_OBJECT filter = disk.partitions[0]->AttachedDevice;
      auto* ext = filter != nullptr && filter->DriverObject == driver
                      ? static_cast<PFILTER_EXTENSION>(filter->DeviceExtension)
                      : nullptr;
      disks_.push_back(ext);
      last_.push_back(ext ? StateOf(ext) : PWR_UNMANAGED);
    }
    seen_ = machine.trace().Commands().size();
  }

  void Look() {
    const std::vector<TraceEvent> commands = machine_.trace().Commands();
    for (; seen_ < commands.size(); ++seen_) {
      const TraceEvent& e = commands[seen_];
      if (SRB_STATUS(e.srbStatus) == SRB_STATUS_SUCCESS) continue;
      std::string line = Format("port %d path %d target %d LUN %d: command", e.port, e.pathId, e.targetId, e.lun);
      if (e.function == SRB_FUNCTION_EXECUTE_SCSI) {
        line += " [" + kernel::sim::HexBytes(e.cdb) + "]";
      } else {
        line += std::string(" ") + kernel::sim::SrbFunctionName(e.function);
      }
      line += Format(" failed, SrbStatus %02Xh", e.srbStatus);
      if (e.sense.size() >= 14) line += Format(", sense %Xh/%02Xh/%02Xh", e.sense[2] & 0x0F, e.sense[12], e.sense[13]);
      Say(line);
    }
    for (std::size_t i = 0; i < disks_.size(); ++i) {
      if (disks_[i] == nullptr) continue;
      const LONG state = StateOf(disks_[i]);
      if (state == last_[i]) continue;
      const auto& d = machine_.Disks()[i];
      Say(Format("port %d path %d target %d LUN %d: %s (%s -> %s)", d.port, d.pathId, d.targetId, d.lun,
                 Meaning(last_[i], state), StateName(last_[i]), StateName(state)));
      last_[i] = state;
    }
  }

  void Say(const std::string& line) { log_ << "qvlpwrd: " << line << std::endl; }

 private:
  SimulatedMachine& machine_;
  std::ostream& log_;
  std::vector<PFILTER_EXTENSION> disks_;
  std::vector<LONG> last_;
  std::size_t seen_ = 0;
};

// A shutdown request to a filter, as the system sends one when it stops.
void SendShutdown(PDEVICE_OBJECT filter) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, filter, nullptr, 0, nullptr, &event, &status);
  if (irp == nullptr) return;
  if (IofCallDriver(filter, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace

int RunDaemon(const RunOptions& options, std::ostream& log) {
  // SIGTERM and SIGINT are taken by this thread alone, at its own pace.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string error;
  std::unique_ptr<emulation::Machine> emulated = emulation::Machine::FromFile(options.machinePath, error);
  if (emulated == nullptr) {
    log << "qvlpwrd: " << error << "\n";
    return 1;
  }
  std::shared_ptr<registry::Hive> store = registry::Hive::Open(options.registryPath);
  if (!store->usable()) {
    log << "qvlpwrd: cannot open the store " << options.registryPath << "\n";
    return 1;
  }
  RealClock clock;
  SetClock(&clock);
  registry::SetMachineHive(store);
  int exitCode = 0;
  {
    auto machine = std::make_unique<SimulatedMachine>(std::move(emulated));
    PDRIVER_OBJECT driver = kernel::CreateDriverObject("\\Driver\\QvlPwr");
    kernel::UnicodeName registryPath("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QvlPwr");
    const NTSTATUS status = DriverEntry(driver, registryPath.get());
    std::unique_ptr<ControlSocket> socket;
    if (!NT_SUCCESS(status)) {
      log << Format("qvlpwrd: the driver did not load, status %08Xh\n", static_cast<ULONG>(status));
      exitCode = 1;
    } else {
      socket = ControlSocket::Listen(options.socketPath, DriverControl,
                                     [](const ucred& peer) { return RootOrGroupMember(peer, kGroup); }, error);
      if (socket == nullptr) {
        log << "qvlpwrd: " << error << "\n";
        exitCode = 1;
      }
    }
    if (exitCode == 0) {
      Watcher watcher(*machine, driver, log);
      watcher.Say(Format("running on %s: %u disk%s attached; control socket %s", options.machinePath.c_str(),
                         DisksAttached, DisksAttached == 1 ? "" : "s", options.socketPath.c_str()));
      const timespec look{0, kLookNs};
      for (;;) {
        const int signal = sigtimedwait(&stopSignals, nullptr, &look);
        watcher.Look();
        if (signal == SIGTERM || signal == SIGINT) break;
      }
      // Stopping as a system stops: no more control requests, the disks'
      // timers stopped by their shutdown requests, the kernel's threads
      // ended, and nothing left held.
      socket.reset();
      for (const auto& disk : machine->Disks()) {
        PDEVICE_OBJECT filter = disk.partitions[0]->AttachedDevice;
        if (filter != nullptr && filter->DriverObject == driver) SendShutdown(filter);
      }
      kernel::SetScheduling(kernel::Scheduling::kManual);
      for (const auto& disk : machine->Disks()) {
        PDEVICE_OBJECT filter = disk.partitions[0]->AttachedDevice;
        if (filter != nullptr && filter->DriverObject == driver) {
          ReleaseHeldRequests(static_cast<PFILTER_EXTENSION>(filter->DeviceExtension));
        }
      }
      watcher.Look();
      watcher.Say("stopped");
    }
    kernel::SetScheduling(kernel::Scheduling::kManual);
    machine.reset();
  }
  registry::SetMachineHive(nullptr);
  SetClock(nullptr);
  return exitCode;
}

}  // namespace qvl::qvlpwrd
