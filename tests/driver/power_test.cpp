// The power state machine of a disk, one scripted scenario per row: timer
// ticks, work items, reads and writes to its partitions and control codes,
// each followed by what the disk's state, its queue and the commands sent
// show. The disk has three partitions; the timer and the work queue run only
// when a step says so, while the machine below answers in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>

#include "tests/driver/driver_fixture.h"

namespace qvl::driver_test {
namespace {

enum class Op {
  kTicks,     // n timer seconds
  kWork,      // run the queued work items
  kRead,      // a read of the first block of partition n, not waited for
  kWrite,     // the same as a write
  kSettle,    // wait until every request is done
  kSpinDown,  // IOCTL_PWR_SET_SPINDOWN: enable with n minutes, or off when n < 0
  kSetState,  // IOCTL_PWR_SET_STATE n
  kGetState,  // IOCTL_PWR_GET_STATE answers n
  kState,     // the disk's State is n
  kIdle,      // its IdleSeconds is n
  kLimit,     // its IdleLimit is n
  kQueued,    // n work items queued
  kHeld,      // n requests held
  kDone,      // n of the reads and writes sent are done
  kSent,      // these commands were sent since the last kSent
  kOutside,   // someone else starts (n = 1) or stops (n = 0) the disk, past the driver
};

struct Step {
  Op op;
  LONG n = 0;
  std::vector<std::string> sent;
};

Step Ticks(LONG n) { return {Op::kTicks, n, {}}; }
Step Work() { return {Op::kWork, 0, {}}; }
Step Read(LONG partition) { return {Op::kRead, partition, {}}; }
Step Write(LONG partition) { return {Op::kWrite, partition, {}}; }
Step Settle() { return {Op::kSettle, 0, {}}; }
Step SpinDown(LONG minutes) { return {Op::kSpinDown, minutes, {}}; }
Step SetState(LONG state) { return {Op::kSetState, state, {}}; }
Step GetState(LONG state) { return {Op::kGetState, state, {}}; }
Step State(LONG state) { return {Op::kState, state, {}}; }
Step Idle(LONG seconds) { return {Op::kIdle, seconds, {}}; }
Step Limit(LONG seconds) { return {Op::kLimit, seconds, {}}; }
Step Queued(LONG items) { return {Op::kQueued, items, {}}; }
Step Held(LONG requests) { return {Op::kHeld, requests, {}}; }
Step Done(LONG requests) { return {Op::kDone, requests, {}}; }
Step Sent(std::vector<std::string> commands) { return {Op::kSent, 0, std::move(commands)}; }
Step Outside(LONG start) { return {Op::kOutside, start, {}}; }

// Commands as the port saw them.
const std::string kTur = "00 00 00 00 00 00";
const std::string kStop = "1B 00 00 00 00 00";
const std::string kStart = "1B 00 00 00 01 00";
const std::string kRead1 = "28 00 00 00 00 40 00 00 01 00";   // partition 1 starts at block 64
const std::string kRead3 = "28 00 00 00 10 00 00 00 01 00";   // partition 3 at block 4096
const std::string kWrite2 = "2A 00 00 00 08 00 00 00 01 00";  // partition 2 at block 2048
const std::string kRelease = "RELEASE QUEUE";

struct Scenario {
  const char* name;
  int hour, minute, second;                             // local time at the driver's start
  std::vector<std::pair<const char*, ULONG>> settings;  // the disk's stored values
  const char* diskFields;                               // more of the emulated disk
  std::vector<Step> steps;
  friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

constexpr char kPartitions[] =
    "\"blocks\": 8192, \"spinUpMs\": 2000, \"spinDownMs\": 500, \"partitions\": [{\"start\": 64, \"blocks\": 1000, "
    "\"type\": 7}, {\"start\": 2048, \"blocks\": 1000, \"type\": 6}, {\"start\": 4096, \"blocks\": 1000, "
    "\"type\": 6}]";

class PowerScenarioTest : public DriverTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  std::size_t HeldCount() {
    std::size_t n = 0;
    const KIRQL irql = KfAcquireSpinLock(&disk_->HeldRequestsLock);
    for (PLIST_ENTRY e = disk_->HeldRequests.Flink; e != &disk_->HeldRequests; e = e->Flink) ++n;
    KfReleaseSpinLock(&disk_->HeldRequestsLock, irql);
    return n;
  }

