// The driver's own SCSI commands to a disk, sent as request blocks through
// the disk class device below the disk filter: START STOP UNIT, MODE SENSE
// and MODE SELECT of the caching page, and the release of a frozen queue.
#include <cstdio>
#include <cstring>

#include "driver/filter.h"
#include "driver/power_events.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/disk_class.h"
#include "settings/driver_store.h"

namespace {

// Builds the driver's own SCSI commands for one disk and sends them through the disk's lower
// device. The synchronous commands all fill the same disk->Srb, SenseBuffer and ModeBuffer, so
// they must run one at a time at passive level. In SendSynchronous each command rides on a
// device-control request, or on a read or write request that carries ModeBuffer. That request's
// next stack location is then turned into IRP_MJ_SCSI pointing at the Srb. StartDisk and
// ReleaseQueue use their own pool block instead, and their completion routines free it.
constexpr UCHAR SCSIOP_TEST_UNIT_READY = 0x00;
constexpr UCHAR SCSIOP_MODE_SELECT = 0x15;
constexpr UCHAR SCSIOP_MODE_SENSE = 0x1A;
constexpr UCHAR SCSIOP_START_STOP_UNIT = 0x1B;
constexpr UCHAR MODE_PAGE_CACHING = 0x08;
constexpr UCHAR MODE_SENSE_DBD = 0x08;
constexpr UCHAR MODE_SELECT_PF = 0x10;
constexpr UCHAR CACHING_WCE = 0x04;
constexpr UCHAR CACHING_RCD = 0x01;
constexpr UCHAR MODE_PAGE_PS = 0x80;
constexpr UCHAR SENSE_NOT_READY = 0x02;
constexpr UCHAR ASC_NOT_READY = 0x04;
constexpr UCHAR ASCQ_INITIALIZING_COMMAND_REQUIRED = 0x02;
constexpr ULONG PORT_TIMEOUT_SECONDS = 60;
// The length the mode requests describe at least; a longer caching page
// is described whole, up to what ModeBuffer holds.
constexpr ULONG MODE_TRANSFER_DESCRIBED = 16;
// The internal device-control request that carries a START STOP UNIT.
constexpr ULONG START_STOP_CONTROL_CODE = 0x0E;

// Used for both START STOP UNIT and TEST UNIT READY; it sets no data direction, as neither command
// moves data.
constexpr ULONG FLAGS_SYNC_START_STOP = SRB_FLAGS_DISABLE_DISCONNECT;
// The asynchronous start turns autosense off and sets no sense buffer, so StartDiskCompletion
// judges it by SrbStatus alone.
constexpr ULONG FLAGS_ASYNC_START = SRB_FLAGS_DISABLE_AUTOSENSE | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
// Mode commands bypass a frozen port queue, so they still reach the disk after an earlier command
// froze it.
constexpr ULONG FLAGS_MODE_SENSE = SRB_FLAGS_DATA_IN | SRB_FLAGS_BYPASS_FROZEN_QUEUE |
                                   SRB_FLAGS_DISABLE_SYNCH_TRANSFER | SRB_FLAGS_DISABLE_DISCONNECT;
constexpr ULONG FLAGS_MODE_SELECT = SRB_FLAGS_DATA_OUT | SRB_FLAGS_BYPASS_FROZEN_QUEUE |
                                    SRB_FLAGS_DISABLE_SYNCH_TRANSFER | SRB_FLAGS_DISABLE_DISCONNECT;

// Fills a request block for the disk: six command bytes, LUN in byte 1.
void FillSrb(PSCSI_REQUEST_BLOCK srb, PFILTER_EXTENSION disk, ULONG flags, UCHAR opcode, UCHAR byte1,
             UCHAR byte2, UCHAR byte4) {
  // Zeroing clears CDB bytes 3 and 5 and every data and sense pointer, so a reused disk->Srb
  // carries nothing over from the previous command.
  std::memset(srb, 0, sizeof *srb);
  srb->Length = sizeof(SCSI_REQUEST_BLOCK);
  srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb->PathId = disk->PathId;
  srb->TargetId = disk->TargetId;
  srb->Lun = disk->Lun;
  srb->CdbLength = 6;
  srb->SrbFlags = flags;
  srb->TimeOutValue = PORT_TIMEOUT_SECONDS;
  srb->Cdb[0] = opcode;
  // The LUN goes in the top three bits of CDB byte 1: Lun 1 with MODE_SENSE_DBD gives 0x20 | 0x08
  // = 0x28.
  srb->Cdb[1] = static_cast<UCHAR>(byte1 | (disk->Lun << 5));
  srb->Cdb[2] = byte2;
  srb->Cdb[4] = byte4;
}

// Picks the kind of request that carries the Srb: control for commands without data, read for MODE
// SENSE and write for MODE SELECT, so the buffer is described in the matching direction.
enum class Carrier { kControl, kRead, kWrite };

// Sends the disk's own Srb through its lower device and waits for it.
// Returns the SrbStatus; *sent is FALSE when no request could be built.
UCHAR SendSynchronous(PFILTER_EXTENSION disk, Carrier carrier, ULONG transferLength, BOOLEAN* sent) {
  PASSIVE_LEVEL_ONLY();
  PIRP irp;
  if (carrier == Carrier::kControl) {
    irp = IoBuildDeviceIoControlRequest(START_STOP_CONTROL_CODE, disk->LowerDevice, nullptr, 0, nullptr, 0, TRUE,
                                        &disk->SyncEvent, &disk->SyncIoStatus);
  } else {
    // The built request always describes at least 16 bytes of ModeBuffer: a length of 6 gives 16,
    // a length of 30 gives 30. The Srb's DataTransferLength keeps the real length.
    const ULONG described = transferLength > MODE_TRANSFER_DESCRIBED ? transferLength : MODE_TRANSFER_DESCRIBED;
    LARGE_INTEGER offset{};
    // The read or write at offset zero only serves to attach ModeBuffer to the request; its major
    // function is overwritten with IRP_MJ_SCSI below.
    irp = IoBuildSynchronousFsdRequest(carrier == Carrier::kRead ? IRP_MJ_READ : IRP_MJ_WRITE, disk->LowerDevice,
                                       disk->ModeBuffer, described, &offset, &disk->SyncEvent,
                                       &disk->SyncIoStatus);
  }
  if (irp == nullptr) {
    *sent = FALSE;
    // Callers must test *sent before the returned status, which means nothing here.
    return SRB_STATUS_PENDING;
  }
  *sent = TRUE;
  // The next stack location is the one the lower driver reads, so rewriting it makes the built
  // request an SCSI request for disk->Srb.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = &disk->Srb;
  disk->Srb.OriginalRequest = irp;
  // The event is reset to not signaled just before the call, so the wait below cannot return on a
  // signal left over from an earlier command.
  KeInitializeEvent(&disk->SyncEvent, NotificationEvent, FALSE);
  // Only a pending request needs the wait; otherwise the lower driver has finished and SrbStatus
  // is already final.
  if (IofCallDriver(disk->LowerDevice, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&disk->SyncEvent, Executive, KernelMode, FALSE, nullptr);
  }
  return disk->Srb.SrbStatus;
}

// A mode command's outcome; a frozen queue is let go first.
BOOLEAN ModeOutcome(PFILTER_EXTENSION disk, UCHAR srbStatus, BOOLEAN sent) {
  PASSIVE_LEVEL_ONLY();
  // The name comes from the opcode still in disk->Srb, so this must run right after the mode
  // command, before the Srb is refilled.
  const char* name = disk->Srb.Cdb[0] == SCSIOP_MODE_SENSE ? "MODE SENSE" : "MODE SELECT";
  if (!sent) {
    PWR_TRACE(DPFLTR_ERROR_LEVEL, disk, "%s of the caching page could not be sent", name);
    return FALSE;
  }
  if (srbStatus == SRB_STATUS_SUCCESS) return TRUE;
  // In fixed-format sense data, byte 2's low nibble is the sense key, byte 12 the additional sense
  // code and byte 13 its qualifier; they are read only when autosense filled the buffer.
  if (srbStatus & SRB_STATUS_AUTOSENSE_VALID) {
    PWR_TRACE(DPFLTR_ERROR_LEVEL, disk, "%s of the caching page refused, SrbStatus %02Xh, sense %X/%02X/%02X", name,
              srbStatus, disk->SenseBuffer[2] & 0x0F, disk->SenseBuffer[12], disk->SenseBuffer[13]);
  } else {
    PWR_TRACE(DPFLTR_ERROR_LEVEL, disk, "%s of the caching page failed, SrbStatus %02Xh", name, srbStatus);
  }
  // The frozen queue is released whatever the failure; whether the release could be sent is not
  // checked here.
  if (srbStatus & SRB_STATUS_QUEUE_FROZEN) ReleaseQueue(disk->LowerDevice);
  return FALSE;
}

// Frees the block and, when one is given, the request; neither may be touched afterwards.
void FreePortRequest(PPORT_REQUEST block, PIRP irp) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  ExFreePool(block);
  if (irp != nullptr) IoFreeIrp(irp);
}

