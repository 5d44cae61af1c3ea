#include <gtest/gtest.h>

#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/events.h"

namespace {

using namespace std::chrono_literals;

class VirtualTime : public ::testing::Test {
 protected:
  void SetUp() override { qvl::SetClock(&clock_); }
  void TearDown() override { qvl::SetClock(nullptr); }
  qvl::VirtualClock clock_;
};

TEST_F(VirtualTime, TimedOutWaitMovesTimeByExactlyItsBound) {
  qvl::VirtualClock::Participant me(clock_);
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 15000), WAIT_TIMEOUT);
  EXPECT_EQ(clock_.Now(), 15000ms);
  EXPECT_EQ(GetTickCount(), 15000u);
  CloseHandle(e);
}

TEST_F(VirtualTime, AutoResetEventSatisfiesOneWaitOnly) {
  qvl::VirtualClock::Participant me(clock_);
  HANDLE e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  HANDLE m = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ResetEvent(m);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  EXPECT_EQ(clock_.Now(), 0ms);
  CloseHandle(e);
  CloseHandle(m);
}

// A second participant that sleeps 300 ms of virtual time and then signals:
// the waiter wakes at exactly 300 ms, long before its 15000 ms bound.
TEST_F(VirtualTime, SignalFromAnotherThreadEndsTheWaitAtItsVirtualTime) {
  qvl::VirtualClock::Participant me(clock_);
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The other thread registers before we wait, so time cannot jump past it.
  std::atomic<bool> registered{false};
  std::thread other = std::thread([&] {
    qvl::VirtualClock::Participant p(clock_);
    registered = true;
    Sleep(300);
    SetEvent(e);
  });
  while (!registered) std::this_thread::yield();
  EXPECT_EQ(WaitForSingleObject(e, 15000), WAIT_OBJECT_0);
  EXPECT_EQ(clock_.Now(), 300ms);
  other.join();
  CloseHandle(e);
}

TEST_F(VirtualTime, ManualClockMovesOnlyWhenAdvanced) {
  qvl::VirtualClock manual(false);
  qvl::SetClock(&manual);
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> result{0xFFFF};
  std::thread waiter([&] { result = WaitForSingleObject(e, 1000); });
  while (manual.BlockedWaiters() == 0) std::this_thread::yield();
  manual.Advance(999ms);
  EXPECT_EQ(result.load(), 0xFFFFu);
  manual.Advance(1ms);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  CloseHandle(e);
  qvl::SetClock(&clock_);
}

TEST_F(VirtualTime, SystemTimeFollowsVirtualTime) {
  clock_.SetSystemTimeAtZero(1000);
  clock_.Advance(2s);
  EXPECT_EQ(clock_.SystemTime100ns(), 1000 + 20'000'000);
}

TEST(Events, CreationFailureCanBeInjectedAndNothingLeaks) {
  int before = qvl::win32::OpenEventCount();
  qvl::win32::FailNextCreateEvents(1);
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(qvl::win32::OpenEventCount(), before + 1);
  CloseHandle(e);
  EXPECT_EQ(qvl::win32::OpenEventCount(), before);
}

// Creating and closing take no lock: a thread keeps the place it closed last
// for its next event, and further places go back to the shared table. Events
// created on one thread and closed on another must come back either way,
// counted once and without their old state.
TEST(Events, PlacesClosedOnAnyThreadAreReusedWithoutTheirState) {
  const int before = qvl::win32::OpenEventCount();
  HANDLE made[3];
  for (HANDLE& h : made) h = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(qvl::win32::OpenEventCount(), before + 3);
  std::thread([&] {
    for (HANDLE h : made) CloseHandle(h);
  }).join();
  EXPECT_EQ(qvl::win32::OpenEventCount(), before);

  HANDLE again[3];
  for (HANDLE& h : again) {
    h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    for (HANDLE old : made) EXPECT_NE(h, old);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT) << "a closed event's state came along";
  }
  EXPECT_EQ(qvl::win32::OpenEventCount(), before + 3);
  for (HANDLE h : again) CloseHandle(h);
  EXPECT_EQ(qvl::win32::OpenEventCount(), before);
}

TEST(EventsDeathTest, WaitingOnAClosedHandleIsCaught) {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(e);
  EXPECT_DEATH(SetEvent(e), "invalid event handle");
}

// Events are reused once closed; a stale handle must still not reach the
// event that took its place, nor carry its old state into it.
TEST(EventsDeathTest, StaleHandleNeverReachesTheEventReusingItsPlace) {
  HANDLE old = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(old);
  HANDLE reused = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(reused, nullptr);
  EXPECT_NE(reused, old);
  EXPECT_EQ(WaitForSingleObject(reused, 0), WAIT_TIMEOUT) << "the closed event's state came along";
  EXPECT_DEATH(SetEvent(old), "invalid event handle");
  EXPECT_DEATH(CloseHandle(old), "invalid event handle");
  EXPECT_DEATH(WaitForSingleObject(reinterpret_cast<HANDLE>(std::uintptr_t{0x1234}), 0), "invalid event handle");
  CloseHandle(reused);
}

}  // namespace
