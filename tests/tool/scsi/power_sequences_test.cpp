// What the manual power sequences come to on emulated disks in each state
// that matters, beside the commands they send: the outcome is what the
// command line reports, so it has to match what the disk did.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "emulation/sense.h"
#include "support/aspi_fixture.h"
#include "support/machine_builder.h"
#include "support/recording_aspi.h"
#include "tool/scsi/PowerSequences.h"

namespace {

namespace em = qvl::emulation;
using qvl::test::DeviceAt;
using qvl::test::MachineBuilder;
using Ops = std::vector<std::uint8_t>;

constexpr std::uint8_t kTur = 0x00, kStartStop = 0x1B;

enum class State { kRunning, kStopped, kNoMedium };

class PowerSequencesTest : public qvl::test::AspiLibraryTest {
 protected:
  void Build(State state) {
    auto disk = DeviceAt(3, 0, 0);
    disk.spinUpMs = 5000;
    disk.spinDownMs = 1000;
    disk.stopped = state == State::kStopped;
    disk.rmb = state == State::kNoMedium;
    disk.mediumPresent = state != State::kNoMedium;
    Use(MachineBuilder().Adapter("QVL-7900", 8).Device(disk).Build());
    adapter_.kind = kAdapterRecordKind;
    device_.kind = kDeviceRecordKind;
    device_.adapter = &adapter_;
    device_.target = 3;
  }

  em::Device& Disk() { return *machine_->Find(0, 3, 0); }

  AdapterRecord adapter_{};
  DeviceRecord device_{};
};

const auto kNotReady04 = em::FixedSense(em::sense::kNotReadyInitializingRequired);
const auto kHardware = em::FixedSense(em::sense_key::kHardwareError, 0x44, 0x00);

TEST_F(PowerSequencesTest, PowerDownStopsOnlyADiskThatAnswers) {
  const struct {
    const char* what;
    State state;
    std::function<void(em::Device&)> arrange;
    PowerDownOutcome outcome;
    Ops sent;
    bool stoppedAfter;
  } cases[] = {
      {"running", State::kRunning, nullptr, PowerDownOutcome::kStopSent, {kTur, kStartStop}, true},
      {"stopped", State::kStopped, nullptr, PowerDownOutcome::kNotReady, Ops(5, kTur), true},
      {"no medium", State::kNoMedium, nullptr, PowerDownOutcome::kNotReady, Ops(5, kTur), false},
      {"stop refused", State::kRunning, [](em::Device& d) { d.Faults().FailNext(kStartStop, 1, 2, kHardware); },
       PowerDownOutcome::kStopFailed, {kTur, kStartStop}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.state);
    if (c.arrange) c.arrange(Disk());
    qvl::test::RecordingAspi sent;
    EXPECT_EQ(PowerDownUnit(&device_), c.outcome);
    EXPECT_EQ(sent.Opcodes(), c.sent);
    EXPECT_EQ(Disk().Stopped(NowMs()), c.stoppedAfter);
  }
}

TEST_F(PowerSequencesTest, PowerUpStartsOnlyADiskThatSaysItNeedsStarting) {
  auto flagged = kNotReady04;
  flagged[2] = 0x82;
  const struct {
    const char* what;
    State state;
    std::function<void(em::Device&)> arrange;
    PowerUpOutcome outcome;
    Ops sent;
    std::uint8_t lastKey, lastAsc;  // sense of the last TEST UNIT READY
  } cases[] = {
      {"running", State::kRunning, nullptr, PowerUpOutcome::kAlreadyRunning, {kTur}, 0, 0},
      {"stopped", State::kStopped, nullptr, PowerUpOutcome::kStarted, {kTur, kStartStop, kTur}, 0, 0},
      {"no medium", State::kNoMedium, nullptr, PowerUpOutcome::kNotStartable, {kTur}, 0x02, 0x3A},
      {"flag bit beside NOT READY", State::kRunning,
       [&](em::Device& d) { d.Faults().FailNext(kTur, 1, 2, flagged); }, PowerUpOutcome::kNotStartable, {kTur},
       0x82, 0x04},
      {"hardware error", State::kRunning, [](em::Device& d) { d.Faults().FailNext(kTur, 1, 2, kHardware); },
       PowerUpOutcome::kNotStartable, {kTur}, 0x04, 0x44},
      {"not ready after the start", State::kRunning,
       [](em::Device& d) { d.Faults().FailNext(kTur, 6, 2, kNotReady04); }, PowerUpOutcome::kStartedNotReady,
       {kTur, kStartStop, kTur, kTur, kTur, kTur, kTur}, 0x02, 0x04},
      // The start's own failure is not looked at: the tests after it decide.
      {"start refused, ready anyway", State::kRunning,
       [](em::Device& d) {
         d.Faults().FailNext(kTur, 1, 2, kNotReady04);
         d.Faults().FailNext(kStartStop, 1, 2, kHardware);
       },
       PowerUpOutcome::kStarted, {kTur, kStartStop, kTur}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.state);
    if (c.arrange) c.arrange(Disk());
    qvl::test::RecordingAspi sent;
    CommandStatus status{};
    EXPECT_EQ(PowerUpUnit(&device_, &status), c.outcome);
    EXPECT_EQ(sent.Opcodes(), c.sent);
    if (c.outcome != PowerUpOutcome::kAlreadyRunning && c.outcome != PowerUpOutcome::kStarted) {
      EXPECT_EQ(status.sense[2], c.lastKey);
      EXPECT_EQ(status.sense[12], c.lastAsc);
    }
    EXPECT_FALSE(Disk().Stopped(NowMs()));
  }
}

}  // namespace
