/*
 * Checks the kernel's interlocked doubly linked list services, each guarded by a spin lock the
 * caller passes. The tests cover the values inserts and removes return, FIFO order when draining,
 * two real producer threads feeding one consumer, and the rule report for calling a service while
 * already holding its lock. Each test runs under KernelTest, so the reset at teardown fails the
 * test if anything is left behind.
 */
#include <thread>
#include <vector>

#include "tests/platform/kernel/kernel_test_support.h"

namespace qvl::kernel::testing {
namespace {

// CONTAINING_RECORD turns a returned link back into its Item, so the link can sit anywhere in the
// struct.
struct Item {
  int producer;
  int sequence;
  LIST_ENTRY link;
};

class KernelListsTest : public KernelTest {};

TEST_F(KernelListsTest, InterlockedListIsFifoAndAnswersLikeTheKernel) {
  LIST_ENTRY head;
  KSPIN_LOCK lock;
  InitializeListHead(&head);
  KeInitializeSpinLock(&lock);
  // c has sequence 0 and goes in at the head, so draining yields 0, 1, 2 even though a and b were
  // queued first.
  Item a{0, 1, {}}, b{0, 2, {}}, c{0, 0, {}};

  EXPECT_EQ(ExfInterlockedRemoveHeadList(&head, &lock), nullptr);
  // Inserts return the entry that was at that end before the call, or null when the list was
  // empty.
  EXPECT_EQ(ExfInterlockedInsertTailList(&head, &a.link, &lock), nullptr);  // was empty
  EXPECT_EQ(ExfInterlockedInsertTailList(&head, &b.link, &lock), &a.link);  // previous tail
  EXPECT_EQ(ExInterlockedInsertHeadList(&head, &c.link, &lock), &a.link);   // previous head

  std::vector<int> order;
  // The loop stops when a remove on the empty list returns null.
  while (PLIST_ENTRY e = ExfInterlockedRemoveHeadList(&head, &lock)) {
    order.push_back(CONTAINING_RECORD(e, Item, link)->sequence);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(IsListEmpty(&head));
  // Each interlocked call raises IRQL to take the lock and must put it back to passive when it
  // returns.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Only each producer's own order is checked; how the two producers interleave is free.
TEST_F(KernelListsTest, ConcurrentProducersKeepTheirOrderAndLoseNothing) {
  constexpr int kPerProducer = 2000;
  LIST_ENTRY head;
  KSPIN_LOCK lock;
  InitializeListHead(&head);
  KeInitializeSpinLock(&lock);
  // All items are allocated up front and the vector is never resized, so a link keeps its address
  // while it is on the list.
  std::vector<Item> items(2 * kPerProducer);
  auto produce = [&](int producer) {
    for (int i = 0; i < kPerProducer; ++i) {
      // Producer p owns indices p*2000 onward, so producer 1's item 5 is items[2005].
      Item& item = items[producer * kPerProducer + i];
      item.producer = producer;
      item.sequence = i;
      ExInterlockedInsertTailList(&head, &item.link, &lock);
    }
  };
  std::thread p0(produce, 0), p1(produce, 1);
  int next[2] = {0, 0};
  int taken = 0;
  while (taken < 2 * kPerProducer) {
    PLIST_ENTRY e = ExInterlockedRemoveHeadList(&head, &lock);
    // The consumer can get ahead of the producers; an empty list means yield and try again, not
    // that the test is done.
    if (e == nullptr) {
      std::this_thread::yield();
      continue;
    }
    Item* item = CONTAINING_RECORD(e, Item, link);
    // next[p] is the sequence expected next from producer p; a lost or reordered item shows up as
    // a mismatch.
    EXPECT_EQ(item->sequence, next[item->producer]++);
    ++taken;
  }
  p0.join();
  p1.join();
  EXPECT_EQ(next[0], kPerProducer);
  EXPECT_EQ(next[1], kPerProducer);
  EXPECT_TRUE(IsListEmpty(&head));
}

TEST_F(KernelListsTest, InterlockedOperationWhileHoldingItsLockIsReported) {
  LIST_ENTRY head;
  KSPIN_LOCK lock;
  InitializeListHead(&head);
  KeInitializeSpinLock(&lock);
  Item a{};
  RuleRecorder recorder;
  // The insert below takes the same lock again; the test expects this to be reported, the call to
  // return null and the entry not to be linked.
  KIRQL old = KfAcquireSpinLock(&lock);
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &a.link, &lock), nullptr);
  KfReleaseSpinLock(&lock, old);
  EXPECT_EQ(recorder.Rules(), std::vector<Rule>{Rule::kSpinLockAcquiredTwice});
  EXPECT_TRUE(IsListEmpty(&head));  // the entry was not linked
}

}  // namespace
}  // namespace qvl::kernel::testing
