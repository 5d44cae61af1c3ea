/*
 * Emulates kernel I/O timers and system work items with one process-wide Scheduler. In kThreads
 * mode, a timer thread ticks every started timer once per second of clock time and a worker thread
 * drains the work queue in order. Each of these threads joins the virtual clock only while it has
 * work. In kManual mode those threads are stopped, and TimerTick, RunTimerSeconds and RunWorkItems
 * drive the same code on the caller's thread. All scheduler state is guarded by the clock's mutex.
 * Routines run with that mutex released, through RunAt, at DISPATCH_LEVEL for timers and
 * PASSIVE_LEVEL for work.
 */
#include "platform/kernel/timers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/win32/clock.h"

using qvl::kernel::ReportRule;
using qvl::kernel::Rule;
using qvl::kernel::Scheduling;
using qvl::kernel::internal::Describe;

// Owned by Scheduler::timers. A device holds only a borrowed pointer to it in its Timer field.
struct IO_TIMER {
  PDEVICE_OBJECT device;  // null once the device is deleted
  PIO_TIMER_ROUTINE routine;
  PVOID context;
  bool started;
};

namespace {

constexpr std::chrono::seconds kTick{1};

// The scheduler's state is guarded by the clock's mutex, so that its threads
// can wait through the clock (and so take part in virtual time).
struct Scheduler {
  Scheduling mode = Scheduling::kThreads;
  std::vector<std::unique_ptr<IO_TIMER>> timers;  // in initialisation order
  // The number of timers whose started flag is set. The timer thread stays in the clock while this
  // count is non-zero.
  std::size_t started = 0;
  std::deque<PWORK_QUEUE_ITEM> queue;
  // Mirrors queue so that queuing an item twice is found in constant time. An item leaves this set
  // when it is popped.
  std::unordered_set<PWORK_QUEUE_ITEM> queued;

