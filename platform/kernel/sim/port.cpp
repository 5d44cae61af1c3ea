/*
 * Executes SCSI request blocks for one adapter against the emulated machine, through a queue per
 * unit keyed by path, target and LUN that runs one request at a time. DispatchScsi checks and
 * queues a block, then Pump starts whatever the unit may run: immediate answers finish on the
 * caller's thread, while timed ones go to running_ for the port thread, which finishes each when
 * the clock reaches its due time and pumps its unit again. Finish sets the SRB and IRP status,
 * freezes the unit on failure and traces the command; ReleaseOrFlush thaws it. The clock's mutex
 * guards units_, running_, stop_, offered_ and participating_, and no IRP is completed while it is
 * held.
 */
#include "platform/kernel/sim/port.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/kernel/rules.h"
#include "platform/kernel/scsi_port.h"
#include "platform/kernel/sim/machine.h"
#include "platform/kernel/sync.h"

namespace qvl::kernel::sim {

namespace {

// Timeout of a never-ending command whose block gives TimeOutValue 0.
constexpr ULONG kDefaultTimeOutSeconds = 10;
// At most this many transferred bytes are copied into a trace event.
constexpr std::size_t kTracedDataBytes = 64;

PSCSI_REQUEST_BLOCK SrbOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb; }

std::int64_t ToMs(TimePoint t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t).count(); }

}  // namespace

ScsiPort::ScsiPort(emulation::Machine& machine, UCHAR number, Trace& trace, const Responder& responder)
    : machine_(machine), number_(number), trace_(trace), responder_(responder), clock_(&CurrentClock()) {
  // The thread starts in the body, after every member it reads has been initialised.
  thread_ = std::thread([this] { ThreadMain(); });
}

ScsiPort::~ScsiPort() {
  {
    // stop_ is set under the clock mutex and the thread woken, so it sees the flag on its next
    // check.
    std::lock_guard lock(clock_->Mutex());
    stop_ = true;
    clock_->NotifyAll(cv_);
  }
  thread_.join();
  // What is left never reaches the device: the bus goes away with the machine.
  std::vector<PIRP> left;
  {
    std::lock_guard lock(clock_->Mutex());
    // Requests still running or waiting are taken out under the lock and completed after it is
    // released.
    for (Running& r : running_) left.push_back(r.irp);
    running_.clear();
    for (auto& [key, unit] : units_) {
      left.insert(left.end(), unit.waiting.begin(), unit.waiting.end());
      unit.waiting.clear();
    }
  }
  // A participant offered but never adopted by the thread is dropped here.
  offered_.reset();
  for (PIRP irp : left) {
    // Each gets SRB_STATUS_ABORTED and STATUS_CANCELLED, outside the lock, since completion
    // routines may send new blocks to the port.
    SrbOf(irp)->SrbStatus = SRB_STATUS_ABORTED;
    Complete(irp, STATUS_CANCELLED, 0);
  }
}

ScsiPort::UnitKey ScsiPort::KeyOf(const SCSI_REQUEST_BLOCK& srb) {
  // Packs path, target and LUN into one key: path 0, target 3, LUN 1 give 0x000301.
  return static_cast<UnitKey>(srb.PathId) << 16 | static_cast<UnitKey>(srb.TargetId) << 8 | srb.Lun;
}

std::int64_t ScsiPort::NowMs() { return ToMs(clock_->Now()); }