// A start that failed or could not be sent: every held request goes down
// and the disk counts as stopped.
void SettleFailedStart(PFILTER_EXTENSION disk) {
  // The held requests go down and the state becomes PWR_STOPPED under one hold of StateLock, so no
  // other holder of the lock sees one without the other.
  IRQL_AT_MOST(DISPATCH_LEVEL);
  KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  ReleaseHeldRequests(disk);
  disk->State = PWR_STOPPED;
  KfReleaseSpinLock(&disk->StateLock, irql);
}

}  // namespace

// CDB byte 4 is 1 to start and 0 to stop. Sense data land in SenseBuffer, where the caller can
// read them after a failure; *Sent is FALSE when no request could be built.
UCHAR SendStartStopUnit(PFILTER_EXTENSION Disk, BOOLEAN Start, BOOLEAN* Sent) {
  PASSIVE_LEVEL_ONLY();
  FillSrb(&Disk->Srb, Disk, FLAGS_SYNC_START_STOP, SCSIOP_START_STOP_UNIT, 0, 0, Start ? 1 : 0);
  Disk->Srb.SenseInfoBuffer = Disk->SenseBuffer;
  Disk->Srb.SenseInfoBufferLength = SENSE_BUFFER_SIZE;
  return SendSynchronous(Disk, Carrier::kControl, 0, Sent);
}

