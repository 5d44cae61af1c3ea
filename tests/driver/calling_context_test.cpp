// Each routine of the driver's start and of its port requests states the
// level it may run at; called above it, the routine stops the program as the
// platform's checked build would, naming itself.
#include <gtest/gtest.h>

#include <functional>

#include "tests/driver/driver_fixture.h"

namespace qvl::driver_test {
namespace {

enum class Context { kApcLevel, kHoldingSpinLock, kAboveDispatchLevel };

struct ContextCase {
  const char* routine;
  Context context;
  std::function<void()> call;  // never gets past the routine's first line
  friend void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.routine; }
};

class CallingContextTest : public DriverTest, public ::testing::WithParamInterface<ContextCase> {
 protected:
  CallingContextTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void CallIn(Context context, const std::function<void()>& call) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  switch (context) {
    case Context::kApcLevel: KfRaiseIrql(APC_LEVEL); break;
    case Context::kHoldingSpinLock: KfAcquireSpinLock(&lock); break;
    case Context::kAboveDispatchLevel: KfRaiseIrql(DISPATCH_LEVEL + 1); break;
  }
  call();
}

TEST_P(CallingContextTest, ACallAboveTheStatedLevelStopsTheProgram) {
  const ContextCase& c = GetParam();
  const std::string level = c.context == Context::kApcLevel ? "1" : c.context == Context::kHoldingSpinLock ? "2" : "3";
  EXPECT_DEATH(CallIn(c.context, c.call),
               std::string("kernel rule broken: routine called above the IRQL it states: ") + c.routine +
                   " called at IRQL " + level);
}

BOOLEAN g_sent;

INSTANTIATE_TEST_SUITE_P(
    Routines, CallingContextTest,
    ::testing::Values(
        // Start: passive level only.
        ContextCase{"DriverEntry", Context::kHoldingSpinLock, [] { DriverEntry(nullptr, nullptr); }},
        ContextCase{"InitializeFilters", Context::kApcLevel, [] { InitializeFilters(nullptr); }},
        ContextCase{"GetScsiAddress", Context::kHoldingSpinLock,
                    [] { GetScsiAddress("\\Device\\Harddisk0\\Partition0", nullptr); }},
        // Synchronous port requests: passive level only, they wait.
        ContextCase{"ReadPortIoAddress", Context::kApcLevel, [] { ReadPortIoAddress(0); }},
        ContextCase{"SendStartStopUnit", Context::kHoldingSpinLock,
                    [] { SendStartStopUnit(nullptr, TRUE, &g_sent); }},
        ContextCase{"SendModeSense", Context::kApcLevel, [] { SendModeSense(nullptr, 6); }},
        ContextCase{"SendModeSelect", Context::kHoldingSpinLock, [] { SendModeSelect(nullptr, 6); }},
        ContextCase{"ApplyCacheSettings", Context::kHoldingSpinLock, [] { ApplyCacheSettings(nullptr); }},
        // Asynchronous requests and completions: up to dispatch level.
        ContextCase{"StartDisk", Context::kAboveDispatchLevel, [] { StartDisk(nullptr); }},
        ContextCase{"StartDiskCompletion", Context::kAboveDispatchLevel,
                    [] { StartDiskCompletion(nullptr, nullptr, nullptr); }},
        ContextCase{"ReleaseQueue", Context::kAboveDispatchLevel, [] { ReleaseQueue(nullptr); }},
        ContextCase{"ReleaseQueueCompletion", Context::kAboveDispatchLevel,
                    [] { ReleaseQueueCompletion(nullptr, nullptr, nullptr); }},
        // Request handlers, the timer: up to dispatch level.
        ContextCase{"DispatchReadWrite", Context::kAboveDispatchLevel, [] { DispatchReadWrite(nullptr, nullptr); }},
        ContextCase{"DispatchDeviceControl", Context::kAboveDispatchLevel,
                    [] { DispatchDeviceControl(nullptr, nullptr); }},
        ContextCase{"FindDiskByAddress", Context::kAboveDispatchLevel, [] { FindDiskByAddress(0, 0, 0, 0); }},
        ContextCase{"ReleaseHeldRequests", Context::kAboveDispatchLevel, [] { ReleaseHeldRequests(nullptr); }},
        ContextCase{"IdleTimer", Context::kAboveDispatchLevel, [] { IdleTimer(nullptr, nullptr); }},
        // The power worker waits for its command.
        ContextCase{"PowerWorker", Context::kHoldingSpinLock, [] { PowerWorker(nullptr); }}),
    [](const ::testing::TestParamInfo<ContextCase>& info) { return std::string(info.param.routine); });

}  // namespace
}  // namespace qvl::driver_test
