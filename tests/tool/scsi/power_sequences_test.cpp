// What the manual power sequences come to on emulated disks in each state
// that matters, beside the commands they send: the outcome is what the
// command line reports, so it has to match what the disk did.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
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

// The opcodes the sequences are checked against through RecordingAspi::Opcodes(). START STOP UNIT
// has one opcode for both directions, so a case tells start from stop only by its order in the
// list.
constexpr std::uint8_t kTur = 0x00, kStartStop = 0x1B;

// The three disk conditions Build can set up. kNoMedium also makes the disk removable, so an empty
// drive is a consistent state.
enum class State { kRunning, kStopped, kNoMedium };

// Fills the adapter and device records by hand instead of scanning for them. The sequences take
// these records and need nothing else from a scan.
class PowerSequencesTest : public qvl::test::AspiLibraryTest {
 protected:
  // Spin-up takes 5000 ms and spin-down 1000 ms of virtual time. Only the record fields set here
  // are rewritten, so any other field keeps what it held before.
  void Build(State state) {
    auto disk = DeviceAt(3, 0, 0);
    disk.spinUpMs = 5000;
    disk.spinDownMs = 1000;
    disk.stopped = state == State::kStopped;
    disk.rmb = state == State::kNoMedium;
    disk.mediumPresent = state != State::kNoMedium;
    // A new machine for each call, so the disk's stopped flag and its armed faults start fresh.
    Use(MachineBuilder().Adapter("QVL-7900", 8).Device(disk).Build());
    adapter_.kind = kAdapterRecordKind;
    device_.kind = kDeviceRecordKind;
    device_.adapter = &adapter_;
    device_.target = 3;
  }

  // Looks up adapter 0, target 3, LUN 0, the address device_ names. The result is dereferenced
  // without a check, so call this only after Build.
  em::Device& Disk() { return *machine_->Find(0, 3, 0); }

  AdapterRecord adapter_{};
  DeviceRecord device_{};
};

// The "not ready after the start" case reads this sense back as key 02h, ASC 04h.
const auto kNotReady04 = em::FixedSense(em::sense::kNotReadyInitializingRequired);
// Used both to refuse the start or stop and to fail a TEST UNIT READY. It comes back as key 04h,
// ASC 44h.
const auto kHardware = em::FixedSense(em::sense_key::kHardwareError, 0x44, 0x00);

// Each case rebuilds the disk, so a stopped state or an armed fault from one case never reaches
// the next. A disk that fails every TEST UNIT READY gets five of them and no stop, whether it is
// stopped or has no medium. Only a disk that answers is sent START STOP UNIT, and a refused stop
// leaves the spindle running.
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
    // Faults are armed after Build so they land on this case's disk, not on the one it replaced.
    if (c.arrange) c.arrange(Disk());
    // Created after the build and the arrangement, so the opcodes compared are those of the
    // sequence alone.
    qvl::test::RecordingAspi sent;
    EXPECT_EQ(PowerDownUnit(&device_), c.outcome);
    EXPECT_EQ(sent.Opcodes(), c.sent);
    // Asked at the current virtual time, since the emulated spindle takes time to change state.
    EXPECT_EQ(Disk().Stopped(NowMs()), c.stoppedAfter);
  }
}

// The case "not ready after the start" arms six failing tests: the first, then five after the
// start, all fail and give kStartedNotReady. In "flagged", sense byte 2 holds 82h, key 02h with
// bit 7 also set. The sequence does not treat that as a plain NOT READY: it sends nothing after
// the first test.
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
         // Each opcode has its own fault, so the first test fails and the start is refused. The
         // third command, a TEST UNIT READY, then passes and decides the outcome.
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
    // Only the outcomes that end on a failed test are checked for sense. In those cases status
    // holds the last TEST UNIT READY's sense, key in byte 2 and ASC in byte 12.
    if (c.outcome != PowerUpOutcome::kAlreadyRunning && c.outcome != PowerUpOutcome::kStarted) {
      EXPECT_EQ(status.sense[2], c.lastKey);
      EXPECT_EQ(status.sense[12], c.lastAsc);
    }
    // No case ends with a stopped disk: the running ones are never stopped, and the stopped one is
    // started.
    EXPECT_FALSE(Disk().Stopped(NowMs()));
  }
}

