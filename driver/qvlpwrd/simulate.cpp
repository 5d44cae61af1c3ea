#include "driver/qvlpwrd/simulate.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "driver/filter.h"
#include "platform/kernel/sim/machine.h"
#include "platform/win32/clock.h"
#include "platform/registry/hive.h"
#include "platform/registry/machine_hive.h"

namespace qvl::qvlpwrd {

namespace {

using kernel::sim::SimulatedMachine;
using kernel::sim::TraceEvent;
using registry::Hive;
using registry::HiveStatus;

constexpr std::int64_t kUnitsPerSecond = 10'000'000;
constexpr std::int64_t kUnitsPerDay = 86'400 * kUnitsPerSecond;
constexpr char kServicesRoot[] = "System\\CurrentControlSet\\Services\\";
constexpr char kDeviceMapPorts[] = "Hardware\\DeviceMap\\Scsi\\Scsi Port ";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Copies the values and subkeys below `fromKey`; the first failure stops
// the copy and is returned.
HiveStatus CopyKey(Hive& from, Hive::KeyId fromKey, Hive& to, Hive::KeyId toKey) {
  registry::HiveValue value;
  for (std::size_t i = 0;; ++i) {
    HiveStatus status = from.EnumValue(fromKey, i, &value);
    if (status == HiveStatus::kNotFound) break;
    if (status == HiveStatus::kOk) {
      status = to.SetValue(toKey, value.name, value.type, value.data.data(), value.data.size());
    }
    if (status != HiveStatus::kOk) return status;
  }
  std::string name;
  for (std::size_t i = 0;; ++i) {
    HiveStatus status = from.EnumKey(fromKey, i, &name);
    if (status == HiveStatus::kNotFound) break;
    Hive::KeyId child = 0;
    Hive::KeyId copy = 0;
    if (status == HiveStatus::kOk) status = from.OpenKey(fromKey, name, &child);
    if (status == HiveStatus::kOk) status = to.CreateKey(toKey, name, &copy);
    if (status == HiveStatus::kOk) status = CopyKey(from, child, to, copy);
    if (status != HiveStatus::kOk) return status;
  }
  return HiveStatus::kOk;
}

// The store as it is now, in memory, or null when it cannot be read whole:
// a simulation on part of the user's settings would tell a wrong story. A
// missing file reads as an empty store and is not created. A hive says why
// it failed on stderr itself, once; `error` is then left empty so that the
// reason is not told twice.
std::shared_ptr<Hive> ReadStore(const std::string& path, std::string& error) {
  std::shared_ptr<Hive> copy = Hive::OpenInMemory();
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) {
    error = "cannot look for the store " + path + ": " + ec.message();
    return nullptr;
  }
  if (!exists) return copy;
  std::shared_ptr<Hive> file = Hive::Open(path);
  if (!file->usable()) return nullptr;
  HiveStatus copied = HiveStatus::kOk;
  const HiveStatus committed = copy->Transact(registry::TxKind::kWrite, [&] {
    copied = CopyKey(*file, Hive::kRootKey, *copy, Hive::kRootKey);
    return copied == HiveStatus::kOk;
  });
  if (copied == HiveStatus::kOk && committed == HiveStatus::kOk) return copy;
  if (file->lastError().empty() && copy->lastError().empty()) {
    error = "cannot read the store " + path + " whole: " +
            registry::HiveStatusText(copied != HiveStatus::kOk ? copied : committed);
  }
  return nullptr;
}

const char* StateName(LONG state) {
  switch (state) {
    case PWR_STOPPED: return "PWR_STOPPED";
    case PWR_ACTIVE: return "PWR_ACTIVE";
    case PWR_STOPPING: return "PWR_STOPPING";
    case PWR_STARTING: return "PWR_STARTING";
    case PWR_UNMANAGED: return "PWR_UNMANAGED";
    default: return "unknown";
  }
}

std::string Quarter(LONG quarter) {
  if (quarter < 0) return "none";
  return Format("%d (%02d:%02d)", quarter, quarter / 4, (quarter % 4) * 15);
}

// What the driver left on one disk at one moment.
struct DiskView {
  bool attached = false;
  std::vector<ULONG> filtered;  // partition numbers with a filter
  LONG state = 0;
  ULONG idleLimit = 0;
  LONG powerDown = -1;
  LONG powerUp = -1;
  ULONG quarterTick = 0;
  bool timerRunning = false;
  bool removable = false;
};

PDEVICE_OBJECT FilterAbove(PDEVICE_OBJECT device, PDRIVER_OBJECT driver) {
  for (PDEVICE_OBJECT d = device->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
    if (d->DriverObject == driver) return d;
  }
  return nullptr;
}

std::vector<DiskView> Look(SimulatedMachine& machine, PDRIVER_OBJECT driver) {
  std::vector<DiskView> views;
  for (const auto& disk : machine.Disks()) {
    DiskView view;
    for (std::size_t k = 0; k < disk.partitions.size(); ++k) {
      PDEVICE_OBJECT filter = FilterAbove(disk.partitions[k], driver);
      if (filter == nullptr) continue;
      view.filtered.push_back(static_cast<ULONG>(k));
      if (k != 0) continue;
      auto* ext = static_cast<PFILTER_EXTENSION>(filter->DeviceExtension);
      view.attached = true;
      KIRQL irql = KfAcquireSpinLock(&ext->StateLock);
      view.state = ext->State;
      view.idleLimit = ext->IdleLimit;
      KfReleaseSpinLock(&ext->StateLock, irql);
      view.powerDown = ext->PowerDownQuarter;
      view.powerUp = ext->PowerUpQuarter;
      view.quarterTick = ext->QuarterTick;
      view.timerRunning = ext->TimerRunning != 0;
      view.removable = ext->Removable != 0;
    }
    views.push_back(std::move(view));
  }
  return views;
}

std::string StateLine(const DiskView& view) {
  return Format("%s, idle limit %u s, power-down %s, power-up %s, quarter tick %u, timer %s%s",
                StateName(view.state), view.idleLimit, Quarter(view.powerDown).c_str(),
                Quarter(view.powerUp).c_str(), view.quarterTick, view.timerRunning ? "running" : "stopped",
                view.removable ? ", removable media" : "");
}

std::string CommandLine(const TraceEvent& e) {
  std::string line;
  if (e.function == SRB_FUNCTION_EXECUTE_SCSI) {
    const char* name = e.cdb.empty() ? "" : kernel::sim::CommandName(e.cdb[0]);
    line = (*name ? std::string(name) : Format("command %02Xh", e.cdb.empty() ? 0 : e.cdb[0])) + " [" +
           kernel::sim::HexBytes(e.cdb) + "]";
    if ((e.srbFlags & SRB_FLAGS_DATA_OUT) && !e.data.empty()) {
      line += Format(", %u bytes out: ", e.transferred) + kernel::sim::HexBytes(e.data);
    }
  } else {
    line = kernel::sim::SrbFunctionName(e.function);
  }
  line += Format(" -> SrbStatus %02Xh", e.srbStatus);
  const UCHAR outcome = SRB_STATUS(e.srbStatus);
  if (outcome == SRB_STATUS_SUCCESS) {
    line += " (success)";
  } else {
    line += outcome == kernel::sim::SRB_STATUS_REQUEST_FLUSHED ? " (flushed" : " (failed";
    if (e.srbStatus & SRB_STATUS_QUEUE_FROZEN) line += ", queue frozen";
    line += ")";
  }
  if (e.scsiStatus == SCSISTAT_CHECK_CONDITION && e.sense.size() >= 14) {
    line += Format(", CHECK CONDITION %Xh/%02Xh/%02Xh", e.sense[2] & 0x0F, e.sense[12], e.sense[13]);
  }
  if ((e.srbFlags & SRB_FLAGS_DATA_IN) && !e.data.empty()) {
    line += Format(", %u bytes in: ", e.transferred) + kernel::sim::HexBytes(e.data);
  }
  return line;
}

std::string StorePath(const std::string& path) {
  const std::size_t n = sizeof(kServicesRoot) - 1;
  if (path.size() >= n && strncasecmp(path.c_str(), kServicesRoot, n) == 0) return path.substr(n);
  return path;
}

struct Findings {
  const TraceEvent* address = nullptr;      // the address question of Partition0
  const TraceEvent* ioAddress = nullptr;    // the device map query of its port
  std::vector<const TraceEvent*> settings;  // queries of the disk's key
  std::vector<const TraceEvent*> commands;
};

std::string DeviceKey(const SCSI_ADDRESS& a) {
  return Format("%sQvlPwr\\ScsiPort%d\\%04d\\%02d%02d", kServicesRoot, a.PortNumber, a.PathId, a.TargetId, a.Lun);
}

void Report(std::ostream& out, SimulatedMachine& machine, const std::vector<TraceEvent>& events,
            const std::vector<DiskView>& initial, const std::vector<DiskView>* later, int seconds) {
  const auto& disks = machine.Disks();
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const auto& disk = disks[i];
    Findings f;
    const std::string partition0 = Format("\\Device\\Harddisk%u\\Partition0", disk.number);
    for (const TraceEvent& e : events) {
      if (e.kind == TraceEvent::Kind::kAddress && e.deviceName == partition0 && f.address == nullptr) {
        f.address = &e;
      }
    }
    SCSI_ADDRESS address{};
    if (f.address != nullptr && NT_SUCCESS(f.address->status)) address = f.address->address;
    for (const TraceEvent& e : events) {
      if (e.kind == TraceEvent::Kind::kRegistry && e.registry.kind == kernel::RegistryCall::Kind::kQuery) {
        if (f.address != nullptr && f.ioAddress == nullptr && e.timeMs >= f.address->timeMs &&
            SameText(e.registry.path, kDeviceMapPorts + std::to_string(address.PortNumber)) &&
            SameText(e.registry.valueName, "IOAddress")) {
          f.ioAddress = &e;
        }
        if (f.address != nullptr && SameText(e.registry.path, DeviceKey(address))) f.settings.push_back(&e);
      } else if (e.kind == TraceEvent::Kind::kCommand && e.port == disk.port && e.pathId == disk.pathId &&
                 e.targetId == disk.targetId && e.lun == disk.lun) {
        f.commands.push_back(&e);
      }
    }

    out << "\ndisk " << disk.number << ": " << partition0 << ", "
        << (disk.partitions.size() > 1 ? Format("%zu partition%s", disk.partitions.size() - 1,
                                              disk.partitions.size() > 2 ? "s" : "")
                                       : "no partitions")
        << (disk.removable ? ", removable media" : "") << "\n";
    const DiskView& view = initial[i];
    if (f.address == nullptr) {
      out << "  skipped: never asked for its SCSI address\n";
      continue;
    }
    if (!NT_SUCCESS(f.address->status)) {
      out << Format("  skipped: no SCSI address (status %08Xh)\n", static_cast<ULONG>(f.address->status));
      continue;
    }
    out << Format("  address: port %d, path %d, target %d, LUN %d\n", address.PortNumber, address.PathId,
                  address.TargetId, address.Lun);
    ULONG io = 0;
    if (f.ioAddress != nullptr && NT_SUCCESS(f.ioAddress->registry.status) && f.ioAddress->registry.present) {
      io = f.ioAddress->registry.value;
      out << Format("  port I/O address: %Xh\n", io);
    } else {
      out << "  port I/O address: none\n";
    }
    if (!view.attached) {
      if (io == 0) {
        out << "  skipped: its port has no I/O address\n";
      } else if (io == 0x1F0 || io == 0x170) {
        out << Format("  skipped: its port is at the standard ATA address %Xh\n", io);
      } else {
        out << "  skipped: no filter could be attached\n";
      }
      continue;
    }
    out << "  attached: filters on";
    for (ULONG k : view.filtered) out << " Partition" << k;
    out << "\n";
    for (const TraceEvent* e : f.settings) {
      out << "  setting " << e->registry.valueName << ": "
          << (!NT_SUCCESS(e->registry.status) ? std::string("no key")
              : e->registry.present          ? Format("%08Xh", e->registry.value)
                                             : std::string("absent"))
          << "\n";
    }
    for (const TraceEvent* e : f.commands) out << "  command: " << CommandLine(*e) << "\n";
    out << "  initial state: " << StateLine(view) << "\n";
    if (later != nullptr) out << "  after " << seconds << " s: " << StateLine((*later)[i]) << "\n";
  }