NTSTATUS ScsiPort::DispatchScsi(PIRP irp) {
  PSCSI_REQUEST_BLOCK srb = SrbOf(irp);
  // A block of the wrong size is refused before its other fields are used; with no block there is
  // no SrbStatus to set.
  if (srb == nullptr || srb->Length != sizeof(SCSI_REQUEST_BLOCK)) {
    if (srb != nullptr) srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    Complete(irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
      break;
    case SRB_FUNCTION_RELEASE_QUEUE:
    case SRB_FUNCTION_FLUSH_QUEUE:
      // Release and flush are handled at once rather than queued, and always succeed.
      ReleaseOrFlush(irp, srb);
      return STATUS_SUCCESS;
    default:
      srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
      Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
  // An EXECUTE_SCSI block needs a CDB that fits the Cdb array, and a buffer whenever it moves
  // data.
  bool valid = srb->CdbLength != 0 && srb->CdbLength <= sizeof(srb->Cdb) &&
               (srb->DataTransferLength == 0 || srb->DataBuffer != nullptr);
  // The port moves data only inside what the carrying request describes.
  if (valid && srb->DataTransferLength != 0 && irp->MdlAddress != nullptr) {
    const char* begin = static_cast<const char*>(MmGetMdlVirtualAddress(irp->MdlAddress));
    const char* end = begin + MmGetMdlByteCount(irp->MdlAddress);
    const char* data = static_cast<const char*>(srb->DataBuffer);
    // For a 4096-byte MDL, a buffer at its start plus 3584 moving 1024 bytes ends 512 bytes past
    // it and is refused.
    if (data < begin || data + srb->DataTransferLength > end) {
      ReportRule(Rule::kBadArgument,
                 "a request block moves " + std::to_string(srb->DataTransferLength) +
                     " bytes past the buffer its request describes (" +
                     std::to_string(MmGetMdlByteCount(irp->MdlAddress)) + " bytes)");
      valid = false;
    }
  }
  if (!valid) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    Complete(irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  // Marked pending before it is queued, because Pump may complete it on this thread, or the port
  // thread at any time after the push.
  srb->SrbStatus = SRB_STATUS_PENDING;
  IoMarkIrpPending(irp);
  const UnitKey key = KeyOf(*srb);
  {
    std::lock_guard lock(clock_->Mutex());
    units_[key].waiting.push_back(irp);
  }
  Pump(key);
  return STATUS_PENDING;
}

// Starts requests of one unit until it is busy or has nothing it may run. An immediate answer is
// finished here and the loop takes the next; a delayed or endless one goes to running_ and the
// loop ends, since the unit stays busy until the port thread finishes it.
void ScsiPort::Pump(UnitKey key) {
  for (;;) {
    PIRP irp = nullptr;
    std::int64_t now;
    {
      std::lock_guard lock(clock_->Mutex());
      Unit& unit = units_[key];
      // busy keeps the unit to one request at a time; after stop_ nothing new starts.
      if (unit.busy || stop_) return;
      auto next = unit.waiting.begin();
      // A frozen unit runs only blocks flagged to bypass the queue, the earliest first; the others
      // keep their place.
      if (unit.frozen) {
        next = std::find_if(unit.waiting.begin(), unit.waiting.end(), [](PIRP waiting) {
          return (SrbOf(waiting)->SrbFlags & SRB_FLAGS_BYPASS_FROZEN_QUEUE) != 0;
        });
      }
      if (next == unit.waiting.end()) return;
      irp = *next;
      unit.waiting.erase(next);
      unit.busy = true;
      // The issue time is read under the same lock that picked the request.
      now = ToMs(clock_->NowLocked());
    }
    // The device is asked outside the lock, so the responder or emulation runs without holding the
    // clock mutex.
    PSCSI_REQUEST_BLOCK srb = SrbOf(irp);
    emulation::CommandRequest request;
    request.cdb = std::span<const std::uint8_t>(srb->Cdb, srb->CdbLength);
    if (srb->SrbFlags & SRB_FLAGS_DATA_OUT) {
      request.dataOut =
          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(srb->DataBuffer), srb->DataTransferLength);
    }
    request.transferLength = srb->DataTransferLength;
    request.nowMs = now;
    Running running{irp, key, TimePoint{}, {}, false, now};
    // A path other than the adapter's reaches no device and ends as a selection timeout, which
    // Finish maps to STATUS_NO_SUCH_DEVICE.
    if (srb->PathId != machine_.Adapter(number_).PathId()) {
      running.result.hostStatus = emulation::kHostSelectionTimeout;
    } else {
      std::optional<emulation::CommandResult> answer;
      // The responder, when set, answers first; if it returns nothing the emulated unit answers.
      if (responder_) answer = responder_(number_, srb->TargetId, srb->Lun, request);
      running.result = answer ? std::move(*answer) : machine_.Execute(number_, srb->TargetId, srb->Lun, request);
    }
    if (running.result.timing == emulation::Timing::Immediate) {
      Finish(std::move(running));
      continue;
    }
    Duration wait;
    if (running.result.timing == emulation::Timing::Delayed) {
      wait = std::chrono::milliseconds(running.result.delayMs);
    } else {
      running.timedOut = true;
      wait = std::chrono::seconds(srb->TimeOutValue != 0 ? srb->TimeOutValue : kDefaultTimeOutSeconds);
    }
    // The thread takes part in virtual time from now on, so the clock
    // cannot jump past this completion before the thread waits for it.
    std::unique_ptr<VirtualClock::Participant> token;
    {
      std::lock_guard lock(clock_->Mutex());
      // The port thread already takes part in virtual time, so the request needs only its due time
      // and a wake-up.
      if (participating_) {
        running.due = clock_->NowLocked() + wait;
        running_.push_back(std::move(running));
        clock_->NotifyAll(cv_);
        return;
      }
    }
    // A participant for the port thread is made before the lock is taken; if another Pump offered
    // one meanwhile, this one is dropped when token goes out of scope.
    token = std::make_unique<VirtualClock::Participant>(*clock_, VirtualClock::Participant::ForNewThread{});
    {
      std::lock_guard lock(clock_->Mutex());
      if (!participating_) {
        // The port thread adopts the offered participant on its next pass through its loop.
        offered_ = std::move(token);
        participating_ = true;
      }
      running.due = clock_->NowLocked() + wait;
      running_.push_back(std::move(running));
      clock_->NotifyAll(cv_);
    }
    return;
  }
}

// Maps the command result onto the SRB and completes the IRP. Checks run in order: timeout,
// selection timeout, other host error, good status, then a SCSI error with optional autosense.
// Only good status counts as ok; every other outcome freezes the unit.
void ScsiPort::Finish(Running running) {
  PSCSI_REQUEST_BLOCK srb = SrbOf(running.irp);
  const emulation::CommandResult& result = running.result;
  const ULONG asked = srb->DataTransferLength;
  bool ok = false;
  ULONG moved = 0;
  srb->ScsiStatus = 0;
  if (running.timedOut) {
    srb->SrbStatus = SRB_STATUS_TIMEOUT;
  } else if (result.hostStatus == emulation::kHostSelectionTimeout) {
    srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
  } else if (result.hostStatus != emulation::kHostOk) {
    srb->SrbStatus = SRB_STATUS_DATA_OVERRUN;
  } else if (result.status == emulation::kStatusGood) {
    ok = true;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    if (srb->SrbFlags & SRB_FLAGS_DATA_IN) {
      // A short answer succeeds with the length it moved.
      moved = static_cast<ULONG>(std::min<std::size_t>(result.data.size(), srb->DataTransferLength));
      // A 512-byte read answered with 36 bytes copies 36 and reports 36 moved.
      if (moved != 0) std::memcpy(srb->DataBuffer, result.data.data(), moved);
    } else if (srb->SrbFlags & SRB_FLAGS_DATA_OUT) {
      moved = srb->DataTransferLength;
    }
  } else {
    srb->SrbStatus = SRB_STATUS_ERROR;
    srb->ScsiStatus = result.status;
    // Sense is copied, cut to the buffer's length, only when autosense is on and both sides have
    // bytes; only then is AUTOSENSE_VALID set.
    if (!(srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE) && srb->SenseInfoBuffer != nullptr &&
        srb->SenseInfoBufferLength != 0 && !result.sense.empty()) {
      std::size_t n = std::min<std::size_t>(result.sense.size(), srb->SenseInfoBufferLength);
      std::memcpy(srb->SenseInfoBuffer, result.sense.data(), n);
      srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    }
  }
  // DataTransferLength now holds what moved, 0 on any failure; asked keeps the requested length
  // for the trace.
  srb->DataTransferLength = moved;
  {
    std::lock_guard lock(clock_->Mutex());
    Unit& unit = units_[running.unit];
    unit.busy = false;
    // The unit is freed and frozen before the IRP completes, so a completion routine that releases
    // the queue finds it frozen and its release is not overwritten.
    if (!ok) unit.frozen = true;
  }
  if (!ok) srb->SrbStatus |= SRB_STATUS_QUEUE_FROZEN;

  TraceEvent event;
  event.kind = TraceEvent::Kind::kCommand;
  event.timeMs = NowMs();
  event.issuedMs = running.issuedMs;
  event.port = number_;
  event.pathId = srb->PathId;
  event.targetId = srb->TargetId;
  event.lun = srb->Lun;
  event.function = srb->Function;
  event.srbFlags = srb->SrbFlags;
  event.cdb.assign(srb->Cdb, srb->Cdb + srb->CdbLength);
  event.transferLength = asked;
  event.transferred = moved;
  if (moved != 0) {
    const auto* data = static_cast<const UCHAR*>(srb->DataBuffer);
    // Only the first kTracedDataBytes of the moved data go into the trace.
    event.data.assign(data, data + std::min<std::size_t>(moved, kTracedDataBytes));
  }
  event.srbStatus = srb->SrbStatus;
  event.scsiStatus = srb->ScsiStatus;
  event.sense = result.sense;
  trace_.Add(std::move(event));

  // Masking with 0x3F drops the queue-frozen and autosense flags, leaving the status itself.
  NTSTATUS status = ok ? STATUS_SUCCESS
                       : (srb->SrbStatus & 0x3F) == SRB_STATUS_SELECTION_TIMEOUT ? STATUS_NO_SUCH_DEVICE
                                                                                   : STATUS_IO_DEVICE_ERROR;
  Complete(running.irp, status, moved);
}

void ScsiPort::ReleaseOrFlush(PIRP irp, PSCSI_REQUEST_BLOCK srb) {
  // Both functions thaw the unit. A flush also takes every waiting block that does not bypass a
  // frozen queue and fails it with SRB_STATUS_REQUEST_FLUSHED. The release or flush block
  // completes first, then the flushed ones, then Pump starts what the unit may now run.
  const UnitKey key = KeyOf(*srb);
  const bool flush = srb->Function == SRB_FUNCTION_FLUSH_QUEUE;
  std::vector<PIRP> flushed;
  {
    std::lock_guard lock(clock_->Mutex());
    Unit& unit = units_[key];
    unit.frozen = false;
    if (flush) {
      std::deque<PIRP> kept;
      for (PIRP waiting : unit.waiting) {
        if (SrbOf(waiting)->SrbFlags & SRB_FLAGS_BYPASS_FROZEN_QUEUE) {
          kept.push_back(waiting);
        } else {
          flushed.push_back(waiting);
        }
      }
      unit.waiting.swap(kept);
    }
  }
  srb->SrbStatus = SRB_STATUS_SUCCESS;
  TraceEvent event;
  event.kind = TraceEvent::Kind::kCommand;
  event.timeMs = event.issuedMs = NowMs();
  event.port = number_;
  event.pathId = srb->PathId;
  event.targetId = srb->TargetId;
  event.lun = srb->Lun;
  event.function = srb->Function;
  event.srbFlags = srb->SrbFlags;
  event.srbStatus = srb->SrbStatus;
  trace_.Add(event);
  Complete(irp, STATUS_SUCCESS, 0);
  for (PIRP waiting : flushed) {
    PSCSI_REQUEST_BLOCK dropped = SrbOf(waiting);
    dropped->SrbStatus = SRB_STATUS_REQUEST_FLUSHED;
    dropped->DataTransferLength = 0;
    // Each flushed block is traced as a copy of the flush event with its own function, flags,
    // status and up to 16 CDB bytes.
    TraceEvent gone = event;
    gone.function = dropped->Function;
    gone.srbFlags = dropped->SrbFlags;
    gone.cdb.assign(dropped->Cdb, dropped->Cdb + std::min<UCHAR>(dropped->CdbLength, 16));
    gone.srbStatus = dropped->SrbStatus;
    trace_.Add(std::move(gone));
    Complete(waiting, STATUS_IO_DEVICE_ERROR, 0);
  }
  Pump(key);
}

void ScsiPort::Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  // Completion runs where the port's interrupt handling would run it.
  const KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  KfLowerIrql(old);
}

// Loop of the port thread, holding the clock mutex except while finishing. It adopts an offered
// participant, leaves virtual time when running_ empties, sleeps until the earliest due request,
// then finishes it and pumps its unit with the lock released.
void ScsiPort::ThreadMain() {
  std::unique_ptr<VirtualClock::Participant> mine;
  std::unique_lock lock(clock_->Mutex());
  for (;;) {
    if (offered_) {
      mine = std::move(offered_);
      mine->Adopt();
    }
    if (stop_) return;
    if (running_.empty()) {
      if (mine) {
        // Idle: leave virtual time alone until there is work again.
        participating_ = false;
        std::unique_ptr<VirtualClock::Participant> leaving = std::move(mine);
        lock.unlock();
        leaving.reset();
        lock.lock();
        continue;
      }
      // With no participant and no work it waits on cv_ with no deadline until Pump or the
      // destructor notifies.
      clock_->WaitUntil(lock, cv_, std::nullopt);
      continue;
    }
    auto next = std::min_element(running_.begin(), running_.end(),
                                 [](const Running& a, const Running& b) { return a.due < b.due; });
    // Earliest due request first; if it is not due yet, wait until its time or a notify, then look
    // again, since running_ may have changed.
    if (clock_->NowLocked() < next->due) {
      clock_->WaitUntil(lock, cv_, next->due);
      continue;
    }
    Running due = std::move(*next);
    running_.erase(next);
    const UnitKey key = due.unit;
    // Finish and Pump take the mutex themselves and complete IRPs, so it is released around them.
    lock.unlock();
    Finish(std::move(due));
    Pump(key);
    lock.lock();
  }
}

bool ScsiPort::Frozen(UCHAR pathId, UCHAR targetId, UCHAR lun) {
  // A probe block lets KeyOf build the key; find, unlike units_[], adds no unit for a mere query.
  SCSI_REQUEST_BLOCK probe{};
  probe.PathId = pathId;
  probe.TargetId = targetId;
  probe.Lun = lun;
  std::lock_guard lock(clock_->Mutex());
  auto it = units_.find(KeyOf(probe));
  return it != units_.end() && it->second.frozen;
}

std::size_t ScsiPort::Outstanding() {
  std::lock_guard lock(clock_->Mutex());
  std::size_t n = 0;
  // A busy unit's running request counts as one on top of those waiting.
  for (const auto& [key, unit] : units_) n += unit.waiting.size() + (unit.busy ? 1 : 0);
  return n;
}

}  // namespace qvl::kernel::sim
