/*
 * Tests the emulated I/O timers and work queues in two modes. In stepped mode the test drives them
 * itself with TimerTick, RunTimerSeconds and RunWorkItems; in thread mode KernelThreadsTest runs
 * timer and work routines on threads of their own in virtual time. Ticks and Work give each
 * routine a name and a shared log to append it to, so tests can assert the order in which routines
 * ran. Timer routines are checked to run at DISPATCH and work routines at PASSIVE. A misuse table
 * expects each breach to be reported as exactly one rule, with the thread back at PASSIVE.
 */
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/kernel/kernel_test_support.h"

namespace qvl::kernel::testing {
namespace {

using namespace std::chrono_literals;

// Timer context: the routine logs the name and stamps the system time. onTick then lets a test act
// from inside the routine at DISPATCH.
struct Ticks {
  Ticks(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  std::vector<std::string>* log;
  std::string name;
  std::vector<LONGLONG> systemTimes;
  std::function<void()> onTick;
};

void TickRoutine(PDEVICE_OBJECT device, PVOID context) {
  auto* t = static_cast<Ticks*>(context);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_NE(device, nullptr);
  t->log->push_back(t->name);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  t->systemTimes.push_back(now.QuadPart);
  if (t->onTick) t->onTick();
}

class KernelTimersTest : public KernelTest {
 protected:
  // Devices made here tick with the given Ticks as context, so the Ticks must outlive any started
  // timer.
  PDEVICE_OBJECT Timed(Ticks& ticks) {
    PDEVICE_OBJECT device = MakeDevice(driver_);
    EXPECT_EQ(IoInitializeTimer(device, TickRoutine, &ticks), STATUS_SUCCESS);
    return device;
  }
  PDRIVER_OBJECT driver_ = CreateDriverObject("\\Driver\\Timers");
  std::vector<std::string> log_;
};

TEST_F(KernelTimersTest, StartedTimersTickOncePerSecondInTheOrderTheyWereMade) {
  Ticks a{&log_, "a"}, b{&log_, "b"}, c{&log_, "c"};
  PDEVICE_OBJECT da = Timed(a), db = Timed(b), dc = Timed(c);
  // Started in the order c, a, b, yet the log shows creation order a, b, c.
  IoStartTimer(dc);
  IoStartTimer(da);
  IoStartTimer(da);  // already started: nothing more
  IoStartTimer(db);
  EXPECT_EQ(StartedTimers(), 3u);

  // Each one-second step ticks every started timer once and moves the clock a second, so a's two
  // stamps differ by 10'000'000.
  RunTimerSeconds(2);
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
  ASSERT_EQ(a.systemTimes.size(), 2u);
  EXPECT_EQ(a.systemTimes[1] - a.systemTimes[0], 10'000'000);  // one second apart
  EXPECT_EQ(clock_.Now(), 2s);

  log_.clear();
  IoStopTimer(db);
  // A second stop changes nothing; b just stays out of the next tick.
  IoStopTimer(db);
  TimerTick();
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(clock_.Now(), 2s);  // a bare tick does not move time

  log_.clear();
  IoDeleteDevice(dc);  // its timer goes with it
  TimerTick();
  EXPECT_EQ(log_, (std::vector<std::string>{"a"}));
  // Only a's timer is left.
  EXPECT_EQ(StartedTimers(), 1u);
}

TEST_F(KernelTimersTest, ARoutineThatStopsALaterTimerPreventsItsTickAtOnce) {
  Ticks a{&log_, "a"}, b{&log_, "b"};
  PDEVICE_OBJECT da = Timed(a), db = Timed(b);
  // a ticks first and stops b during the same tick, so b must not run afterwards.
  a.onTick = [&] { IoStopTimer(db); };
  IoStartTimer(da);
  IoStartTimer(db);
  TimerTick();
  EXPECT_EQ(log_, std::vector<std::string>{"a"});
}

TEST_F(KernelTimersTest, TimerInitialisationCanFail) {
  Ticks a{&log_, "a"};
  PDEVICE_OBJECT device = MakeDevice(driver_);
  // Only the next initialisation fails. device->Timer stays null, and the retry succeeds.
  FailNext(Fault::kTimerInitialization, 1);
  EXPECT_EQ(IoInitializeTimer(device, TickRoutine, &a), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(device->Timer, nullptr);
  EXPECT_EQ(IoInitializeTimer(device, TickRoutine, &a), STATUS_SUCCESS);
}

struct Work {
  Work(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  std::vector<std::string>* log;
  std::string name;
  WORK_QUEUE_ITEM item{};
  // How many more times the routine queues itself again.
  int requeue = 0;
};

void WorkRoutine(PVOID parameter) {
  auto* w = static_cast<Work*>(parameter);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  w->log->push_back(w->name);
  // Post-decrement: with requeue 1 the test is 1 > 0, so it queues once more; the rerun tests 0
  // and stops. A routine with requeue n therefore runs n + 1 times.
  if (w->requeue-- > 0) {
    // The item is initialised again before its own routine queues it anew.
    ExInitializeWorkItem(&w->item, WorkRoutine, w);
    ExQueueWorkItem(&w->item, DelayedWorkQueue);
  }
}

TEST_F(KernelTimersTest, WorkItemsRunInQueueOrderAtPassiveLevelAndMayQueueThemselvesAgain) {
  Work a{&log_, "a"}, b{&log_, "b"};
  a.requeue = 1;
  ExInitializeWorkItem(&a.item, WorkRoutine, &a);
  ExInitializeWorkItem(&b.item, WorkRoutine, &b);
  // Queued from a timer routine, at dispatch level, as a driver does.
  Ticks t{&log_, "tick"};
  t.onTick = [&] {
    ExQueueWorkItem(&a.item, DelayedWorkQueue);
    // b goes to the critical queue yet runs after a, so one combined queue order holds, as the log
    // shows.
    ExQueueWorkItem(&b.item, CriticalWorkQueue);
  };
  PDEVICE_OBJECT device = Timed(t);
  IoStartTimer(device);
  TimerTick();
  IoStopTimer(device);
  // The tick only queued the items; nothing runs until RunWorkItems.
  EXPECT_EQ(QueuedWorkItems(), 2u);
  EXPECT_EQ(log_, std::vector<std::string>{"tick"});
  // One call also runs a's re-queued item, so it returns 3 and the log reads tick, a, b, a. The
  // second call finds nothing.
  EXPECT_EQ(RunWorkItems(), 3);
  EXPECT_EQ(log_, (std::vector<std::string>{"tick", "a", "b", "a"}));
  EXPECT_EQ(RunWorkItems(), 0);
}

struct TimerMisuse {
  const char* name;
  std::function<void(PDRIVER_OBJECT)> misuse;
  Rule rule;
};

class KernelTimerRulesTest : public KernelTest, public ::testing::WithParamInterface<TimerMisuse> {};

TEST_P(KernelTimerRulesTest, BreakingTheRuleIsReported) {
  PDRIVER_OBJECT driver = CreateDriverObject("\\Driver\\Rules");
  RuleRecorder recorder;
  GetParam().misuse(driver);
  EXPECT_EQ(recorder.Rules(), std::vector<Rule>{GetParam().rule}) << recorder.Last();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Globals, so the captureless lambdas that become routine pointers can reach them.
KSPIN_LOCK g_timerLock;
WORK_QUEUE_ITEM g_item;

INSTANTIATE_TEST_SUITE_P(
    Misuses, KernelTimerRulesTest,
    ::testing::Values(
        TimerMisuse{"work_item_queued_twice_before_it_ran",
                    [](PDRIVER_OBJECT) {
                      ExInitializeWorkItem(&g_item, [](PVOID) {}, nullptr);
                      ExQueueWorkItem(&g_item, DelayedWorkQueue);
                      // The second queueing before the item ran is reported, and the item still
                      // runs once.
                      ExQueueWorkItem(&g_item, DelayedWorkQueue);
                      EXPECT_EQ(RunWorkItems(), 1);
                    },
                    Rule::kWorkItemQueuedTwice},
        TimerMisuse{"timer_routine_returns_holding_a_spin_lock",
                    [](PDRIVER_OBJECT driver) {
                      KeInitializeSpinLock(&g_timerLock);
                      PDEVICE_OBJECT device = MakeDevice(driver);
                      // Acquiring at DISPATCH leaves the level unchanged, so only the held lock is
                      // reported. The release after the tick frees the lock for any later case.
                      IoInitializeTimer(device, [](PDEVICE_OBJECT, PVOID) { KfAcquireSpinLock(&g_timerLock); },
                                        nullptr);
                      IoStartTimer(device);
                      TimerTick();
                      KeReleaseSpinLockFromDpcLevel(&g_timerLock);
                    },
                    Rule::kSpinLockHeldOnReturn},
        TimerMisuse{"timer_routine_lowers_the_level",
                    [](PDRIVER_OBJECT driver) {
                      PDEVICE_OBJECT device = MakeDevice(driver);
                      // Lowering inside the routine is reported. The final check shows the thread
                      // still ends at PASSIVE.
                      IoInitializeTimer(device, [](PDEVICE_OBJECT, PVOID) { KfLowerIrql(PASSIVE_LEVEL); },
                                        nullptr);
                      IoStartTimer(device);
                      TimerTick();
                    },
                    Rule::kIrqlNotRestored},
        TimerMisuse{"work_routine_returns_at_dispatch_level",
                    [](PDRIVER_OBJECT) {
                      ExInitializeWorkItem(&g_item, [](PVOID) { KfRaiseIrql(DISPATCH_LEVEL); }, nullptr);
                      ExQueueWorkItem(&g_item, DelayedWorkQueue);
                      RunWorkItems();
                    },
                    Rule::kIrqlNotRestored},
        TimerMisuse{"start_a_device_without_a_timer",
                    [](PDRIVER_OBJECT driver) { IoStartTimer(MakeDevice(driver)); }, Rule::kBadArgument},
        TimerMisuse{"work_item_queued_above_dispatch_level",
                    [](PDRIVER_OBJECT) {
                      ExInitializeWorkItem(&g_item, [](PVOID) {}, nullptr);
                      // Queueing at HIGH_LEVEL is refused and reported, and nothing enters the
                      // queue.
                      KIRQL old = KfRaiseIrql(HIGH_LEVEL);
                      ExQueueWorkItem(&g_item, DelayedWorkQueue);
                      KfLowerIrql(old);
                      EXPECT_EQ(QueuedWorkItems(), 0u);
                    },
                    Rule::kIrqlTooHigh}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTimersTest, SteppingIsRefusedWhileTheThreadsRun) {
  SetScheduling(Scheduling::kThreads);
  RuleRecorder recorder;
  // In thread mode both stepping calls are refused, each as one kBadArgument, and RunWorkItems
  // returns 0.
  TimerTick();
  EXPECT_EQ(RunWorkItems(), 0);
  EXPECT_EQ(recorder.Count(Rule::kBadArgument), 2);
}

// --- real threads ---------------------------------------------------------

class KernelTimerThreadsTest : public KernelThreadsTest {
 protected:
  PDRIVER_OBJECT driver_ = CreateDriverObject("\\Driver\\Threads");
};

// What a disk's timer and power worker do: the timer counts quiet seconds at
// dispatch level and, at the limit, queues the worker, which may wait.
struct Idle {
  // Taken by IdleTick around the count and the queued flag.
  KSPIN_LOCK lock;
  int seconds = 0;
  int limit = 0;
  bool queued = false;
  WORK_QUEUE_ITEM item;
  KEVENT done;
  std::thread::id timerThread, workerThread;
  std::chrono::nanoseconds workerStartedAt{};
  // STATUS_PENDING until the worker stores its wait's result.
  NTSTATUS workerWait = STATUS_PENDING;
};

void IdleWorker(PVOID parameter) {
  auto* idle = static_cast<Idle*>(parameter);
  idle->workerThread = std::this_thread::get_id();
  // The worker has no fixture, so it reads the virtual clock through CurrentClock.
  idle->workerStartedAt = CurrentClock().Now();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // A command that takes its time: nobody sets this event.
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  // Minus three seconds, relative. Nothing sets the event, so the clock advances to the deadline
  // and the wait times out.
  LARGE_INTEGER timeout{.QuadPart = -3 * 10'000'000LL};
  idle->workerWait = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
  // Releases the test thread, which waits on done with no time-out.
  KeSetEvent(&idle->done, IO_NO_INCREMENT, FALSE);
}

void IdleTick(PDEVICE_OBJECT, PVOID context) {
  auto* idle = static_cast<Idle*>(context);
  idle->timerThread = std::this_thread::get_id();
  KIRQL old = KfAcquireSpinLock(&idle->lock);
  // Short-circuit: once queued is set, seconds is no longer incremented and stops at limit + 1.
  // With limit 600, the 601st tick passes and queues the worker at 601 s.
  if (!idle->queued && ++idle->seconds > idle->limit) {
    idle->queued = true;
    ExInitializeWorkItem(&idle->item, IdleWorker, idle);
    ExQueueWorkItem(&idle->item, DelayedWorkQueue);
  }
  KfReleaseSpinLock(&idle->lock, old);
}

TEST_F(KernelTimerThreadsTest, TimerAndWorkerRunOnTheirOwnThreadsInVirtualTime) {
  Idle idle;
  idle.limit = 600;
  KeInitializeSpinLock(&idle.lock);
  KeInitializeEvent(&idle.done, NotificationEvent, FALSE);
  PDEVICE_OBJECT device = MakeDevice(driver_);
  ASSERT_EQ(IoInitializeTimer(device, IdleTick, &idle), STATUS_SUCCESS);
  IoStartTimer(device);

  // Ten quiet minutes and the worker's three-second wait pass in virtual time.
  EXPECT_EQ(KeWaitForSingleObject(&idle.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(idle.workerStartedAt, 601s);
  EXPECT_EQ(idle.workerWait, STATUS_TIMEOUT);
  // The worker started at 601 s and then waited 3 s, so at least 604 s.
  EXPECT_GE(clock_.Now(), 604s);

  // A routine may still be running after IoStopTimer; stopping the threads
  // waits for it, so the test's state can be read and go away.
  IoStopTimer(device);
  SetScheduling(Scheduling::kManual);
  // seconds stops at 601 once the worker is queued; GE also allows that.
  EXPECT_GE(idle.seconds, 601);
  EXPECT_NE(idle.timerThread, std::this_thread::get_id());
  EXPECT_NE(idle.workerThread, std::this_thread::get_id());
  EXPECT_NE(idle.timerThread, idle.workerThread);
}

TEST_F(KernelTimerThreadsTest, SwitchingToManualStopsTheThreadsAndKeepsQueuedWork) {
  std::atomic<int> ran{0};
  WORK_QUEUE_ITEM item;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  struct Ctx {
    std::atomic<int>* ran;
    KEVENT* done;
  } ctx{&ran, &done};
  // The routine must be captureless to convert to a function pointer, so its state travels through
  // Ctx.
  ExInitializeWorkItem(&item, [](PVOID p) {
    auto* c = static_cast<Ctx*>(p);
    ++*c->ran;
    KeSetEvent(c->done, IO_NO_INCREMENT, FALSE);
  }, &ctx);
  ExQueueWorkItem(&item, DelayedWorkQueue);
  // In thread mode the item runs on its own; the test only waits for its signal.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(ran, 1);

  SetScheduling(Scheduling::kManual);
  // In manual mode the same item stays queued until RunWorkItems runs it.
  ExQueueWorkItem(&item, DelayedWorkQueue);
  EXPECT_EQ(QueuedWorkItems(), 1u);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(RunWorkItems(), 1);
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace qvl::kernel::testing
