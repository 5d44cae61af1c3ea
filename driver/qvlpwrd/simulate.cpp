/*
 * Loads an emulated machine from a file, copies the settings store into memory and starts the
 * driver on that machine under a virtual clock set to today's local date, optionally at a chosen
 * time of day. RunSimulate takes the first view of every disk with Look before any kernel thread
 * runs. It then either waits a number of virtual seconds and looks again, or hands a parsed
 * scenario to a Player. Report reads the machine's trace to explain, disk by disk, why each disk
 * was skipped or attached, and which settings, commands and store writes followed. FailPlan is
 * shared between the machine's command responder, which consumes its entries on the ports'
 * threads, and the Player, which adds them.
 */
#include "driver/qvlpwrd/simulate.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <memory>
#include <ostream>
#include <vector>

#include "driver/filter.h"
#include "emulation/command.h"
#include "emulation/sense.h"
#include "platform/kernel/sim/machine.h"
#include "settings/disk_key.h"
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
// One local day in 100-ns units, 864,000,000,000; RunSimulate uses it to cut a local time back to
// midnight.
constexpr std::int64_t kUnitsPerDay = 86'400 * kUnitsPerSecond;
// The prefix joined in DeviceKey and in the driver's service key, and stripped again by StorePath
// when store writes are listed.
constexpr char kServicesRoot[] = "System\\CurrentControlSet\\Services\\";
// The port number is appended to this prefix, so port 2 becomes "...Scsi Port 2"; the result is
// compared without regard to case against the paths the driver queried.
constexpr char kDeviceMapPorts[] = "Hardware\\DeviceMap\\Scsi\\Scsi Port ";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text longer than 255 characters is cut short, because vsnprintf fills at most the 256-byte
// buffer, terminator included.
std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Registry paths and value names are matched without regard to case, as the store treats them.
bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Copies the values and subkeys below `fromKey`; the first failure stops
// the copy and is returned.
HiveStatus CopyKey(Hive& from, Hive::KeyId fromKey, Hive& to, Hive::KeyId toKey) {
  registry::HiveValue value;
  // Values are enumerated by index until kNotFound; any other status from the enumeration or from
  // SetValue ends the copy with that status.
  for (std::size_t i = 0;; ++i) {
    HiveStatus status = from.EnumValue(fromKey, i, &value);
    if (status == HiveStatus::kNotFound) break;
    if (status == HiveStatus::kOk) {
      status = to.SetValue(toKey, value.name, value.type, value.data.data(), value.data.size());
    }
    if (status != HiveStatus::kOk) return status;
  }
  std::string name;
  // Subkeys are copied depth first: each one is opened in the source, created with the same name
  // under the target, and then copied by recursion.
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
  // The in-memory copy is built first, so a store file that does not exist yet gives an empty
  // store and the file is never created.
  std::shared_ptr<Hive> copy = Hive::OpenInMemory();
  std::error_code ec;
  // The error_code form reports a path that cannot be checked, such as one in a directory that
  // cannot be read, instead of throwing.
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) {
    error = "cannot look for the store " + path + ": " + ec.message();
    return nullptr;
  }
  if (!exists) return copy;
  std::shared_ptr<Hive> file = Hive::Open(path);
  // An unusable hive has already reported its failure on stderr, so `error` is left empty here.
  if (!file->usable()) return nullptr;
  HiveStatus copied = HiveStatus::kOk;
  // The whole copy runs inside one write transaction. The lambda's result tells Transact whether
  // the copy succeeded, and `copied` keeps the copy's own status for the message.
  const HiveStatus committed = copy->Transact(registry::TxKind::kWrite, [&] {
    copied = CopyKey(*file, Hive::kRootKey, *copy, Hive::kRootKey);
    return copied == HiveStatus::kOk;
  });
  // The store counts as read only when both the copy and the commit succeeded.
  if (copied == HiveStatus::kOk && committed == HiveStatus::kOk) return copy;
  // A message is written only when neither hive recorded an error of its own. A failure in the
  // copy is named in preference to a failure in the commit.
  if (file->lastError().empty() && copy->lastError().empty()) {
    error = "cannot read the store " + path + " whole: " +
            registry::HiveStatusText(copied != HiveStatus::kOk ? copied : committed);
  }
  return nullptr;
}

// The driver's power state as its constant's name, for state lines and transitions; any other
// value prints as "unknown".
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

