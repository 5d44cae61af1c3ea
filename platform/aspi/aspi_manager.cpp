#include "platform/aspi/aspi_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/aspi/emulated_backend.h"
#include "platform/win32/events.h"

namespace qvl::aspi {
namespace {

// Largest data phase a blocking backend's request may have: the manager keeps
// a buffer of this size at most per target. Transports advertise less.
constexpr std::uint32_t kMaxQueuedTransfer = 16u << 20;

// SRB_Status is read by the caller while this library may still write it
// from another thread: always access it atomically.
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

// As much of the sense as the caller made room for. Out of line: a command
// answered inside the call seldom has sense, and its path stays short.
[[gnu::noinline]] void WriteSense(SRB_ExecSCSICmd* srb, std::span<const std::uint8_t> sense) {
  const std::size_t room = std::min<std::size_t>(srb->SRB_SenseLen, sizeof srb->SenseArea);
  const std::size_t n = std::min(room, sense.size());
  if (n > 0) std::memcpy(srb->SenseArea, sense.data(), n);
}

// Sense and the two status bytes; the request's status is published
// separately, last.
void WriteStatusAndSense(SRB_ExecSCSICmd* srb, const ScsiOutcome& outcome) {
  WriteSense(srb, outcome.Sense());
  srb->SRB_HaStat = outcome.haStat;
  srb->SRB_TargStat = outcome.targStat;
}

// Copies an answer into the caller's buffer in moves of at most 16 bytes,
// each aligned on its own size in the buffer, so that none crosses a cache
// line. The moves memcpy makes of a few dozen bytes cross one wherever the
// caller's frame happens to put the buffer, and then the copy costs as much
// again as the rest of the command. Longer answers go to memcpy, whose own
// cost then dominates.
template <std::size_t N>
void Move(std::uint8_t*& to, const std::uint8_t*& from) {
  std::memcpy(to, from, N);
  to += N;
  from += N;
}

void CopyAnswer(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  if (n > 256) {
    std::memcpy(to, from, n);
    return;
  }
  const std::uint8_t* const end = from + n;
  auto left = [&] { return static_cast<std::size_t>(end - from); };
  auto at = [&] { return reinterpret_cast<std::uintptr_t>(to); };
  // Up to a 16-byte boundary, as far as the answer reaches.
  if (at() & 15) [[unlikely]] {
    if ((at() & 1) && left() >= 1) Move<1>(to, from);
    if ((at() & 2) && left() >= 2) Move<2>(to, from);
    if ((at() & 4) && left() >= 4) Move<4>(to, from);
    if ((at() & 8) && left() >= 8) Move<8>(to, from);
  }
  while (left() >= 16) Move<16>(to, from);
  if (left() >= 8) Move<8>(to, from);
  if (left() >= 4) Move<4>(to, from);
  if (left() >= 2) Move<2>(to, from);
  if (left() >= 1) Move<1>(to, from);
}

ScsiCommand CommandOf(const SRB_ExecSCSICmd* srb) {
  ScsiCommand command;
  command.adapter = srb->SRB_HaId;
  command.target = srb->SRB_Target;
  command.lun = srb->SRB_Lun;
  command.cdb.AssignField(srb->CDBByte, srb->SRB_CDBLen);
  command.direction = DirectionOf(srb->SRB_Flags);
  if (command.direction != DataDirection::None) command.data = std::span(srb->SRB_BufPointer, srb->SRB_BufLen);
  return command;
}

// A request answered inside the call: nobody waits for it, so its event is
// left alone.
DWORD CompleteInCall(SRB_ExecSCSICmd* srb, BYTE status, BYTE haStat, BYTE targStat,
                     std::span<const std::uint8_t> sense) {
  if (!sense.empty()) [[unlikely]] WriteSense(srb, sense);
  srb->SRB_HaStat = haStat;
  srb->SRB_TargStat = targStat;
  PublishStatus(srb->SRB_Status, status);
  return status;
}

void CopyToCaller(SRB_ExecSCSICmd* srb, const std::uint8_t* data, std::size_t length) {
  if (srb->SRB_BufPointer == nullptr || !(srb->SRB_Flags & SRB_DIR_IN)) return;
  const std::size_t n = std::min<std::size_t>(length, srb->SRB_BufLen);
  if (n > 0) std::memcpy(srb->SRB_BufPointer, data, n);
}

}  // namespace

// Everything a thread of the manager touches. Shared by those threads and the
// manager, so that a thread left behind in a hanging backend call still finds
// its queue, its buffer and the backend when the call returns.
struct AspiManager::State {
  enum class Phase { Queued, Executing, Waiting, Completing };
  struct Request {
    SRB_ExecSCSICmd* srb;
    HANDLE event;  // SRB_PostProc when SRB_EVENT_NOTIFY is set
    ScsiCommand command;
    ScsiOutcome outcome;
    Phase phase;
    bool aborted = false;  // in flight when aborted: the result is dropped
    TimePoint due{0};

