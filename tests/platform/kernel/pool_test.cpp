/*
 * Checks the pool allocator's accounting by tag: bytes, blocks and allocations made per tag, and
 * which tags still have blocks out. It also checks that a tag's bytes spell its text, that fresh
 * blocks are not zeroed, and that injected failures skip the must-succeed pool. A parameterized
 * suite runs one misuse per case and expects exactly one matching rule report; a last test expects
 * reset to report leftover blocks per tag and release them.
 */
#include <cstring>
#include <functional>

#include "tests/platform/kernel/kernel_test_support.h"

namespace qvl::kernel::testing {
namespace {

// PoolTag packs four characters so the tag's bytes in memory spell its text.
constexpr ULONG kScsH = PoolTag("ScsH");
constexpr ULONG kTest = PoolTag("Test");

class KernelPoolTest : public KernelTest {};

TEST_F(KernelPoolTest, EveryTagIsCountedUntilItsBlocksAreFreed) {
  void* a = ExAllocatePoolWithTag(NonPagedPool, 64, kScsH);
  void* b = ExAllocatePoolWithTag(NonPagedPoolMustSucceed, 8, kScsH);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 100, kTest);
  ASSERT_TRUE(a && b && c);
  // 64 + 8 = 72 bytes in two blocks under ScsH; the must-succeed pool counts the same as any
  // other.
  EXPECT_EQ(PoolBytesOutstanding(kScsH), 72u);
  EXPECT_EQ(PoolBlocksOutstanding(kScsH), 2u);
  EXPECT_EQ(PoolBytesOutstanding(kTest), 100u);
  EXPECT_EQ(PoolTagsOutstanding(), (std::vector<ULONG>{kScsH, kTest}));
  // A free without a tag and a free with the right tag both release the block; PoolAllocationsMade
  // keeps counting allocations made, so it stays 2.
  ExFreePool(a);
  ExFreePoolWithTag(b, kScsH);
  EXPECT_EQ(PoolBytesOutstanding(kScsH), 0u);
  EXPECT_EQ(PoolAllocationsMade(kScsH), 2u);
  EXPECT_EQ(PoolTagsOutstanding(), std::vector<ULONG>{kTest});
  ExFreePool(c);
  EXPECT_TRUE(PoolTagsOutstanding().empty());
}

TEST_F(KernelPoolTest, TagReadsAsItsTextInMemory) {
  ULONG tag = kScsH;
  EXPECT_EQ(std::memcmp(&tag, "ScsH", 4), 0);
  EXPECT_EQ(PoolTagText(tag), "ScsH");
}

TEST_F(KernelPoolTest, FreshBlocksAreNotZeroed) {
  // Callers that rely on zeroed pool must clear it themselves.
  auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 16, kTest));
  // The test expects none of the 16 bytes to be zero, so code that reads fresh pool as zeroed
  // fails here.
  int zeros = 0;
  for (int i = 0; i < 16; ++i) zeros += block[i] == 0;
  EXPECT_EQ(zeros, 0);
  ExFreePool(block);
}

TEST_F(KernelPoolTest, InjectedFailuresSpareTheMustSucceedPool) {
  // Two failures are queued. The must-succeed allocation does not use one up, so ExAllocatePool
  // takes the second and the allocation after it succeeds.
  FailNext(Fault::kPoolAllocation, 2);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTest), nullptr);
  void* must = ExAllocatePoolWithTag(NonPagedPoolMustSucceed, 8, kTest);
  EXPECT_NE(must, nullptr);
  EXPECT_EQ(ExAllocatePool(NonPagedPool, 8), nullptr);
  void* later = ExAllocatePoolWithTag(NonPagedPool, 8, kTest);
  EXPECT_NE(later, nullptr);
  ExFreePool(must);
  ExFreePool(later);
}

// One misuse and the single rule it must raise; name becomes the test's suffix.
struct PoolMisuse {
  const char* name;
  std::function<void()> misuse;
  Rule rule;
};

class KernelPoolRulesTest : public KernelTest, public ::testing::WithParamInterface<PoolMisuse> {};

TEST_P(KernelPoolRulesTest, BreakingTheRuleIsReported) {
  RuleRecorder recorder;
  GetParam().misuse();
  // Exactly one rule is expected; Last gives the message if it differs.
  EXPECT_EQ(recorder.Rules(), std::vector<Rule>{GetParam().rule}) << recorder.Last();
}

INSTANTIATE_TEST_SUITE_P(
    Misuses, KernelPoolRulesTest,
    ::testing::Values(
        PoolMisuse{"free_twice",
                   [] {
                     void* p = ExAllocatePoolWithTag(NonPagedPool, 24, kScsH);
                     ExFreePool(p);
                     // The second free is reported, and the byte count stays at 0.
                     ExFreePool(p);
                     EXPECT_EQ(PoolBytesOutstanding(kScsH), 0u);
                   },
                   Rule::kPoolFreedTwice},
        PoolMisuse{"free_memory_from_elsewhere",
                   [] {
                     int local = 0;
                     ExFreePool(&local);
                   },
                   Rule::kPoolNotAllocated},
        PoolMisuse{"free_with_another_tag",
                   [] {
                     void* p = ExAllocatePoolWithTag(NonPagedPool, 24, kScsH);
                     // A free under the wrong tag is reported and leaves the block allocated; it
                     // is then freed with its own tag so reset finds no leak.
                     ExFreePoolWithTag(p, kTest);
                     EXPECT_EQ(PoolBytesOutstanding(kScsH), 24u);  // still allocated
                     ExFreePoolWithTag(p, kScsH);
                   },
                   Rule::kPoolTagMismatch},
        PoolMisuse{"paged_pool_at_dispatch_level",
                   [] {
                     KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
                     // Paged pool at DISPATCH_LEVEL is refused with null and reported as too high
                     // an IRQL.
                     EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kTest), nullptr);
                     KfLowerIrql(old);
                   },
                   Rule::kIrqlTooHigh}),
    [](const auto& info) { return std::string(info.param.name); });

// Two ScsH blocks of 40 and 48 bytes give one kPoolLeaked report with 2 blocks and 88 bytes, and
// reset releases them so the count drops to 0.
TEST_F(KernelPoolTest, ResetReportsWhatIsStillAllocatedUnderEachTag) {
  ExAllocatePoolWithTag(NonPagedPool, 40, kScsH);
  ExAllocatePoolWithTag(NonPagedPool, 48, kScsH);
  RuleRecorder recorder;
  ResetForTest();
  ASSERT_EQ(recorder.Rules(), std::vector<Rule>{Rule::kPoolLeaked});
  EXPECT_EQ(recorder.Last(), "pool still allocated: \"ScsH\": 2 block(s), 88 bytes");
  EXPECT_EQ(PoolBytesOutstanding(kScsH), 0u);
}

}  // namespace
}  // namespace qvl::kernel::testing
