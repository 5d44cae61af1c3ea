/*
 * Provides the process-wide clock that code reads through CurrentClock: real steady and system
 * time by default, or a VirtualClock installed with SetClock. Waits go through the clock's
 * WaitUntil and NotifyAll so that a VirtualClock can see blocked threads. Each waiter links a
 * Waiter record on its own stack into a list, and advancing time wakes those whose deadline has
 * passed. Threads registered as Participants drive auto-advance: when all of them are blocked,
 * time jumps to the earliest deadline, and if there is none the process aborts as deadlocked. The
 * waiter list is touched under the caller's lock, which needs to be the one on Mutex() that every
 * other access uses.
 */
#include "platform/win32/clock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace qvl {
namespace {

// Never destroyed: threads and libraries torn down at exit may still read it.
RealClock& TheRealClock() {
  static RealClock* clock = new RealClock;
  return *clock;
}

// Null means the real clock, so SetClock(nullptr) goes back to it.
std::atomic<Clock*> g_clock{nullptr};

// Days from 1601-01-01 to 1970-01-01, in 100-ns units.
constexpr std::int64_t kUnixEpochAs1601 = 116444736000000000LL;

// The VirtualClock this thread has adopted as a participant, set by Adopt.
thread_local VirtualClock* t_participantOf = nullptr;

}  // namespace

Clock& CurrentClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : TheRealClock();
}

void SetClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

// --- RealClock -------------------------------------------------------------

TimePoint RealClock::Now() {
  // Steady clock time since its epoch, converted to TimePoint's units.
  return std::chrono::duration_cast<TimePoint>(
      std::chrono::steady_clock::now().time_since_epoch());
}

std::int64_t RealClock::SystemTime100ns() {
  auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  // Converts nanoseconds to 100-ns ticks and adds the offset from 1601.
  return kUnixEpochAs1601 +
         std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100;
}

std::int64_t RealClock::LocalBias100ns() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_gmtoff counts seconds east of UTC; multiplying by 10'000'000 converts it to 100-ns units.
  return static_cast<std::int64_t>(local.tm_gmtoff) * 10'000'000LL;
}

void RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          std::optional<TimePoint> deadline) {
  if (!deadline) {
    // Callers must recheck their condition, since a wait can also end without a notification.
    cv.wait(lock);
    return;
  }
  auto when = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(*deadline));
  cv.wait_until(lock, when);
}

void RealClock::NotifyAll(std::condition_variable& cv) { cv.notify_all(); }

// --- VirtualClock ----------------------------------------------------------

struct VirtualClock::Waiter {
  std::condition_variable* cv;
  std::optional<TimePoint> deadline;
  bool participant;
  bool blocked;
  Waiter* next;
};

VirtualClock::VirtualClock(bool autoAdvance) : autoAdvance_(autoAdvance) {}

VirtualClock::~VirtualClock() {
  // Waiting threads hold records that point into this clock, so it must outlive every wait.
  if (waiters_ != nullptr) {
    std::fprintf(stderr, "VirtualClock destroyed while threads still wait on it\n");
    std::abort();
  }
}

TimePoint VirtualClock::Now() {
  std::lock_guard lock(Mutex());
  return now_;
}

std::int64_t VirtualClock::SystemTime100ns() {
  std::lock_guard lock(Mutex());
  // The system time at zero plus now_ divided by 100.
  return systemAtZero_ + now_.count() / 100;
}

std::int64_t VirtualClock::LocalBias100ns() {
  std::lock_guard lock(Mutex());
  return localBias_;
}

void VirtualClock::SetSystemTimeAtZero(std::int64_t systemTime100ns) {
  std::lock_guard lock(Mutex());
  systemAtZero_ = systemTime100ns;
}

void VirtualClock::SetLocalBias(std::int64_t bias100ns) {
  std::lock_guard lock(Mutex());
  localBias_ = bias100ns;
}

int VirtualClock::BlockedWaiters() {
  std::lock_guard lock(Mutex());
  int n = 0;
  for (Waiter* w = waiters_; w != nullptr; w = w->next) n += w->blocked ? 1 : 0;
  return n;
}

