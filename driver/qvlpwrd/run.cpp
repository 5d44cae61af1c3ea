#include "driver/qvlpwrd/run.h"

#include <signal.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <vector>

#include "driver/filter.h"
#include "driver/qvlpwrd/control_socket.h"
#include "driver/qvlpwrd/daemon_core.h"
#include "driver/qvlpwrd/daemon_log.h"
#include "driver/qvlpwrd/disk_attachment.h"
#include "platform/kernel/linux/machine.h"
#include "platform/kernel/sim/machine.h"
#include "platform/registry/hive.h"
#include "platform/registry/machine_hive.h"
#include "platform/win32/clock.h"

namespace qvl::qvlpwrd {

namespace {

constexpr char kGroup[] = "qvltools";

// The machine's reports of disks that come and go, handed to the driver.
class Listener final : public kernel::real::DiskListener {
 public:
  Listener(DiskAttachment& disks, DaemonCore& core) : disks_(disks), core_(core) {}
  void DiskArrived(ULONG number) override {
    disks_.Arrived(number);
    core_.DisksAttached();
  }
  void DiskLeaving(ULONG number) override { disks_.Leaving(number); }
  bool DiskReleased(ULONG number, ULONG portRequests) override { return disks_.Released(number, portRequests); }
  void DiskRefusesStartStop(ULONG number) override { disks_.RefusesStartStop(number); }

 private:
  DiskAttachment& disks_;
  DaemonCore& core_;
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

// The driver's disk filters.
std::vector<PDEVICE_OBJECT> DiskFilters(PDRIVER_OBJECT driver) {
  std::vector<PDEVICE_OBJECT> filters;
  for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
    if (device == ControlDevice) continue;
    auto* ext = static_cast<PFILTER_EXTENSION>(device->DeviceExtension);
    if (ext->PartitionNumber == 0 && ext->DiskFilter == ext) filters.push_back(device);
  }
  return filters;
}

// Stopping as a system stops: the disks' timers stopped by their shutdown
// requests, the kernel's threads ended, and nothing left held.
void ShutDownDisks(PDRIVER_OBJECT driver) {
  for (PDEVICE_OBJECT filter : DiskFilters(driver)) SendShutdown(filter);
  kernel::SetScheduling(kernel::Scheduling::kManual);
  for (PDEVICE_OBJECT filter : DiskFilters(driver)) {
    ReleaseHeldRequests(static_cast<PFILTER_EXTENSION>(filter->DeviceExtension));
  }
}

// Waits for SIGTERM or SIGINT; each SIGHUP meanwhile reloads the settings.
int WaitForStop(const sigset_t& signals, DaemonCore& core) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGTERM || signal == SIGINT) return signal;
    if (signal == SIGHUP) core.Reload();
  }
}

}  // namespace

