/*
 * Exercises the emulated kernel's synchronisation layer: IRQL raising and lowering, spin locks,
 * notification and synchronization events, and wait time-outs measured on the virtual clock. Tests
 * that check for breaches create a RuleRecorder and compare the rules it collected with the one
 * expected. Each parameterised suite pairs a case table with one test body and names every
 * instance after the case's name field. Tests put the thread's IRQL back where they found it, and
 * the misuse suite asserts this after each case.
 */
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/kernel/kernel_test_support.h"

namespace qvl::kernel::testing {
namespace {

using namespace std::chrono_literals;

class KernelSyncTest : public KernelTest {};

// Each start level is raised to first, so the acquire is tried from PASSIVE, APC and DISPATCH. The
// acquire must report that start level as the old one, and the release must return to exactly it
// rather than to PASSIVE.
TEST_F(KernelSyncTest, SpinLockRaisesToDispatchAndRestoresTheCallersLevel) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  for (KIRQL start : {PASSIVE_LEVEL, APC_LEVEL, DISPATCH_LEVEL}) {
    // Raising to the current level is allowed, so the PASSIVE pass is a no-op raise. entered is
    // PASSIVE on every pass because the lower at the end of the loop undoes the raise before the
    // next one.
    KIRQL entered = KfRaiseIrql(start);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, start);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), start);
    KfLowerIrql(entered);
  }
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Two threads each make 20000 locked increments. Any lost update would leave the total below
// 40000.
TEST_F(KernelSyncTest, SpinLockExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;  // deliberately unsynchronised but for the lock
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      KIRQL old = KfAcquireSpinLock(&lock);
      ++counter;
      KfReleaseSpinLock(&lock, old);
    }
    // Each new thread starts at PASSIVE, and its balanced acquire/release pairs must leave it
    // there.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

// The test thread is raised to DISPATCH, yet a freshly started thread must still see PASSIVE.
TEST_F(KernelSyncTest, IrqlIsPerThread) {
  KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
  // Seeded with HIGH_LEVEL so the check fails if the thread never stored a value.
  KIRQL seen = HIGH_LEVEL;
  std::thread([&] { seen = KeGetCurrentIrql(); }).join();
  EXPECT_EQ(seen, PASSIVE_LEVEL);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  KfLowerIrql(old);
}

// What a routine states at its top against where it is called from.
struct StatedLevelCase {
  const char* name;
  // The highest level the routine declares it may be called at.
  KIRQL stated;
  KIRQL calledAt;
  bool holdingSpinLock;  // taken on top of calledAt, so at DISPATCH_LEVEL
  // What CheckCallerIrql must return; kRoutineAboveStatedIrql is expected to be recorded exactly
  // when this is false.
  bool allowed;
  // Makes gtest print the case name instead of the raw struct bytes.
  friend void PrintTo(const StatedLevelCase& c, std::ostream* os) { *os << c.name; }
};

class StatedLevelTest : public KernelTest, public ::testing::WithParamInterface<StatedLevelCase> {};

TEST_P(StatedLevelTest, ACallerAboveTheStatedLevelBreaksTheRule) {
  const StatedLevelCase& c = GetParam();
  RuleRecorder recorder;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // entered keeps the level from before the raise, so the final lower can undo it after the lock
  // is gone.
  const KIRQL entered = KfRaiseIrql(c.calledAt);
  KIRQL beforeLock = c.calledAt;
  // KfAcquireSpinLock returns the level it raised from, which is calledAt. Releasing with it goes
  // back there before the final lower to entered.
  if (c.holdingSpinLock) beforeLock = KfAcquireSpinLock(&lock);
  // The check runs while the lock is held, so a held lock puts the caller at DISPATCH whatever
  // calledAt was.
  EXPECT_EQ(CheckCallerIrql(c.stated, "SomeRoutine"), c.allowed);
  if (c.holdingSpinLock) KfReleaseSpinLock(&lock, beforeLock);
  KfLowerIrql(entered);
  if (c.allowed) {
    EXPECT_TRUE(recorder.Rules().empty()) << recorder.Last();
  } else {
    // Exactly one rule is expected; a second report would fail the vector comparison.
    EXPECT_EQ(recorder.Rules(), std::vector<Rule>{Rule::kRoutineAboveStatedIrql});
    EXPECT_NE(recorder.Last().find("SomeRoutine called at IRQL"), std::string::npos) << recorder.Last();
  }
}