void VirtualClock::UnblockLocked(Waiter& w) {
  // Clearing blocked first makes a second unblock of the same waiter a no-op, so
  // blockedParticipants_ drops only once.
  if (!w.blocked) return;
  w.blocked = false;
  if (w.participant) --blockedParticipants_;
  w.cv->notify_all();
}

void VirtualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             std::optional<TimePoint> deadline) {
  // A deadline that has already passed returns at once, without waiting.
  if (deadline && *deadline <= now_) return;
  // The record lives in this stack frame and is pushed onto the head of the list; it counts as a
  // participant only if this thread adopted this clock.
  Waiter self{&cv, deadline, t_participantOf == this, true, waiters_};
  waiters_ = &self;
  if (self.participant) ++blockedParticipants_;
  // This wait may be the last participant to block, so auto-advance is checked before sleeping,
  // and may even unblock this very waiter.
  MaybeAutoAdvanceLocked(true);
  while (self.blocked) cv.wait(lock);
  // The record is unlinked before its stack frame ends.
  for (Waiter** p = &waiters_; *p != nullptr; p = &(*p)->next) {
    if (*p == &self) {
      *p = self.next;
      break;
    }
  }
}

void VirtualClock::NotifyAll(std::condition_variable& cv) {
  for (Waiter* w = waiters_; w != nullptr; w = w->next) {
    // Every waiter on that condition variable is woken, whether or not it has a deadline.
    if (w->cv == &cv) UnblockLocked(*w);
  }
}

void VirtualClock::Advance(Duration d) {
  std::lock_guard lock(Mutex());
  AdvanceLocked(now_ + d);
}

void VirtualClock::AdvanceLocked(TimePoint to) {
  // Time never moves backwards; waiters whose deadline is at or before the new time are woken.
  if (to > now_) now_ = to;
  for (Waiter* w = waiters_; w != nullptr; w = w->next) {
    if (w->deadline && *w->deadline <= now_) UnblockLocked(*w);
  }
}

void VirtualClock::MaybeAutoAdvanceLocked(bool fromWait) {
  // Two participants blocked with deadlines 5 and 9 advance the clock to 5, which wakes only the
  // first.
  if (!autoAdvance_ || participants_ == 0 || blockedParticipants_ < participants_) return;
  std::optional<TimePoint> earliest;
  for (Waiter* w = waiters_; w != nullptr; w = w->next) {
    if (w->blocked && w->deadline && (!earliest || *w->deadline < *earliest)) {
      earliest = w->deadline;
    }
  }
  if (!earliest) {
    if (!fromWait) return;  // a participant left while the rest idle: not a hang
    // Every participant waits for something that no timer will bring: the
    // real system would hang here, so the test fails at once.
    std::fprintf(stderr, "VirtualClock: every thread is blocked with no deadline (deadlock)\n");
    std::abort();
  }
  AdvanceLocked(*earliest);
}

// Counts the participant and adopts it on the current thread; the ForNewThread form only counts
// it, and the new thread calls Adopt itself. A clock that is not a VirtualClock makes the
// participant inert.
VirtualClock::Participant::Participant(Clock& clock) : Participant(clock, ForNewThread{}) {
  Adopt();
}

VirtualClock::Participant::Participant(Clock& clock, ForNewThread)
    : clock_(dynamic_cast<VirtualClock*>(&clock)) {
  if (clock_ == nullptr) return;
  std::lock_guard lock(clock_->Mutex());
  ++clock_->participants_;
}

VirtualClock::Participant::Participant(Participant&& other) noexcept : clock_(other.clock_) {
  // The moved-from object becomes inert, so the count drops only once.
  other.clock_ = nullptr;
}

void VirtualClock::Participant::Adopt() {
  if (clock_ != nullptr) t_participantOf = clock_;
}

VirtualClock::Participant::~Participant() {
  if (clock_ == nullptr) return;
  std::lock_guard lock(clock_->Mutex());
  --clock_->participants_;
  if (t_participantOf == clock_) t_participantOf = nullptr;
  // The departing participant may leave every remaining one blocked, so auto-advance is checked
  // again.
  clock_->MaybeAutoAdvanceLocked(false);
}

}  // namespace qvl
