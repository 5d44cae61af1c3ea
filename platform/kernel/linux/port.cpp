/*
 * Runs the SCSI requests of the disks behind one Linux SCSI host as SG_IO commands on each disk's
 * block device. DispatchScsi checks a request block, counts it against its unit and queues it;
 * each unit has its own thread that takes requests in arrival order and runs Execute, which sends
 * the command through Send and Judge and writes the outcome and any sense back into the request
 * block before Complete finishes the IRP. On drives behind libata, TEST UNIT READY is answered
 * from the ATA power mode, and a plain stop is preceded by a cache flush. A unit leaves in two
 * steps: MarkUnitGone makes new requests fail, and ReapUnit removes it only once its count of
 * requests has reached zero.
 */
#include "platform/kernel/linux/port.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/kernel/scsi_port.h"
#include "platform/kernel/sync.h"
#include "platform/linux/sense_conversion.h"

namespace qvl::kernel::real {

namespace {

constexpr UCHAR kTestUnitReady = 0x00;
constexpr UCHAR kStartStopUnit = 0x1B;
constexpr UCHAR kSenseRecoveredError = 0x01;
constexpr UCHAR kSenseNotReady = 0x02;
constexpr UCHAR kSenseIllegalRequest = 0x05;
constexpr UCHAR kSenseUnitAttention = 0x06;
constexpr unsigned kSyncCacheTimeoutMs = 60'000;
constexpr unsigned kDefaultTimeoutMs = 60'000;

PSCSI_REQUEST_BLOCK SrbOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb; }

// Bit mask F3h covers START and LOEJ (bits 0 and 1) and the power condition (bits 4 to 7); bits 2
// and 3 are ignored. For example, byte 4 = 01h asks for a start and gives false, while 00h gives
// true.
bool IsStop(const SCSI_REQUEST_BLOCK& srb) {
  // START = 0, LOEJ = 0 and no power condition: a plain stop.
  return srb.CdbLength >= 6 && srb.Cdb[0] == kStartStopUnit && (srb.Cdb[4] & 0xF3) == 0;
}

// Space-separated upper-case hex for the log, e.g. {1Bh, 00h, 01h} gives "1B 00 01"; part holds
// two digits, a leading space and the terminator.
std::string Hex(const UCHAR* bytes, std::size_t n) {
  std::string text;
  char part[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
    text += part;
  }
  return text;
}

// Names only the commands this file sends or logs specially; any other opcode is logged as
// "command" with its bytes beside it.
const char* CommandName(UCHAR opcode) {
  switch (opcode) {
    case 0x00: return "TEST UNIT READY";
    case 0x1B: return "START STOP UNIT";
    case 0x1A: return "MODE SENSE(6)";
    case 0x15: return "MODE SELECT(6)";
    case 0x35: return "SYNCHRONIZE CACHE(10)";
    case 0x85: return "ATA PASS-THROUGH(16)";
    default: return "command";
  }
}

// The outcome of one SG_IO, as the request block reports it.
struct Outcome {
  UCHAR srbStatus = SRB_STATUS_SUCCESS;
  UCHAR scsiStatus = 0;
  std::vector<std::uint8_t> sense;  // fixed format
  ULONG transferred = 0;
  NTSTATUS status = STATUS_SUCCESS;
  std::string problem;  // for the log, when it failed
};

// The checks run in order: first an errno from the SG_IO call itself, then the host status, then a
// good reply, then the SCSI status and sense. ENODEV and ENXIO count as the disk being gone, which
// Execute turns into marking the unit gone. For data in, the length reported is capped at the
// length asked, e.g. asked 512 and reply 4096 give 512; for data out or no data it is the length
// asked.
Outcome Judge(const linux_scsi::SgReply& reply, ULONG asked, bool dataIn) {
  Outcome out;
  char text[128];
  if (reply.error != 0) {
    const bool gone = reply.error == ENODEV || reply.error == ENXIO;
    out.srbStatus = gone ? SRB_STATUS_NO_DEVICE : SRB_STATUS_ERROR;
    out.status = gone ? STATUS_NO_SUCH_DEVICE : STATUS_IO_DEVICE_ERROR;
    out.problem = std::string("not sent: ") + std::strerror(reply.error);
    return out;
  }
  if (reply.hostStatus != linux_scsi::kDidOk) {
    switch (reply.hostStatus) {
      case linux_scsi::kDidNoConnect:
      case linux_scsi::kDidBadTarget:
        out.srbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        out.status = STATUS_NO_SUCH_DEVICE;
        break;
      case linux_scsi::kDidTimeOut:
        out.srbStatus = SRB_STATUS_TIMEOUT;
        out.status = STATUS_IO_DEVICE_ERROR;
        break;
      default:
        out.srbStatus = SRB_STATUS_ERROR;
        out.status = STATUS_IO_DEVICE_ERROR;
    }
    std::snprintf(text, sizeof text, "host status %02Xh", reply.hostStatus);
    out.problem = text;
    return out;
  }
  if (reply.Good()) {
    out.transferred = dataIn ? std::min<ULONG>(reply.transferred, asked) : asked;
    return out;
  }
  out.srbStatus = SRB_STATUS_ERROR;
  out.status = STATUS_IO_DEVICE_ERROR;
  out.scsiStatus = reply.status;
  if (reply.senseLength != 0) {
    out.sense = linux_scsi::ToFixedSense(std::span<const std::uint8_t>(reply.sense.data(), reply.senseLength));
  }
  // Fixed sense keeps the key in the low nibble of byte 2 and ASC/ASCQ in bytes 12 and 13, so 14
  // bytes are needed before any of them is read.
  if (out.sense.size() >= 14) {
    std::snprintf(text, sizeof text, "status %02Xh, sense %X/%02X/%02X", reply.status, out.sense[2] & 0x0F,
                  out.sense[12], out.sense[13]);
  } else if (reply.driverStatus == linux_scsi::kDriverTimeout) {
    out.srbStatus = SRB_STATUS_TIMEOUT;
    std::snprintf(text, sizeof text, "timed out");
  } else {
    std::snprintf(text, sizeof text, "status %02Xh, driver status %02Xh", reply.status, reply.driverStatus);
  }
  out.problem = text;
  return out;
}

// One command; a UNIT ATTENTION (a reset, changed mode parameters) reports
// an event, not the command's outcome, and the command did not run: it is
// sent again, a few times at most, as Linux's own disk driver does.
Outcome Send(int fd, const linux_scsi::SgCommand& command, const linux_scsi::SgIoCall& sgIo, ULONG asked,
             bool dataIn) {
  // Counts attempts, not resends: a UNIT ATTENTION on the third attempt is returned as the
  // outcome.
  constexpr int kAttempts = 3;
  Outcome outcome;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    outcome = Judge(linux_scsi::SendSgIo(fd, command, sgIo), asked, dataIn);
    const bool unitAttention = outcome.sense.size() >= 14 && (outcome.sense[2] & 0x0F) == kSenseUnitAttention;
    if (!unitAttention) break;
  }
  return outcome;
}