  LONG Locked(const ULONG& field) {
    const KIRQL irql = KfAcquireSpinLock(&disk_->StateLock);
    const LONG value = static_cast<LONG>(field);
    KfReleaseSpinLock(&disk_->StateLock, irql);
    return value;
  }

  void Run(const Step& step) {
    switch (step.op) {
      case Op::kTicks: kernel::RunTimerSeconds(step.n); break;
      case Op::kWork: kernel::RunWorkItems(); break;
      case Op::kRead:
      case Op::kWrite: {
        PDEVICE_OBJECT filter = FilterOn(0, static_cast<std::size_t>(step.n));
        ASSERT_NE(filter, nullptr);
        transfers_.push_back(Send(step.op == Op::kRead ? IRP_MJ_READ : IRP_MJ_WRITE, filter));
        break;
      }
      case Op::kSettle:
        Settle();
        for (auto& t : transfers_) t->Wait();
        break;
      case Op::kSpinDown: {
        const ControlAnswer answer = Control(
            IOCTL_PWR_SET_SPINDOWN, step.n < 0 ? ControlRecord(0, 0, 0) : ControlRecord(0, 1, static_cast<ULONG>(step.n)), 0);
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        break;
      }
      case Op::kSetState:
        EXPECT_EQ(Control(IOCTL_PWR_SET_STATE, ControlRecord(static_cast<ULONG>(step.n), 0, 0), 0).status, STATUS_SUCCESS);
        break;
      case Op::kGetState: {
        const ControlAnswer answer = Control(IOCTL_PWR_GET_STATE, ControlRecord(0, 0, 0), 4);
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_EQ(answer.information, 4u);
        EXPECT_EQ(answer.output, (std::vector<UCHAR>{static_cast<UCHAR>(step.n), 0, 0, 0}));
        break;
      }
      case Op::kState: EXPECT_EQ(StateOf(disk_), step.n); break;
      case Op::kIdle: EXPECT_EQ(Locked(disk_->IdleSeconds), step.n); break;
      case Op::kLimit: EXPECT_EQ(Locked(disk_->IdleLimit), step.n); break;
      case Op::kQueued: EXPECT_EQ(kernel::QueuedWorkItems(), static_cast<std::size_t>(step.n)); break;
      case Op::kHeld: EXPECT_EQ(HeldCount(), static_cast<std::size_t>(step.n)); break;
      case Op::kDone: {
        LONG done = 0;
        for (auto& t : transfers_) done += t->Done() ? 1 : 0;
        EXPECT_EQ(done, step.n);
        break;
      }
      case Op::kOutside: {
        const std::uint8_t cdb[6] = {0x1B, 0, 0, 0, static_cast<std::uint8_t>(step.n), 0};
        emulation::CommandRequest request;
        request.cdb = cdb;
        request.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now()).count();
        EXPECT_EQ(machine_->Emulated().Execute(0, 0, 0, request).status, emulation::kStatusGood);
        break;
      }
      case Op::kSent: {
        std::vector<std::string> all = Cdbs();
        std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())),
                                       all.end());
        seen_ = all.size();
        EXPECT_EQ(since, step.sent);
        break;
      }
    }
  }

  PFILTER_EXTENSION disk_ = nullptr;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::size_t seen_ = 0;
};

TEST_P(PowerScenarioTest, FollowsTheStateTable) {
  const Scenario& s = GetParam();
  StartAt(s.hour, s.minute, s.second);
  SetGlobal("GlobalPowerEnable", 1);
  for (const auto& [name, value] : s.settings) Set(DeviceKey(0, 0, 0, 0), name, value);
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330", std::string(kPartitions) + s.diskFields)})), STATUS_SUCCESS);
  disk_ = DiskExtension(0);
  ASSERT_NE(disk_, nullptr);
  machine_->trace().Clear();
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    Run(s.steps[i]);
    if (HasFatalFailure()) return;
  }
  // Whatever a scenario leaves on its way ends before the kernel is reset.
  Settle();
  for (auto& t : transfers_) t->Wait();
}