  bool stop = false;
  std::thread timerThread;
  std::thread workerThread;
  // Each service thread takes part in the virtual clock only while it has
  // something to do; whoever gives it work waits until it has joined, so
  // time cannot jump in between.
  bool timerActive = false;
  bool workerActive = false;
  // These counters let a waker tell that the thread has joined since it looked, even if the thread
  // has gone idle again.
  std::uint64_t timerActivations = 0;
  std::uint64_t workerActivations = 0;
  std::condition_variable timerCv;   // waited through the clock
  std::condition_variable workCv;    // waited through the clock
  std::condition_variable joinedCv;  // waited directly: not a clock wait
};

Scheduler& TheScheduler() {
  // Never deleted, so it stays valid through static destruction at exit.
  static Scheduler* scheduler = new Scheduler;
  return *scheduler;
}

qvl::Clock& SchedulerClock() { return qvl::CurrentClock(); }

// Calls a routine at `irql` on this thread and puts the thread back.
template <typename Call>
void RunAt(KIRQL irql, const char* what, Call call) {
  // The caller's level is put back afterwards, but leaked spin locks stay counted;
  // CheckRoutineReturn reports them and a wrong exit level against irql.
  const KIRQL before = KeGetCurrentIrql();
  const int locks = qvl::kernel::internal::SpinLocksHeld();
  qvl::kernel::internal::SetIrql(irql);
  call();
  qvl::kernel::internal::CheckRoutineReturn(what, irql, locks);
  qvl::kernel::internal::SetIrql(before);
}

// One tick of every started timer. Routines run without the clock's lock:
// they take spin locks, queue work and stop timers.
void TickAll() {
  qvl::Clock& clock = SchedulerClock();
  Scheduler& s = TheScheduler();
  // Snapshot under the lock; each entry is re-checked before its routine runs, since routines run
  // unlocked.
  std::vector<IO_TIMER*> timers;
  {
    std::lock_guard lock(clock.Mutex());
    for (auto& t : s.timers) {
      if (t->started) timers.push_back(t.get());
    }
  }
  for (IO_TIMER* t : timers) {
    PIO_TIMER_ROUTINE routine;
    PDEVICE_OBJECT device;
    PVOID context;
    {
      std::lock_guard lock(clock.Mutex());
      if (!t->started) continue;  // stopped by an earlier routine of this tick
      routine = t->routine;
      device = t->device;
      context = t->context;
    }
    RunAt(DISPATCH_LEVEL, "timer routine", [&] { routine(device, context); });
  }
}

void RunItem(PWORK_QUEUE_ITEM item) {
  // Both fields are copied before the call, so the routine may queue its item again or reuse it.
  PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
  PVOID parameter = item->Parameter;
  RunAt(PASSIVE_LEVEL, "work routine", [&] { routine(parameter); });
}

// Sleeps outside the clock until some timer starts. The Participant is created and destroyed with
// the lock released, and the thread leaves the clock once the started count falls back to 0.
void TimerThread(qvl::Clock* clock) {
  Scheduler& s = TheScheduler();
  std::unique_lock lock(clock->Mutex());
  for (;;) {
    while (!s.stop && s.started == 0) clock->WaitUntil(lock, s.timerCv, std::nullopt);
    if (s.stop) return;
    lock.unlock();
    {
      qvl::VirtualClock::Participant participant(*clock);
      lock.lock();
      s.timerActive = true;
      ++s.timerActivations;
      s.joinedCv.notify_all();
      // The first tick comes one tick after joining, not at once.
      qvl::TimePoint next = clock->NowLocked() + kTick;
      while (!s.stop && s.started != 0) {
        if (clock->NowLocked() < next) {
          clock->WaitUntil(lock, s.timerCv, next);
          continue;
        }
        // next moves on a fixed grid rather than from now. Joined at 0, with the clock jumped to
        // 3.5 s, ticks run back to back for 1, 2 and 3 s, then the thread waits for 4 s.
        next += kTick;
        lock.unlock();
        TickAll();
        lock.lock();
      }
      s.timerActive = false;
      lock.unlock();
    }
    lock.lock();
  }
}

// The same join-and-leave pattern as TimerThread, but it leaves when the queue is empty. Items run
// one at a time in the order they were queued.
void WorkerThread(qvl::Clock* clock) {
  Scheduler& s = TheScheduler();
  std::unique_lock lock(clock->Mutex());
  for (;;) {
    while (!s.stop && s.queue.empty()) clock->WaitUntil(lock, s.workCv, std::nullopt);
    if (s.stop) return;
    lock.unlock();
    {
      qvl::VirtualClock::Participant participant(*clock);
      lock.lock();
      s.workerActive = true;
      ++s.workerActivations;
      s.joinedCv.notify_all();
      while (!s.stop && !s.queue.empty()) {
        PWORK_QUEUE_ITEM item = s.queue.front();
        s.queue.pop_front();
        s.queued.erase(item);  // from here it may be queued again
        lock.unlock();
        RunItem(item);
        lock.lock();
      }
      s.workerActive = false;
      lock.unlock();
    }
    lock.lock();
  }
}

// Caller holds the clock's lock in `lock`. Starts the thread if needed and,
// if it is idle, wakes it and waits until it takes part in the clock.
void WakeTimerThread(std::unique_lock<std::mutex>& lock) {
  qvl::Clock& clock = SchedulerClock();
  Scheduler& s = TheScheduler();
  if (!s.timerThread.joinable()) s.timerThread = std::thread(TimerThread, &clock);
  if (s.timerActive) return;
  std::uint64_t seen = s.timerActivations;
  clock.NotifyAll(s.timerCv);
  s.joinedCv.wait(lock, [&] { return s.timerActivations != seen || s.started == 0 || s.stop; });
}

void WakeWorkerThread(std::unique_lock<std::mutex>& lock) {
  qvl::Clock& clock = SchedulerClock();
  Scheduler& s = TheScheduler();
  if (!s.workerThread.joinable()) s.workerThread = std::thread(WorkerThread, &clock);
  // As for timers: return only once the worker has joined the clock, or once stopping.
  if (s.workerActive) return;
  std::uint64_t seen = s.workerActivations;
  clock.NotifyAll(s.workCv);
  s.joinedCv.wait(lock, [&] { return s.workerActivations != seen || s.stop; });
}

// Stops both threads; a routine that is running finishes first.
void StopThreads() {
  qvl::Clock& clock = SchedulerClock();
  Scheduler& s = TheScheduler();
  std::thread timer, worker;
  {
    std::lock_guard lock(clock.Mutex());
    s.stop = true;
    clock.NotifyAll(s.timerCv);
    clock.NotifyAll(s.workCv);
    s.joinedCv.notify_all();
    timer = std::move(s.timerThread);
    worker = std::move(s.workerThread);
  }
  if (timer.joinable()) timer.join();
  if (worker.joinable()) worker.join();
  std::lock_guard lock(clock.Mutex());
  s.stop = false;
  s.timerActive = s.workerActive = false;
}

bool RequireManual(const char* call) {
  if (qvl::kernel::CurrentScheduling() == Scheduling::kManual) return true;
  ReportRule(Rule::kBadArgument, std::string(call) + " while the kernel's threads run");
  return false;
}

}  // namespace