// ATA CHECK POWER MODE (E5h) through ATA PASS-THROUGH(16): non-data
// protocol, CK_COND so that the registers come back in the sense data.
constexpr std::uint8_t kCheckPowerMode[16] = {0x85, 0x03 << 1, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE5, 0};
constexpr std::uint8_t kAtaPassThroughInformation = 0x1D;  // with ASC 00h

enum class AtaPower { kStandby, kSpinning, kUnknown };

// The drive's power mode from the count register of the answer: 00h
// standby, 01h standby by its own timer; 40h, 41h, 80h-83h idle, FFh
// active. Anything that is not the registers is no answer.
AtaPower JudgePowerMode(const Outcome& outcome, std::string* problem) {
  // The registers count as present only for CHECK CONDITION (02h) with RECOVERED ERROR and
  // ASC/ASCQ 00h/1Dh; any other answer, including success, means the pass-through gave no
  // registers.
  const std::vector<std::uint8_t>& s = outcome.sense;
  const bool registers = outcome.scsiStatus == 0x02 && s.size() >= 14 && (s[2] & 0x0F) == kSenseRecoveredError &&
                         s[12] == 0x00 && s[13] == kAtaPassThroughInformation;
  if (!registers) {
    *problem = outcome.srbStatus == SRB_STATUS_SUCCESS ? "no ATA registers in the answer" : outcome.problem;
    return AtaPower::kUnknown;
  }
  if (s[4] & 0x01) {  // ERR in the status register: the drive refused the command
    *problem = "the drive refused it";
    return AtaPower::kUnknown;
  }
  // Only counts 00h and 01h mean standby; every other count, including values outside the listed
  // ones, is treated as spinning.
  return s[6] == 0x00 || s[6] == 0x01 ? AtaPower::kStandby : AtaPower::kSpinning;
}

}  // namespace

