// The default reaction to a broken rule: one line naming it, then the
// program stops, as the real system would.
#include "tests/platform/kernel/kernel_test_support.h"

namespace qvl::kernel::testing {
namespace {

// Checks that breaking a kernel rule, with no recorder active, ends the program with one message
// naming the rule. The cases are a spin lock released by a thread that does not hold it, a wait at
// DISPATCH_LEVEL, and pool still allocated when ResetForTest runs, which also reports the tag,
// block count and bytes.
class KernelRulesDeathTest : public KernelTest {
 protected:
  // The threadsafe style runs each death statement in a newly started copy of the test binary
  // rather than a plain fork.
  KernelRulesDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(KernelRulesDeathTest, ABrokenRuleStopsTheProgramNamingTheRule) {
  EXPECT_DEATH(
      {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KfReleaseSpinLock(&lock, PASSIVE_LEVEL);
      },
      "kernel rule broken: spin lock released by a thread that does not hold it: KfReleaseSpinLock");
  EXPECT_DEATH(
      {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        KfRaiseIrql(DISPATCH_LEVEL);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      },
      "kernel rule broken: wait at DISPATCH_LEVEL or above");
}

TEST_F(KernelRulesDeathTest, PoolLeftAtResetStopsTheProgramNamingTheTag) {
  // The expected message is a regular expression, so the parentheses in block(s) are escaped.
  EXPECT_DEATH(
      {
        ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("ScsH"));
        ResetForTest();
      },
      "kernel rule broken: pool still allocated: \"ScsH\": 1 block\\(s\\), 64 bytes");
}

}  // namespace
}  // namespace qvl::kernel::testing