// Sends TEST UNIT READY and sorts the answer into ready, stopped, not ready, or not asked when no
// request could be built.
DISK_READINESS QueryDiskReadiness(PFILTER_EXTENSION Disk) {
  PASSIVE_LEVEL_ONLY();
  FillSrb(&Disk->Srb, Disk, FLAGS_SYNC_START_STOP, SCSIOP_TEST_UNIT_READY, 0, 0, 0);
  Disk->Srb.SenseInfoBuffer = Disk->SenseBuffer;
  Disk->Srb.SenseInfoBufferLength = SENSE_BUFFER_SIZE;
  // Zeroed first, so sense left by an earlier command cannot pass the stopped test below.
  std::memset(Disk->SenseBuffer, 0, SENSE_BUFFER_SIZE);
  BOOLEAN sent = FALSE;
  const UCHAR srbStatus = SendSynchronous(Disk, Carrier::kControl, 0, &sent);
  if (!sent) return DISK_NOT_ASKED;
  if (srbStatus == SRB_STATUS_SUCCESS) return DISK_READY;
  // The frozen queue is released before the answer is sorted, so the disk's later requests are not
  // kept waiting.
  if (srbStatus & SRB_STATUS_QUEUE_FROZEN) ReleaseQueue(Disk->LowerDevice);
  // Only sense key NOT READY with 04h/02h, reported with valid autosense, counts as stopped. Any
  // other failure, for example 02h/04h/01h, counts as not ready.
  const bool stopped = (srbStatus & SRB_STATUS_AUTOSENSE_VALID) && (Disk->SenseBuffer[2] & 0x0F) == SENSE_NOT_READY &&
                       Disk->SenseBuffer[12] == ASC_NOT_READY &&
                       Disk->SenseBuffer[13] == ASCQ_INITIALIZING_COMMAND_REQUIRED;
  return stopped ? DISK_STOPPED : DISK_NOT_READY;
}