// One disk behind the host. gone and refusesStartStop are written by the unit's thread and read by
// others, so they are atomic. outstanding runs from dispatch until after completion, so it covers
// both waiting and running requests. mutex guards waiting and stop.
struct HostPort::Unit {
  int fd = -1;
  std::string label;
  std::atomic<bool> gone{false};
  std::atomic<bool> refusesStartStop{false};
  bool ata = false;            // behind libata: TEST UNIT READY asked as CHECK POWER MODE
  bool refusesPassThrough = false;  // of the unit's thread only
  std::atomic<ULONG> outstanding{0};
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<PIRP> waiting;
  bool stop = false;
  std::thread thread;

  // The unit owns the block device's descriptor handed to AddUnit.
  ~Unit() {
    if (fd >= 0) ::close(fd);
  }
};

HostPort::HostPort(unsigned host, linux_scsi::SgIoCall sgIo, MachineLog log)
    : host_(host), sgIo_(std::move(sgIo)), log_(std::move(log)) {}

// Takes every unit out under the host lock first, so a later dispatch finds none. Each thread is
// stopped and joined before its queue is touched. The thread returns on stop even when requests
// are still queued, and those are completed here as aborted.
HostPort::~HostPort() {
  std::map<UnitKey, std::shared_ptr<Unit>> units;
  {
    std::lock_guard lock(mutex_);
    units.swap(units_);
  }
  for (auto& [key, unit] : units) {
    unit->gone = true;
    {
      std::lock_guard lock(unit->mutex);
      unit->stop = true;
    }
    unit->cv.notify_all();
    unit->thread.join();
    // What is left never reaches the disk.
    for (PIRP irp : unit->waiting) {
      SrbOf(irp)->SrbStatus = SRB_STATUS_ABORTED;
      Complete(unit.get(), irp, STATUS_CANCELLED, 0);
    }
    unit->waiting.clear();
  }
}

// Packs the address into one key, e.g. path 1, target 2, LUN 3 gives 010203h.
HostPort::UnitKey HostPort::KeyOf(UCHAR pathId, UCHAR targetId, UCHAR lun) {
  return static_cast<UnitKey>(pathId) << 16 | static_cast<UnitKey>(targetId) << 8 | lun;
}

void HostPort::AddUnit(UCHAR pathId, UCHAR targetId, UCHAR lun, int fd, const std::string& label, bool ata) {
  auto unit = std::make_shared<Unit>();
  unit->fd = fd;
  unit->ata = ata;
  unit->label = label;
  Unit* raw = unit.get();
  // Commands to one unit run one at a time, in arrival order. The unit lock is dropped around
  // Execute so DispatchScsi can keep queueing during a long command. The thread captures the raw
  // pointer: the unit lives until the thread is joined in ReapUnit or the destructor.
  unit->thread = std::thread([this, raw] {
    std::unique_lock lock(raw->mutex);
    for (;;) {
      raw->cv.wait(lock, [raw] { return raw->stop || !raw->waiting.empty(); });
      if (raw->stop) return;
      PIRP irp = raw->waiting.front();
      raw->waiting.pop_front();
      lock.unlock();
      Execute(*raw, irp);
      lock.lock();
    }
  });
  std::lock_guard lock(mutex_);
  units_[KeyOf(pathId, targetId, lun)] = std::move(unit);
}

void HostPort::MarkUnitGone(UCHAR pathId, UCHAR targetId, UCHAR lun) {
  std::lock_guard lock(mutex_);
  auto it = units_.find(KeyOf(pathId, targetId, lun));
  if (it != units_.end()) it->second->gone = true;
}

// Returns true when the unit is absent, so repeated calls after removal succeed. The gone flag and
// the zero count are checked under the host lock, the same lock DispatchScsi takes to count a
// request, so no request can be added between the check and the erase. A zero count also means the
// queue is empty, so joining loses nothing.
bool HostPort::ReapUnit(UCHAR pathId, UCHAR targetId, UCHAR lun) {
  std::shared_ptr<Unit> unit;
  {
    std::lock_guard lock(mutex_);
    auto it = units_.find(KeyOf(pathId, targetId, lun));
    if (it == units_.end()) return true;
    if (!it->second->gone || it->second->outstanding != 0) return false;
    unit = std::move(it->second);
    units_.erase(it);
  }
  {
    std::lock_guard lock(unit->mutex);
    unit->stop = true;
  }
  unit->cv.notify_all();
  unit->thread.join();
  return true;
}

ULONG HostPort::Outstanding(UCHAR pathId, UCHAR targetId, UCHAR lun) {
  std::lock_guard lock(mutex_);
  auto it = units_.find(KeyOf(pathId, targetId, lun));
  return it == units_.end() ? 0 : it->second->outstanding.load();
}

ULONG HostPort::Outstanding() {
  std::lock_guard lock(mutex_);
  ULONG n = 0;
  for (const auto& [key, unit] : units_) n += unit->outstanding;
  return n;
}