// As the cases trace: PassiveUnderSpinLock is called at PASSIVE, but the lock lifts it to
// DISPATCH, above the stated PASSIVE, so it breaks the rule. DispatchUnderSpinLock reaches
// DISPATCH the same way, matches its stated DISPATCH and passes.
INSTANTIATE_TEST_SUITE_P(
    Levels, StatedLevelTest,
    ::testing::Values(StatedLevelCase{"PassiveAtPassive", PASSIVE_LEVEL, PASSIVE_LEVEL, false, true},
                      StatedLevelCase{"PassiveAtApc", PASSIVE_LEVEL, APC_LEVEL, false, false},
                      StatedLevelCase{"PassiveUnderSpinLock", PASSIVE_LEVEL, PASSIVE_LEVEL, true, false},
                      StatedLevelCase{"ApcAtApc", APC_LEVEL, APC_LEVEL, false, true},
                      StatedLevelCase{"ApcUnderSpinLock", APC_LEVEL, APC_LEVEL, true, false},
                      StatedLevelCase{"DispatchUnderSpinLock", DISPATCH_LEVEL, PASSIVE_LEVEL, true, true},
                      StatedLevelCase{"DispatchAboveDispatch", DISPATCH_LEVEL, DISPATCH_LEVEL + 1, false, false}),
    [](const ::testing::TestParamInfo<StatedLevelCase>& info) { return std::string(info.param.name); });

// The waiters may not have begun waiting when the event is set. A notification event stays
// signalled, so both still return STATUS_SUCCESS.
TEST_F(KernelSyncTest, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  int released = 0;
  std::mutex m;
  auto wait = [&] {
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::lock_guard lock(m);
    ++released;
  };
  std::thread a(wait), b(wait);
  // KeSetEvent returns the previous state: 0 here, and 1 on the second set because nothing cleared
  // the event in between.
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  a.join();
  b.join();
  EXPECT_EQ(released, 2);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
  // Only KeClearEvent takes a notification event back to not signalled.
  KeClearEvent(&event);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(KernelSyncTest, SynchronizationEventReleasesOneWaiterPerSet) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, TRUE);
  // A zero time-out polls without waiting. The first poll consumes the initial signal, so the
  // second poll finds the event reset and times out.
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

struct TimeoutCase {
  const char* name;
  bool absolute;
  // Counted in 100 ns units, so 500'000 is 50 ms and 20'000'000 is 2 s.
  std::int64_t offset100ns;  // from now; the sign is applied by the case
  std::chrono::nanoseconds expectedWait;
};

class KernelWaitTimeoutTest : public KernelThreadsTest,
                              public ::testing::WithParamInterface<TimeoutCase> {};

// The test thread is the only participant, so the auto-advancing clock jumps
// straight to the time-out: the wait ends at exactly its deadline.
TEST_P(KernelWaitTimeoutTest, TimesOutAtItsDeadlineOnTheClock) {
  const TimeoutCase& c = GetParam();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  if (c.absolute) {
    KeQuerySystemTime(&timeout);
    // Absolute time-outs are positive system times, so the offset is added to now.
    // absolute_in_the_past lands two seconds before now and returns without the clock moving.
    timeout.QuadPart += c.offset100ns;
  } else {
    // A negative value means a relative interval, so relative_50ms becomes -500000. The zero case
    // makes the wait a poll, with no wait at all.
    timeout.QuadPart = -c.offset100ns;
  }
  auto before = clock_.Now();
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  // Measured on the virtual clock, so equality is exact.
  EXPECT_EQ(clock_.Now() - before, c.expectedWait);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, KernelWaitTimeoutTest,
    ::testing::Values(TimeoutCase{"relative_50ms", false, 500'000, 50ms},
                      TimeoutCase{"absolute_2s", true, 20'000'000, 2s},
                      TimeoutCase{"absolute_in_the_past", true, -20'000'000, 0ns},
                      TimeoutCase{"zero", false, 0, 0ns}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelSyncTest, WaitEndsWhenAnotherThreadSetsTheEventBeforeTheTimeout) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] {
    // Minus ten seconds, relative. The set comes first, so the clock never has to move and is
    // still at zero afterwards.
    LARGE_INTEGER timeout{.QuadPart = -10 * 10'000'000LL};
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  });
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  waiter.join();
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(clock_.Now(), 0ns);
}

struct MisuseCase {
  const char* name;
  // Must break exactly one rule and restore the thread's IRQL before returning.
  std::function<void()> misuse;
  Rule rule;
};

class KernelSyncRulesTest : public KernelTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(KernelSyncRulesTest, BreakingTheRuleIsReported) {
  RuleRecorder recorder;
  GetParam().misuse();
  EXPECT_EQ(recorder.Rules(), std::vector<Rule>{GetParam().rule}) << recorder.Last();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the case must leave the thread as it found it";
}