// An idle limit of one minute, reached: the disk is stopped.
const std::vector<Step> kStopAfterAMinute = {Ticks(61), State(PWR_STOPPING), Queued(1), Work(), Sent({kTur, kStop}),
                                             State(PWR_STOPPED)};

std::vector<Step> Then(std::vector<Step> first, const std::vector<Step>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, PowerScenarioTest,
    ::testing::Values(
        Scenario{"ReadOnAnActiveDisk", 10, 7, 40, {{"SpinDown", 10}}, "",
                 {Ticks(5), Idle(5), Read(1), Settle(), Idle(0), State(PWR_ACTIVE), Done(1), Sent({kRead1})}},
        Scenario{"ReadsOnTwoPartitionsOfAStoppedDiskStartItOnce", 10, 7, 40, {{"SpinDown", 1}}, "",
                 Then(kStopAfterAMinute,
                      {Read(1), State(PWR_STARTING), Read(3), Held(2), Done(0), Sent({}), Settle(), Done(2),
                       Held(0), State(PWR_ACTIVE), Sent({kStart, kRead1, kRead3}), Queued(0)})},
        Scenario{"AWriteWhileStoppingPassesAtOnce", 10, 7, 40, {{"SpinDown", 1}}, "",
                 {Ticks(61), State(PWR_STOPPING), Write(2), Settle(), Done(1), Sent({kWrite2}), State(PWR_STOPPING),
                  Work(), Sent({kTur, kStop}), State(PWR_STOPPED)}},
        // Removable media spin up by themselves; the emulated one does not,
        // and its class driver lets the failed read's queue go.
        Scenario{"AStoppedRemovableDiskIsNotStarted", 10, 7, 40, {{"SpinDown", 1}}, ", \"removable\": true",
                 Then(kStopAfterAMinute,
                      {Read(1), State(PWR_ACTIVE), Held(0), Settle(), Done(1), Sent({kRead1, kRelease})})},
        Scenario{"SpinDownOffOnAStoppedDiskStartsItAndLetsItGo", 10, 7, 40, {{"SpinDown", 1}}, "",
                 Then(kStopAfterAMinute,
                      {SpinDown(-1), State(PWR_UNMANAGED), Settle(), Sent({kStart}), State(PWR_UNMANAGED),
                       Ticks(120), Queued(0), Read(3), Settle(), Sent({kRead3}), State(PWR_UNMANAGED)})},
        Scenario{"SpinDownOnAnUnmanagedDiskManagesIt", 10, 7, 40, {}, "",
                 {State(PWR_UNMANAGED), SpinDown(5), Limit(300), State(PWR_ACTIVE), Ticks(300), State(PWR_ACTIVE),
                  Ticks(1), State(PWR_STOPPING), Work(), Sent({kTur, kStop}), State(PWR_STOPPED)}},
        Scenario{"GetStateAnswersTheState", 10, 7, 40, {{"SpinDown", 1}}, "",
                 Then({GetState(PWR_ACTIVE), Ticks(61), GetState(PWR_STOPPING), Work(), GetState(PWR_STOPPED)},
                      {SetState(PWR_UNMANAGED), GetState(PWR_UNMANAGED), Sent({kTur, kStop})})},
        Scenario{"OneMinuteStopsAtThe61stQuietTick", 10, 7, 40, {{"SpinDown", 1}}, "",
                 {Ticks(60), Idle(60), State(PWR_ACTIVE), Read(2), Settle(), Idle(0), Ticks(60), State(PWR_ACTIVE),
                  Queued(0), Ticks(1), State(PWR_STOPPING), Idle(0), Queued(1), Work(),
                  Sent({"28 00 00 00 08 00 00 00 01 00", kTur, kStop}), State(PWR_STOPPED)}},
        // 21:59:00 puts the quarter check 60 ticks later, at 22:00.
        Scenario{"PowerDownAt2200AndAReadAt2230", 21, 59, 0, {{"PowerDownTime", 88}}, "",
                 {Ticks(59), State(PWR_ACTIVE), Ticks(1), State(PWR_STOPPING), Work(), Sent({kTur, kStop}),
                  State(PWR_STOPPED), Ticks(1800), State(PWR_STOPPED), Queued(1), Work(), Sent({kTur, kRelease}),
                  State(PWR_STOPPED), Read(1), Settle(), State(PWR_ACTIVE), Sent({kStart, kRead1}), Ticks(3600),
                  State(PWR_ACTIVE), Queued(1), Work(), Sent({kTur}), State(PWR_ACTIVE)}},
        Scenario{"PowerUpWhenAlreadyRunningDoesNothing", 5, 59, 0, {{"PowerUpTime", 24}}, "",
                 {State(PWR_ACTIVE), Ticks(60), State(PWR_ACTIVE), Queued(1), Work(), Settle(), Sent({kTur}),
                  State(PWR_ACTIVE)}},
        Scenario{"PowerUpAtItsQuarterStartsAStoppedDisk", 5, 44, 0, {{"PowerUpTime", 24}, {"SpinDown", 1}}, "",
                 Then(kStopAfterAMinute,
                      {Ticks(898), State(PWR_STOPPED), Ticks(1), State(PWR_STARTING), Queued(1), Work(),
                       Sent({kStart}), State(PWR_ACTIVE)})},
        Scenario{"BothTimesAt1000StopAndDoNotStart", 9, 59, 0, {{"PowerDownTime", 40}, {"PowerUpTime", 40}}, "",
                 {Ticks(60), State(PWR_STOPPING), Queued(1), Work(), Queued(0), Sent({kTur, kStop}),
                  State(PWR_STOPPED), Ticks(900), State(PWR_STOPPED), Queued(1), Work(), Sent({kTur, kRelease}),
                  State(PWR_STOPPED)}},
        // Started at 10:07:40 the quarter tick starts at 420: the first check
        // comes 480 ticks later, at 10:15:40, in quarter 41.
        Scenario{"FirstQuarterCheck480TicksAfter100740", 10, 7, 40, {{"PowerDownTime", 41}}, "",
                 {Ticks(479), State(PWR_ACTIVE), Ticks(1), State(PWR_STOPPING), Work(), Sent({kTur, kStop})}},
        Scenario{"AQuarterCheckOfAnotherQuarterLeavesTheDisk", 10, 7, 40, {{"PowerDownTime", 40}}, "",
                 {Ticks(480), State(PWR_ACTIVE), Queued(1), Work(), Sent({kTur}), State(PWR_ACTIVE)}},
        Scenario{"AFailedStopLeavesTheDiskStoppedAndAReadStartsIt", 10, 7, 40, {{"SpinDown", 1}},
                 ", \"faults\": {\"failNext\": [{\"opcode\": 27, \"senseKey\": 4, \"asc\": 68, \"ascq\": 0}]}",
                 {Ticks(61), Work(), Sent({kTur, kStop, kRelease}), State(PWR_STOPPED), Read(1), Settle(),
                  Sent({kStart, kRead1}), State(PWR_ACTIVE), Done(1)}},
        // A state set from outside while the work item waits does not queue
        // it a second time; the waiting routine acts on the state it finds.
        Scenario{"TheWorkItemIsQueuedOnceBeforeItRuns", 10, 7, 40, {{"SpinDown", 1}}, "",
                 {Ticks(61), Queued(1), SetState(PWR_ACTIVE), Ticks(61), State(PWR_STOPPING), Queued(1), Work(),
                  Queued(0), Sent({kTur, kStop}), State(PWR_STOPPED)}},
        // The driver asks before it stops: a disk someone else stopped is
        // counted stopped and gets nothing more (no stop, no flush below).
        Scenario{"ADiskStoppedByAnotherIsCountedStoppedAndSentNothingMore", 10, 7, 40, {{"SpinDown", 1}}, "",
                 {Outside(0), Ticks(61), State(PWR_STOPPING), Work(), Sent({kTur, kRelease}), State(PWR_STOPPED),
                  Read(1), Settle(), Sent({kStart, kRead1}), State(PWR_ACTIVE)}},
        // A stopped disk is asked once a minute; one someone else started is
        // counted running, and stopped again after its idle limit.
        Scenario{"ADiskStartedByAnotherIsSeenRunningWithinAMinute", 10, 7, 40, {{"SpinDown", 1}}, "",
                 Then(kStopAfterAMinute,
                      {Outside(1), Ticks(59), Queued(0), Ticks(1), Queued(1), Work(), Sent({kTur}), State(PWR_ACTIVE),
                       Idle(0), Ticks(61), State(PWR_STOPPING), Work(), Sent({kTur, kStop}), State(PWR_STOPPED)})},
        Scenario{"AStoppedDiskNobodyStartedStaysCountedStopped", 10, 7, 40, {{"SpinDown", 1}}, "",
                 Then(kStopAfterAMinute,
                      {Ticks(60), Work(), Sent({kTur, kRelease}), State(PWR_STOPPED), Ticks(60), Work(),
                       Sent({kTur, kRelease}), State(PWR_STOPPED)})},
        // Any other answer than ready or stopped sends no stop: the disk stays
        // counted running and its idle count starts again.
        Scenario{"ADiskNotReadyForAnotherReasonIsNotStopped", 10, 7, 40, {{"SpinDown", 1}},
                 ", \"faults\": {\"failNext\": [{\"opcode\": 0, \"count\": 2, \"senseKey\": 2, \"asc\": 4, "
                 "\"ascq\": 1}]}",
                 {State(PWR_ACTIVE), Ticks(61), Work(), Sent({kTur, kRelease}), State(PWR_ACTIVE), Idle(0), Ticks(61),
                  Work(), Sent({kTur, kStop}), State(PWR_STOPPED)}},
        // Started stopped (after a restart of the driver, say): counted
        // stopped from the start, asked once a minute, started by a read.
        Scenario{"ADiskStoppedAtTheStartIsCountedStopped", 10, 7, 40, {{"SpinDown", 1}}, ", \"stopped\": true",
                 {State(PWR_STOPPED), Ticks(61), State(PWR_STOPPED), Work(), Sent({kTur, kRelease}),
                  State(PWR_STOPPED), Read(3), Settle(), Sent({kStart, kRead3}), State(PWR_ACTIVE)}},
        Scenario{"ASetStateToStartingIsSentByTheWaitingWorkItem", 10, 7, 40, {{"SpinDown", 1}}, "",
                 Then(kStopAfterAMinute, {Ticks(61), SetState(PWR_ACTIVE), Ticks(61), Queued(1),
                                          SetState(PWR_STARTING), Work(), Sent({kStart}), State(PWR_ACTIVE)})}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// After a shutdown request the disk's timer is stopped for good: no idle
// spin-down, while reads are still handled by state.
TEST_F(DriverTest, AShutdownOfAnyPartitionStopsTheDisksTimer) {
  SetGlobal("GlobalPowerEnable", 1);
  Set(DeviceKey(0, 0, 0, 0), "SpinDown", 1);
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330", kPartitions)})), STATUS_SUCCESS);
  PFILTER_EXTENSION disk = DiskExtension(0);
  for (std::size_t partition : {2, 0}) {
    std::unique_ptr<Transfer> shutdown = Send(IRP_MJ_SHUTDOWN, FilterOn(0, partition));
    shutdown->Wait();
    EXPECT_EQ(shutdown->status.Status, STATUS_SUCCESS);
    EXPECT_EQ(disk->TimerRunning, 0);
    EXPECT_EQ(kernel::StartedTimers(), 0u);
  }
  kernel::RunTimerSeconds(120);
  EXPECT_EQ(StateOf(disk), PWR_ACTIVE);
  EXPECT_EQ(kernel::QueuedWorkItems(), 0u);
}

}  // namespace
}  // namespace qvl::driver_test
