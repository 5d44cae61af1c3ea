// Request handling: reads and writes by the disk's power state, requests
// held while a disk starts, the control device's codes, and everything else
// passed to the device below the filter. The control device has no device
// below it and no disk: its requests end here.
#include <atomic>
#include <cstring>

#include "driver/filter.h"
#include "driver/power_events.h"

namespace {

constexpr ULONG kStateBytes = sizeof(ULONG);

NTSTATUS CompleteHere(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

const char* StateName(LONG state) {
  static const char* const names[] = {"PWR_STOPPED", "PWR_ACTIVE", "PWR_STOPPING", "PWR_STARTING", "PWR_UNMANAGED"};
  return state >= PWR_STOPPED && state <= PWR_UNMANAGED ? names[state] : "an unknown state";
}

PFILTER_EXTENSION ExtensionOf(PDEVICE_OBJECT device) {
  return static_cast<PFILTER_EXTENSION>(device->DeviceExtension);
}

// The request waits in the disk's queue, to go down through the filter that
// received it. It is marked pending before it can be taken from the queue.
// Caller holds the disk's StateLock, which comes before HeldRequestsLock.
void HoldRequest(PFILTER_EXTENSION receiver, PFILTER_EXTENSION disk, PIRP irp) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  irp->Tail.Overlay.DriverContext[0] = receiver;
  IoMarkIrpPending(irp);
  ExfInterlockedInsertTailList(&disk->HeldRequests, &irp->Tail.Overlay.ListEntry, &disk->HeldRequestsLock);
}

// The control codes. The record names the disk by its SCSI address; a
// request that cannot be served is completed with an error and touches no
// disk.
NTSTATUS ControlRequest(PIRP irp) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  if (code != IOCTL_PWR_GET_STATE && code != IOCTL_PWR_SET_STATE && code != IOCTL_PWR_SET_SPINDOWN) {
    return CompleteHere(irp, STATUS_SUCCESS);
  }
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  if (buffer == nullptr || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(PWR_CONTROL)) {
    return CompleteHere(irp, STATUS_INVALID_PARAMETER);
  }
  if (code == IOCTL_PWR_GET_STATE && stack->Parameters.DeviceIoControl.OutputBufferLength < kStateBytes) {
    return CompleteHere(irp, STATUS_BUFFER_TOO_SMALL);
  }
  // Only the first 24 bytes are read, however long the input.
  PWR_CONTROL record;
  std::memcpy(&record, buffer, sizeof record);
  PDEVICE_OBJECT found = FindDiskByAddress(record.PortNumber, record.PathId, record.TargetId, record.Lun);
  if (found == nullptr) return CompleteHere(irp, STATUS_NO_SUCH_DEVICE);
  PFILTER_EXTENSION disk = ExtensionOf(found);

  switch (code) {
    case IOCTL_PWR_GET_STATE: {
      const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
      const ULONG state = static_cast<ULONG>(disk->State);
      KfReleaseSpinLock(&disk->StateLock, irql);
      std::memcpy(buffer, &state, kStateBytes);
      return CompleteHere(irp, STATUS_SUCCESS, kStateBytes);
    }
    case IOCTL_PWR_SET_STATE: {
      // A state the request handlers do not know is never taken.
      const LONG state = static_cast<UCHAR>(record.NewState & 0xFF);
      if (state > PWR_UNMANAGED) return CompleteHere(irp, STATUS_INVALID_PARAMETER);
      const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
      const LONG old = disk->State;
      disk->State = state;
      KfReleaseSpinLock(&disk->StateLock, irql);
      PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "control code: state set to %s (was %s)", StateName(state),
                StateName(old));
      return CompleteHere(irp, STATUS_SUCCESS);
    }
    default: {  // IOCTL_PWR_SET_SPINDOWN
      if ((record.Enable & 0xFF) != 0) {
        const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
        disk->IdleLimit = record.Minutes * 60;
        const bool taken = disk->State == PWR_UNMANAGED;
        if (taken) disk->State = PWR_ACTIVE;
        KfReleaseSpinLock(&disk->StateLock, irql);
        PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "control code: idle limit %u min%s", record.Minutes,
                  taken ? ", managed from now on (PWR_ACTIVE)" : "");
        return CompleteHere(irp, STATUS_SUCCESS);
      }
      const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
      const LONG old = disk->State;
      disk->State = PWR_UNMANAGED;
      KfReleaseSpinLock(&disk->StateLock, irql);
      PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "control code: spin-down off, no longer managed (was %s)%s",
                StateName(old), old != PWR_ACTIVE ? "; spin-up by control code" : "");
      // A disk let go is left running.
      if (old != PWR_ACTIVE) {
        PwrNoteEvent(disk, PwrStartDecided, PwrCauseControl);
        StartDisk(disk);
      }
      return CompleteHere(irp, STATUS_SUCCESS);
    }
  }
}

}  // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT /*DeviceObject*/, PIRP Irp) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  return CompleteHere(Irp, STATUS_SUCCESS);
}

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  if (DeviceObject == ControlDevice) return CompleteHere(Irp, STATUS_INVALID_DEVICE_REQUEST);
  PFILTER_EXTENSION receiver = ExtensionOf(DeviceObject);
  PFILTER_EXTENSION disk = GetDiskExtension(receiver);

  // The state is read under its lock only: an unmanaged disk costs one lock
  // round, and no read races a change of state.
  const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  switch (disk->State) {
    case PWR_ACTIVE:
      disk->IdleSeconds = 0;
      break;
    case PWR_STOPPED:
      if (disk->Removable) {
        // Removable media spin up by themselves when accessed.
        disk->State = PWR_ACTIVE;
        KfReleaseSpinLock(&disk->StateLock, irql);
        PWR_TRACE(DPFLTR_INFO_LEVEL, disk, "removable disk accessed while stopped: counts as running");
        return PassDown(DeviceObject, Irp);
      }
      disk->State = PWR_STARTING;
      HoldRequest(receiver, disk, Irp);
      KfReleaseSpinLock(&disk->StateLock, irql);
      PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "spin-up on demand: %s of partition %u while stopped",
                IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_WRITE ? "write" : "read",
                receiver->PartitionNumber);
      PwrNoteEvent(disk, PwrStartDecided, PwrCauseDemand);
      StartDisk(disk);
      return STATUS_PENDING;
    case PWR_STARTING:
      HoldRequest(receiver, disk, Irp);
      KfReleaseSpinLock(&disk->StateLock, irql);
      return STATUS_PENDING;
    default:  // PWR_STOPPING: the stop already sent is not called back; PWR_UNMANAGED
      break;
  }
  KfReleaseSpinLock(&disk->StateLock, irql);
  return PassDown(DeviceObject, Irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  if (DeviceObject == ControlDevice) return ControlRequest(Irp);
  return PassDown(DeviceObject, Irp);
}