// Globals let the captureless case lambdas, and the thread started by one of them, reach the same
// objects. Each case initialises them again before use.
KSPIN_LOCK g_lock;
KEVENT g_event;

INSTANTIATE_TEST_SUITE_P(
    Misuses, KernelSyncRulesTest,
    ::testing::Values(
        MisuseCase{"raise_to_a_lower_level",
                   [] {
                     KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
                     // A raise to a lower level is reported, returns the current DISPATCH and
                     // leaves the level unchanged.
                     EXPECT_EQ(KfRaiseIrql(APC_LEVEL), DISPATCH_LEVEL);
                     EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);  // left as it was
                     KfLowerIrql(old);
                   },
                   Rule::kRaiseIrqlLowers},
        MisuseCase{"lower_to_a_higher_level", [] { KfLowerIrql(DISPATCH_LEVEL); },
                   Rule::kLowerIrqlRaises},
        MisuseCase{"release_a_free_lock",
                   [] {
                     KeInitializeSpinLock(&g_lock);
                     // The lock was just initialised, so nothing holds it.
                     KfReleaseSpinLock(&g_lock, PASSIVE_LEVEL);
                   },
                   Rule::kSpinLockNotHeld},
        MisuseCase{"release_a_lock_another_thread_holds",
                   [] {
                     KeInitializeSpinLock(&g_lock);
                     KIRQL old = KfAcquireSpinLock(&g_lock);
                     // The release from a second thread is refused and recorded, and the lock
                     // stays with its holder.
                     std::thread([] { KfReleaseSpinLock(&g_lock, PASSIVE_LEVEL); }).join();
                     KfReleaseSpinLock(&g_lock, old);  // the holder still can
                   },
                   Rule::kSpinLockNotHeld},
        MisuseCase{"acquire_a_lock_twice",
                   [] {
                     KeInitializeSpinLock(&g_lock);
                     KIRQL old = KfAcquireSpinLock(&g_lock);
                     // The same thread's second acquire is reported rather than spinning forever.
                     // Only the first acquire is released, which returns the thread to old.
                     KfAcquireSpinLock(&g_lock);
                     KfReleaseSpinLock(&g_lock, old);
                   },
                   Rule::kSpinLockAcquiredTwice},
        MisuseCase{"wait_without_timeout_under_a_spin_lock",
                   [] {
                     KeInitializeSpinLock(&g_lock);
                     KeInitializeEvent(&g_event, NotificationEvent, FALSE);
                     KIRQL old = KfAcquireSpinLock(&g_lock);
                     // With no time-out, waiting at DISPATCH is reported and returns
                     // STATUS_TIMEOUT instead of blocking on an event nobody sets.
                     EXPECT_EQ(KeWaitForSingleObject(&g_event, Executive, KernelMode, FALSE, nullptr),
                               STATUS_TIMEOUT);
                     KfReleaseSpinLock(&g_lock, old);
                   },
                   Rule::kWaitAtDispatchLevel},
        MisuseCase{"wait_with_a_timeout_at_dispatch_level",
                   [] {
                     // The event is already signalled, so the breach is the non-zero time-out at
                     // DISPATCH, not any real blocking. -1 is one 100 ns unit, relative.
                     KeInitializeEvent(&g_event, NotificationEvent, TRUE);
                     KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
                     LARGE_INTEGER timeout{.QuadPart = -1};
                     KeWaitForSingleObject(&g_event, Executive, KernelMode, FALSE, &timeout);
                     KfLowerIrql(old);
                   },
                   Rule::kWaitAtDispatchLevel},
        MisuseCase{"wait_on_an_uninitialised_event",
                   [] {
                     // Zero-filled and never passed to KeInitializeEvent, so the wait reports
                     // kBadArgument.
                     KEVENT zeroed{};
                     LARGE_INTEGER poll{};
                     KeWaitForSingleObject(&zeroed, Executive, KernelMode, FALSE, &poll);
                   },
                   Rule::kBadArgument}),
    [](const auto& info) { return std::string(info.param.name); });

// A zero time-out at DISPATCH is a poll and records no rule, unlike the one-unit time-out in the
// misuse table.
TEST_F(KernelSyncTest, PollingAtDispatchLevelIsAllowed) {
  RuleRecorder recorder;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
  KfLowerIrql(old);
  EXPECT_TRUE(recorder.Rules().empty()) << recorder.Last();
}

}  // namespace
}  // namespace qvl::kernel::testing
