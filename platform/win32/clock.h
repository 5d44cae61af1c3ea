// One clock for every wait and every reading of time in the stand-ins.
//
// Production runs on RealClock. Tests install a VirtualClock: time moves only
// when the test advances it, or, in auto-advance mode, when every registered
// thread is blocked in a clock wait, in which case it jumps to the earliest
// deadline. A 15-second bound or a ten-minute idle limit then passes in
// microseconds, and the order of events is the same on every run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qvl {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::nanoseconds;  // since the clock's own epoch

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time since the clock's epoch. NowLocked is for callers that
  // already hold Mutex().
  virtual TimePoint Now() = 0;
  virtual TimePoint NowLocked() = 0;

  // System time in 100-ns units since 1601-01-01 UTC, and the local offset
  // (local minus UTC) in the same units.
  virtual std::int64_t SystemTime100ns() = 0;
  virtual std::int64_t LocalBias100ns() = 0;

  // Every object that can be waited on guards its state with this mutex, so
  // a virtual clock can tell when all threads are blocked.
  std::mutex& Mutex() { return mutex_; }

  // Blocks on `cv` until woken through NotifyAll(cv), until `deadline`
  // (absolute; none = no bound) or spuriously. Caller holds Mutex() in `lock`
  // and re-checks its condition afterwards.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::optional<TimePoint> deadline) = 0;

  // Wakes the waiters on `cv`. Caller holds Mutex().
  virtual void NotifyAll(std::condition_variable& cv) = 0;

 private:
  std::mutex mutex_;
};

// The clock in use. RealClock unless a test installed another.
Clock& CurrentClock();

// Installs `clock` (nullptr: back to the real clock). Only between tests,
// while no thread waits on the old clock.
void SetClock(Clock* clock);

class RealClock final : public Clock {
 public:
  TimePoint Now() override;
  TimePoint NowLocked() override { return Now(); }
  std::int64_t SystemTime100ns() override;
  std::int64_t LocalBias100ns() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<TimePoint> deadline) override;
  void NotifyAll(std::condition_variable& cv) override;
};

class VirtualClock final : public Clock {
 public:
  // 2026-01-05 10:00:00 UTC as the default start of system time.
  static constexpr std::int64_t kDefaultSystemTimeAtZero = 134120808000000000LL;

  explicit VirtualClock(bool autoAdvance = true);
  ~VirtualClock() override;

  TimePoint Now() override;
  TimePoint NowLocked() override { return now_; }
  std::int64_t SystemTime100ns() override;
  std::int64_t LocalBias100ns() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<TimePoint> deadline) override;
  void NotifyAll(std::condition_variable& cv) override;

  // Moves time forward by `d` and wakes every waiter whose deadline passed.
  void Advance(Duration d);
  void SetSystemTimeAtZero(std::int64_t systemTime100ns);
  void SetLocalBias(std::int64_t bias100ns);
  // Threads inside WaitUntil that have not been woken yet.
  int BlockedWaiters();

  // A thread that takes part in virtual time: while it runs, time stands
  // still; once all participants are blocked, an auto-advancing clock jumps.
  class Participant {
   public:
    // Registers the calling thread.
    explicit Participant(Clock& clock);
    // Registers a thread that the caller is about to start: it counts as
    // running from now on, so time cannot jump before it gets going. The
    // new thread calls Adopt() first thing and keeps the object until it ends.
    struct ForNewThread {};
    Participant(Clock& clock, ForNewThread);
    void Adopt();
    ~Participant();
    Participant(Participant&& other) noexcept;
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;
    Participant& operator=(Participant&&) = delete;

   private:
    VirtualClock* clock_;
  };

 private:
  struct Waiter;
  void AdvanceLocked(TimePoint to);
  void MaybeAutoAdvanceLocked(bool fromWait);
  void UnblockLocked(Waiter& w);

  bool autoAdvance_;
  TimePoint now_{0};
  std::int64_t systemAtZero_ = kDefaultSystemTimeAtZero;
  std::int64_t localBias_ = 0;
  int participants_ = 0;
  int blockedParticipants_ = 0;
  Waiter* waiters_ = nullptr;  // intrusive list of threads inside WaitUntil
};

}  // namespace qvl