// Reads the caching page into ModeBuffer, with block descriptors turned off, so the page follows
// the 4-byte header directly. A length above MODE_BUFFER_SIZE is refused without sending anything;
// the length goes into the single CDB byte 4.
BOOLEAN SendModeSense(PFILTER_EXTENSION Disk, ULONG AllocationLength) {
  PASSIVE_LEVEL_ONLY();
  if (AllocationLength > MODE_BUFFER_SIZE) return FALSE;
  FillSrb(&Disk->Srb, Disk, FLAGS_MODE_SENSE, SCSIOP_MODE_SENSE, MODE_SENSE_DBD, MODE_PAGE_CACHING,
          static_cast<UCHAR>(AllocationLength));
  Disk->Srb.DataTransferLength = AllocationLength;
  Disk->Srb.DataBuffer = Disk->ModeBuffer;
  Disk->Srb.SenseInfoBuffer = Disk->SenseBuffer;
  Disk->Srb.SenseInfoBufferLength = SENSE_BUFFER_SIZE;
  BOOLEAN sent;
  UCHAR status = SendSynchronous(Disk, Carrier::kRead, AllocationLength, &sent);
  return ModeOutcome(Disk, status, sent);
}

// Writes the first ParameterListLength bytes of ModeBuffer back as a mode page with PF set. A
// length above MODE_BUFFER_SIZE is refused before anything is sent.
BOOLEAN SendModeSelect(PFILTER_EXTENSION Disk, ULONG ParameterListLength) {
  PASSIVE_LEVEL_ONLY();
  if (ParameterListLength > MODE_BUFFER_SIZE) return FALSE;
  FillSrb(&Disk->Srb, Disk, FLAGS_MODE_SELECT, SCSIOP_MODE_SELECT, MODE_SELECT_PF, 0,
          static_cast<UCHAR>(ParameterListLength));
  Disk->Srb.DataTransferLength = ParameterListLength;
  Disk->Srb.DataBuffer = Disk->ModeBuffer;
  Disk->Srb.SenseInfoBuffer = Disk->SenseBuffer;
  Disk->Srb.SenseInfoBufferLength = SENSE_BUFFER_SIZE;
  BOOLEAN sent;
  UCHAR status = SendSynchronous(Disk, Carrier::kWrite, ParameterListLength, &sent);
  return ModeOutcome(Disk, status, sent);
}

// Returns FALSE when no settings are stored for the disk's address or any mode command fails. TRUE
// means the disk already matched the stored WCE and RCD bits, or was set to them.
BOOLEAN ApplyCacheSettings(PFILTER_EXTENSION Disk) {
  PASSIVE_LEVEL_ONLY();
  // The fields follow SCSI_ADDRESS's order: Length, PortNumber, PathId, TargetId, Lun.
  SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), Disk->PortNumber, Disk->PathId, Disk->TargetId, Disk->Lun};
  BOOLEAN wce = FALSE;
  BOOLEAN rcd = FALSE;
  if (!ReadCacheSettings(address, &wce, &rcd)) return FALSE;

  std::memset(Disk->ModeBuffer, 0, MODE_BUFFER_SIZE);
  // The first read asks for 6 bytes: the 4-byte header plus the page code and page length bytes,
  // enough to learn the page's full size.
  if (!SendModeSense(Disk, 6)) return FALSE;
  // A unit that answers another page than the caching page, or one longer
  // than the buffer, is left as it is.
  if ((Disk->ModeBuffer[4] & 0x3F) != MODE_PAGE_CACHING) return FALSE;
  // The full length adds the page length byte to 6 bytes of header, page code and length: a page
  // length of 18 gives 24.
  const ULONG length = Disk->ModeBuffer[5] + 6u;
  if (length > MODE_BUFFER_SIZE) return FALSE;

  // Cleared again, so bytes past what the disk returns read as zero.
  std::memset(Disk->ModeBuffer, 0, MODE_BUFFER_SIZE);
  if (!SendModeSense(Disk, length)) return FALSE;

  // Byte 2 of the page follows the 4-byte header and 2 page bytes. There WCE set means the write
  // cache is on, and RCD set means the read cache is off, hence "off" when rcd is set.
  const UCHAR flags = Disk->ModeBuffer[6];
  const bool wceNow = (flags & CACHING_WCE) != 0;
  const bool rcdNow = (flags & CACHING_RCD) != 0;
  // Comparing with != FALSE makes any nonzero stored value count as TRUE.
  if (wceNow == (wce != FALSE) && rcdNow == (rcd != FALSE)) {
    PWR_TRACE(DPFLTR_INFO_LEVEL, Disk, "cache settings as stored already: write cache %s, read cache %s",
              wce ? "on" : "off", rcd ? "off" : "on");
    return TRUE;
  }

  // Only the two bits are replaced and the other bits of the byte are kept. Flags 0x05 with wce
  // FALSE and rcd FALSE give 0x00.
  Disk->ModeBuffer[6] = static_cast<UCHAR>((flags & ~(CACHING_WCE | CACHING_RCD)) | (wce ? CACHING_WCE : 0) |
                                           (rcd ? CACHING_RCD : 0));
  // The parameters-saveable bit MODE SENSE reported is cleared before the page goes back in MODE
  // SELECT.
  Disk->ModeBuffer[4] &= static_cast<UCHAR>(~MODE_PAGE_PS);
  // The four header bytes, including the mode data length MODE SENSE returned, go out as zero.
  std::memset(Disk->ModeBuffer, 0, 4);
  if (!SendModeSelect(Disk, length)) return FALSE;
  PWR_TRACE(DPFLTR_INFO_LEVEL, Disk, "cache settings applied: write cache %s, read cache %s", wce ? "on" : "off",
            rcd ? "off" : "on");
  return TRUE;
}

