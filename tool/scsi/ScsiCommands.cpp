/*
 * Builds and submits ASPI request blocks. Execute is the one path for SCSI commands: it fills an
 * SRB_ExecSCSICmd, waits on an event the library signals, and aborts the request after
 * kCommandTimeoutMs. It also traces the command when asked and copies status and sense into the
 * caller's CommandStatus. Each exported Scsi function only lays out a CDB and goes through
 * Execute, directly with an address or through ExecuteOn with a device record's adapter, target
 * and LUN. The adapter inquiry is polled instead of waited on, and when it succeeds it fills and
 * appends the adapter record. A null send pointer makes every request fail.
 */
#include "tool/scsi/ScsiCommands.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/win32/clock.h"
#include "platform/win32/events.h"
#include "tool/scsi/AspiBinding.h"
#include "tool/scsi/CommandTrace.h"
#include "tool/model/AdapterList.h"

namespace {

BYTE ReadStatus(BYTE& status) {
  // The library may write SRB_Status from another thread; the acquire load through atomic_ref
  // keeps the polling loops from reading a cached byte.
  return std::atomic_ref<BYTE>(status).load(std::memory_order_acquire);
}

// Makes sure the library has let go of `srb`: after this returns nothing
// writes into the block or its buffer any more. False when there was nothing
// left to abort (the request completed in the meantime).
bool AbortRequest(BYTE adapter, void* srb) {
  SRB_Abort abort;
  // Zeroed so that every field not set below reads as 0.
  std::memset(&abort, 0, sizeof abort);
  abort.SRB_Cmd = SC_ABORT_SRB;
  abort.SRB_HaId = adapter;
  abort.SRB_ToAbort = srb;
  // The abort request is not waited on; its status is read as soon as the call returns.
  pfnSendASPI32Command(&abort);
  return ReadStatus(abort.SRB_Status) == SS_COMP;
}

// Zero-fills a request block in 16-byte stores. For a block of this size the
// compiler turns a plain memset into a string instruction, whose start-up
// alone costs several times these six stores.
template <typename Block>
void ZeroFill(Block& block) {
  // Guarantees that the final 16-byte store starts inside the block.
  static_assert(sizeof block >= 16);
  auto* bytes = reinterpret_cast<unsigned char*>(&block);
  const std::uint64_t zero[2] = {0, 0};
  // A 40-byte block gets stores at 0 and 16 here, then the one below at 24, which covers the last
  // 8 bytes and overlaps 24 to 31; when the size is a multiple of 16, that last store repeats the
  // loop's final one.
  for (std::size_t at = 0; at + 16 <= sizeof block; at += 16) std::memcpy(bytes + at, zero, 16);
  std::memcpy(bytes + sizeof block - 16, zero, 16);
}

struct Cdb6 {
  // Passed by value; the array converts to the span Execute takes.
  BYTE b[6];
};

// Runs one SC_EXEC_SCSI_CMD request. `buffer`/`length` describe the data-in
// phase (null/0 for commands without data). Traced when asked (CommandTrace.h).
bool Execute(CommandStatus* status, BYTE adapter, BYTE target, BYTE lun, std::span<const BYTE> cdb, BYTE* buffer,
             DWORD length) {
  // 16 is the longest CDB any function here builds, and the bound keeps the copy and the length
  // byte below in range.
  if (pfnSendASPI32Command == nullptr || cdb.empty() || cdb.size() > 16) return false;
  // Auto-reset and initially unsignaled; with SRB_EVENT_NOTIFY and SRB_PostProc set, the library
  // signals it when the request ends.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return false;

  SRB_ExecSCSICmd srb;
  ZeroFill(srb);
  srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  srb.SRB_HaId = adapter;
  srb.SRB_Flags = SRB_EVENT_NOTIFY;
  // Only data-in is supported: with no buffer, the block carries no direction flag and a zero
  // buffer length.
  if (buffer != nullptr) {
    srb.SRB_Flags |= SRB_DIR_IN;
    srb.SRB_BufLen = length;
    srb.SRB_BufPointer = buffer;
  }
  srb.SRB_Target = target;
  srb.SRB_Lun = lun;
  srb.SRB_SenseLen = SENSE_LEN;
  srb.SRB_CDBLen = static_cast<BYTE>(cdb.size());
  srb.SRB_PostProc = event;
  std::memcpy(srb.CDBByte, cdb.data(), cdb.size());

  // The trace level is read once, so every traced send is matched by a traced completion.
  const bool traced = CommandTraceLevel() > 0;
  TracedCommand trace{adapter, target, lun, cdb, buffer != nullptr ? TraceDirection::In : TraceDirection::None,
                      buffer != nullptr ? length : 0};
  qvl::TimePoint start{};
  if (traced) [[unlikely]] {
    TraceCommandSent(trace);
    // The clock is read only when tracing, so an untraced command costs no time reads.
    start = qvl::CurrentClock().Now();
  }

  pfnSendASPI32Command(&srb);
  BYTE final = ReadStatus(srb.SRB_Status);
  // The request can complete during the send call itself; only a pending one is waited on.
  if (final == SS_PENDING) {
    // The wait's result is not looked at; the reread status alone decides.
    WaitForSingleObject(event, kCommandTimeoutMs);
    final = ReadStatus(srb.SRB_Status);
    // Still pending after the bound: the command timed out, and that is what
    // the caller hears (SS_PENDING), not the SS_ABORTED the block ends with.
    if (final == SS_PENDING && !AbortRequest(adapter, &srb)) final = ReadStatus(srb.SRB_Status);
  }
  // Closed only after the request has ended or been aborted.
  CloseHandle(event);

  if (traced) [[unlikely]] {
    TracedOutcome outcome;
    outcome.aspiStatus = final;
    outcome.hostAdapterStatus = srb.SRB_HaStat;
    outcome.targetStatus = srb.SRB_TargStat;
    // The trace gets the whole sense area, not only the bytes copied into CommandStatus.
    outcome.sense = std::span<const BYTE>(srb.SenseArea, sizeof srb.SenseArea);
    if (buffer != nullptr) outcome.dataIn = std::span<const BYTE>(buffer, length);
    outcome.duration = std::chrono::duration_cast<std::chrono::microseconds>(qvl::CurrentClock().Now() - start);
    TraceCommandDone(trace, outcome);
  }

  // Callers that pass null, such as ScsiInquiry and ScsiStopUnit, learn only the returned bool.
  if (status != nullptr) {
    status->aspiStatus = final;
    status->hostAdapterStatus = srb.SRB_HaStat;
    status->targetStatus = srb.SRB_TargStat;
    // Only the first 14 sense bytes are kept, which is fixed format up to the ASCQ.
    std::memcpy(status->sense, srb.SenseArea, sizeof status->sense);
  }
  // A timeout (SS_PENDING) and every error status both return false.
  return final == SS_COMP;
}

bool ExecuteOn(CommandStatus* status, const DeviceRecord* device, Cdb6 cdb, BYTE* buffer = nullptr,
               BYTE length = 0) {
  // The length is one byte here and is widened to DWORD; the defaults serve commands with no data.
  return Execute(status, device->adapter->adapterNumber, device->target, device->lun, cdb.b, buffer, length);
}

bool ExecuteOn(CommandStatus* status, const DeviceRecord* device, std::span<const BYTE> cdb, BYTE* buffer,
               DWORD length) {
  return Execute(status, device->adapter->adapterNumber, device->target, device->lun, cdb, buffer, length);
}

// A pending adapter inquiry is polled without sleeping at first; a manager
// that never finishes it gets 1 ms pauses and gives up at the command bound.
constexpr int kBusyPolls = 1000;

}  // namespace