int RunDaemon(const RunOptions& options, std::ostream& out, bool journal) {
  // SIGTERM, SIGINT and SIGHUP are taken by this thread alone, when it waits
  // for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  DaemonLog log(out, journal);
  std::string error;
  // The socket first: a second daemon stops here, before it touches a disk.
  std::unique_ptr<SocketClaim> claim = SocketClaim::Take(options.socketPath, error);
  if (claim == nullptr) {
    log.Say(kLogError, error);
    return 1;
  }
  std::unique_ptr<emulation::Machine> emulated;
  if (!options.machinePath.empty()) {
    emulated = emulation::Machine::FromFile(options.machinePath, error);
    if (emulated == nullptr) {
      log.Say(kLogError, error);
      return 1;
    }
  }
  std::shared_ptr<registry::Hive> store = registry::Hive::Open(options.registryPath);
  if (!store->usable()) {
    log.Say(kLogError, "cannot open the store " + options.registryPath);
    return 1;
  }
  RealClock clock;
  SetClock(&clock);
  registry::SetMachineHive(store);
  kernel::SetDebugPrintSink(log.Sink());
  int exitCode = 0;
  {
    // The machine below the driver, built before the driver starts.
    std::unique_ptr<kernel::sim::SimulatedMachine> simulated;
    std::unique_ptr<kernel::real::LinuxMachine> real;
    DaemonCore::Options coreOptions;
    coreOptions.metricsFile = options.metricsFile;
    if (emulated != nullptr) {
      simulated = std::make_unique<kernel::sim::SimulatedMachine>(std::move(emulated));
    } else {
      kernel::real::MachineOptions machineOptions;
      machineOptions.sysRoot = options.sysRoot;
      machineOptions.devRoot = options.devRoot;
      machineOptions.log = [&log](int priority, const std::string& line) { log.Say(priority, line); };
      real = std::make_unique<kernel::real::LinuxMachine>(std::move(machineOptions));
      log.SetNames([machine = real.get()](unsigned port, unsigned path, unsigned target, unsigned lun) {
        return machine->BlockName(static_cast<UCHAR>(port), static_cast<UCHAR>(path), static_cast<UCHAR>(target),
                                  static_cast<UCHAR>(lun));
      });
      coreOptions.names = [machine = real.get()](const DiskAddress& a) {
        return machine->BlockName(static_cast<UCHAR>(a.port), static_cast<UCHAR>(a.path), static_cast<UCHAR>(a.target),
                                  static_cast<UCHAR>(a.lun));
      };
    }

    PDRIVER_OBJECT driver = kernel::CreateDriverObject("\\Driver\\QvlPwr");
    DiskAttachment disks(driver);
    // Recording before the driver starts: nothing it does is missed.
    auto core = std::make_unique<DaemonCore>(disks, log, coreOptions);
    kernel::UnicodeName registryPath("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QvlPwr");
    const NTSTATUS status = DriverEntry(driver, registryPath.get());
    std::unique_ptr<ControlSocket> socket;
    if (status == STATUS_NO_SUCH_DEVICE && real != nullptr) {
      // Disks that arrive later are taken then.
      log.Say(kLogNotice, "no disk to manage yet; waiting for disks to appear");
    } else if (!NT_SUCCESS(status)) {
      char text[64];
      std::snprintf(text, sizeof text, "the driver did not load, status %08Xh", static_cast<ULONG>(status));
      log.Say(kLogError, text);
      exitCode = 1;
    }
    if (exitCode == 0) {
      socket = std::make_unique<ControlSocket>(
          std::move(claim),
          [&core](std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outputLength) {
            return core->Handle(code, input, outputLength);
          },
          [](const ucred& peer) { return RootOrGroupMember(peer, kGroup); }, core->Limits());
      core->OnLimits([s = socket.get()](ControlLimits limits) { s->SetLimits(limits); });
      core->DisksAttached();
      if (!options.metricsFile.empty() && !core->WriteMetricsFile(error)) log.Say(kLogError, error);
    }
    if (exitCode == 0) {
      Listener listener(disks, *core);
      if (real != nullptr) real->Start(&listener);
      char text[512];
      std::snprintf(text, sizeof text, "running on %s: %u disk%s attached; control socket %s",
                    real != nullptr ? "this machine's disks" : options.machinePath.c_str(), DisksAttached,
                    DisksAttached == 1 ? "" : "s", options.socketPath.c_str());
      log.Say(kLogInfo, text);
      WaitForStop(signals, *core);
      socket.reset();
      core->StopThread();
      // No disk comes or goes from here on. Disks stay restartable by the
      // kernel: one may still be stopped.
      if (real != nullptr) real->Stop();
      ShutDownDisks(driver);
      log.Say(kLogInfo, "stopped");
    }
    core->StopThread();
    kernel::SetScheduling(kernel::Scheduling::kManual);
    simulated.reset();
    real.reset();
    // No disk reports anything from here on.
    core.reset();
  }
  kernel::SetDebugPrintSink(nullptr);
  registry::SetMachineHive(nullptr);
  SetClock(nullptr);
  return exitCode;
}

}  // namespace qvl::qvlpwrd