// Sends an asynchronous START STOP UNIT (start) from dispatch level at most. It uses its own pool
// block rather than disk->Srb, so it cannot overwrite a synchronous command in flight.
void StartDisk(PFILTER_EXTENSION Disk) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  auto* block = static_cast<PPORT_REQUEST>(
      ExAllocatePoolWithTag(NonPagedPoolMustSucceed, sizeof(PORT_REQUEST), QVLPWR_POOL_TAG));
  block->Owner = Disk;
  FillSrb(&block->Srb, Disk, FLAGS_ASYNC_START, SCSIOP_START_STOP_UNIT, 0, 0, 1);

  PIRP irp = IoAllocateIrp(Disk->DeviceObject->StackSize, FALSE);
  if (irp == nullptr) {
    // Nothing went to the disk; its held requests must not wait for a start
    // that never comes.
    FreePortRequest(block, nullptr);
    PWR_TRACE(DPFLTR_ERROR_LEVEL, Disk, "spin-up could not be sent; counts as stopped");
    SettleFailedStart(Disk);
    return;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = &block->Srb;
  // The completion runs on success, error and cancel alike, and it frees the block and the
  // request.
  IoSetCompletionRoutine(irp, StartDiskCompletion, block, TRUE, TRUE, TRUE);
  block->Srb.OriginalRequest = irp;
  // The call's status is not used; every outcome is handled in StartDiskCompletion.
  IofCallDriver(Disk->LowerDevice, irp);
}

// Context is the block StartDisk allocated; its Owner is the disk extension.
NTSTATUS StartDiskCompletion(PDEVICE_OBJECT /*DeviceObject*/, PIRP Irp, PVOID Context) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  auto* block = static_cast<PPORT_REQUEST>(Context);
  auto* disk = static_cast<PFILTER_EXTENSION>(block->Owner);
  const UCHAR srbStatus = block->Srb.SrbStatus;
  // Steps:
  //  1. success: the disk runs (unless it was let go meanwhile), then the
  //     held requests go down;
  //  2. failure: a frozen queue is released first, then under the state
  //     lock the held requests go down and the disk counts as stopped (if
  //     the queue could not be released they fail instead of waiting);
  //  3. the block and the request are freed here, so the kernel must not
  //     touch the request again.
  if (srbStatus == SRB_STATUS_SUCCESS) {
    KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
    // A disk marked PWR_UNMANAGED keeps that state, but its held requests are still released.
    const bool managed = disk->State != PWR_UNMANAGED;
    if (managed) disk->State = PWR_ACTIVE;
    KfReleaseSpinLock(&disk->StateLock, irql);
    PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "running after spin-up%s", managed ? " (PWR_ACTIVE)" : ", unmanaged");
    PwrNoteEvent(disk, PwrStarted);
    ReleaseHeldRequests(disk);
  } else if ((srbStatus & SRB_STATUS_QUEUE_FROZEN) && !ReleaseQueue(disk->LowerDevice)) {
    PWR_TRACE(DPFLTR_ERROR_LEVEL, disk, "spin-up failed, SrbStatus %02Xh, queue not released; held requests fail",
              srbStatus);
    KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
    FailHeldRequests(disk);
    disk->State = PWR_STOPPED;
    KfReleaseSpinLock(&disk->StateLock, irql);
  } else {
    PWR_TRACE(DPFLTR_ERROR_LEVEL, disk, "spin-up failed, SrbStatus %02Xh; counts as stopped", srbStatus);
    SettleFailedStart(disk);
  }
  FreePortRequest(block, Irp);
  // The request has been freed above, so the I/O manager must stop completing it; this status
  // tells it so.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Reads LowerDevice's extension as a disk class extension, so LowerDevice must be a disk class