bool AspiHostAdapterInquiry(std::uint8_t adapterNumber, AdapterRecord* record) {
  if (pfnSendASPI32Command == nullptr) return false;
  SRB_HAInquiry srb;
  std::memset(&srb, 0, sizeof srb);
  srb.SRB_Cmd = SC_HA_INQUIRY;
  srb.SRB_HaId = adapterNumber;
  pfnSendASPI32Command(&srb);

  // This block has no event, so completion is polled.
  if (ReadStatus(srb.SRB_Status) == SS_PENDING) {
    qvl::Clock& clock = qvl::CurrentClock();
    // The 15000 ms bound is counted from the first pending reading.
    qvl::TimePoint deadline = clock.Now() + std::chrono::milliseconds(kCommandTimeoutMs);
    for (int polls = 0; ReadStatus(srb.SRB_Status) == SS_PENDING; ++polls) {
      // The first 1000 polls spin without reading the clock or sleeping.
      if (polls < kBusyPolls) continue;
      if (clock.Now() >= deadline) {
        // The status check after the loop then fails, unless the request finished in the meantime.
        AbortRequest(adapterNumber, &srb);
        break;
      }
      Sleep(1);
    }
  }
  if (ReadStatus(srb.SRB_Status) != SS_COMP) return false;
  BYTE maxTargets = srb.HA_Unique[3];
  // Only 8 or 16 targets are accepted; any other count, 0 for example, rejects the adapter, which
  // is then neither filled nor appended.
  if (maxTargets != 8 && maxTargets != 16) return false;
  FillAdapterRecord(record, adapterNumber, srb.HA_SCSI_ID, srb.HA_Identifier, srb.HA_Unique);
  // The adapter list holds the record from here on.
  AppendAdapterRecord(record);
  return true;
}

