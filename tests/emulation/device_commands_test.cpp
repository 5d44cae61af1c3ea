// The commands of one logical unit, as an initiator sees them on the bus.
#include <gtest/gtest.h>

#include "tests/emulation/initiator.h"

namespace qvl::emulation::testing {
namespace {

// ---- INQUIRY ---------------------------------------------------------------

TEST(Inquiry, StandardDataByteByByte) {
  // The model's versions and capabilities bytes come back as bytes 2 and 7 of the answer. The CDB
  // asks for 36 bytes in byte 4.
  auto model = SmallRemovable();
  model.versions = 0x02;
  model.capabilities = 0x32;
  Device device(model);
  Initiator initiator{device};
  const auto result = initiator.Send({0x12, 0x00, 0x00, 0x00, 36, 0x00});
  ASSERT_TRUE(IsGood(result));
  // An 8-byte header, an 8-byte vendor, a 16-byte product and a 4-byte revision make 36 bytes. The
  // additional length, 31, counts the bytes after byte 4.
  const Bytes expected = {
      0x00,                                            // qualifier 0, type 0 (direct access)
      0x80,                                            // RMB
      0x02,                                            // ANSI version 2
      0x02,                                            // response data format 2
      31,                                              // additional length
      0x00, 0x00,                                      // reserved
      0x32,                                            // WBus16, Sync, CmdQue
      'T', 'E', 'S', 'T', 'C', 'O', ' ', ' ',          // vendor, blank padded
      'T', 'D', '-', '1', ' ', ' ', ' ', ' ',          // product ...
      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',          // ... 16 bytes
      '0', '.', '1', ' ',                              // revision
  };
  EXPECT_EQ(result.data, expected);
}

TEST(Inquiry, ReturnsNoMoreThanAllocationLengthAndBuffer) {
  Device device(SmallDisk());
  Initiator initiator{device};
  struct Case {
    std::uint8_t allocation;
    std::uint32_t buffer;
    std::size_t returned;
  };
  // The returned size is the smallest of the allocation, the buffer and the 36 bytes there are.
  // For example, allocation 36 with a buffer of 8 returns 8.
  const Case cases[] = {
      {36, 4096, 36},  // exactly the standard data
      {96, 4096, 36},  // asking for more gets what there is
      {5, 4096, 5},    // header only
      {0, 4096, 0},    // nothing asked, nothing sent
      {36, 8, 8},      // the initiator's buffer is the smaller bound
  };
  for (const auto& c : cases) {
    // Send's second argument is the initiator's buffer size.
    const auto result = initiator.Send({0x12, 0x00, 0x00, 0x00, c.allocation, 0x00}, c.buffer);
    ASSERT_TRUE(IsGood(result));
    EXPECT_EQ(result.data.size(), c.returned) << "allocation " << int{c.allocation} << " buffer " << c.buffer;
  }
}

TEST(Inquiry, RefusesVitalProductDataAndPageCodes) {
  Device device(SmallDisk());
  Initiator initiator{device};
  // The EVPD bit in byte 1 and a nonzero page code in byte 2 are each refused on their own.
  EXPECT_TRUE(IsCheck(initiator.Send({0x12, 0x01, 0x00, 0x00, 36, 0x00}), sense::kInvalidFieldInCdb));  // EVPD
  EXPECT_TRUE(IsCheck(initiator.Send({0x12, 0x00, 0x80, 0x00, 36, 0x00}), sense::kInvalidFieldInCdb));  // page code
}

TEST(Inquiry, RawBytesFromTheModelComeBackAsTheyAre) {
  auto model = SmallDisk();
  // When the model gives raw bytes, they replace the generated data. Byte 0 is set so it differs
  // from the rest.
  model.inquiryRaw = Bytes(36, 0x41);
  model.inquiryRaw[0] = 0x03;
  Device device(model);
  Initiator initiator{device};
  EXPECT_EQ(initiator.Send({0x12, 0x00, 0x00, 0x00, 36, 0x00}).data, model.inquiryRaw);
}

TEST(Inquiry, AnswersAStoppedDiskAndOneWithoutMedium) {
  auto stopped = SmallDisk();
  stopped.stopped = true;
  auto empty = SmallRemovable();
  empty.mediumPresent = false;
  // INQUIRY is answered whether the disk is spinning or not, and whether a medium is present or
  // not.
  for (const auto& model : {stopped, empty}) {
    Device device(model);
    Initiator initiator{device};
    EXPECT_TRUE(IsGood(initiator.Send({0x12, 0x00, 0x00, 0x00, 36, 0x00})));
  }
}

// ---- TEST UNIT READY and START STOP UNIT --------------------------------------

TEST(TestUnitReady, ReportsTheUnitState) {
  struct Case {
    const char* name;
    bool removable;
    bool mediumPresent;
    bool stopped;
    std::optional<SenseCode> expected;
  };
  const Case cases[] = {
      {"spinning disk", false, true, false, std::nullopt},
      {"stopped disk", false, true, true, sense::kNotReadyInitializingRequired},
      {"empty removable drive", true, false, false, sense::kMediumNotPresent},
      {"empty and stopped drive: the missing medium is said first", true, false, true, sense::kMediumNotPresent},
  };
  for (const auto& c : cases) {
    // Every case starts from SmallDisk and sets removability, medium and spindle on it.
    auto model = SmallDisk();
    model.rmb = c.removable;
    model.mediumPresent = c.mediumPresent;
    model.stopped = c.stopped;
    Device device(model);
    Initiator initiator{device};
    const auto result = initiator.Send({0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    if (c.expected) {
      EXPECT_TRUE(IsCheck(result, *c.expected)) << c.name;
    } else {
      EXPECT_TRUE(IsGood(result)) << c.name;
    }
  }
}

TEST(TestUnitReady, DevicesWithoutMediaAreAlwaysReady) {
  // Types with no medium answer TEST UNIT READY with GOOD even from a default model.
  for (std::uint8_t type : {device_type::kPrinter, device_type::kProcessor, device_type::kScanner,
                            device_type::kChanger, device_type::kCommunications}) {
    DeviceModel model;
    model.type = type;
    Device device(model);
    Initiator initiator{device};
    EXPECT_TRUE(IsGood(initiator.Send({0x00, 0x00, 0x00, 0x00, 0x00, 0x00}))) << "type " << int{type};
  }
}

// One START STOP UNIT, then TEST UNIT READY at points of virtual time.
struct SpinCase {
  const char* name;
  bool startsStopped;
  Bytes cdb;
  Timing timing;
  std::int64_t delayMs;
  // (time in ms, expected TEST UNIT READY answer; nullopt = GOOD)
  std::vector<std::pair<std::int64_t, std::optional<SenseCode>>> probes;
};

// Each case sends one START STOP UNIT at time 0, checks how long the command itself lasts, then
// probes the unit. In the first case the 3000 ms spin-up means 2999 ms is still becoming ready and
// 3000 ms is ready. With Immed set, the command returns at once but readiness still waits the same
// 3000 ms. The 0x20 in byte 1 is the LUN field and leaves the start unchanged.
TEST(StartStopUnit, TakesSpinTimeAndReportsNotReadyMeanwhile) {
  const SpinCase cases[] = {
      {"start, not immediate: the command lasts the spin-up", true,
       {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00}, Timing::Delayed, 3000,
       {{0, sense::kNotReadyBecomingReady}, {2999, sense::kNotReadyBecomingReady}, {3000, std::nullopt}}},
      {"start, immediate: returns at once, the disk still takes its time", true,
       {0x1B, 0x01, 0x00, 0x00, 0x01, 0x00}, Timing::Immediate, 0,
       {{0, sense::kNotReadyBecomingReady}, {1500, sense::kNotReadyBecomingReady}, {3000, std::nullopt}}},
      {"start with the LUN bits of LUN 1 in byte 1", true,
       {0x1B, 0x20, 0x00, 0x00, 0x01, 0x00}, Timing::Delayed, 3000,
       {{3000, std::nullopt}}},
      {"start of a spinning disk completes at once", false,
       {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00}, Timing::Immediate, 0,
       {{0, std::nullopt}}},
      {"stop, not immediate: lasts the spin-down, media access refused at once", false,
       {0x1B, 0x00, 0x00, 0x00, 0x00, 0x00}, Timing::Delayed, 1000,
       {{0, sense::kNotReadyInitializingRequired}, {5000, sense::kNotReadyInitializingRequired}}},
      {"stop, immediate", false,
       {0x1B, 0x01, 0x00, 0x00, 0x00, 0x00}, Timing::Immediate, 0,
       {{0, sense::kNotReadyInitializingRequired}}},
      {"stop of a stopped disk completes at once", true,
       {0x1B, 0x00, 0x00, 0x00, 0x00, 0x00}, Timing::Immediate, 0,
       {{0, sense::kNotReadyInitializingRequired}}},
      {"LoEj on a fixed disk only stops it", false,
       {0x1B, 0x00, 0x00, 0x00, 0x02, 0x00}, Timing::Delayed, 1000,
       {{2000, sense::kNotReadyInitializingRequired}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = SmallDisk();
    model.stopped = c.startsStopped;
    Device device(model);
    Initiator initiator{device};
    // Sent at virtual time 0, since nowMs starts there.
    const auto result = initiator.Send(c.cdb);
    ASSERT_TRUE(IsGood(result));
    EXPECT_EQ(result.timing, c.timing);
    EXPECT_EQ(result.delayMs, c.delayMs);
    for (const auto& [time, expected] : c.probes) {
      // nowMs sets the virtual time of the next command, so the probes see the unit at those
      // moments.
      initiator.nowMs = time;
      const auto probe = initiator.Send({0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
      if (expected) {
        EXPECT_TRUE(IsCheck(probe, *expected)) << "at " << time << " ms";
      } else {
        EXPECT_TRUE(IsGood(probe)) << "at " << time << " ms";
      }
    }
  }
}

// A start sent 400 ms into a 1000 ms spin-down waits the remaining 600 ms, then spins up for 3000
// ms. It finishes at 400 + 3600 = 4000, which the probes at 3999 and 4000 bracket.
TEST(StartStopUnit, StartDuringSpinDownWaitsForTheSpindleToStop) {
  Device device(SmallDisk());  // spin-down 1000 ms, spin-up 3000 ms
  Initiator initiator{device};
  ASSERT_EQ(initiator.Send({0x1B, 0x00, 0x00, 0x00, 0x00, 0x00}).delayMs, 1000);
  initiator.nowMs = 400;
  const auto start = initiator.Send({0x1B, 0x00, 0x00, 0x00, 0x01, 0x00});
  EXPECT_EQ(start.timing, Timing::Delayed);
  EXPECT_EQ(start.delayMs, 600 + 3000);
  initiator.nowMs = 3999;
  EXPECT_TRUE(IsCheck(initiator.Send({0x00, 0, 0, 0, 0, 0}), sense::kNotReadyBecomingReady));
  initiator.nowMs = 4000;
  EXPECT_TRUE(IsGood(initiator.Send({0x00, 0, 0, 0, 0, 0})));
}

TEST(StartStopUnit, RefusesPowerConditions) {
  Device device(SmallDisk());
  Initiator initiator{device};
  // Byte 4 value 0x30 has a nonzero power-condition field, which is refused as an invalid field.
  // The following GOOD shows the refused command did not stop the disk.
  EXPECT_TRUE(IsCheck(initiator.Send({0x1B, 0x00, 0x00, 0x00, 0x30, 0x00}), sense::kInvalidFieldInCdb));
  EXPECT_TRUE(IsGood(initiator.Send({0x00, 0, 0, 0, 0, 0})));  // and nothing stopped
}

TEST(StartStopUnit, StartWithoutMediumSaysSo) {
  auto model = SmallRemovable();
  model.mediumPresent = false;
  Device device(model);
  Initiator initiator{device};
  // The missing medium is reported rather than starting a spindle with nothing on it.
  EXPECT_TRUE(IsCheck(initiator.Send({0x1B, 0x00, 0x00, 0x00, 0x01, 0x00}), sense::kMediumNotPresent));
}

// ---- PREVENT ALLOW MEDIUM REMOVAL and eject ------------------------------------

TEST(MediumRemoval, APreventedMediumRefusesEjectUntilAllowed) {
  Device device(SmallRemovable());
  Initiator initiator{device};
  // Bit 0 of byte 4 prevents removal, and clearing it allows removal again.
  const Bytes prevent = {0x1E, 0x00, 0x00, 0x00, 0x01, 0x00};
  const Bytes allow = {0x1E, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes eject = {0x1B, 0x01, 0x00, 0x00, 0x02, 0x00};  // Immed, LoEj, Start = 0
  const Bytes load = {0x1B, 0x00, 0x00, 0x00, 0x03, 0x00};   // LoEj, Start = 1
  const Bytes tur = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

  ASSERT_TRUE(IsGood(initiator.Send(prevent)));
  EXPECT_TRUE(device.MediumPrevented());
  // The eject is refused while removal is prevented.
  EXPECT_TRUE(IsCheck(initiator.Send(eject), sense::kMediumRemovalPrevented));
  EXPECT_TRUE(IsGood(initiator.Send(tur))) << "a refused eject leaves the medium spinning";

  ASSERT_TRUE(IsGood(initiator.Send(allow)));
  const auto ejected = initiator.Send(eject);
  ASSERT_TRUE(IsGood(ejected));
  // Immed makes the eject return at once.
  EXPECT_EQ(ejected.timing, Timing::Immediate);
  EXPECT_FALSE(device.MediumPresent());
  EXPECT_TRUE(IsCheck(initiator.Send(tur), sense::kMediumNotPresent));

  // Once the spindle has stopped, loading the medium from the open tray spins it up again.
  initiator.nowMs = 2000;
  const auto loaded = initiator.Send(load);
  ASSERT_TRUE(IsGood(loaded));
  // Loading takes the full 3000 ms spin-up, so the unit is ready at 2000 + 3000 = 5000.
  EXPECT_EQ(loaded.delayMs, 3000);
  initiator.nowMs = 5000;
  EXPECT_TRUE(IsGood(initiator.Send(tur)));
}

TEST(MediumRemoval, AFixedDiskAcceptsPreventAndIgnoresIt) {
  Device device(SmallDisk());
  Initiator initiator{device};
  EXPECT_TRUE(IsGood(initiator.Send({0x1E, 0x00, 0x00, 0x00, 0x01, 0x00})));
  // A fixed disk accepts the command, but MediumPrevented stays false.
  EXPECT_FALSE(device.MediumPrevented());
}

TEST(MediumRemoval, TapeUnloadHonoursPrevention) {
  DeviceModel model;
  model.type = device_type::kTape;
  model.rmb = true;
  Device device(model);
  Initiator initiator{device};
  ASSERT_TRUE(IsGood(initiator.Send({0x1E, 0x00, 0x00, 0x00, 0x01, 0x00})));
  // For a tape, START STOP UNIT with byte 4 = 0 unloads. It is refused while removal is prevented,
  // just like an eject.
  EXPECT_TRUE(IsCheck(initiator.Send({0x1B, 0x00, 0x00, 0x00, 0x00, 0x00}), sense::kMediumRemovalPrevented));
  ASSERT_TRUE(IsGood(initiator.Send({0x1E, 0x00, 0x00, 0x00, 0x00, 0x00})));
  ASSERT_TRUE(IsGood(initiator.Send({0x1B, 0x00, 0x00, 0x00, 0x00, 0x00})));  // unload
  EXPECT_TRUE(IsCheck(initiator.Send({0x00, 0, 0, 0, 0, 0}), sense::kMediumNotPresent));
  ASSERT_TRUE(IsGood(initiator.Send({0x1B, 0x00, 0x00, 0x00, 0x01, 0x00})));  // load
  EXPECT_TRUE(IsGood(initiator.Send({0x00, 0, 0, 0, 0, 0})));
}

// ---- REQUEST SENSE ---------------------------------------------------------------

TEST(RequestSense, ReturnsThePendingSenseOnceThenTheUnitsCondition) {
  Device device(SmallDisk());
  Initiator initiator{device};
  const Bytes requestSense = {0x03, 0x00, 0x00, 0x00, 18, 0x00};
  // FORMAT UNIT is not supported, so it leaves an invalid-opcode sense pending.
  const auto failed = initiator.Send({0x04, 0x00, 0x00, 0x00, 0x00, 0x00});  // FORMAT UNIT: not supported
  ASSERT_TRUE(IsCheck(failed, sense::kInvalidOpcode));

  const auto first = initiator.Send(requestSense);
  ASSERT_TRUE(IsGood(first));
  // The data returned is exactly the sense that came with the failed command.
  EXPECT_EQ(first.data, failed.sense);
  const auto second = initiator.Send(requestSense);
  EXPECT_EQ(second.data, FixedSense(sense::kNoSense)) << "the sense was cleared by the first request";
}

TEST(RequestSense, TheNextCommandClearsPendingSense) {
  Device device(SmallDisk());
  Initiator initiator{device};
  ASSERT_TRUE(IsCheck(initiator.Send({0x04, 0, 0, 0, 0, 0}), sense::kInvalidOpcode));
  // Any later command, even a GOOD TEST UNIT READY, discards the pending sense.
  ASSERT_TRUE(IsGood(initiator.Send({0x00, 0, 0, 0, 0, 0})));
  EXPECT_EQ(initiator.Send({0x03, 0, 0, 0, 18, 0}).data, FixedSense(sense::kNoSense));
}

TEST(RequestSense, WithNothingPendingReportsAStoppedDiskAndHonoursAllocationLength) {
  auto model = SmallDisk();
  model.stopped = true;
  Device device(model);
  Initiator initiator{device};
  // With no sense pending, REQUEST SENSE describes the stopped unit. An allocation of 14 still
  // covers the sense key at byte 2 and the additional sense code and qualifier at bytes 12 and 13.
  const auto result = initiator.Send({0x03, 0x00, 0x00, 0x00, 14, 0x00});  // the tool asks for 14
  ASSERT_TRUE(IsGood(result));
  ASSERT_EQ(result.data.size(), 14u);
  EXPECT_EQ(result.data[2], sense_key::kNotReady);
  EXPECT_EQ(result.data[12], 0x04);
  EXPECT_EQ(result.data[13], 0x02);
}

// ---- READ and WRITE --------------------------------------------------------------

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // Byte i is seed + 7i, wrapping modulo 256.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

TEST(ReadWrite, WrittenBlocksReadBackAndOnlyThoseAreStored) {
  Device device(SmallDisk());
  Initiator initiator{device};
  const Bytes data = Pattern(1024, 3);
  // WRITE(10): LBA 5 in bytes 2-5, 2 blocks in bytes 7-8.
  ASSERT_TRUE(IsGood(initiator.Send({0x2A, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x02, 0x00}, 0, data)));
  // Only the two written blocks are kept; blocks never written are not stored at all.
  EXPECT_EQ(device.StoredBlocks(), 2u);

  // READ(6): LBA 4 in bytes 1-3, 3 blocks in byte 4: one never written, then the two.
  const auto read = initiator.Send({0x08, 0x00, 0x00, 0x04, 0x03, 0x00}, 1536);
  ASSERT_TRUE(IsGood(read));
  ASSERT_EQ(read.data.size(), 1536u);
  EXPECT_EQ(Bytes(read.data.begin(), read.data.begin() + 512), Bytes(512, 0));
  EXPECT_EQ(Bytes(read.data.begin() + 512, read.data.end()), data);
}

TEST(ReadWrite, WriteSixAndReadTenMeet) {
  Device device(SmallDisk());
  Initiator initiator{device};
  const Bytes data = Pattern(512, 99);
  // WRITE(6) at LBA 0x0103E0 would be out of range; LBA 0x0003E7 = 999 is the last block.
  ASSERT_TRUE(IsGood(initiator.Send({0x0A, 0x00, 0x03, 0xE7, 0x01, 0x00}, 0, data)));
  const auto read = initiator.Send({0x28, 0x00, 0x00, 0x00, 0x03, 0xE7, 0x00, 0x00, 0x01, 0x00}, 512);
  ASSERT_TRUE(IsGood(read));
  EXPECT_EQ(read.data, data);
}

TEST(ReadWrite, ReadDeliversNoMoreThanTheBufferHolds) {
  Device device(SmallDisk());
  Initiator initiator{device};
  // 16 blocks (8192 bytes) are asked for, but only the 700-byte buffer is filled.
  const auto read = initiator.Send({0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}, 700);
  ASSERT_TRUE(IsGood(read));
  EXPECT_EQ(read.data.size(), 700u);
}

TEST(ReadWrite, Errors) {
  struct Case {
    const char* name;
    DeviceModel model;
    Bytes cdb;
    Bytes dataOut;
    std::optional<SenseCode> sense;  // nullopt: see hostStatus
    std::uint8_t hostStatus;
  };
  auto stopped = SmallDisk();
  stopped.stopped = true;
  auto empty = SmallRemovable();
  empty.mediumPresent = false;
  auto cdrom = SmallDisk();
  cdrom.type = device_type::kCdRom;
  cdrom.blockSize = 2048;
  // SmallDisk has blocks 0-999. 999 + 2 blocks runs over, and 1000 (0x03E8) is just past the end.
  // READ(6) with a count of 0 reads 256 blocks from 800 (0x0320), which ends past 1000. 0xFFFFFFFF
  // is refused rather than wrapping. A short data-out buffer is a host status, with SCSI status 0
  // and no sense.
  const Case cases[] = {
      {"READ(10) running over the last block", SmallDisk(), {0x28, 0, 0x00, 0x00, 0x03, 0xE7, 0, 0x00, 0x02, 0}, {},
       sense::kLbaOutOfRange, 0},
      {"READ(10) just past the end", SmallDisk(), {0x28, 0, 0x00, 0x00, 0x03, 0xE8, 0, 0x00, 0x01, 0}, {},
       sense::kLbaOutOfRange, 0},
      {"READ(6) with length 0 means 256 blocks", SmallDisk(), {0x08, 0x00, 0x03, 0x20, 0x00, 0x00}, {},
       sense::kLbaOutOfRange, 0},
      {"READ(10) with an LBA near 2^32", SmallDisk(), {0x28, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x00, 0x01, 0}, {},
       sense::kLbaOutOfRange, 0},
      {"READ of a stopped disk", stopped, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {},
       sense::kNotReadyInitializingRequired, 0},
      {"WRITE of a stopped disk", stopped, {0x0A, 0, 0, 0, 1, 0}, Bytes(512), sense::kNotReadyInitializingRequired, 0},
      {"READ without a medium", empty, {0x08, 0, 0, 0, 1, 0}, {}, sense::kMediumNotPresent, 0},
      {"WRITE to a CD-ROM", cdrom, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, Bytes(2048), sense::kWriteProtected, 0},
      {"WRITE with fewer bytes than the CDB asks for", SmallDisk(), {0x2A, 0, 0, 0, 0, 0, 0, 0, 2, 0}, Bytes(512),
       std::nullopt, kHostDataOverrunUnderrun},
      {"READ(10) cut short to 6 bytes", SmallDisk(), {0x28, 0, 0, 0, 0, 0}, {}, sense::kInvalidFieldInCdb, 0},
  };
  for (const auto& c : cases) {
    Device device(c.model);
    Initiator initiator{device};
    // A 4096-byte buffer is big enough that no case is cut short by the buffer.
    const auto result = initiator.Send(c.cdb, 4096, c.dataOut);
    if (c.sense) {
      EXPECT_TRUE(IsCheck(result, *c.sense)) << c.name;
    } else {
      EXPECT_EQ(result.hostStatus, c.hostStatus) << c.name;
      EXPECT_EQ(result.status, 0) << c.name;
    }
    // In every failing case nothing is returned and no block is stored, not even part of a write.
    EXPECT_TRUE(result.data.empty()) << c.name;
    EXPECT_EQ(device.StoredBlocks(), 0u) << c.name;
  }
}

TEST(ReadWrite, ZeroLengthTenByteTransfersAreGoodAndEmpty) {
  Device device(SmallDisk());
  Initiator initiator{device};
  // A count of 0 in READ(10) moves no blocks, unlike READ(6), where 0 means 256.
  const auto result = initiator.Send({0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(IsGood(result));
  EXPECT_TRUE(result.data.empty());
}

TEST(ReadWrite, BlockZeroHoldsTheModelsPartitionsUntilWritten) {
  auto model = SmallDisk();
  // Each entry is start, block count and type. The first entry is marked active, as the check of
  // byte 446 shows.
  model.partitions = {{63, 400, 0x07}, {463, 537, 0x06}};
  Device device(model);
  Initiator initiator{device};
  const Bytes readZero = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  const auto mbr = initiator.Send(readZero, 512);
  ASSERT_TRUE(IsGood(mbr));
  ASSERT_EQ(mbr.data.size(), 512u);
  EXPECT_EQ(mbr.data[510], 0x55);
  EXPECT_EQ(mbr.data[511], 0xAA);
  // First entry at 446: active, type 07h, start 63, 400 blocks (little-endian).
  EXPECT_EQ(mbr.data[446], 0x80);
  EXPECT_EQ(mbr.data[446 + 4], 0x07);
  // 400 blocks is 0x190, stored little-endian as 90 01.
  EXPECT_EQ(Bytes(mbr.data.begin() + 446 + 8, mbr.data.begin() + 446 + 16),
            (Bytes{63, 0, 0, 0, 0x90, 0x01, 0, 0}));
  // Second entry at 462: type 06h, start 463 = 1CFh, 537 = 219h blocks.
  EXPECT_EQ(mbr.data[462], 0x00);
  EXPECT_EQ(mbr.data[462 + 4], 0x06);
  EXPECT_EQ(Bytes(mbr.data.begin() + 462 + 8, mbr.data.begin() + 462 + 16),
            (Bytes{0xCF, 0x01, 0, 0, 0x19, 0x02, 0, 0}));
  // The third entry starts at 478, and its type byte 0 marks it as unused.
  EXPECT_EQ(mbr.data[478 + 4], 0x00) << "no third partition";

  // Once block 0 is written, the stored bytes are returned instead of the generated table.
  ASSERT_TRUE(IsGood(initiator.Send({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, Bytes(512, 0))));
  EXPECT_EQ(initiator.Send(readZero, 512).data, Bytes(512, 0));
}

TEST(ReadCapacity, ReportsLastBlockAndBlockLength) {
  Device device(SmallDisk());
  Initiator initiator{device};
  const auto result = initiator.Send({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(IsGood(result));
  // READ CAPACITY returns the last LBA, not the block count, followed by the block length, both
  // big-endian.
  EXPECT_EQ(result.data, (Bytes{0x00, 0x00, 0x03, 0xE7,    // last LBA 999
                                0x00, 0x00, 0x02, 0x00}));  // 512 bytes
}

// ---- Unsupported operation codes -------------------------------------------------

TEST(Opcodes, WhatATypeDoesNotDoIsAnInvalidOpcode) {
  struct Case {
    std::uint8_t type;
    Bytes cdb;
  };
  // Each opcode is refused for a type that has no use for it, even though the same opcode works
  // for disks elsewhere in this file.
  const Case cases[] = {
      {device_type::kDisk, {0x04, 0, 0, 0, 0, 0}},                // FORMAT UNIT
      {device_type::kDisk, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // REPORT LUNS
      {device_type::kPrinter, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}},  // READ(10)
      {device_type::kProcessor, {0x1B, 0, 0, 0, 1, 0}},           // START STOP UNIT
      {device_type::kPrinter, {0x1E, 0, 0, 0, 1, 0}},             // PREVENT ALLOW
      {device_type::kTape, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}},     // READ CAPACITY
  };
  for (const auto& c : cases) {
    DeviceModel model;
    model.type = c.type;
    // The model is given blocks so that a refusal comes from the type and not from an empty
    // device.
    model.blocks = 100;
    Device device(model);
    Initiator initiator{device};
    EXPECT_TRUE(IsCheck(initiator.Send(c.cdb), sense::kInvalidOpcode))
        << "type " << int{c.type} << " opcode " << std::hex << int{c.cdb[0]};
  }
  Device device(SmallDisk());
  Initiator initiator{device};
  // A CDB with no bytes has no opcode and is answered as an invalid opcode.
  EXPECT_TRUE(IsCheck(initiator.Send({}), sense::kInvalidOpcode)) << "an empty CDB";
}

}  // namespace
}  // namespace qvl::emulation::testing