bool HostPort::UnitGone(UCHAR pathId, UCHAR targetId, UCHAR lun) {
  std::lock_guard lock(mutex_);
  auto it = units_.find(KeyOf(pathId, targetId, lun));
  return it == units_.end() || it->second->gone;
}

bool HostPort::RefusesStartStop(UCHAR pathId, UCHAR targetId, UCHAR lun) {
  std::lock_guard lock(mutex_);
  auto it = units_.find(KeyOf(pathId, targetId, lun));
  return it != units_.end() && it->second->refusesStartStop;
}

// Malformed or unsupported requests are completed at once with a null unit, because they were
// never counted. Queue release and flush requests are acknowledged without touching any unit.
NTSTATUS HostPort::DispatchScsi(PIRP irp) {
  PSCSI_REQUEST_BLOCK srb = SrbOf(irp);
  if (srb == nullptr || srb->Length != sizeof(SCSI_REQUEST_BLOCK)) {
    if (srb != nullptr) srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    Complete(nullptr, irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
      break;
    case SRB_FUNCTION_RELEASE_QUEUE:
    case SRB_FUNCTION_FLUSH_QUEUE:
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      Complete(nullptr, irp, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    default:
      srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
      Complete(nullptr, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (srb->CdbLength < 6 || srb->CdbLength > sizeof(srb->Cdb) ||
      (srb->DataTransferLength != 0 && srb->DataBuffer == nullptr)) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    Complete(nullptr, irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  std::shared_ptr<Unit> unit;
  {
    // The lookup and the increment share the host lock, so ReapUnit cannot remove a unit that has
    // just accepted a request.
    std::lock_guard lock(mutex_);
    auto it = units_.find(KeyOf(srb->PathId, srb->TargetId, srb->Lun));
    if (it != units_.end() && !it->second->gone) {
      unit = it->second;
      ++unit->outstanding;
    }
  }
  if (unit == nullptr) {
    srb->SrbStatus = SRB_STATUS_NO_DEVICE;
    srb->DataTransferLength = 0;
    Complete(nullptr, irp, STATUS_NO_SUCH_DEVICE, 0);
    return STATUS_NO_SUCH_DEVICE;
  }
  // The IRP is marked pending before it is queued, because the unit's thread may complete it as
  // soon as it is in the queue.
  srb->SrbStatus = SRB_STATUS_PENDING;
  IoMarkIrpPending(irp);
  {
    std::lock_guard lock(unit->mutex);
    unit->waiting.push_back(irp);
  }
  unit->cv.notify_one();
  return STATUS_PENDING;
}

void HostPort::Execute(Unit& unit, PIRP irp) {
  PSCSI_REQUEST_BLOCK srb = SrbOf(irp);
  const ULONG asked = srb->DataTransferLength;
  const bool dataIn = (srb->SrbFlags & SRB_FLAGS_DATA_IN) != 0;
  const bool dataOut = (srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0;
  // Covers requests queued before the unit was marked gone; they never reach the disk.
  if (unit.gone) {
    srb->SrbStatus = SRB_STATUS_NO_DEVICE;
    srb->DataTransferLength = 0;
    Complete(&unit, irp, STATUS_NO_SUCH_DEVICE, 0);
    return;
  }
  // TimeOutValue is in seconds, e.g. 10 gives 10000 ms; 0 falls back to 60000 ms.
  const unsigned timeoutMs = srb->TimeOutValue != 0 ? srb->TimeOutValue * 1000u : kDefaultTimeoutMs;

  Outcome outcome;
  bool sent = true;
  // After a failed pass-through, refusesPassThrough stays set, so later TEST UNIT READY commands
  // skip the translation.
  if (unit.ata && !unit.refusesPassThrough && srb->CdbLength >= 6 && srb->Cdb[0] == kTestUnitReady) {
    linux_scsi::SgCommand command;
    command.cdb = kCheckPowerMode;
    command.timeoutMs = timeoutMs;
    Outcome asked = Send(unit.fd, command, sgIo_, 0, false);
    std::string problem;
    const AtaPower power = JudgePowerMode(asked, &problem);
    if (power == AtaPower::kStandby) {
      // What a SCSI disk answers when stopped.
      outcome.srbStatus = SRB_STATUS_ERROR;
      outcome.status = STATUS_IO_DEVICE_ERROR;
      outcome.scsiStatus = 0x02;
      outcome.sense = {0x70, 0, kSenseNotReady, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x02, 0, 0, 0, 0};
      sent = false;
    } else if (power == AtaPower::kSpinning) {
      sent = false;
    } else if (asked.srbStatus == SRB_STATUS_NO_DEVICE) {
      unit.gone = true;
      outcome = std::move(asked);
      sent = false;
    } else {
      // The translation is given up, and sent stays true, so this same TEST UNIT READY goes to the
      // drive unchanged below.
      unit.refusesPassThrough = true;
      log_(4, unit.label + ": CHECK POWER MODE through ATA PASS-THROUGH(16) failed (" + problem +
                  "); its TEST UNIT READY is sent as it is from now on, which does not tell standby");
    }
  }
  // The cache is flushed before a plain stop. ILLEGAL REQUEST is taken as the drive not knowing
  // the flush, and the stop still goes out; any other failure skips the stop and reports the
  // flush's failure instead.
  if (sent && IsStop(*srb)) {
    const std::uint8_t sync[10] = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    linux_scsi::SgCommand command;
    command.cdb = sync;
    command.timeoutMs = kSyncCacheTimeoutMs;
    Outcome flushed = Send(unit.fd, command, sgIo_, 0, false);
    const bool unknown = flushed.sense.size() >= 14 && (flushed.sense[2] & 0x0F) == kSenseIllegalRequest;
    if (flushed.srbStatus != SRB_STATUS_SUCCESS && !unknown) {
      log_(3, unit.label + ": SYNCHRONIZE CACHE(10) failed (" + flushed.problem + "); the stop is not sent");
      if (flushed.srbStatus == SRB_STATUS_NO_DEVICE) unit.gone = true;
      outcome = std::move(flushed);
      sent = false;
    }
  }
  if (sent) {
    linux_scsi::SgCommand command;
    command.cdb = std::span<const std::uint8_t>(srb->Cdb, srb->CdbLength);
    command.direction = dataIn    ? linux_scsi::SgDirection::FromDevice
                        : dataOut ? linux_scsi::SgDirection::ToDevice
                                  : linux_scsi::SgDirection::None;
    if (asked != 0 && (dataIn || dataOut)) {
      command.data = std::span<std::uint8_t>(static_cast<std::uint8_t*>(srb->DataBuffer), asked);
    }
    command.timeoutMs = timeoutMs;
    outcome = Send(unit.fd, command, sgIo_, asked, dataIn);
    if (outcome.srbStatus == SRB_STATUS_NO_DEVICE) unit.gone = true;
    // NOT READY is what TEST UNIT READY is asked for, not a failure: the
    // driver above says what it makes of it.
    const bool answered = srb->Cdb[0] == kTestUnitReady && outcome.sense.size() >= 14 &&
                          (outcome.sense[2] & 0x0F) == kSenseNotReady;
    if (outcome.srbStatus != SRB_STATUS_SUCCESS && !answered) {
      const bool refused = outcome.sense.size() >= 14 && (outcome.sense[2] & 0x0F) == kSenseIllegalRequest;
      // Only an ILLEGAL REQUEST answer to START STOP UNIT sets the flag, and the flag is never
      // cleared. Log level 4 is for refusals and 3 for failures.
      if (refused && srb->Cdb[0] == kStartStopUnit) unit.refusesStartStop = true;
      log_(refused ? 4 : 3, unit.label + ": " + CommandName(srb->Cdb[0]) + " [" + Hex(srb->Cdb, srb->CdbLength) +
                                "] " + (refused ? "refused" : "failed") + " (" + outcome.problem + ")");
    }
  }

  srb->ScsiStatus = outcome.scsiStatus;
  srb->SrbStatus = outcome.srbStatus;
  srb->DataTransferLength = outcome.transferred;
  // Sense is copied only when the caller allows autosense and gave a buffer. It is cut to the
  // buffer's length, e.g. 18 bytes into a 14-byte buffer copies 14.
  if (!outcome.sense.empty() && !(srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE) && srb->SenseInfoBuffer != nullptr &&
      srb->SenseInfoBufferLength != 0) {
    const std::size_t n = std::min<std::size_t>(outcome.sense.size(), srb->SenseInfoBufferLength);
    std::memcpy(srb->SenseInfoBuffer, outcome.sense.data(), n);
    srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
  }
  Complete(&unit, irp, outcome.status, outcome.transferred);
}

// Called with a null unit for requests that were never counted.
void HostPort::Complete(Unit* unit, PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  // Completion runs where the host's interrupt handling would run it.
  const KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  KfLowerIrql(old);
  // Counted down only now: the completion routines above belong to it.
  if (unit != nullptr) --unit->outstanding;
}

}  // namespace qvl::kernel::real