    bool Never() const { return outcome.timing == ScsiOutcome::Timing::Never; }
  };

  // One logical unit of a blocking backend: its requests in order, the front one
  // in flight, and the buffer that backend calls use instead of the caller's.
  struct TargetQueue {
    std::list<Request> requests;
    std::condition_variable cv;
    std::vector<std::uint8_t> buffer;
    bool inBackend = false;
    std::thread thread;
  };

  State(std::unique_ptr<Backend> b, Clock& c) : backend(std::move(b)), clock(c) {}

  std::unique_ptr<Backend> backend;
  Clock& clock;
  // The rest is guarded by clock.Mutex(), so that waits follow the clock in use.
  bool stop = false;
  std::map<unsigned, std::unique_ptr<TargetQueue>> queues;  // by adapter << 16 | target << 8 | LUN
  std::list<Request> timed;  // delayed answers of a non-blocking backend
  std::condition_variable timerCv;
  std::condition_variable doneCv;  // a request left the Completing phase
  std::thread timer;

  // Ends a request that will not complete: the caller sees SS_ABORTED.
  static void EndAborted(Request& r) { Finish(r.srb, r.event, SS_ABORTED); }

  // The last this library does with a request, under the clock's lock. The
  // owner may free the block and close the event as soon as it sees the
  // final status, so the event is signalled first and the status published
  // last; a waiter wakes only once the lock is released, with both in place.
  static void Finish(SRB_ExecSCSICmd* srb, HANDLE event, BYTE status) {
    if (event != nullptr) win32::SetEventWhileLocked(event);
    PublishStatus(srb->SRB_Status, status);
  }

  bool AnyCompletingLocked() const {
    auto completing = [](const Request& r) { return r.phase == Phase::Completing; };
    if (std::any_of(timed.begin(), timed.end(), completing)) return true;
    return std::any_of(queues.begin(), queues.end(), [&](const auto& q) {
      return std::any_of(q.second->requests.begin(), q.second->requests.end(), completing);
    });
  }

  void ScheduleLocked(Request& r) {
    r.phase = Phase::Waiting;
    r.due = clock.NowLocked() +
            (r.outcome.timing == ScsiOutcome::Timing::Delayed ? r.outcome.delay : Duration{0});
    if (!r.Never()) clock.NotifyAll(timerCv);
  }

