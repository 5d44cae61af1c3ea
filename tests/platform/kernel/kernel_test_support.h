// Fixtures for the kernel stand-in's tests: a virtual clock installed, and
// at the end a reset whose findings (leaks, a raised IRQL) fail the test.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "platform/kernel/kernel.h"
#include "platform/win32/clock.h"

namespace qvl::kernel::testing {

// Timers and work items run by hand; time moves only when the test says.
class KernelTest : public ::testing::Test {
 protected:
  KernelTest() : clock_(/*autoAdvance=*/false) {
    SetClock(&clock_);
    SetScheduling(Scheduling::kManual);
  }
  void TearDown() override { ResetAndCheck(); }
  ~KernelTest() override { SetClock(nullptr); }


 public:
  // Resets the kernel; anything it finds left behind fails the test.
  static void ResetAndCheck() {
    RuleRecorder recorder;
    ResetForTest();
    for (const std::string& message : recorder.Messages()) ADD_FAILURE() << "at reset: " << message;
  }

  VirtualClock clock_;
};

// The timer and work-queue threads run for real; the test thread takes part
// in the auto-advancing clock, so time only jumps when every thread waits.
class KernelThreadsTest : public ::testing::Test {
 protected:
  KernelThreadsTest() : clock_(/*autoAdvance=*/true) {
    SetClock(&clock_);
    participant_.emplace(clock_);
  }
  void TearDown() override { KernelTest::ResetAndCheck(); }
  ~KernelThreadsTest() override {
    participant_.reset();
    SetClock(nullptr);
  }

  VirtualClock clock_;
  std::optional<VirtualClock::Participant> participant_;
};

// A driver object plus helpers to make devices for it.
inline PDEVICE_OBJECT MakeDevice(PDRIVER_OBJECT driver, const char* name = nullptr,
                                 ULONG extensionSize = 0, ULONG flags = 0) {
  PDEVICE_OBJECT device = nullptr;
  std::optional<UnicodeName> unicode;
  if (name != nullptr) unicode.emplace(name);
  NTSTATUS status = IoCreateDevice(driver, extensionSize, unicode ? unicode->get() : nullptr,
                                   FILE_DEVICE_DISK, 0, FALSE, &device);
  EXPECT_EQ(status, STATUS_SUCCESS) << (name ? name : "(unnamed)");
  if (device != nullptr) device->Flags |= flags;
  return device;
}

}  // namespace qvl::kernel::testing
