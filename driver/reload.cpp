/*
 * Re-reads the settings store while the driver runs: first the global power switch and the
 * read-write cache value, then each disk filter's idle limit and its power-down and power-up
 * times. ReloadSettings walks the driver's device list and hands each disk filter to ReloadDisk,
 * which applies the values and any change of management under the disk's state lock and traces
 * what differs. GlobalPowerEnable is written before the disks are visited, because ReloadDisk
 * reads it to decide whether a disk is managed.
 */
#include "driver/reload.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "settings/driver_store.h"

namespace {

// Preset before each read; if it is still there afterwards, the setting counts as absent and
// becomes 0.
constexpr ULONG kAbsent = 0xFFFFFFFFu;

const char* StateName(LONG state) {
  // Names are indexed by the state value itself, so their order must follow the PWR_ constants,
  // starting with PWR_STOPPED at 0.
  static const char* const names[] = {"PWR_STOPPED", "PWR_ACTIVE", "PWR_STOPPING", "PWR_STARTING", "PWR_UNMANAGED"};
  return state >= PWR_STOPPED && state <= PWR_UNMANAGED ? names[state] : "an unknown state";
}

std::string Limit(ULONG seconds) {
  return seconds == 0 ? std::string("none") : std::to_string(seconds) + " s";
}

// A quarter is a quarter-hour of the day: 37 gives 37/4 = 9 and 37%4*15 = 15, so "09:15".
std::string Quarter(LONG quarter) {
  if (quarter < 0) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(quarter / 4), static_cast<int>(quarter % 4 * 15));
  return text;
}

// Values are compared as rendered text, and each difference is appended as "what from -> to",
// separated by commas.
void Change(std::string& said, const char* what, const std::string& from, const std::string& to) {
  if (from == to) return;
  said += said.empty() ? "" : ", ";
  said += std::string(what) + " " + from + " -> " + to;
}

struct Settings {
  ULONG idleLimit;
  LONG down;
  LONG up;
};

// One disk; true when something changed.
bool ReloadDisk(PFILTER_EXTENSION disk, bool excluded) {
  PASSIVE_LEVEL_ONLY();
  SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), disk->PortNumber, disk->PathId, disk->TargetId, disk->Lun};
  // The store keeps minutes and the disk keeps seconds: 20 minutes become 1200 s. A time of -1
  // means none, so a disk is managed when power management is on and any one of the three is set.
  const ULONG minutes = ReadSpinDownSetting(address);
  Settings stored{minutes * 60, ReadTimeSetting(address, 0), ReadTimeSetting(address, 1)};
  const bool managed = GlobalPowerEnable != 0 && (minutes != 0 || stored.down != -1 || stored.up != -1);

  // The state and all three settings are read and written under the same lock, so they change
  // together for any code that takes it.
  KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  const Settings old{disk->IdleLimit, disk->PowerDownQuarter, disk->PowerUpQuarter};
  const LONG oldState = disk->State;
  // Without its timer (it failed at the start, or the disk is shutting
  // down) a disk cannot be managed.
  if (managed && !excluded && disk->TimerRunning == 1) {
    // Only a disk that was unmanaged becomes active, with a fresh idle count; a disk already
    // managed keeps its state and count.
    if (disk->State == PWR_UNMANAGED) {
      disk->State = PWR_ACTIVE;
      disk->IdleSeconds = 0;
    }
  } else if (disk->State == PWR_ACTIVE) {
    disk->State = PWR_UNMANAGED;
  } else if (disk->State != PWR_UNMANAGED) {
    // Stopped, or a start or stop under way: left so. Without a limit or a
    // time nothing stops it again once it runs.
    stored = Settings{0, -1, -1};
  }
  // All three branches reach these writes, so the store's values, or the cleared ones, always
  // replace the old settings.
  disk->IdleLimit = stored.idleLimit;
  disk->PowerDownQuarter = stored.down;
  disk->PowerUpQuarter = stored.up;
  const LONG newState = disk->State;
  KfReleaseSpinLock(&disk->StateLock, irql);

  // Messages are built after the lock is released, from the copies taken under it.
  std::string said;
  Change(said, "idle limit", Limit(old.idleLimit), Limit(stored.idleLimit));
  Change(said, "power-down time", Quarter(old.down), Quarter(stored.down));
  Change(said, "power-up time", Quarter(old.up), Quarter(stored.up));
  if (oldState != newState) {
    said += said.empty() ? "" : ", ";
    said += newState == PWR_UNMANAGED ? std::string("no longer managed (was ") + StateName(oldState) + ")"
                                      : std::string("managed from now on (") + StateName(newState) + ")";
  } else if (!managed && oldState != PWR_UNMANAGED && oldState != PWR_ACTIVE) {
    said += said.empty() ? "" : ", ";
    said += std::string("no longer managed: left ") + StateName(oldState) + " until a request starts it";
  }
  if (said.empty()) return false;
  PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "settings reloaded: %s", said.c_str());
  return true;
}

}  // namespace

ULONG ReloadSettings(PDRIVER_OBJECT DriverObject, PPWR_RELOAD_EXCLUDED Excluded, PVOID Context) {
  PASSIVE_LEVEL_ONLY();
  ULONG global = kAbsent;
  ReadDriverSetting("GlobalPowerEnable", &global);
  // An absent switch means power management is off.
  if (global == kAbsent) global = 0;
  // The on/off change is logged only when it flips.
  if ((global != 0) != (GlobalPowerEnable != 0)) {
    DbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_WARNING_LEVEL, "settings reloaded: power management %s",
               global != 0 ? "on" : "off");
  }
  GlobalPowerEnable = global;
  ULONG cache = kAbsent;
  ReadDriverSetting("GlobalRwCache", &cache);
  GlobalRwCache = cache == kAbsent ? 0 : cache;

  ULONG changed = 0;
  for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device != nullptr; device = device->NextDevice) {
    if (device == ControlDevice) continue;
    // A disk being set up or going away is not touched.
    if (std::atomic_ref<ULONG>(device->Flags).load(std::memory_order_acquire) & DO_DEVICE_INITIALIZING) continue;
    auto* ext = static_cast<PFILTER_EXTENSION>(device->DeviceExtension);
    // Only disk filters are reloaded: partition filters have a nonzero partition number, and a
    // disk filter's DiskFilter points to its own extension.
    if (ext->PartitionNumber != 0 || ext->DiskFilter != ext) continue;
    // A null callback excludes no disk.
    const bool excluded = Excluded != nullptr && Excluded(ext->DiskNumber, Context);
    if (ReloadDisk(ext, excluded)) ++changed;
  }
  return changed;
}