// A quarter-hour index with its clock time: 37 gives "37 (09:15)", since 37/4 is 9 and 37%4 is 1,
// which is 15 minutes. A negative index prints "none".
std::string Quarter(LONG quarter) {
  if (quarter < 0) return "none";
  return Format("%d (%02d:%02d)", quarter, quarter / 4, (quarter % 4) * 15);
}

// What the driver left on one disk at one moment.
struct DiskView {
  // Set only when Partition0 has a filter, because the disk's power state lives in that filter's
  // extension.
  bool attached = false;
  std::vector<ULONG> filtered;  // partition numbers with a filter
  LONG state = 0;
  ULONG idleLimit = 0;
  // Minus one means no quarter is set, which Quarter prints as "none".
  LONG powerDown = -1;
  LONG powerUp = -1;
  ULONG quarterTick = 0;
  bool timerRunning = false;
  bool removable = false;
};

// Walks the attachment chain upward from `device` and returns the first device object owned by
// `driver`, or null when the driver has no device above it.
PDEVICE_OBJECT FilterAbove(PDEVICE_OBJECT device, PDRIVER_OBJECT driver) {
  for (PDEVICE_OBJECT d = device->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
    if (d->DriverObject == driver) return d;
  }
  return nullptr;
}

// Gives one view per machine disk in the machine's order, so index i always matches Disks()[i] in
// Report and in the later view.
std::vector<DiskView> Look(SimulatedMachine& machine, PDRIVER_OBJECT driver) {
  std::vector<DiskView> views;
  for (const auto& disk : machine.Disks()) {
    DiskView view;
    // k is the partition index, and Partition0, the whole disk, is at k 0; every filtered
    // partition is listed, but only Partition0 supplies the state.
    for (std::size_t k = 0; k < disk.partitions.size(); ++k) {
      PDEVICE_OBJECT filter = FilterAbove(disk.partitions[k], driver);
      if (filter == nullptr) continue;
      view.filtered.push_back(static_cast<ULONG>(k));
      if (k != 0) continue;
      auto* ext = static_cast<PFILTER_EXTENSION>(filter->DeviceExtension);
      view.attached = true;
      // State and IdleLimit are read under the extension's StateLock; the remaining fields are
      // read after the lock is released.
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

// One command and its outcome; `data` adds the bytes moved.
std::string CommandLine(const TraceEvent& e, bool data = true) {
  std::string line;
  if (e.function == SRB_FUNCTION_EXECUTE_SCSI) {
    // An empty CDB has no name and prints as "command 00h"; a known opcode prints by its name,
    // followed by the CDB bytes.
    const char* name = e.cdb.empty() ? "" : kernel::sim::CommandName(e.cdb[0]);
    line = (*name ? std::string(name) : Format("command %02Xh", e.cdb.empty() ? 0 : e.cdb[0])) + " [" +
           kernel::sim::HexBytes(e.cdb) + "]";
    // Bytes sent to the device are listed before the status; bytes received are listed after it,
    // near the end.
    if (data && (e.srbFlags & SRB_FLAGS_DATA_OUT) && !e.data.empty()) {
      line += Format(", %u bytes out: ", e.transferred) + kernel::sim::HexBytes(e.data);
    }
  } else {
    line = kernel::sim::SrbFunctionName(e.function);
  }
  line += Format(" -> SrbStatus %02Xh", e.srbStatus);
  // SRB_STATUS masks off flag bits such as queue frozen, so the outcome alone is compared with
  // success, and the flag is reported separately.
  const UCHAR outcome = SRB_STATUS(e.srbStatus);
  if (outcome == SRB_STATUS_SUCCESS) {
    line += " (success)";
  } else {
    line += outcome == kernel::sim::SRB_STATUS_REQUEST_FLUSHED ? " (flushed" : " (failed";
    if (e.srbStatus & SRB_STATUS_QUEUE_FROZEN) line += ", queue frozen";
    line += ")";
  }
  // Fixed-format sense data: the sense key is the low nibble of byte 2, and the codes are bytes 12
  // and 13, so at least 14 bytes are needed.
  if (e.scsiStatus == SCSISTAT_CHECK_CONDITION && e.sense.size() >= 14) {
    line += Format(", CHECK CONDITION %Xh/%02Xh/%02Xh", e.sense[2] & 0x0F, e.sense[12], e.sense[13]);
  }
  if (data && (e.srbFlags & SRB_FLAGS_DATA_IN) && !e.data.empty()) {
    line += Format(", %u bytes in: ", e.transferred) + kernel::sim::HexBytes(e.data);
  }
  return line;
}

std::string StorePath(const std::string& path) {
  const std::size_t n = sizeof(kServicesRoot) - 1;
  // For example, "System\CurrentControlSet\Services\QvlPwr\X" lists as "QvlPwr\X"; any path
  // outside the services root is left as it is.
  if (path.size() >= n && strncasecmp(path.c_str(), kServicesRoot, n) == 0) return path.substr(n);
  return path;
}

struct Findings {
  // These point into Report's `events`, so they are valid only while that vector lives.
  const TraceEvent* address = nullptr;      // the address question of Partition0
  const TraceEvent* ioAddress = nullptr;    // the device map query of its port
  std::vector<const TraceEvent*> settings;  // queries of the disk's key
  std::vector<const TraceEvent*> commands;
};

std::string DeviceKey(const SCSI_ADDRESS& a) {
  // The disk's settings key under the driver's service key, named by its port, path, target and
  // LUN.
  return std::string(kServicesRoot) + "QvlPwr\\" + DiskKeyPath(DiskKey{a.PortNumber, a.PathId, a.TargetId, a.Lun});
}

void Report(std::ostream& out, SimulatedMachine& machine, const std::vector<TraceEvent>& events,
            const std::vector<DiskView>& initial, const std::vector<DiskView>* later, int seconds) {
  const auto& disks = machine.Disks();
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const auto& disk = disks[i];
    Findings f;
    const std::string partition0 = Format("\\Device\\Harddisk%u\\Partition0", disk.number);
    for (const TraceEvent& e : events) {
      // Only the first SCSI address question asked of this disk's Partition0 counts.
      if (e.kind == TraceEvent::Kind::kAddress && e.deviceName == partition0 && f.address == nullptr) {
        f.address = &e;
      }
    }
    SCSI_ADDRESS address{};
    // When the question failed, the address stays all zeros. The disk is skipped further down
    // before that address is printed.
    if (f.address != nullptr && NT_SUCCESS(f.address->status)) address = f.address->address;
    for (const TraceEvent& e : events) {
      if (e.kind == TraceEvent::Kind::kRegistry && e.registry.kind == kernel::RegistryCall::Kind::kQuery) {
        // The device-map query for the port must come at or after the address question. Only the
        // first such IOAddress query is kept.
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

    // Partition0 is not counted: three partition entries print as "2 partitions".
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
      // With no filter, the reason is guessed from the port's I/O address: none, one of the two
      // addresses the code treats as standard ATA, or any other.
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
    // The later state is printed only for a timed run without a scenario, which is the only case
    // that passes `later`.
    if (later != nullptr) out << "  after " << seconds << " s: " << StateLine((*later)[i]) << "\n";
  }

  out << "\nstore writes:\n";
  bool any = false;
  // Every registry call other than a query, either a key creation or a value write, is listed in
  // trace order.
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

// The answers asked of the disks' next start or stop commands, handed out
// on the ports' threads.
class FailPlan {
 public:
  // The delay in milliseconds before a planned failure is answered.
  static constexpr std::int64_t kFailMs = 10;

  // Each call adds one more failure for that disk and direction, so repeated fail lines fail that
  // many commands in a row.
  void Add(const SimulatedMachine::Disk& disk, bool start) {
    std::lock_guard lock(mutex_);
    ++pending_[Key(disk.port, disk.targetId, disk.lun, start)];
  }
  std::optional<emulation::CommandResult> Answer(UCHAR port, UCHAR target, UCHAR lun,
                                                 const emulation::CommandRequest& request) {
    // Only a START STOP UNIT CDB of at least 6 bytes is considered; bit 0 of byte 4 tells a start
    // from a stop. Any other command goes to the emulated disk as usual.
    if (request.cdb.size() < 6 || request.cdb[0] != 0x1B) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = pending_.find(Key(port, target, lun, (request.cdb[4] & 1) != 0));
    // A count that has reached zero lets commands through, so counts never go below zero.
    if (it == pending_.end() || it->second == 0) return std::nullopt;
    --it->second;
    emulation::CommandResult result;
    result.status = emulation::kStatusCheckCondition;
    // The planned answer is CHECK CONDITION with hardware-error sense, delivered after kFailMs.
    result.sense = emulation::FixedSense(emulation::sense_key::kHardwareError, 0x44, 0x00);
    // A unit takes a moment to give up, as real ones do.
    result.timing = emulation::Timing::Delayed;
    result.delayMs = kFailMs;
    return result;
  }

 private:
  // Packs port, target, LUN and direction into one number: port 1, target 3, LUN 0, start gives
  // 0x01030001. The path id is not part of the key.
  static std::uint32_t Key(UCHAR port, UCHAR target, UCHAR lun, bool start) {
    return static_cast<std::uint32_t>(port) << 24 | static_cast<std::uint32_t>(target) << 16 |
           static_cast<std::uint32_t>(lun) << 8 | (start ? 1u : 0u);
  }
  std::mutex mutex_;
  std::map<std::uint32_t, int> pending_;
};

// Plays a scenario on the running driver. The kernel's timer and work
// threads run as on a machine, the timer ticking once per virtual second
// from the start; each event comes a quarter of a millisecond after its
// second's tick. The disks are looked at half a millisecond after every
// second, and after every millisecond while requests are on their way, so
// that each state change, command and release is told with the virtual time
// it was seen at. Commands finish at whole milliseconds after a tick or an
// event, never at the instant of a look, so the story is the same at every
// run.
class Player {
 public:
  // seenCommands_ starts at the number of commands already traced, so the commands sent while the
  // driver loaded are not told again. Unfiltered disks get a null extension and PWR_UNMANAGED.
  Player(SimulatedMachine& machine, PDRIVER_OBJECT driver, FailPlan& plan, std::ostream& out)
      : machine_(machine), driver_(driver), plan_(plan), out_(out), seenCommands_(machine.trace().Commands().size()) {
    for (const auto& disk : machine.Disks()) {
      PDEVICE_OBJECT filter = FilterAbove(disk.partitions[0], driver);
      disks_.push_back(filter ? static_cast<PFILTER_EXTENSION>(filter->DeviceExtension) : nullptr);
      lastState_.push_back(disks_.back() ? ReadState(disks_.back()) : PWR_UNMANAGED);
    }
  }

  // Call with the kernel's threads stopped; they run until Play returns.
  void Play(const std::vector<ScenarioEvent>& events, int seconds) {
    qvl::Clock& clock = CurrentClock();
    start_ = clock.Now();
    // From here the kernel's timer and work threads run in virtual time.
    kernel::SetScheduling(kernel::Scheduling::kThreads);
    std::size_t next = 0;
    // Second t is the tick at start plus t seconds; its events follow 250 µs later. This relies on
    // the events being sorted by second, which ParseScenario enforces.
    for (int t = 0; t <= seconds; ++t) {
      WaitUntil(start_ + std::chrono::seconds(t) + kEventOffset);
      while (next < events.size() && events[next].second == t) Apply(events[next++]);
    }
    // What is still on its way ends, in virtual time.
    const TimePoint limit = clock.Now() + std::chrono::minutes(10);
    while (kernel::RequestsOutstanding() != 0 && clock.Now() < limit) WaitUntil(clock.Now() + kStep);
    // The threads stop before the final look, so the last state cannot change while it is being
    // read.
    kernel::SetScheduling(kernel::Scheduling::kManual);
    Look();
  }

 private:
  // Look points fall 500 µs after a whole step and events 250 µs after a tick. Commands finish on
  // whole milliseconds, so a look never coincides with a completion.
  static constexpr std::chrono::milliseconds kStep{1};
  static constexpr std::chrono::microseconds kEventOffset{250};
  static constexpr std::chrono::microseconds kLookOffset{500};

  // Each Request is held by a unique_ptr in requests_, so its event and status block keep their
  // addresses while the driver still holds the IRP.
  struct Request {
    KEVENT event;
    IO_STATUS_BLOCK status{};
    std::vector<UCHAR> buffer = std::vector<UCHAR>(512);
    PIRP irp = nullptr;
    std::string what;
    unsigned disk = 0;
    bool held = false;
    bool released = false;
    bool reported = false;
  };

  // The state is read under StateLock, as Look does.
  static LONG ReadState(PFILTER_EXTENSION disk) {
    const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
    const LONG state = disk->State;
    KfReleaseSpinLock(&disk->StateLock, irql);
    return state;
  }

  // Walks the disk's held-request list under its lock and compares each entry's IRP, found through
  // its list entry, with `irp`.
  static bool IsHeld(PFILTER_EXTENSION disk, PIRP irp) {
    bool held = false;
    const KIRQL irql = KfAcquireSpinLock(&disk->HeldRequestsLock);
    for (PLIST_ENTRY e = disk->HeldRequests.Flink; e != &disk->HeldRequests; e = e->Flink) {
      if (CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry) == irp) held = true;
    }
    KfReleaseSpinLock(&disk->HeldRequestsLock, irql);
    return held;
  }

  // Time since the start in seconds and milliseconds: 61,250 ms prints as "     61.250 s".
  void Say(const std::string& text) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(CurrentClock().Now() - start_).count();
    out_ << Format("%7lld.%03lld s  ", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000)) << text
         << "\n";
  }

  // Names a command's disk by its index in the machine, or by its address when no disk matches.
  std::string DiskOf(const TraceEvent& e) {
    const auto& disks = machine_.Disks();
    for (std::size_t i = 0; i < disks.size(); ++i) {
      if (disks[i].port == e.port && disks[i].pathId == e.pathId && disks[i].targetId == e.targetId &&
          disks[i].lun == e.lun) {
        return Format("disk %zu", i);
      }
    }
    return Format("port %d target %d LUN %d", e.port, e.targetId, e.lun);
  }

  void Look() {
    const std::vector<TraceEvent> commands = machine_.trace().Commands();
    // New commands are stamped with the trace's own time, relative to start_, not with the time of
    // this look.
    for (; seenCommands_ < commands.size(); ++seenCommands_) {
      const TraceEvent& e = commands[seenCommands_];
      const auto ms = e.timeMs - std::chrono::duration_cast<std::chrono::milliseconds>(start_).count();
      out_ << Format("%7lld.%03lld s  ", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000))
           << DiskOf(e) << ": command " << CommandLine(e, false) << "\n";
    }
    for (std::size_t i = 0; i < disks_.size(); ++i) {
      if (disks_[i] == nullptr) continue;
      const LONG state = ReadState(disks_[i]);
      if (state != lastState_[i]) {
        Say(Format("disk %zu: %s -> %s", i, StateName(lastState_[i]), StateName(state)));
        lastState_[i] = state;
      }
    }
    for (auto& r : requests_) {
      const bool done = KeReadStateEvent(&r->event) != 0;
      // A held request counts as released once it has completed or is no longer on the held list,
      // whichever Look sees first.
      if (r->held && !r->released && (done || !IsHeld(disks_[r->disk], r->irp))) {
        r->released = true;
        Say(Format("disk %u: held %s released", r->disk, r->what.c_str()));
      }
      if (done && !r->reported) {
        r->reported = true;
        Say(Format("disk %u: %s done, status %08Xh", r->disk, r->what.c_str(), static_cast<ULONG>(r->status.Status)));
      }
    }
  }

  // Waits in virtual time until `target`, looking on the way: each second,
  // or each millisecond while requests are on their way.
  void WaitUntil(TimePoint target) {
    qvl::Clock& clock = CurrentClock();
    KEVENT never;
    // The event is never signalled, so the wait always runs until its timeout and advances virtual
    // time.
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    for (TimePoint now = clock.Now(); now < target; now = clock.Now()) {
      const bool busy = kernel::RequestsOutstanding() != 0;
      const auto since = now - start_;
      // The next look point: busy at 2.3417 s gives 2.341 s plus 0.5 ms, which is already past, so
      // one step is added for 2.3425 s. Idle at 3.00025 s gives 3.0005 s.
      TimePoint look = start_ + (busy ? std::chrono::duration_cast<Duration>(std::chrono::floor<std::chrono::milliseconds>(since))
                                      : std::chrono::duration_cast<Duration>(std::chrono::floor<std::chrono::seconds>(since))) +
                       kLookOffset;
      if (look <= now) look += busy ? Duration(kStep) : Duration(std::chrono::seconds(1));
      const TimePoint until = std::min(target, look);
      LARGE_INTEGER timeout;
      // A negative timeout is relative, in 100-ns units, and is at least one unit so that the
      // clock always moves.
      timeout.QuadPart = -std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count() / 100);
      KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
      // Looks only when the wait ended at a look point, not at `target` itself.
      if (until == look) Look();
    }
  }

  TimePoint start_{};

  // Sends a power control request to the control device for this disk's address and waits for it
  // if it pends. The result `state` is optional.
  NTSTATUS Control(const SimulatedMachine::Disk& disk, ULONG code, const PWR_CONTROL& record, ULONG* state) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PWR_CONTROL input = record;
    input.PortNumber = disk.port;
    input.PathId = disk.pathId;
    input.TargetId = disk.targetId;
    input.Lun = disk.lun;
    PIRP irp = IoBuildDeviceIoControlRequest(code, ControlDevice, &input, sizeof input, state,
                                             state ? sizeof *state : 0, FALSE, &event, &status);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (IofCallDriver(ControlDevice, irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    return status.Status;
  }

  void Apply(const ScenarioEvent& e) {
    // Looking first reports whatever happened before this event with its own time, separate from
    // the event's effects.
    Look();
    const auto& disks = machine_.Disks();
    if (e.disk >= disks.size() || disks_[e.disk] == nullptr) {
      Say(Format("line %d: disk %u is not filtered; nothing sent", e.line, e.disk));
      return;
    }
    const auto& disk = disks[e.disk];
    PWR_CONTROL record{};
    switch (e.kind) {
      case ScenarioEvent::Kind::kRead:
      case ScenarioEvent::Kind::kWrite: {
        PDEVICE_OBJECT filter =
            e.partition < disk.partitions.size() ? FilterAbove(disk.partitions[e.partition], driver_) : nullptr;
        if (filter == nullptr) {
          Say(Format("line %d: disk %u has no filtered partition %u; nothing sent", e.line, e.disk, e.partition));
          return;
        }
        const bool read = e.kind == ScenarioEvent::Kind::kRead;
        auto r = std::make_unique<Request>();
        r->what = Format("%s of partition %u", read ? "read" : "write", e.partition);
        r->disk = e.disk;
        KeInitializeEvent(&r->event, NotificationEvent, FALSE);
        LARGE_INTEGER offset{};
        // Reads or writes 512 bytes at offset 0 of the chosen partition's filter.
        r->irp = IoBuildSynchronousFsdRequest(read ? IRP_MJ_READ : IRP_MJ_WRITE, filter, r->buffer.data(), 512,
                                              &offset, &r->event, &r->status);
        if (r->irp == nullptr) {
          Say(Format("disk %u: %s could not be built", e.disk, r->what.c_str()));
          return;
        }
        Say(Format("disk %u: %s sent", e.disk, r->what.c_str()));
        // The reference is taken before the move; the unique_ptr keeps the Request at the same
        // address.
        Request& sent = *r;
        requests_.push_back(std::move(r));
        const NTSTATUS answer = IofCallDriver(filter, sent.irp);
        // A request counts as held only when it pended, has not completed, and sits on the disk's
        // held list.
        if (answer == STATUS_PENDING && KeReadStateEvent(&sent.event) == 0 && IsHeld(disks_[e.disk], sent.irp)) {
          sent.held = true;
          Say(Format("disk %u: %s held", e.disk, sent.what.c_str()));
        }
        break;
      }
      case ScenarioEvent::Kind::kGetState: {
        ULONG state = 0xFFFFFFFF;
        const NTSTATUS status = Control(disk, IOCTL_PWR_GET_STATE, record, &state);
        if (NT_SUCCESS(status)) {
          Say(Format("disk %u: IOCTL_PWR_GET_STATE answers %u (%s)", e.disk, state, StateName(static_cast<LONG>(state))));
        } else {
          Say(Format("disk %u: IOCTL_PWR_GET_STATE failed, status %08Xh", e.disk, static_cast<ULONG>(status)));
        }
        break;
      }
      case ScenarioEvent::Kind::kSetState: {
        record.NewState = static_cast<ULONG>(e.value);
        const NTSTATUS status = Control(disk, IOCTL_PWR_SET_STATE, record, nullptr);
        Say(Format("disk %u: IOCTL_PWR_SET_STATE %ld, status %08Xh", e.disk, e.value, static_cast<ULONG>(status)));
        break;
      }
      case ScenarioEvent::Kind::kSpinDown: {
        // A value of -1, from "spindown ... off", sends Enable 0 with Minutes 0.
        record.Enable = e.value >= 0 ? 1 : 0;
        record.Minutes = e.value >= 0 ? static_cast<ULONG>(e.value) : 0;
        const NTSTATUS status = Control(disk, IOCTL_PWR_SET_SPINDOWN, record, nullptr);
        Say(e.value >= 0 ? Format("disk %u: IOCTL_PWR_SET_SPINDOWN %ld min, status %08Xh", e.disk, e.value,
                                  static_cast<ULONG>(status))
                         : Format("disk %u: IOCTL_PWR_SET_SPINDOWN off, status %08Xh", e.disk,
                                  static_cast<ULONG>(status)));
        break;
      }
      case ScenarioEvent::Kind::kFail:
        plan_.Add(disk, e.value != 0);
        Say(Format("disk %u: its next %s command will fail", e.disk, e.value ? "start" : "stop"));
        // Nothing reaches the driver here, so the closing look is skipped.
        return;
    }
    Look();
  }

  SimulatedMachine& machine_;
  PDRIVER_OBJECT driver_;
  FailPlan& plan_;
  std::ostream& out_;
  std::size_t seenCommands_;
  std::vector<PFILTER_EXTENSION> disks_;
  std::vector<LONG> lastState_;
  std::vector<std::unique_ptr<Request>> requests_;
};

}  // namespace