  out << "\nstore writes:\n";
  bool any = false;
  for (const TraceEvent& e : events) {
    if (e.kind != TraceEvent::Kind::kRegistry || e.registry.kind == kernel::RegistryCall::Kind::kQuery) continue;
    any = true;
    const std::string status =
        NT_SUCCESS(e.registry.status) ? "" : Format(" (failed, %08Xh)", static_cast<ULONG>(e.registry.status));
    if (e.registry.kind == kernel::RegistryCall::Kind::kCreateKey) {
      out << "  " << StorePath(e.registry.path) << ": key created" << status << "\n";
    } else {
      out << "  " << StorePath(e.registry.path) << " " << e.registry.valueName << " = "
          << Format("%08Xh", e.registry.value) << status << "\n";
    }
  }
  if (!any) out << "  none\n";
}

}  // namespace

std::optional<int> ParseTimeOfDay(const std::string& text) {
  int h = 0, m = 0, s = 0;
  char tail = 0;
  const int n = std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &tail);
  const bool withSeconds = n == 3 && text.size() == 8;
  const bool withoutSeconds = n == 2 && text.size() == 5;
  if (!withSeconds && !withoutSeconds) return std::nullopt;
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return h * 3600 + m * 60 + s;
}

int RunSimulate(const SimulateOptions& options, std::ostream& out, std::ostream& err) {
  std::string error;
  std::unique_ptr<emulation::Machine> machine = emulation::Machine::FromFile(options.machinePath, error);
  if (machine == nullptr) {
    err << "qvlpwrd: " << error << "\n";
    return 1;
  }
  std::string storePath = options.registryPath;
  if (storePath.empty()) {
    registry::HiveLocation where =
        registry::ChooseHiveLocation(std::getenv("QVL_REGISTRY"), std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    storePath = where.path;
  }
  std::shared_ptr<Hive> store = ReadStore(storePath, error);
  if (store == nullptr) {
    if (!error.empty()) err << "qvlpwrd: " << error << "\n";
    return 1;
  }

  // The virtual clock starts at the real date, at the time asked for.
  RealClock real;
  const std::int64_t bias = real.LocalBias100ns();
  std::int64_t system = real.SystemTime100ns();
  if (options.startOfDay) {
    std::int64_t local = system + bias;
    local = local - local % kUnitsPerDay + *options.startOfDay * kUnitsPerSecond;
    system = local - bias;
  }
  // The driver's service key is there on any machine the driver is installed on.
  Hive::KeyId serviceKey;
  const HiveStatus keyed = store->CreateKey(Hive::kRootKey, std::string(kServicesRoot) + "QvlPwr", &serviceKey);
  if (keyed != HiveStatus::kOk) {
    err << "qvlpwrd: cannot add the driver's service key to the copy of the store: " << registry::HiveStatusText(keyed)
        << "\n";
    return 1;
  }

  VirtualClock clock(/*autoAdvance=*/true);
  clock.SetSystemTimeAtZero(system);
  clock.SetLocalBias(bias);
  SetClock(&clock);
  registry::SetMachineHive(store);

  {
    VirtualClock::Participant self(clock);
    // Timers wait until the start has been looked at.
    kernel::SetScheduling(kernel::Scheduling::kManual);
    auto simulated = std::make_unique<SimulatedMachine>(std::move(machine));
    PDRIVER_OBJECT driver = kernel::CreateDriverObject("\\Driver\\QvlPwr");
    kernel::UnicodeName registryPath("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QvlPwr");
    const NTSTATUS status = DriverEntry(driver, registryPath.get());
    const std::vector<DiskView> initial = Look(*simulated, driver);

    std::vector<DiskView> later;
    if (options.seconds > 0) {
      kernel::SetScheduling(kernel::Scheduling::kThreads);
      KEVENT never;
      KeInitializeEvent(&never, NotificationEvent, FALSE);
      LARGE_INTEGER timeout;
      timeout.QuadPart = -static_cast<LONGLONG>(options.seconds) * kUnitsPerSecond;
      KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
      kernel::SetScheduling(kernel::Scheduling::kManual);
      later = Look(*simulated, driver);
    }

    LARGE_INTEGER local{};
    local.QuadPart = system + bias;
    TIME_FIELDS start;
    RtlTimeToTimeFields(&local, &start);
    std::size_t attached = 0;
    for (const DiskView& view : initial) attached += view.attached ? 1 : 0;

    out << "machine: " << options.machinePath << ", " << simulated->PortCount() << " SCSI port"
        << (simulated->PortCount() == 1 ? "" : "s") << ", " << simulated->Disks().size() << " disk"
        << (simulated->Disks().size() == 1 ? "" : "s") << "\n";
    out << "store: " << storePath << " (read into memory; nothing is written back)\n";
    out << Format("start: %04d-%02d-%02d %02d:%02d:%02d local time\n", start.Year, start.Month, start.Day,
                  start.Hour, start.Minute, start.Second);
    if (NT_SUCCESS(status)) {
      out << Format("driver: loaded, %zu of %zu disks attached\n", attached, simulated->Disks().size());
    } else {
      out << Format("driver: not loaded, status %08Xh\n", static_cast<ULONG>(status));
    }
    PDEVICE_OBJECT control = kernel::FindNamedDevice("\\DosDevices\\QVLPWR");
    out << "control device: "
        << (control != nullptr ? "\\Device\\QVLPWR, link \\DosDevices\\QVLPWR" : "none") << "\n";
    const std::vector<TraceEvent> events = simulated->trace().Events();
    Report(out, *simulated, events, initial, options.seconds > 0 ? &later : nullptr, options.seconds);

    // The machine stops as a system does: first the kernel's timer and work
    // threads, so that no driver routine runs any more, then the machine
    // below (its ports fail what they still hold). The driver has no unload
    // routine; its devices stay until the program ends.
    kernel::SetScheduling(kernel::Scheduling::kManual);
    simulated.reset();
  }
  registry::SetMachineHive(nullptr);
  SetClock(nullptr);
  return 0;
}

}  // namespace qvl::qvlpwrd