  void RunQueue(TargetQueue& q);
  void RunTimer();
};

void AspiManager::State::RunQueue(TargetQueue& q) {
  std::unique_lock lock(clock.Mutex());
  while (!stop) {
    if (q.requests.empty() || q.requests.front().phase != Phase::Queued) {
      clock.WaitUntil(lock, q.cv, std::nullopt);
      continue;
    }
    Request& r = q.requests.front();
    r.phase = Phase::Executing;
    ScsiCommand command = r.command;
    q.buffer.resize(std::max<std::size_t>(q.buffer.size(), r.command.data.size()));
    command.data = std::span(q.buffer.data(), r.command.data.size());
    if (command.direction == DataDirection::Out && !command.data.empty()) {
      std::memcpy(command.data.data(), r.command.data.data(), command.data.size());
    } else if (!command.data.empty()) {
      // A transport may count bytes it never wrote (a short transfer without
      // a residual count): those go out as zeros, never as an earlier
      // command's data.
      std::memset(command.data.data(), 0, command.data.size());
    }
    q.inBackend = true;
    lock.unlock();
    ScsiOutcome outcome = backend->Execute(command);
    lock.lock();
    q.inBackend = false;
    if (r.aborted) {
      q.requests.pop_front();
      continue;
    }
    r.phase = Phase::Completing;
    lock.unlock();
    // The caller waits for the status; an abort waits for this phase to end.
    CopyToCaller(r.srb, q.buffer.data(), outcome.dataLength);
    WriteStatusAndSense(r.srb, outcome);
    lock.lock();
    Finish(r.srb, r.event, outcome.srbStatus);
    q.requests.pop_front();
    clock.NotifyAll(doneCv);
  }
}

void AspiManager::State::RunTimer() {
  std::unique_lock lock(clock.Mutex());
  while (!stop) {
    TimePoint now = clock.NowLocked();
    std::optional<TimePoint> next;
    auto due = timed.end();
    for (auto it = timed.begin(); it != timed.end(); ++it) {
      if (it->phase != Phase::Waiting || it->Never()) continue;
      if (it->due <= now) {
        due = it;
        break;
      }
      if (!next || it->due < *next) next = it->due;
    }
    if (due == timed.end()) {
      clock.WaitUntil(lock, timerCv, next);
      continue;
    }
    due->phase = Phase::Completing;
    SRB_ExecSCSICmd* srb = due->srb;
    const ScsiOutcome& outcome = due->outcome;  // stays put: only this thread erases it
    lock.unlock();
    CopyToCaller(srb, outcome.lateData.data(), outcome.lateData.size());
    WriteStatusAndSense(srb, outcome);
    lock.lock();
    Finish(srb, due->event, outcome.srbStatus);
    timed.erase(due);
    clock.NotifyAll(doneCv);
  }
}

AspiManager::AspiManager(std::unique_ptr<Backend> backend)
    : state_(std::make_shared<State>(std::move(backend), CurrentClock())),
      backend_(*state_->backend),
      blocking_(backend_.ExecuteBlocks()),
      bus_(dynamic_cast<EmulatedBackend*>(&backend_)),
      adapterCount_(std::clamp(backend_.AdapterCount(), 0, 255)) {
  if (blocking_) return;  // queue threads start with the first request to their target
  // Counted by a virtual clock before it starts, so time waits for it.
  VirtualClock::Participant participant(state_->clock, VirtualClock::Participant::ForNewThread{});
  state_->timer = std::thread([s = state_.get(), p = std::move(participant)]() mutable {
    p.Adopt();
    s->RunTimer();
  });
}

AspiManager::~AspiManager() {
  State& s = *state_;
  {
    std::unique_lock lock(s.clock.Mutex());
    s.stop = true;
    // A completion under way finishes first; it only copies into memory the
    // caller still owns, so this wait is short.
    while (s.AnyCompletingLocked()) s.clock.WaitUntil(lock, s.doneCv, std::nullopt);
    for (auto& [key, q] : s.queues) {
      for (auto it = q->requests.begin(); it != q->requests.end();) {
        if (it->phase == State::Phase::Executing) {
          if (!it->aborted) State::EndAborted(*it);
          it->aborted = true;
          ++it;
        } else {
          State::EndAborted(*it);
          it = q->requests.erase(it);
        }
      }
      s.clock.NotifyAll(q->cv);
    }
    for (State::Request& r : s.timed) State::EndAborted(r);
    s.timed.clear();
    s.clock.NotifyAll(s.timerCv);
  }
  if (s.timer.joinable()) s.timer.join();
  for (auto& [key, q] : s.queues) {
    bool inBackend;
    {
      std::lock_guard lock(s.clock.Mutex());
      inBackend = q->inBackend;
    }
    // A thread stuck in the transport would hold the unload up for as long
    // as the device takes (the SG_IO bound is a minute): it keeps the state
    // alive and ends by itself when the call returns.
    if (inBackend) {
      q->thread.detach();
    } else {
      q->thread.join();
    }
  }
}

DWORD AspiManager::SupportInfo() {
  const int count = adapterCount_;
  if (count == 0) return static_cast<DWORD>(SS_NO_ADAPTERS) << 8;
  return (static_cast<DWORD>(SS_COMP) << 8) | static_cast<DWORD>(count);
}

DWORD AspiManager::SendOther(void* srb) {
  if (srb == nullptr) return SS_INVALID_SRB;
  auto* header = static_cast<SRB_Header*>(srb);
  switch (header->SRB_Cmd) {
    case SC_HA_INQUIRY:
      return HostAdapterInquiry(static_cast<SRB_HAInquiry*>(srb));
    case SC_ABORT_SRB:
      return AbortRequest(static_cast<SRB_Abort*>(srb));
    default:
      PublishStatus(header->SRB_Status, SS_INVALID_CMD);
      return SS_INVALID_CMD;
  }
}

DWORD AspiManager::HostAdapterInquiry(SRB_HAInquiry* srb) {
  const int count = adapterCount_;
  if (srb->SRB_HaId >= count) {
    PublishStatus(srb->SRB_Status, SS_INVALID_HA);
    return SS_INVALID_HA;
  }
  AdapterInfo info;
  if (!backend_.InquireAdapter(srb->SRB_HaId, info)) {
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
  if (srb->SRB_HaId >= adapterCount_) [[unlikely]] {
    PublishStatus(srb->SRB_Status, SS_INVALID_HA);
    return SS_INVALID_HA;
  }
  if (srb->SRB_CDBLen == 0 || srb->SRB_CDBLen > sizeof srb->CDBByte ||
      (srb->SRB_BufLen > 0 && srb->SRB_BufPointer == nullptr) ||
      ((srb->SRB_Flags & SRB_EVENT_NOTIFY) && srb->SRB_PostProc == nullptr)) [[unlikely]] {
    PublishStatus(srb->SRB_Status, SS_INVALID_SRB);
    return SS_INVALID_SRB;
  }

  const DataDirection direction = DirectionOf(srb->SRB_Flags);
  const std::span<std::uint8_t> data =
      direction != DataDirection::None ? std::span(srb->SRB_BufPointer, srb->SRB_BufLen) : std::span<std::uint8_t>();
  srb->SRB_HaStat = 0;
  srb->SRB_TargStat = 0;
  PublishStatus(srb->SRB_Status, SS_PENDING);

  if (bus_ != nullptr) {
    // The bus reads the command bytes in the block itself: it is done with
    // them when it returns, so they need no copy.
    const emulation::CommandResult result = bus_->Ask(srb->SRB_HaId, srb->SRB_Target, srb->SRB_Lun,
                                                      std::span(srb->CDBByte, srb->SRB_CDBLen), direction, data);
    if (result.timing != emulation::Timing::Immediate) [[unlikely]] return ScheduleBusAnswer(srb, result);
    CopyAnswer(data.data(), result.data.data(), std::min(result.data.size(), data.size()));
    return CompleteInCall(srb, EmulatedBackend::SrbStatusOf(result), result.hostStatus, result.status, result.sense);
  }
  // Any other backend keeps the command bytes: a blocking one works on them
  // after the call has returned.
  const ScsiCommand command = CommandOf(srb);
  if (blocking_) return Enqueue(srb, command);
  ScsiOutcome outcome = backend_.Execute(command);
  if (outcome.timing != ScsiOutcome::Timing::Immediate) [[unlikely]] return Schedule(srb, command, std::move(outcome));
  return CompleteInCall(srb, outcome.srbStatus, outcome.haStat, outcome.targStat, outcome.Sense());
}

// Kept out of the path of a command answered inside the call, which then
// needs no room for what these do.
__attribute__((noinline)) DWORD AspiManager::ScheduleBusAnswer(SRB_ExecSCSICmd* srb,
                                                               const emulation::CommandResult& result) {
  const ScsiCommand command = CommandOf(srb);
  return Schedule(srb, command, EmulatedBackend::OutcomeOf(result, command));
}

__attribute__((noinline)) DWORD AspiManager::Schedule(SRB_ExecSCSICmd* srb, const ScsiCommand& command,
                                                      ScsiOutcome&& outcome) {
  std::lock_guard lock(state_->clock.Mutex());
  State::Request& r = state_->timed.emplace_back(
      State::Request{srb, EventOf(srb), command, std::move(outcome), State::Phase::Waiting});
  state_->ScheduleLocked(r);
  return SS_PENDING;
}

__attribute__((noinline)) DWORD AspiManager::Enqueue(SRB_ExecSCSICmd* srb, const ScsiCommand& command) {
  if (srb->SRB_BufLen > kMaxQueuedTransfer) {
    PublishStatus(srb->SRB_Status, SS_BUFFER_TOO_BIG);
    return SS_BUFFER_TOO_BIG;
  }
  // Nothing to wait for: the answer needs no I/O, so it never queues behind
  // a unit that hangs.
  if (backend_.KnowsNoDevice(command.adapter, command.target, command.lun)) {
    PublishStatus(srb->SRB_Status, SS_NO_DEVICE);
    return SS_NO_DEVICE;
  }
  const unsigned key = (unsigned{command.adapter} << 16) | (unsigned{command.target} << 8) | command.lun;
  // Declared before the lock, so that an unused registration is dropped
  // after the lock is released (dropping it takes the clock's lock).
  std::optional<VirtualClock::Participant> participant;
  std::unique_lock lock(state_->clock.Mutex());
  auto found = state_->queues.find(key);
  if (found == state_->queues.end()) {
    lock.unlock();
    participant.emplace(state_->clock, VirtualClock::Participant::ForNewThread{});
    lock.lock();
    found = state_->queues.find(key);
  }
  if (found == state_->queues.end()) {
    auto queue = std::make_unique<State::TargetQueue>();
    State::TargetQueue* q = queue.get();
    found = state_->queues.emplace(key, std::move(queue)).first;
    q->thread = std::thread([s = state_, q, p = std::move(*participant)]() mutable {
      {
        VirtualClock::Participant self(std::move(p));
        self.Adopt();
        s->RunQueue(*q);
      }
      s.reset();  // may be the last owner when the manager is gone
    });
  }
  State::TargetQueue& q = *found->second;
  q.requests.push_back(State::Request{srb, EventOf(srb), command, {}, State::Phase::Queued});
  state_->clock.NotifyAll(q.cv);
  return SS_PENDING;
}

DWORD AspiManager::AbortRequest(SRB_Abort* srb) {
  auto* target = static_cast<SRB_ExecSCSICmd*>(srb->SRB_ToAbort);
  State& s = *state_;
  std::unique_lock lock(s.clock.Mutex());
  for (;;) {
    std::list<State::Request>* list = nullptr;
    std::list<State::Request>::iterator it;
    auto match = [&](std::list<State::Request>& l) {
      auto i = std::find_if(l.begin(), l.end(), [&](const State::Request& r) { return r.srb == target && !r.aborted; });
      if (i == l.end()) return false;
      list = &l;
      it = i;
      return true;
    };
    if (!match(s.timed)) {
      for (auto& [key, q] : s.queues) {
        if (match(q->requests)) break;
      }
    }
    if (list == nullptr) {
      // Already completed (or never ours): nothing is left to stop.
      PublishStatus(srb->SRB_Status, SS_ABORT_FAIL);
      return SS_ABORT_FAIL;
    }
    if (it->phase == State::Phase::Completing) {
      // The results are being written right now; once that is done the
      // request has completed and cannot be aborted any more.
      s.clock.WaitUntil(lock, s.doneCv, std::nullopt);
      continue;
    }
    State::EndAborted(*it);
    if (it->phase == State::Phase::Executing) {
      // The transport works on the queue's buffer; its thread drops the result.
      it->aborted = true;
    } else {
      list->erase(it);
    }
    PublishStatus(srb->SRB_Status, SS_COMP);
    return SS_COMP;
  }
}

int AspiManager::PendingCount() {
  std::lock_guard lock(state_->clock.Mutex());
  std::size_t n = state_->timed.size();
  for (const auto& [key, q] : state_->queues) {
    n += static_cast<std::size_t>(
        std::count_if(q->requests.begin(), q->requests.end(), [](const State::Request& r) { return !r.aborted; }));
  }
  return static_cast<int>(n);
}

}  // namespace qvl::aspi
