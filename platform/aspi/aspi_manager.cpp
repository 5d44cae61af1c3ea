#include "platform/aspi/aspi_manager.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/win32/events.h"

namespace qvl::aspi {
namespace {

// SRB_Status is read by the caller while this library may still write it
// from its own thread: always access it atomically.
void PublishStatus(BYTE& status, BYTE value) {
  std::atomic_ref<BYTE>(status).store(value, std::memory_order_release);
}

DataDirection DirectionOf(BYTE flags) {
  if (flags & SRB_DIR_IN) return DataDirection::In;
  if (flags & SRB_DIR_OUT) return DataDirection::Out;
  return DataDirection::None;
}

HANDLE EventOf(const SRB_ExecSCSICmd* srb) {
  return (srb->SRB_Flags & SRB_EVENT_NOTIFY) ? srb->SRB_PostProc : nullptr;
}

}  // namespace

AspiManager::AspiManager(std::unique_ptr<Backend> backend)
    : backend_(std::move(backend)), clock_(CurrentClock()) {
  // Counted by a virtual clock before it starts, so time waits for it.
  VirtualClock::Participant participant(clock_, VirtualClock::Participant::ForNewThread{});
  worker_ = std::thread([this, p = std::move(participant)]() mutable {
    p.Adopt();
    Worker();
  });
}

AspiManager::~AspiManager() {
  {
    std::lock_guard lock(clock_.Mutex());
    stop_ = true;
    clock_.NotifyAll(workCv_);
  }
  if (worker_.joinable()) worker_.join();
}

int AspiManager::AdapterCount() { return std::clamp(backend_->AdapterCount(), 0, 255); }

DWORD AspiManager::SupportInfo() {
  int count = AdapterCount();
  if (count == 0) return static_cast<DWORD>(SS_NO_ADAPTERS) << 8;
  return (static_cast<DWORD>(SS_COMP) << 8) | static_cast<DWORD>(count);
}

DWORD AspiManager::Send(void* srb) {
  if (srb == nullptr) return SS_INVALID_SRB;
  auto* header = static_cast<SRB_Header*>(srb);
  switch (header->SRB_Cmd) {
    case SC_HA_INQUIRY:
      return HostAdapterInquiry(static_cast<SRB_HAInquiry*>(srb));
    case SC_EXEC_SCSI_CMD:
      return ExecScsiCommand(static_cast<SRB_ExecSCSICmd*>(srb));
    case SC_ABORT_SRB:
      return AbortRequest(static_cast<SRB_Abort*>(srb));
    default:
      PublishStatus(header->SRB_Status, SS_INVALID_CMD);
      return SS_INVALID_CMD;
  }
}

DWORD AspiManager::HostAdapterInquiry(SRB_HAInquiry* srb) {
  int count = AdapterCount();
  if (srb->SRB_HaId >= count) {
    PublishStatus(srb->SRB_Status, SS_INVALID_HA);
    return SS_INVALID_HA;
  }
  AdapterInfo info;
  if (!backend_->InquireAdapter(srb->SRB_HaId, info)) {
    PublishStatus(srb->SRB_Status, SS_ERR);
    return SS_ERR;
  }
  srb->HA_Count = static_cast<BYTE>(count);
  srb->HA_SCSI_ID = info.scsiId;
  std::memcpy(srb->HA_ManagerId, info.managerId.data(), 16);
  std::memcpy(srb->HA_Identifier, info.identifier.data(), 16);
  std::memcpy(srb->HA_Unique, info.unique.data(), 16);
  PublishStatus(srb->SRB_Status, SS_COMP);
  return SS_COMP;
}

DWORD AspiManager::ExecScsiCommand(SRB_ExecSCSICmd* srb) {
  int count = AdapterCount();
  if (srb->SRB_HaId >= count) {
    PublishStatus(srb->SRB_Status, SS_INVALID_HA);
    return SS_INVALID_HA;
  }
  if (srb->SRB_CDBLen == 0 || srb->SRB_CDBLen > sizeof srb->CDBByte ||
      (srb->SRB_BufLen > 0 && srb->SRB_BufPointer == nullptr) ||
      ((srb->SRB_Flags & SRB_EVENT_NOTIFY) && srb->SRB_PostProc == nullptr)) {
    PublishStatus(srb->SRB_Status, SS_INVALID_SRB);
    return SS_INVALID_SRB;
  }

  ScsiCommand command;
  command.adapter = srb->SRB_HaId;
  command.target = srb->SRB_Target;
  command.lun = srb->SRB_Lun;
  command.cdb.assign(srb->CDBByte, srb->CDBByte + srb->SRB_CDBLen);
  command.direction = DirectionOf(srb->SRB_Flags);
  command.transferLength = command.direction == DataDirection::None ? 0 : srb->SRB_BufLen;
  if (command.direction == DataDirection::Out) {
    command.dataOut.assign(srb->SRB_BufPointer, srb->SRB_BufPointer + srb->SRB_BufLen);
  }
  srb->SRB_HaStat = 0;
  srb->SRB_TargStat = 0;
  PublishStatus(srb->SRB_Status, SS_PENDING);

  if (!backend_->ExecuteBlocks()) {
    ScsiOutcome outcome = backend_->Execute(command);
    if (outcome.timing == ScsiOutcome::Timing::Immediate) {
      // Done inside the call: the status already says so, and the caller
      // does not wait, so the event is left alone.
      WriteResults(srb, outcome);
      PublishStatus(srb->SRB_Status, outcome.srbStatus);
      return outcome.srbStatus;
    }
    std::lock_guard lock(clock_.Mutex());
    Pending& p = pending_.emplace_back(Pending{srb, EventOf(srb), std::move(command),
                                               std::move(outcome), State::Waiting});
    ScheduleLocked(p);
    return SS_PENDING;
  }

  std::lock_guard lock(clock_.Mutex());
  pending_.emplace_back(Pending{srb, EventOf(srb), std::move(command), {}, State::NeedsExecute});
  clock_.NotifyAll(workCv_);
  return SS_PENDING;
}

void AspiManager::ScheduleLocked(Pending& p) {
  p.state = State::Waiting;
  p.due = clock_.NowLocked() +
          (p.outcome.timing == ScsiOutcome::Timing::Delayed ? p.outcome.delay : Duration{0});
  if (!p.Never()) clock_.NotifyAll(workCv_);
}

DWORD AspiManager::AbortRequest(SRB_Abort* srb) {
  auto* target = static_cast<SRB_ExecSCSICmd*>(srb->SRB_ToAbort);
  std::unique_lock lock(clock_.Mutex());
  for (;;) {
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.srb == target && !p.aborted; });
    if (it == pending_.end()) {
      // Already completed (or never ours): nothing is left to stop.
      PublishStatus(srb->SRB_Status, SS_ABORT_FAIL);
      return SS_ABORT_FAIL;
    }
    if (it->state == State::Completing) {
      // The worker is writing the results right now; once it is done the
      // request has completed and cannot be aborted any more.
      clock_.WaitUntil(lock, doneCv_, std::nullopt);
      continue;
    }
    if (it->state == State::Executing) {
      // The transport works on private buffers; the worker drops the result.
      it->aborted = true;
    } else {
      pending_.erase(it);
    }
    PublishStatus(srb->SRB_Status, SS_COMP);
    return SS_COMP;
  }
}

