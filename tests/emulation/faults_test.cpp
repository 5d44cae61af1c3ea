// Faults armed through the test API, as an initiator meets them.
#include <gtest/gtest.h>

#include "tests/emulation/initiator.h"

namespace qvl::emulation::testing {
namespace {

const Bytes kTur = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kInquiry = {0x12, 0x00, 0x00, 0x00, 36, 0x00};
const Bytes kRequestSense = {0x03, 0x00, 0x00, 0x00, 18, 0x00};

// Each test builds a fresh SmallDisk and initiator, so faults armed in one test never reach
// another; the initiator's nowMs stays at 0 throughout these tests.
class FaultsTest : public ::testing::Test {
 protected:
  Device device{SmallDisk()};
  Initiator initiator{device};
};

TEST_F(FaultsTest, FailNextFailsThatManyThenRecovers) {
  const auto hardware = FixedSense(sense_key::kHardwareError, 0x44, 0x00);
  // Arms two CHECK CONDITION answers for TEST UNIT READY only; the count is used up one command at
  // a time, so the third TUR reaches the device.
  device.Faults().FailNext(op::kTestUnitReady, 2, kStatusCheckCondition, hardware);
  for (int i = 0; i < 2; ++i) {
    const auto result = initiator.Send(kTur);
    EXPECT_TRUE(IsCheck(result, {sense_key::kHardwareError, 0x44, 0x00})) << "failure " << i + 1;
  }
  // REQUEST SENSE returns the sense of the last CHECK CONDITION as its data, so the injected sense
  // comes back byte for byte.
  EXPECT_EQ(initiator.Send(kRequestSense).data, hardware) << "the injected sense is pending like a real one";
  EXPECT_TRUE(IsGood(initiator.Send(kTur)));
  EXPECT_TRUE(IsGood(initiator.Send(kInquiry))) << "other opcodes were never affected";
}

TEST_F(FaultsTest, FailNextCanAnswerBusyOrNeverReachTheDevice) {
  // An empty sense with BUSY gives a bare status, as the checks below show.
  device.Faults().FailNext(op::kInquiry, 1, kStatusBusy, {});
  const auto busy = initiator.Send(kInquiry);
  EXPECT_EQ(busy.status, kStatusBusy);
  EXPECT_TRUE(busy.sense.empty());
  EXPECT_TRUE(busy.data.empty());

  // A nonzero host status stands for a command that never reached the device: the armed GOOD
  // status is not reported, the status reads 0 and neither data nor sense comes back.
  device.Faults().FailNext(op::kInquiry, 1, kStatusGood, {}, kHostSelectionTimeout);
  const auto lost = initiator.Send(kInquiry);
  EXPECT_EQ(lost.hostStatus, kHostSelectionTimeout);
  EXPECT_EQ(lost.status, 0);
  EXPECT_TRUE(lost.sense.empty());
  EXPECT_TRUE(lost.data.empty());
  EXPECT_TRUE(IsGood(initiator.Send(kInquiry)));
}

TEST_F(FaultsTest, AnInjectedStartFailureLeavesTheDiskAsItWas) {
  // The CDB below has byte 4 at 0, a stop; the fault answers instead of the device, so the disk
  // stays started. A CHECK CONDITION carrying no-sense data still fails the command.
  device.Faults().FailNext(op::kStartStopUnit, 1, kStatusCheckCondition, FixedSense(sense::kNoSense));
  EXPECT_EQ(initiator.Send({0x1B, 0x00, 0x00, 0x00, 0x00, 0x00}).status, kStatusCheckCondition);
  EXPECT_TRUE(IsGood(initiator.Send(kTur))) << "the stop never happened";
}

TEST_F(FaultsTest, NeverCompleteHangsEveryLaterCommandOfThatOpcodeUntilCleared) {
  // Unlike FailNext there is no count: every START STOP UNIT hangs until Clear(), while other
  // opcodes still run.
  device.Faults().NeverComplete(op::kStartStopUnit);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(initiator.Send({0x1B, 0x00, 0x00, 0x00, 0x00, 0x00}).timing, Timing::Never);
  }
  EXPECT_TRUE(IsGood(initiator.Send(kTur))) << "the hung stops did not stop the disk";
  device.Faults().Clear();
  // After Clear the stop runs for real and takes SmallDisk's 1000 ms spin-down, so its timing is
  // Delayed.
  EXPECT_EQ(initiator.Send({0x1B, 0x00, 0x00, 0x00, 0x00, 0x00}).timing, Timing::Delayed);
}

TEST_F(FaultsTest, DelayMakesCommandsTakeVirtualTime) {
  // The delay is virtual: the result reports delayMs and is otherwise complete, with all 36
  // INQUIRY bytes.
  device.Faults().Delay(op::kInquiry, 500);
  const auto slow = initiator.Send(kInquiry);
  EXPECT_TRUE(IsGood(slow));
  EXPECT_EQ(slow.timing, Timing::Delayed);
  EXPECT_EQ(slow.delayMs, 500);
  EXPECT_EQ(slow.data.size(), 36u);
  EXPECT_EQ(initiator.Send(kTur).timing, Timing::Immediate);

  // A command that already takes longer keeps its own time.
  auto stoppedModel = SmallDisk();
  stoppedModel.stopped = true;
  Device stopped(stoppedModel);
  stopped.Faults().Delay(op::kStartStopUnit, 500);
  Initiator other{stopped};
  // The start of a stopped SmallDisk takes its 3000 ms spin-up; the armed 500 ms is not added to
  // it, so 3000 is answered.
  EXPECT_EQ(other.Send({0x1B, 0x00, 0x00, 0x00, 0x01, 0x00}).delayMs, 3000);
}

TEST_F(FaultsTest, UnitAttentionOnceSkipsInquiryAndRequestSense) {
  // The unit attention waits for the first command other than INQUIRY and REQUEST SENSE, so the
  // REQUEST SENSE before it finds no pending sense.
  device.Faults().UnitAttentionOnce();
  EXPECT_TRUE(IsGood(initiator.Send(kInquiry)));
  EXPECT_EQ(initiator.Send(kRequestSense).data, FixedSense(sense::kNoSense));
  // The TUR takes the unit attention, which then becomes the pending sense read by the next
  // REQUEST SENSE.
  EXPECT_TRUE(IsCheck(initiator.Send(kTur), sense::kPowerOnReset));
  EXPECT_EQ(initiator.Send(kRequestSense).data, FixedSense(sense::kPowerOnReset));
  EXPECT_TRUE(IsGood(initiator.Send(kTur))) << "once only";
}

TEST_F(FaultsTest, FailNextOutranksAPendingUnitAttention) {
  device.Faults().UnitAttentionOnce();
  device.Faults().FailNext(op::kTestUnitReady, 1, kStatusBusy, {});
  // The armed BUSY answers first and leaves the unit attention pending for the next TUR.
  EXPECT_EQ(initiator.Send(kTur).status, kStatusBusy);
  EXPECT_TRUE(IsCheck(initiator.Send(kTur), sense::kPowerOnReset));
}

}  // namespace
}  // namespace qvl::emulation::testing