bool ScsiInquiry(std::uint8_t adapterNumber, std::uint8_t target, std::uint8_t lun,
                 std::uint8_t* buffer, std::uint8_t allocationLength) {
  // INQUIRY with the allocation length in byte 4, so at most 255 bytes; no status is kept.
  const BYTE cdb[6] = {0x12, 0, 0, 0, allocationLength, 0};
  return Execute(nullptr, adapterNumber, target, lun, cdb, buffer, allocationLength);
}

bool ScsiModeSense(CommandStatus* status, const DeviceRecord* device, std::uint8_t pageCode,
                   std::uint8_t pageControl, std::uint8_t* buffer, std::uint8_t allocationLength) {
  // Page control goes in bits 6 and 7, page code in bits 0 to 5: page control 1 with page 3Fh
  // gives 7Fh.
  BYTE pp = static_cast<BYTE>(((pageControl & 0x03) << 6) | (pageCode & 0x3F));
  // 08h in byte 1 sets DBD, so no block descriptors come between the 4-byte header and the page.
  return ExecuteOn(status, device, Cdb6{{0x1A, 0x08, pp, 0, allocationLength, 0}}, buffer,
                   allocationLength);
}

bool ScsiStartUnit(CommandStatus* status, const DeviceRecord* device) {
  // Byte 4 bit 0 is the Start bit.
  return ExecuteOn(status, device, Cdb6{{0x1B, 0, 0, 0, 0x01, 0}});
}

bool ScsiStopUnit(const DeviceRecord* device) {
  return ExecuteOn(nullptr, device, Cdb6{{0x1B, 0, 0, 0, 0x00, 0}});
}

bool ScsiEjectMedia(const DeviceRecord* device) {
  // Byte 1 sets Immed; byte 4 sets LoEj with Start clear, which ejects the medium.
  return ExecuteOn(nullptr, device, Cdb6{{0x1B, 0x01, 0, 0, 0x02, 0}});
}

bool ScsiPreventAllowRemoval(const DeviceRecord* device, bool prevent) {
  // Byte 4 bit 0 is the Prevent bit; 0 allows removal.
  return ExecuteOn(nullptr, device, Cdb6{{0x1E, 0, 0, 0, static_cast<BYTE>(prevent ? 1 : 0), 0}});
}

bool ScsiTestUnitReady(CommandStatus* status, const DeviceRecord* device) {
  return ExecuteOn(status, device, Cdb6{{0x00, 0, 0, 0, 0, 0}});
}

bool ScsiInquiryVpd(CommandStatus* status, const DeviceRecord* device, std::uint8_t page, std::uint8_t* buffer,
                    std::uint8_t allocationLength) {
  const BYTE cdb[6] = {0x12, 0x01, page, 0, allocationLength, 0};
  // Byte 1 sets EVPD, and byte 2 names the page.
  return ExecuteOn(status, device, cdb, buffer, allocationLength);
}

bool ScsiReadCapacity10(CommandStatus* status, const DeviceRecord* device, std::uint8_t (&buffer)[8]) {
  const BYTE cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // READ CAPACITY(10) has no allocation field; its reply is always eight bytes.
  return ExecuteOn(status, device, cdb, buffer, sizeof buffer);
}

bool ScsiReadCapacity16(CommandStatus* status, const DeviceRecord* device, std::uint8_t (&buffer)[32]) {
  // Service action 10h goes in byte 1; the allocation length of 32 goes in byte 13, the low byte
  // of its field.
  const BYTE cdb[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, sizeof buffer, 0, 0};
  return ExecuteOn(status, device, cdb, buffer, sizeof buffer);
}

bool ScsiAtaCheckPowerMode(CommandStatus* status, const DeviceRecord* device) {
  // ATA PASS-THROUGH(16): non-data protocol (3), CK_COND; command E5h.
  const BYTE cdb[16] = {0x85, 0x03 << 1, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE5, 0};
  return ExecuteOn(status, device, cdb, nullptr, 0);
}