void AspiManager::WriteResults(SRB_ExecSCSICmd* srb, const ScsiOutcome& outcome) {
  if (!outcome.dataIn.empty() && srb->SRB_BufPointer != nullptr) {
    std::size_t n = std::min<std::size_t>(outcome.dataIn.size(), srb->SRB_BufLen);
    std::memcpy(srb->SRB_BufPointer, outcome.dataIn.data(), n);
  }
  std::size_t senseRoom = std::min<std::size_t>(srb->SRB_SenseLen, sizeof srb->SenseArea);
  std::size_t senseLen = std::min(senseRoom, outcome.sense.size());
  if (senseLen > 0) std::memcpy(srb->SenseArea, outcome.sense.data(), senseLen);
  srb->SRB_HaStat = outcome.haStat;
  srb->SRB_TargStat = outcome.targStat;
}

int AspiManager::PendingCount() {
  std::lock_guard lock(clock_.Mutex());
  return static_cast<int>(pending_.size());
}

void AspiManager::Worker() {
  std::unique_lock lock(clock_.Mutex());
  while (!stop_) {
    auto exec = std::find_if(pending_.begin(), pending_.end(),
                             [](const Pending& p) { return p.state == State::NeedsExecute; });
    if (exec != pending_.end()) {
      exec->state = State::Executing;
      ScsiCommand command = exec->command;
      lock.unlock();
      ScsiOutcome outcome = backend_->Execute(command);
      lock.lock();
      if (exec->aborted) {
        pending_.erase(exec);
        continue;
      }
      exec->outcome = std::move(outcome);
      ScheduleLocked(*exec);
      continue;
    }

    TimePoint now = clock_.NowLocked();
    std::optional<TimePoint> next;
    auto due = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->state != State::Waiting || it->Never()) continue;
      if (it->due <= now) {
        due = it;
        break;
      }
      if (!next || it->due < *next) next = it->due;
    }
    if (due != pending_.end()) {
      due->state = State::Completing;
      SRB_ExecSCSICmd* srb = due->srb;
      HANDLE event = due->event;
      const ScsiOutcome& outcome = due->outcome;  // stays put: only this thread erases it
      lock.unlock();
      WriteResults(srb, outcome);
      lock.lock();
      // The owner may free the block and close the event as soon as it sees
      // the final status; it closes the event only under this lock, so the
      // status and the signal go out together.
      PublishStatus(srb->SRB_Status, outcome.srbStatus);
      if (event != nullptr) win32::SetEventWhileLocked(event);
      pending_.erase(due);
      clock_.NotifyAll(doneCv_);
      continue;
    }
    clock_.WaitUntil(lock, workCv_, next);
  }
}

}  // namespace qvl::aspi