// An ATA disk as the system presents it (vendor "ATA"): its TEST UNIT READY
// is GOOD in standby too, so both sequences ask CHECK POWER MODE through ATA
// PASS-THROUGH(16). The drive's answer stands in for the registers libata
// sends back with CK_COND; a refused pass-through is the emulated unit's own
// ILLEGAL REQUEST.
class AtaPowerSequencesTest : public PowerSequencesTest {
 protected:
  // Builds the ATA disk. With a power mode, one pass-through fails with CHECK CONDITION and
  // carries the mode in sense byte 6, the COUNT register. Without one, no fault is armed.
  void BuildAta(std::optional<std::uint8_t> powerMode) {
    auto disk = DeviceAt(3, 0, 0, "ATA", "QEMU HARDDISK");
    Use(MachineBuilder().Adapter("ahci", 8).Device(disk).Build());
    adapter_.kind = kAdapterRecordKind;
    device_.kind = kDeviceRecordKind;
    device_.adapter = &adapter_;
    device_.target = 3;
    device_.deviceType = 0;
    // Copies nine bytes, so the vendor field gets a terminating NUL after the eight padded
    // characters.
    std::memcpy(device_.vendor, "ATA     ", 9);
    if (powerMode) {
      // Fixed format, as the pass-through hands it on: ERROR, STATUS,
      // DEVICE, COUNT in bytes 3-6; RECOVERED ERROR, 00h/1Dh.
      const std::vector<std::uint8_t> registers = {0x70, 0, 0x01, 0x00, 0x50, 0x40, *powerMode, 0x0A, 0, 0,
                                                   0,    0, 0x00, 0x1D, 0,    0,    0,          0};
      Disk().Faults().FailNext(kAtaPassThrough, 1, 2, registers);
    }
  }
  static constexpr std::uint8_t kAtaPassThrough = 0x85;
};

// Standby makes power-up send a start and power-down send nothing. Idle and active mode, and a
// refused pass-through, count as running: power-up stops after asking, and power-down sends the
// stop.
TEST_F(AtaPowerSequencesTest, TheDrivesPowerModeDecidesWhatIsSent) {
  const struct {
    const char* what;
    std::optional<std::uint8_t> powerMode;  // none: the pass-through is refused
    PowerUpOutcome up;
    Ops upSent;
    PowerDownOutcome down;
    Ops downSent;
  } cases[] = {
      {"standby 00h", 0x00, PowerUpOutcome::kStarted, {kTur, kAtaPassThrough, kStartStop, kTur},
       PowerDownOutcome::kStoppedAlready, {kTur, kAtaPassThrough}},
      {"idle 80h", 0x80, PowerUpOutcome::kAlreadyRunning, {kTur, kAtaPassThrough}, PowerDownOutcome::kStopSent,
       {kTur, kAtaPassThrough, kStartStop}},
      {"active FFh", 0xFF, PowerUpOutcome::kAlreadyRunning, {kTur, kAtaPassThrough}, PowerDownOutcome::kStopSent,
       {kTur, kAtaPassThrough, kStartStop}},
      {"pass-through refused", std::nullopt, PowerUpOutcome::kAlreadyRunning, {kTur, kAtaPassThrough},
       PowerDownOutcome::kStopSent, {kTur, kAtaPassThrough, kStartStop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      BuildAta(c.powerMode);
      qvl::test::RecordingAspi sent;
      CommandStatus status{};
      EXPECT_EQ(PowerUpUnit(&device_, &status), c.up);
      EXPECT_EQ(sent.Opcodes(), c.upSent);
      // Must hold before Commands()[1] is indexed.
      ASSERT_GE(sent.Commands().size(), 2u);
      const auto& ata = sent.Commands()[1];
      EXPECT_EQ(ata.SRB_CDBLen, 16);
      // The CDB is compared whole, all 16 bytes. The protocol and CK_COND bits sit in bytes 1 and
      // 2, and CHECK POWER MODE is the command in byte 14.
      EXPECT_EQ(std::vector<std::uint8_t>(ata.CDBByte, ata.CDBByte + 16),
                (std::vector<std::uint8_t>{0x85, 0x06, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE5, 0}))
          << "non-data, CK_COND, CHECK POWER MODE";
    }
    {
      // Rebuilt so the power-down sees the same drive state and armed fault that the power-up did.
      BuildAta(c.powerMode);
      qvl::test::RecordingAspi sent;
      EXPECT_EQ(PowerDownUnit(&device_), c.down);
      EXPECT_EQ(sent.Opcodes(), c.downSent);
    }
  }
}

// Build never sets device_.vendor, so it stays zeroed. ReadAtaPowerMode then gives kUnknown
// without sending anything, and only the power-up's single test is recorded.
TEST_F(PowerSequencesTest, OnlyAnAtaDiskIsAskedItsPowerMode) {
  Build(State::kRunning);
  qvl::test::RecordingAspi sent;
  CommandStatus status{};
  EXPECT_EQ(PowerUpUnit(&device_, &status), PowerUpOutcome::kAlreadyRunning);
  EXPECT_EQ(ReadAtaPowerMode(&device_), AtaPowerMode::kUnknown);
  EXPECT_EQ(sent.Opcodes(), Ops{kTur}) << "a SCSI disk's TEST UNIT READY tells";
}

}  // namespace