// device. It returns TRUE once the release is sent, not once it completes, and FALSE without a
// port device or a request.
BOOLEAN ReleaseQueue(PDEVICE_OBJECT LowerDevice) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  auto* classExtension = static_cast<PDISK_CLASS_EXTENSION>(LowerDevice->DeviceExtension);
  PDEVICE_OBJECT port = classExtension->PortDeviceObject;
  if (port == nullptr) return FALSE;
  auto* block = static_cast<PPORT_REQUEST>(
      ExAllocatePoolWithTag(NonPagedPoolMustSucceed, sizeof(PORT_REQUEST), QVLPWR_POOL_TAG));
  block->Owner = LowerDevice;
  std::memset(&block->Srb, 0, sizeof block->Srb);
  block->Srb.Length = sizeof(SCSI_REQUEST_BLOCK);
  // Removable media get their queue flushed rather than just released.
  block->Srb.Function = (LowerDevice->Characteristics & FILE_REMOVABLE_MEDIA) ? SRB_FUNCTION_FLUSH_QUEUE
                                                                               : SRB_FUNCTION_RELEASE_QUEUE;
  block->Srb.PathId = classExtension->PathId;
  block->Srb.TargetId = classExtension->TargetId;
  block->Srb.Lun = classExtension->Lun;

  // The port sits below LowerDevice, so LowerDevice's stack size leaves enough stack locations.
  PIRP irp = IoAllocateIrp(LowerDevice->StackSize, FALSE);
  if (irp == nullptr) {
    FreePortRequest(block, nullptr);
    return FALSE;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = &block->Srb;
  IoSetCompletionRoutine(irp, ReleaseQueueCompletion, block, TRUE, TRUE, TRUE);
  block->Srb.OriginalRequest = irp;

  // The port takes queue releases at dispatch level only.
  const KIRQL current = KeGetCurrentIrql();
  // At passive or APC level the IRQL is raised only around the call and restored right after.
  if (current < DISPATCH_LEVEL) {
    const KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    IofCallDriver(port, irp);
    KfLowerIrql(old);
  } else {
    IofCallDriver(port, irp);
  }
  return TRUE;
}

NTSTATUS ReleaseQueueCompletion(PDEVICE_OBJECT /*DeviceObject*/, PIRP Irp, PVOID Context) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  // Any MDL attached to the request is unlocked and freed first, because freeing the request does
  // not release it.
  if (Irp->MdlAddress != nullptr) {
    MmUnlockPages(Irp->MdlAddress);
    IoFreeMdl(Irp->MdlAddress);
    Irp->MdlAddress = nullptr;
  }
  FreePortRequest(static_cast<PPORT_REQUEST>(Context), Irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Returns the IOAddress DWORD under the device map key Scsi\Scsi Port N, or 0 when the key or
// value is missing or the query fails.
ULONG ReadPortIoAddress(ULONG PortNumber) {
  // The registry is read at passive level only.
  PASSIVE_LEVEL_ONLY();
  // 48 bytes hold the 15-character prefix, up to 10 digits of a ULONG and the terminating NUL.
  char path[48];
  std::snprintf(path, sizeof path, "Scsi\\Scsi Port %u", PortNumber);
  std::u16string widePath = qvl::kernel::Widen(path);
  std::u16string name = qvl::kernel::Widen("IOAddress");
  ULONG ioAddress = 0;
  ULONG fallback = 0;
  // The zeroed second entry ends the query table.
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  // A direct query stores the REG_DWORD straight into ioAddress; if the value is missing, the
  // default 0 is used.
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = name.data();
  table[0].EntryContext = &ioAddress;
  table[0].DefaultType = REG_DWORD;
  table[0].DefaultData = &fallback;
  table[0].DefaultLength = sizeof fallback;
  if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_DEVICEMAP | RTL_REGISTRY_OPTIONAL, widePath.c_str(), table,
                                         nullptr, nullptr))) {
    return 0;
  }
  return ioAddress;
}
