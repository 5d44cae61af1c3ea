/*
 * Reads a disk's start-stop cycle counters by building SCSI request blocks of its own and passing
 * them to the class device below the disk's filter. Send turns a Command into an IRP, fills the
 * block from the disk's path, target and LUN, hands it down and waits until it completes.
 * ReadStartStopCounters may first send TEST UNIT READY, then sends LOG SENSE for page 0Eh and
 * decodes what came back with DecodeStartStopPage. Each Command holds its block, sense buffer and
 * data together, so all three stay alive until Send returns.
 */
#include "driver/qvlpwrd/wear_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qvl::qvlpwrd {

namespace {

constexpr UCHAR kTestUnitReady = 0x00;
constexpr UCHAR kLogSense = 0x4D;
// The page control field sits in bits 7-6 of CDB byte 2, so 0x40 ORed with page 0Eh gives 0x4E.
constexpr UCHAR kCumulativeValues = 0x40;  // PC = 01b
// The two bytes of this allocation length go into CDB bytes 7 and 8.
constexpr ULONG kPageBytes = 512;          // the page's six standard parameters take 52
constexpr ULONG kTimeoutSeconds = 30;
constexpr UCHAR kSenseIllegalRequest = 0x05;
constexpr ULONG kScsiCarrier = 0x0E;  // an internal device-control request carries the block

// A Command with empty data has no data phase; a non-empty vector is the data-in buffer, and its
// size is the transfer length.
struct Command {
  SCSI_REQUEST_BLOCK srb{};
  UCHAR sense[SENSE_BUFFER_SIZE]{};
  std::vector<UCHAR> data;
};

// Sends `command` to the class device below the disk's filter and waits.
// The SrbStatus; SRB_STATUS_ERROR when no request could be built.
UCHAR Send(PFILTER_EXTENSION disk, Command& command) {
  PASSIVE_LEVEL_ONLY();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  PIRP irp;
  // With no data the request carries no buffers; with data a read request is built so the IRP
  // describes the buffer the block points at.
  if (command.data.empty()) {
    irp = IoBuildDeviceIoControlRequest(kScsiCarrier, disk->LowerDevice, nullptr, 0, nullptr, 0, TRUE, &event,
                                        &status);
  } else {
    LARGE_INTEGER offset{};
    irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, disk->LowerDevice, command.data.data(),
                                       static_cast<ULONG>(command.data.size()), &offset, &event, &status);
  }
  // When no IRP can be built, the block is left untouched.
  if (irp == nullptr) return SRB_STATUS_ERROR;
  PSCSI_REQUEST_BLOCK srb = &command.srb;
  srb->Length = sizeof(SCSI_REQUEST_BLOCK);
  srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb->PathId = disk->PathId;
  srb->TargetId = disk->TargetId;
  srb->Lun = disk->Lun;
  srb->TimeOutValue = kTimeoutSeconds;
  srb->SenseInfoBuffer = command.sense;
  srb->SenseInfoBufferLength = SENSE_BUFFER_SIZE;
  srb->DataBuffer = command.data.empty() ? nullptr : command.data.data();
  srb->DataTransferLength = static_cast<ULONG>(command.data.size());
  srb->SrbFlags = SRB_FLAGS_DISABLE_SYNCH_TRANSFER | SRB_FLAGS_DISABLE_DISCONNECT |
                  (command.data.empty() ? 0 : SRB_FLAGS_DATA_IN);
  srb->OriginalRequest = irp;
  // The lower device reads the next stack location, so rewriting its major function to IRP_MJ_SCSI
  // turns the built request into one that carries this block.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = srb;
  // The event is a notification event that starts unsignaled, and it is waited on only when the
  // request is pending; otherwise the block's status is already final.
  if (IofCallDriver(disk->LowerDevice, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  // A failure froze the unit's queue: the driver's own next command must
  // not find it so.
  if (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN) ReleaseQueue(disk->LowerDevice);
  // The raw status still carries flag bits such as autosense valid, and callers mask it with
  // SRB_STATUS before comparing.
  return srb->SrbStatus;
}

}  // namespace

WearRead ReadStartStopCounters(PFILTER_EXTENSION disk, bool onlyIfReady, StartStopCounters& counters) {
  PASSIVE_LEVEL_ONLY();
  // Counters are cleared first, so the not-ready and failed returns leave them empty.
  counters = {};
  if (onlyIfReady) {
    Command ready;
    ready.srb.CdbLength = 6;
    ready.srb.Cdb[0] = kTestUnitReady;
    // Any failure of TEST UNIT READY counts as not ready, not only a NOT READY sense.
    if (SRB_STATUS(Send(disk, ready)) != SRB_STATUS_SUCCESS) return WearRead::kNotReady;
  }
  Command log;
  log.data.assign(kPageBytes, 0);
  log.srb.CdbLength = 10;
  log.srb.Cdb[0] = kLogSense;
  log.srb.Cdb[2] = kCumulativeValues | kStartStopPage;
  log.srb.Cdb[7] = static_cast<UCHAR>(kPageBytes >> 8);
  log.srb.Cdb[8] = static_cast<UCHAR>(kPageBytes & 0xFF);
  const UCHAR status = Send(disk, log);
  if (SRB_STATUS(status) != SRB_STATUS_SUCCESS) {
    // The sense key is the low nibble of byte 2 of fixed-format sense. It is trusted only when
    // autosense is flagged valid; ILLEGAL REQUEST means the disk refuses the page, and anything
    // else is a failure.
    const bool refused = (status & SRB_STATUS_AUTOSENSE_VALID) && (log.sense[2] & 0x0F) == kSenseIllegalRequest;
    return refused ? WearRead::kNotReported : WearRead::kFailed;
  }
  // After completion the block's transfer length holds the bytes that actually came back; for
  // example a 56-byte reply is decoded from a 56-byte span, and the value is clamped to the
  // buffer.
  const ULONG got = std::min<ULONG>(log.srb.DataTransferLength, kPageBytes);
  if (!DecodeStartStopPage(std::span<const std::uint8_t>(log.data.data(), got), counters)) {
    return WearRead::kNotReported;
  }
  return WearRead::kRead;
}

}  // namespace qvl::qvlpwrd
