// The command trace of -v and QVL_VERBOSE: each command as sent, then its
// status, decoded sense and duration (virtual time, so the durations are
// exact), and at level 2 the data-in bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/aspi_fixture.h"
#include "support/machine_builder.h"
#include "tool/scsi/CommandTrace.h"
#include "tool/scsi/ScsiCommands.h"

namespace {

using qvl::test::DeviceAt;
using qvl::test::MachineBuilder;

// One disk, stopped and needing 2000 ms to spin up, sits at target 2, LUN 1 of adapter 0. The
// adapter and device records are filled in by hand to point at it. The trace is written to a
// temporary file, with each line prefixed "qvl".
class CommandTraceTest : public qvl::test::AspiLibraryTest {
 protected:
  void SetUp() override {
    AspiLibraryTest::SetUp();
    auto disk = DeviceAt(2, 1, 0, "QUORVEL", "TRACE DISK");
    // Being stopped makes TEST UNIT READY report NOT READY. The spin-up time becomes START STOP
    // UNIT's exact 2000.000 ms in the expected trace.
    disk.stopped = true;
    disk.spinUpMs = 2000;
    Use(MachineBuilder().Adapter("QVL-7900", 8).Device(disk).Build());
    adapter_.kind = kAdapterRecordKind;
    adapter_.adapterNumber = 0;
    device_.kind = kDeviceRecordKind;
    device_.adapter = &adapter_;
    device_.target = 2;
    device_.lun = 1;
    sink_ = std::tmpfile();
    SetCommandTraceSink(sink_, "qvl");
  }
  void TearDown() override {
    // Level and sink are reset before the file is closed, so the trace keeps no pointer to a
    // closed stream for later tests.
    SetCommandTraceLevel(0);
    SetCommandTraceSink(nullptr);
    std::fclose(sink_);
    AspiLibraryTest::TearDown();
  }
  // The file is flushed and rewound but never truncated, so each call returns everything traced
  // since SetUp.
  std::string Trace() {
    std::fflush(sink_);
    std::rewind(sink_);
    std::string text;
    for (int c; (c = std::fgetc(sink_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

  AdapterRecord adapter_{};
  DeviceRecord device_{};
  std::FILE* sink_ = nullptr;
};

TEST_F(CommandTraceTest, EachCommandWithItsStatusSenseAndDuration) {
  SetCommandTraceLevel(1);
  CommandStatus status{};
  EXPECT_FALSE(ScsiTestUnitReady(&status, &device_));
  EXPECT_TRUE(ScsiStartUnit(&status, &device_));
  std::uint8_t buffer[36];
  // No device is at target 5, so INQUIRY ends in a selection timeout and returns false.
  EXPECT_FALSE(ScsiInquiry(0, 5, 0, buffer, sizeof buffer));
  EXPECT_EQ(Trace(),
            "qvl: 0:2:1 TEST UNIT READY cdb: [00 00 00 00 00 00], no data\n"
            "qvl: 0:2:1 TEST UNIT READY: CHECK CONDITION, sense key NOT READY, ASC/ASCQ 04h/02h "
            "(logical unit not ready, initializing command required), 0.000 ms\n"
            "qvl: 0:2:1 START STOP UNIT cdb: [1b 00 00 00 01 00], no data\n"
            "qvl: 0:2:1 START STOP UNIT: GOOD, 2000.000 ms\n"
            "qvl: 0:5:0 INQUIRY cdb: [12 00 00 00 24 00], data-in 36 bytes\n"
            "qvl: 0:5:0 INQUIRY: host adapter status 11h (selection timeout), 0.000 ms\n");
}

// The dump puts 16 bytes on each row: an offset, hex split after eight bytes, then printable
// characters with dots for the rest. The 36 bytes fill rows 00 and 10, and row 20 holds the last
// 4.
TEST_F(CommandTraceTest, LevelTwoAddsTheDataInBytes) {
  SetCommandTraceLevel(2);
  std::uint8_t buffer[36];
  ASSERT_TRUE(ScsiInquiry(0, 2, 1, buffer, sizeof buffer));
  EXPECT_EQ(Trace(),
            "qvl: 0:2:1 INQUIRY cdb: [12 00 00 00 24 00], data-in 36 bytes\n"
            "qvl: 0:2:1 INQUIRY: GOOD, 0.000 ms\n"
            " 00     00 00 02 02 1f 00 00 00  51 55 4f 52 56 45 4c 20    ........QUORVEL \n"
            " 10     54 52 41 43 45 20 44 49  53 4b 20 20 20 20 20 20    TRACE DISK      \n"
            " 20     31 2e 30 30                                         1.00\n");
}

// With the level at 0, even a failing command leaves the file empty.
TEST_F(CommandTraceTest, NothingWhenOff) {
  SetCommandTraceLevel(0);
  CommandStatus status{};
  ScsiTestUnitReady(&status, &device_);
  EXPECT_EQ(Trace(), "");
}

}  // namespace
