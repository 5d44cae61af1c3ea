// A disk that went away while the driver runs: its filters leave in two
// steps, as a removal does on the real system. The first step takes the disk
// out of management so that nothing new starts for it; the second, at a
// later pass, deletes the filters once what was under way has finished.
#include <atomic>

#include "driver/filter.h"

namespace {

PFILTER_EXTENSION ExtensionOf(PDEVICE_OBJECT device) { return static_cast<PFILTER_EXTENSION>(device->DeviceExtension); }

// The disk filter with this number, set up or not.
PDEVICE_OBJECT FindDiskFilter(PDRIVER_OBJECT driverObject, ULONG number) {
  for (PDEVICE_OBJECT device = driverObject->DeviceObject; device != nullptr; device = device->NextDevice) {
    if (device == ControlDevice) continue;
    PFILTER_EXTENSION ext = ExtensionOf(device);
    if (ext->PartitionNumber == 0 && ext->DiskNumber == number && ext->DiskFilter == ext) return device;
  }
  return nullptr;
}

}  // namespace

void BeginRemoveDisk(PDRIVER_OBJECT DriverObject, ULONG Number) {
  PASSIVE_LEVEL_ONLY();
  PDEVICE_OBJECT filter = FindDiskFilter(DriverObject, Number);
  if (filter == nullptr) return;
  PFILTER_EXTENSION disk = ExtensionOf(filter);
  // The control codes no longer find the disk.
  std::atomic_ref<ULONG>(filter->Flags).fetch_or(DO_DEVICE_INITIALIZING, std::memory_order_release);
  KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  const bool timer = disk->TimerRunning == 1;
  disk->TimerRunning = 0;
  const LONG old = disk->State;
  disk->State = PWR_UNMANAGED;
  KfReleaseSpinLock(&disk->StateLock, irql);
  if (timer) IoStopTimer(filter);
  static const char* const names[] = {"PWR_STOPPED", "PWR_ACTIVE", "PWR_STOPPING", "PWR_STARTING", "PWR_UNMANAGED"};
  PWR_TRACE(DPFLTR_INFO_LEVEL, disk, "disk %u is going away: no longer managed (was %s)", Number,
            old >= 0 && old <= PWR_UNMANAGED ? names[old] : "?");
}

BOOLEAN CompleteRemoveDisk(PDRIVER_OBJECT DriverObject, ULONG Number, ULONG PortRequestsOutstanding) {
  PASSIVE_LEVEL_ONLY();
  PDEVICE_OBJECT filter = FindDiskFilter(DriverObject, Number);
  if (filter == nullptr) return TRUE;
  PFILTER_EXTENSION disk = ExtensionOf(filter);
  // Steps:
  //  1. wait while the work item is queued, a start or stop is at the port,
  //     or requests are held: each of those finishes by itself, and held
  //     requests go down (and fail below, the disk being gone);
  //  2. the partition filters leave first, since they point at the disk's;
  //  3. then the disk filter.
  KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  const bool busy = disk->WorkQueued != 0 || PortRequestsOutstanding != 0;
  KfReleaseSpinLock(&disk->StateLock, irql);
  if (busy) return FALSE;
  // Nothing would release a request still held now that the disk's work is
  // done.
  FailHeldRequests(disk);
  for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device != nullptr;) {
    PDEVICE_OBJECT next = device->NextDevice;
    if (device != ControlDevice && device != filter) {
      PFILTER_EXTENSION ext = ExtensionOf(device);
      if (ext->DiskFilter == disk) {
        IoDetachDevice(ext->LowerDevice);
        IoDeleteDevice(device);
      }
    }
    device = next;
  }
  IoDetachDevice(disk->LowerDevice);
  IoDeleteDevice(filter);
  if (DisksAttached != 0) --DisksAttached;
  DbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, "disk %u: filters removed", Number);
  return TRUE;
}