std::optional<int> ParseTimeOfDay(const std::string& text) {
  int h = 0, m = 0, s = 0;
  char tail = 0;
  // %c catches any character past the seconds; n is then 4, which neither form accepts.
  const int n = std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &tail);
  // Exact lengths: "07:30" (5) or "07:30:05" (8). "7:30" and "07:30:5" fail. "07:30" gives 27,000
  // seconds.
  const bool withSeconds = n == 3 && text.size() == 8;
  const bool withoutSeconds = n == 2 && text.size() == 5;
  if (!withSeconds && !withoutSeconds) return std::nullopt;
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return h * 3600 + m * 60 + s;
}

std::optional<std::vector<ScenarioEvent>> ParseScenario(const std::string& text, std::string& error) {
  std::vector<ScenarioEvent> events;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  int last = 0;
  // Sets `error` with the current line number and returns nullopt, for `return fail(...)` to use.
  auto fail = [&](const std::string& why) {
    error = "scenario line " + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  // A whole unsigned number up to `max`.
  auto count = [](const std::string& word, long max, long& value) {
    // At most nine digits, so stol cannot overflow a long before `max` is checked; signs and
    // spaces are refused.
    if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stol(word);
    return value <= max;
  };
  while (std::getline(lines, line)) {
    ++number;
    const std::size_t hash = line.find('#');
    // Everything from '#' on is a comment; lines left without words are skipped but still counted.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    ScenarioEvent event;
    event.line = number;
    long value = 0;
    // The first word is the second after the start, up to 604,800, one week.
    if (!count(w[0], 7 * 24 * 3600, value)) return fail("starts with a second after the start, up to a week");
    event.second = static_cast<int>(value);
    // Seconds may repeat but never decrease, so Play can apply events in order.
    if (event.second < last) return fail("goes back in time");
    last = event.second;
    if (w.size() < 3) return fail("needs a verb and a disk");
    const std::string& verb = w[1];
    if (!count(w[2], 255, value)) return fail("the disk is a number");
    event.disk = static_cast<unsigned>(value);
    // The number of words the verb takes, checked after parsing so that extra words are refused.
    std::size_t words_needed = 3;
    if (verb == "read" || verb == "write") {
      event.kind = verb == "read" ? ScenarioEvent::Kind::kRead : ScenarioEvent::Kind::kWrite;
      words_needed = 4;
      if (w.size() < 4 || !count(w[3], 4, value)) return fail(verb + " needs a partition 0 to 4");
      event.partition = static_cast<unsigned>(value);
    } else if (verb == "state") {
      event.kind = ScenarioEvent::Kind::kGetState;
    } else if (verb == "set-state") {
      event.kind = ScenarioEvent::Kind::kSetState;
      words_needed = 4;
      if (w.size() < 4 || !count(w[3], 255, value)) return fail("set-state needs a state number");
      event.value = value;
    } else if (verb == "spindown") {
      event.kind = ScenarioEvent::Kind::kSpinDown;
      words_needed = 4;
      if (w.size() >= 4 && w[3] == "off") {
        event.value = -1;
      } else if (w.size() < 4 || !count(w[3], 0xFFFFFFFFL / 60, value)) {
        return fail("spindown needs minutes or off");
      } else {
        event.value = value;
      }
    } else if (verb == "fail") {
      event.kind = ScenarioEvent::Kind::kFail;
      words_needed = 4;
      if (w.size() < 4 || (w[3] != "start" && w[3] != "stop")) return fail("fail needs start or stop");
      event.value = w[3] == "start" ? 1 : 0;
    } else {
      return fail("unknown verb \"" + verb + "\"");
    }
    if (w.size() != words_needed) return fail("has words left over");
    events.push_back(event);
  }
  // Text with no events gives an empty list, not a failure.
  return events;
}

int RunSimulate(const SimulateOptions& options, std::ostream& out, std::ostream& err) {
  std::string error;
  std::unique_ptr<emulation::Machine> machine = emulation::Machine::FromFile(options.machinePath, error);
  if (machine == nullptr) {
    err << "qvlpwrd: " << error << "\n";
    return 1;
  }
  std::vector<ScenarioEvent> scenario;
  // Without a scenario file the run is either a single look or a timed wait.
  if (!options.ioPath.empty()) {
    std::ifstream file(options.ioPath);
    std::stringstream text;
    if (!file || !(text << file.rdbuf())) {
      err << "qvlpwrd: cannot read the scenario " << options.ioPath << "\n";
      return 1;
    }
    std::optional<std::vector<ScenarioEvent>> parsed = ParseScenario(text.str(), error);
    if (!parsed) {
      err << "qvlpwrd: " << options.ioPath << ": " << error << "\n";
      return 1;
    }
    scenario = std::move(*parsed);
  }
  std::string storePath = options.registryPath;
  if (storePath.empty()) {
    // With no store path given, the location is chosen from QVL_REGISTRY, XDG_STATE_HOME and HOME.
    registry::HiveLocation where =
        registry::ChooseHiveLocation(std::getenv("QVL_REGISTRY"), std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    storePath = where.path;
  }
  std::shared_ptr<Hive> store = ReadStore(storePath, error);
  if (store == nullptr) {
    // The error may be empty because the hive already reported its failure.
    if (!error.empty()) err << "qvlpwrd: " << error << "\n";
    return 1;
  }

  // The virtual clock starts at the real date, at the time asked for.
  RealClock real;
  // Local time is system time plus this bias.
  const std::int64_t bias = real.LocalBias100ns();
  std::int64_t system = real.SystemTime100ns();
  if (options.startOfDay) {
    std::int64_t local = system + bias;
    // Cuts local time back to midnight, then adds the requested second of the day: at 14:05 with
    // 07:30 asked, it becomes 07:30 that same day.
    local = local - local % kUnitsPerDay + *options.startOfDay * kUnitsPerSecond;
    system = local - bias;
  }
  // The driver's service key is there on any machine the driver is installed on.
  Hive::KeyId serviceKey;
  // The key is created only in the in-memory copy; the file is never written.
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
    // This thread takes part in the virtual clock while the driver runs.
    VirtualClock::Participant self(clock);
    // Timers wait until the start has been looked at.
    kernel::SetScheduling(kernel::Scheduling::kManual);
    FailPlan plan;
    auto simulated = std::make_unique<SimulatedMachine>(std::move(machine));
    // The planned failures are answered only when a scenario could add them.
    if (!options.ioPath.empty()) {
      simulated->SetResponder([&plan](UCHAR port, UCHAR target, UCHAR lun, const emulation::CommandRequest& request) {
        return plan.Answer(port, target, lun, request);
      });
    }
    PDRIVER_OBJECT driver = kernel::CreateDriverObject("\\Driver\\QvlPwr");
    kernel::UnicodeName registryPath("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QvlPwr");
    const NTSTATUS status = DriverEntry(driver, registryPath.get());
    // The first view is taken before any kernel thread has run.
    const std::vector<DiskView> initial = Look(*simulated, driver);

    std::vector<DiskView> later;
    const bool played = !options.ioPath.empty();
    if (options.seconds > 0 && !played) {
      kernel::SetScheduling(kernel::Scheduling::kThreads);
      KEVENT never;
      KeInitializeEvent(&never, NotificationEvent, FALSE);
      LARGE_INTEGER timeout;
      // A negative value is a relative timeout: the wait lasts the given number of virtual
      // seconds.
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
    // The later view is passed only for a timed run without a scenario, matching where it was
    // taken.
    Report(out, *simulated, events, initial, options.seconds > 0 && !played ? &later : nullptr, options.seconds);
    if (played) {
      out << "\nscenario: " << options.ioPath << " (times since the start)\n";
      if (NT_SUCCESS(status)) {
        // Play runs at least to the last event's second, or longer when more seconds were asked.
        const int seconds = std::max(options.seconds, scenario.empty() ? 0 : scenario.back().second);
        Player(*simulated, driver, plan, out).Play(scenario, seconds);
      } else {
        out << "  not played: the driver did not load\n";
      }
    }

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