NTSTATUS DispatchShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  if (DeviceObject == ControlDevice) return CompleteHere(Irp, STATUS_INVALID_DEVICE_REQUEST);
  PFILTER_EXTENSION disk = GetDiskExtension(ExtensionOf(DeviceObject));
  // The first shutdown of any filter of the disk stops its timer, once;
  // shutdowns of two partitions may arrive together.
  const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  const bool stop = disk->TimerRunning == 1;
  disk->TimerRunning = 0;
  KfReleaseSpinLock(&disk->StateLock, irql);
  if (stop) IoStopTimer(disk->DiskFilter->DeviceObject);
  return PassDown(DeviceObject, Irp);
}

NTSTATUS DispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  if (DeviceObject == ControlDevice) return CompleteHere(Irp, STATUS_INVALID_DEVICE_REQUEST);
  return PassDown(DeviceObject, Irp);
}

NTSTATUS PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  PFILTER_EXTENSION ext = ExtensionOf(DeviceObject);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, PassDownCompletion, ext, TRUE, TRUE, TRUE);
  return IofCallDriver(ext->LowerDevice, Irp);
}

NTSTATUS PassDownCompletion(PDEVICE_OBJECT /*DeviceObject*/, PIRP Irp, PVOID /*Context*/) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  return Irp->IoStatus.Status;
}

PDEVICE_OBJECT FindDiskByAddress(UCHAR PortNumber, UCHAR PathId, UCHAR TargetId, UCHAR Lun) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  if (ControlDevice == nullptr) return nullptr;
  for (PDEVICE_OBJECT device = ControlDevice->DriverObject->DeviceObject; device != nullptr;
       device = device->NextDevice) {
    // A filter is in the list from its creation on; until its set-up is
    // complete its extension is not to be read.
    if (std::atomic_ref<ULONG>(device->Flags).load(std::memory_order_acquire) & DO_DEVICE_INITIALIZING) continue;
    PFILTER_EXTENSION ext = ExtensionOf(device);
    if (ext->PartitionNumber == 0 && ext->PortNumber == PortNumber && ext->PathId == PathId &&
        ext->TargetId == TargetId && ext->Lun == Lun) {
      return device;
    }
  }
  return nullptr;
}

void ReleaseHeldRequests(PFILTER_EXTENSION Disk) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  for (;;) {
    PLIST_ENTRY entry = ExfInterlockedRemoveHeadList(&Disk->HeldRequests, &Disk->HeldRequestsLock);
    if (entry == nullptr) return;
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    auto* receiver = static_cast<PFILTER_EXTENSION>(irp->Tail.Overlay.DriverContext[0]);
    PassDown(receiver->DeviceObject, irp);
  }
}

void FailHeldRequests(PFILTER_EXTENSION Disk) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  for (;;) {
    PLIST_ENTRY entry = ExfInterlockedRemoveHeadList(&Disk->HeldRequests, &Disk->HeldRequestsLock);
    if (entry == nullptr) return;
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    CompleteHere(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
}
