// Request handling: every request for a filter goes on to the device below
// it; the control device answers its own requests, having no device below.
#include "driver/filter.h"

namespace {

NTSTATUS CompleteHere(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT /*DeviceObject*/, PIRP Irp) { return CompleteHere(Irp, STATUS_SUCCESS); }

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (DeviceObject == ControlDevice) return CompleteHere(Irp, STATUS_INVALID_DEVICE_REQUEST);
  return PassDown(DeviceObject, Irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  // The control device's own codes are not served yet.
  if (DeviceObject == ControlDevice) return CompleteHere(Irp, STATUS_INVALID_DEVICE_REQUEST);
  return PassDown(DeviceObject, Irp);
}

NTSTATUS DispatchShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (DeviceObject == ControlDevice) return CompleteHere(Irp, STATUS_SUCCESS);
  return PassDown(DeviceObject, Irp);
}

NTSTATUS DispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (DeviceObject == ControlDevice) return CompleteHere(Irp, STATUS_SUCCESS);
  return PassDown(DeviceObject, Irp);
}

NTSTATUS PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto* ext = static_cast<PFILTER_EXTENSION>(DeviceObject->DeviceExtension);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, PassDownCompletion, ext, TRUE, TRUE, TRUE);
  return IofCallDriver(ext->LowerDevice, Irp);
}

NTSTATUS PassDownCompletion(PDEVICE_OBJECT /*DeviceObject*/, PIRP Irp, PVOID /*Context*/) {
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  return Irp->IoStatus.Status;
}

PFILTER_EXTENSION GetDiskExtension(PFILTER_EXTENSION Extension) {
  return Extension->PartitionNumber == 0 ? Extension : Extension->DiskFilter;
}

void ReleaseHeldRequests(PFILTER_EXTENSION Disk) {
  for (;;) {
    PLIST_ENTRY entry = ExfInterlockedRemoveHeadList(&Disk->HeldRequests, &Disk->HeldRequestsLock);
    if (entry == nullptr) return;
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    auto* receiver = static_cast<PFILTER_EXTENSION>(irp->Tail.Overlay.DriverContext[0]);
    PassDown(receiver->DeviceObject, irp);
  }
}
