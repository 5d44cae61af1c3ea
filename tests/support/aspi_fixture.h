// Loads libwnaspi32.so as the tool does, binds the tool's entry points to it,
// and puts a machine the test holds behind it, on a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "emulation/machine.h"
#include "platform/aspi/aspi_test_hooks.h"
#include "platform/win32/clock.h"
#include "platform/win32/events.h"
#include "platform/win32/loader.h"
#include "tool/scsi/AspiBinding.h"
#include "tool/model/AdapterList.h"

namespace qvl::test {

class AspiLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClock(&clock_);
    library_ = LoadLibraryA("wnaspi32.dll");
    ASSERT_NE(library_, nullptr) << "libwnaspi32.so not found beside the test";
    ASSERT_TRUE(BindAspiEntryPoints(library_));
    useMachine_ = reinterpret_cast<QvlAspiUseMachineFn>(GetProcAddress(library_, "QvlAspiUseMachine"));
    pendingCount_ = reinterpret_cast<QvlAspiPendingCountFn>(GetProcAddress(library_, "QvlAspiPendingCount"));
    ASSERT_NE(useMachine_, nullptr);
    ASSERT_NE(pendingCount_, nullptr);
    participant_ = std::make_unique<VirtualClock::Participant>(clock_);
    eventsAtStart_ = win32::OpenEventCount();
  }

  void TearDown() override {
    FreeAdapterList();
    if (useMachine_) useMachine_(nullptr);  // stops the library's thread
    participant_.reset();
    EXPECT_EQ(win32::OpenEventCount(), eventsAtStart_) << "an event was not closed";
    UnbindAspiEntryPoints();
    if (library_) FreeLibrary(library_);
    SetClock(nullptr);
  }

  // Puts `machine` behind the library; the test keeps it for fault injection.
  emulation::Machine& Use(std::unique_ptr<emulation::Machine> machine) {
    machine_ = std::move(machine);
    useMachine_(machine_.get());
    return *machine_;
  }

  emulation::Machine& UseJson(const char* json) {
    std::string error;
    auto machine = emulation::Machine::FromJson(json, error);
    EXPECT_NE(machine, nullptr) << error;
    return Use(std::move(machine));
  }

  std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now()).count();
  }

  int PendingInLibrary() { return pendingCount_(); }

  VirtualClock clock_;
  HMODULE library_ = nullptr;
  std::unique_ptr<emulation::Machine> machine_;

 private:
  QvlAspiUseMachineFn useMachine_ = nullptr;
  QvlAspiPendingCountFn pendingCount_ = nullptr;
  std::unique_ptr<VirtualClock::Participant> participant_;
  int eventsAtStart_ = 0;
};

}  // namespace qvl::test