// Initialising again keeps the existing timer and its started state, and only replaces the routine
// and context. A new timer is added to the scheduler's list, which owns it.
NTSTATUS IoInitializeTimer(PDEVICE_OBJECT deviceObject, PIO_TIMER_ROUTINE timerRoutine, PVOID context) {
  if (!qvl::kernel::internal::RequireIrqlAtMost(PASSIVE_LEVEL, "IoInitializeTimer")) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (qvl::kernel::internal::TakeFault(qvl::kernel::Fault::kTimerInitialization)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::lock_guard lock(SchedulerClock().Mutex());
  if (deviceObject->Timer != nullptr) {
    deviceObject->Timer->routine = timerRoutine;
    deviceObject->Timer->context = context;
    return STATUS_SUCCESS;
  }
  Scheduler& s = TheScheduler();
  s.timers.push_back(std::make_unique<IO_TIMER>(IO_TIMER{deviceObject, timerRoutine, context, false}));
  deviceObject->Timer = s.timers.back().get();
  return STATUS_SUCCESS;
}

void IoStartTimer(PDEVICE_OBJECT deviceObject) {
  if (!qvl::kernel::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoStartTimer")) return;
  std::unique_lock lock(SchedulerClock().Mutex());
  IO_TIMER* timer = deviceObject->Timer;
  // A timer whose device was dropped counts as missing, so a deleted device cannot be restarted.
  if (timer == nullptr || timer->device == nullptr) {
    lock.unlock();
    ReportRule(Rule::kBadArgument, "IoStartTimer of " + Describe(deviceObject) + " without a timer");
    return;
  }
  // Starting twice is a no-op, so the count stays one per timer.
  if (timer->started) return;
  Scheduler& s = TheScheduler();
  timer->started = true;
  ++s.started;
  if (s.mode == Scheduling::kThreads) WakeTimerThread(lock);
}

// This never waits for a tick in progress. A tick that has not reached this timer skips it, but a
// routine already running finishes.
void IoStopTimer(PDEVICE_OBJECT deviceObject) {
  if (!qvl::kernel::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "IoStopTimer")) return;
  qvl::Clock& clock = SchedulerClock();
  std::unique_lock lock(clock.Mutex());
  IO_TIMER* timer = deviceObject->Timer;
  if (timer == nullptr) {
    lock.unlock();
    ReportRule(Rule::kBadArgument, "IoStopTimer of " + Describe(deviceObject) + " without a timer");
    return;
  }
  if (!timer->started) return;
  Scheduler& s = TheScheduler();
  timer->started = false;
  // Only the last stop wakes the thread, which then sees started == 0 and leaves the clock.
  if (--s.started == 0) clock.NotifyAll(s.timerCv);  // lets the thread leave the clock
}

void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE) {
  if (!qvl::kernel::internal::RequireIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem")) return;
  std::unique_lock lock(SchedulerClock().Mutex());
  Scheduler& s = TheScheduler();
  // The insert fails while the item is still queued. Once the worker has popped it, queuing it
  // again is allowed.
  if (!s.queued.insert(item).second) {
    lock.unlock();
    ReportRule(Rule::kWorkItemQueuedTwice, "ExQueueWorkItem of " + Describe(item));
    return;
  }
  s.queue.push_back(item);
  if (s.mode == Scheduling::kThreads) WakeWorkerThread(lock);
}

namespace qvl::kernel {

// The threads are stopped before the lock is taken, because StopThreads takes it itself. Switching
// to threads wakes only a thread that has work.
void SetScheduling(Scheduling scheduling) {
  if (scheduling == Scheduling::kManual) StopThreads();
  std::unique_lock lock(SchedulerClock().Mutex());
  Scheduler& s = TheScheduler();
  s.mode = scheduling;
  if (scheduling == Scheduling::kThreads) {
    if (s.started != 0) WakeTimerThread(lock);
    if (!s.queue.empty()) WakeWorkerThread(lock);
  }
}

Scheduling CurrentScheduling() {
  std::lock_guard lock(SchedulerClock().Mutex());
  return TheScheduler().mode;
}

void TimerTick() {
  if (!RequireManual("TimerTick")) return;
  TickAll();
}

// Each second advances the virtual clock by one tick, then ticks once: seconds = 3 gives three
// advances and three ticks. Without a VirtualClock it only reports.
void RunTimerSeconds(int seconds) {
  if (!RequireManual("RunTimerSeconds")) return;
  auto* clock = dynamic_cast<VirtualClock*>(&CurrentClock());
  if (clock == nullptr) {
    ReportRule(Rule::kBadArgument, "RunTimerSeconds without a VirtualClock installed");
    return;
  }
  for (int i = 0; i < seconds; ++i) {
    clock->Advance(kTick);
    TickAll();
  }
}

// Items queued by a running item are also run before this returns, since the queue is checked
// again after each one. The result counts every item run.
int RunWorkItems() {
  if (!RequireManual("RunWorkItems")) return 0;
  qvl::Clock& clock = SchedulerClock();
  Scheduler& s = TheScheduler();
  int ran = 0;
  for (;;) {
    PWORK_QUEUE_ITEM item;
    {
      std::lock_guard lock(clock.Mutex());
      if (s.queue.empty()) return ran;
      item = s.queue.front();
      s.queue.pop_front();
      s.queued.erase(item);
    }
    RunItem(item);
    ++ran;
  }
}

std::size_t QueuedWorkItems() {
  std::lock_guard lock(SchedulerClock().Mutex());
  return TheScheduler().queue.size();
}

std::size_t StartedTimers() {
  std::lock_guard lock(SchedulerClock().Mutex());
  return TheScheduler().started;
}

namespace internal {

// Stops the timer and clears its back-pointer. The device keeps its Timer pointer, so a later
// IoStartTimer on it is reported as having no timer.
void DropTimer(DEVICE_OBJECT* device) {
  std::lock_guard lock(SchedulerClock().Mutex());
  IO_TIMER* timer = device->Timer;
  if (timer == nullptr) return;
  Scheduler& s = TheScheduler();
  if (timer->started) {
    timer->started = false;
    if (--s.started == 0) SchedulerClock().NotifyAll(s.timerCv);
  }
  timer->device = nullptr;
}

// Devices still pointing at a timer are detached before the timers are freed, so no device keeps a
// pointer to a freed timer. Mode returns to kThreads, and threads start again on the next wake.
void ResetScheduling() {
  StopThreads();
  std::lock_guard lock(SchedulerClock().Mutex());
  Scheduler& s = TheScheduler();
  for (auto& t : s.timers) {
    if (t->device != nullptr) t->device->Timer = nullptr;
  }
  s.timers.clear();
  s.started = 0;
  s.queue.clear();
  s.queued.clear();
  s.mode = Scheduling::kThreads;
}

}  // namespace internal
}  // namespace qvl::kernel
