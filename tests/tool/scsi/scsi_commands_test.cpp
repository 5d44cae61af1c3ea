/*
 * Checks the ASPI wrappers against a removable emulated disk at adapter 0, target 2, LUN 1. It
 * looks at the request block each wrapper builds: the command, address, flags, buffer, sense
 * length and the 16 CDB bytes. It also checks how completion is waited for on a virtual clock. A
 * request finished inside the send is not waited for, a delay under the 15000 ms bound is
 * delivered, and a longer one is aborted and never reaches the buffer. Status and sense are copied
 * on failure, and nothing is sent when an event cannot be created. Adapter inquiry links a record
 * at adapterListHead only for adapters reporting 8 or 16 targets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "emulation/sense.h"
#include "support/aspi_fixture.h"
#include "support/machine_builder.h"
#include "support/recording_aspi.h"
#include "tool/scsi/ScsiCommands.h"

namespace {

using namespace std::chrono_literals;
using qvl::test::DeviceAt;
using qvl::test::MachineBuilder;
using Bytes = std::vector<std::uint8_t>;

class ScsiCommandsTest : public qvl::test::AspiLibraryTest {
 protected:
  // The base SetUp comes first, because Use installs the machine in the library that SetUp
  // prepares.
  void SetUp() override {
    AspiLibraryTest::SetUp();
    auto disk = DeviceAt(2, 1, 0);
    disk.rmb = true;
    disk.spinUpMs = 2000;
    Use(MachineBuilder().Adapter("QVL-7900", 8).Device(disk).Build());
    adapter_.kind = kAdapterRecordKind;
    adapter_.adapterNumber = 0;
    device_.kind = kDeviceRecordKind;
    device_.adapter = &adapter_;
    device_.target = 2;
    device_.lun = 1;
  }

  // Dereferenced without a check. The disk exists once SetUp has run.
  qvl::emulation::Device& Disk() { return *machine_->Find(0, 2, 1); }

  AdapterRecord adapter_{};
  DeviceRecord device_{};
  std::uint8_t buffer_[64] = {};
};

// Every wrapper, as the request block it hands to ASPI.
TEST_F(ScsiCommandsTest, EachWrapperBuildsItsRequestBlock) {
  // Flags 48h are the ASPI SRB_DIR_IN and SRB_EVENT_NOTIFY bits, used for data-in commands. 40h is
  // event notify alone, used for commands without data. Both match the non-null SRB_PostProc
  // checked below.
  struct Case {
    const char* name;
    std::function<bool(const DeviceRecord*, std::uint8_t*)> call;
    Bytes cdb;
    std::uint8_t flags;
    std::uint32_t bufLen;
    bool hasBuffer;
  };
  // One status shared by reference across the lambdas that take a status.
  CommandStatus st{};
  // MODE SENSE byte 2 packs page control into bits 7-6 and the page code below it: changeable (1)
  // with page 08h gives 48h. The buffer length becomes the allocation length in byte 4: 20 gives
  // 14h and 64 gives 40h. INQUIRY is addressed by numbers, not by the record.
  const Case cases[] = {
      {"INQUIRY", [](const DeviceRecord* d, std::uint8_t* buf) { return (void)d, ScsiInquiry(0, 2, 1, buf, 36); },
       {0x12, 0x00, 0x00, 0x00, 0x24, 0x00}, 0x48, 36, true},
      {"MODE SENSE caching, changeable",
       [&st](const DeviceRecord* d, std::uint8_t* buf) { return ScsiModeSense(&st, d, 0x08, 1, buf, 20); },
       {0x1A, 0x08, 0x48, 0x00, 0x14, 0x00}, 0x48, 20, true},
      {"MODE SENSE all pages, current",
       [&st](const DeviceRecord* d, std::uint8_t* buf) { return ScsiModeSense(&st, d, 0x3F, 0, buf, 64); },
       {0x1A, 0x08, 0x3F, 0x00, 0x40, 0x00}, 0x48, 64, true},
      {"TEST UNIT READY", [&st](const DeviceRecord* d, std::uint8_t* buf) { (void)buf; return ScsiTestUnitReady(&st, d); },
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x40, 0, false},
      {"START UNIT", [&st](const DeviceRecord* d, std::uint8_t* buf) { (void)buf; return ScsiStartUnit(&st, d); },
       {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00}, 0x40, 0, false},
      {"PREVENT", [](const DeviceRecord* d, std::uint8_t* buf) { (void)buf; return ScsiPreventAllowRemoval(d, true); },
       {0x1E, 0x00, 0x00, 0x00, 0x01, 0x00}, 0x40, 0, false},
      {"ALLOW", [](const DeviceRecord* d, std::uint8_t* buf) { (void)buf; return ScsiPreventAllowRemoval(d, false); },
       {0x1E, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x40, 0, false},
      {"STOP UNIT", [](const DeviceRecord* d, std::uint8_t* buf) { (void)buf; return ScsiStopUnit(d); },
       {0x1B, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x40, 0, false},
      {"EJECT", [](const DeviceRecord* d, std::uint8_t* buf) { (void)buf; return ScsiEjectMedia(d); },
       {0x1B, 0x01, 0x00, 0x00, 0x02, 0x00}, 0x40, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvl::test::RecordingAspi rec;
    // The emulated disk accepts every one of these commands, so each wrapper reports success.
    EXPECT_TRUE(c.call(&device_, buffer_));
    ASSERT_EQ(rec.Commands().size(), 1u);
    const SRB_ExecSCSICmd& srb = rec.Commands()[0];
    EXPECT_EQ(srb.SRB_Cmd, SC_EXEC_SCSI_CMD);
    EXPECT_EQ(srb.SRB_HaId, 0);
    EXPECT_EQ(srb.SRB_Target, 2);
    EXPECT_EQ(srb.SRB_Lun, 1);
    EXPECT_EQ(srb.SRB_Flags, c.flags);
    // Packed fields are copied out before comparing (no references into them).
    DWORD bufLen = srb.SRB_BufLen;
    BYTE* bufPointer = srb.SRB_BufPointer;
    void* postProc = srb.SRB_PostProc;
    DWORD headerReserved = srb.SRB_Hdr_Rsvd;
    WORD reserved1 = srb.SRB_Rsvd1;
    EXPECT_EQ(bufLen, c.bufLen);
    // Only the data-in commands carry a buffer pointer.
    EXPECT_EQ(bufPointer != nullptr, c.hasBuffer);
    EXPECT_EQ(srb.SRB_SenseLen, 14);
    EXPECT_EQ(srb.SRB_CDBLen, 6);
    EXPECT_NE(postProc, nullptr);
    // Padding the expected CDB to 16 zero bytes makes any stale byte past the six-byte CDB fail
    // the check.
    EXPECT_EQ(Bytes(srb.CDBByte, srb.CDBByte + 16),
              [&] { Bytes b = c.cdb; b.resize(16, 0); return b; }());
    EXPECT_EQ(headerReserved, 0u);
    EXPECT_EQ(reserved1, 0);
  }
}

// The 0xAA pattern means each checked field must have been written by the call. A clock still at 0
// ms shows no wait happened.
TEST_F(ScsiCommandsTest, RequestCompletedInsideTheCallIsNotWaitedFor) {
  CommandStatus st;
  std::memset(&st, 0xAA, sizeof st);
  EXPECT_TRUE(ScsiTestUnitReady(&st, &device_));
  EXPECT_EQ(clock_.Now(), 0ms) << "the tool waited for a request that was already complete";
  EXPECT_EQ(st.aspiStatus, SS_COMP);
  EXPECT_EQ(st.hostAdapterStatus, 0);
  EXPECT_EQ(st.targetStatus, 0);
}

// The answer lands in the caller's buffer wherever that lies, exactly as far
// as the allocation length reaches: the library copies it in pieces aligned
// on the buffer, with smaller ones before and after.
TEST_F(ScsiCommandsTest, AnswerFillsTheBufferExactlyAtAnyAlignment) {
  // A reference answer at full length in an aligned buffer, to compare the shifted and shorter
  // copies against.
  Bytes full(36);
  ASSERT_TRUE(ScsiInquiry(0, 2, 1, full.data(), 36));
  alignas(16) std::uint8_t area[64];
  // Lengths sit on both sides of the 8- and 16-byte piece sizes, and offsets cover every position
  // in a 16-byte line. The largest case, offset 15 plus 36 bytes, ends at byte 51 inside the
  // 64-byte area.
  for (std::uint8_t length : {1, 2, 3, 5, 8, 9, 15, 16, 17, 31, 36}) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      std::memset(area, 0xEE, sizeof area);
      ASSERT_TRUE(ScsiInquiry(0, 2, 1, area + offset, length));
      for (std::size_t i = 0; i < sizeof area; ++i) {
        // Bytes outside [offset, offset+length) must keep the 0xEE guard. Bytes inside must match
        // the reference at the same distance from the buffer start.
        const bool inside = i >= offset && i < offset + length;
        ASSERT_EQ(area[i], inside ? full[i - offset] : 0xEE)
            << "byte " << i << ", allocation length " << int{length} << ", buffer at +" << offset;
      }
    }
  }
}

// START UNIT must take the full 2000 ms spin-up in virtual time before it returns. A test
// afterwards then passes.
TEST_F(ScsiCommandsTest, StartUnitReturnsWhenTheSpindleIsUp) {
  ASSERT_TRUE(ScsiStopUnit(&device_));
  std::int64_t stoppedAt = NowMs();
  CommandStatus st{};
  EXPECT_TRUE(ScsiStartUnit(&st, &device_));
  EXPECT_EQ(NowMs() - stoppedAt, 2000) << "START UNIT is not immediate";
  EXPECT_TRUE(ScsiTestUnitReady(&st, &device_));
}

TEST_F(ScsiCommandsTest, FailureCopiesStatusAndSense) {
  // One TEST UNIT READY fails with target status 02h and fixed sense. The sense is checked field
  // by field: response code 70h, key 02h in byte 2, ASC 04h in byte 12, ASCQ 02h in byte 13.
  Disk().Faults().FailNext(0x00, 1, 0x02,
                           qvl::emulation::FixedSense(qvl::emulation::sense::kNotReadyInitializingRequired));
  CommandStatus st{};
  EXPECT_FALSE(ScsiTestUnitReady(&st, &device_));
  EXPECT_EQ(st.aspiStatus, SS_ERR);
  EXPECT_EQ(st.hostAdapterStatus, 0);
  EXPECT_EQ(st.targetStatus, 0x02);
  EXPECT_EQ(st.sense[0], 0x70);
  EXPECT_EQ(st.sense[2], 0x02);
  EXPECT_EQ(st.sense[12], 0x04);
  EXPECT_EQ(st.sense[13], 0x02);
}

TEST_F(ScsiCommandsTest, CommandToAMissingTargetReportsTheSelectionTimeout) {
  // No device exists at target 5, so the adapter reports a selection timeout. The request has no
  // target status.
  DeviceRecord missing = device_;
  missing.target = 5;
  CommandStatus st{};
  EXPECT_FALSE(ScsiTestUnitReady(&st, &missing));
  EXPECT_EQ(st.aspiStatus, SS_ERR);
  EXPECT_EQ(st.hostAdapterStatus, HASTAT_SEL_TO);
}

TEST_F(ScsiCommandsTest, NeverCompletingCommandTimesOutAfterTheBound) {
  // The request is never completed. The call returns at exactly 15000 ms, leaves the status as
  // SS_PENDING, and removes the request from the library.
  Disk().Faults().NeverComplete(0x00);
  CommandStatus st;
  std::memset(&st, 0xAA, sizeof st);
  EXPECT_FALSE(ScsiTestUnitReady(&st, &device_));
  EXPECT_EQ(NowMs(), 15000);
  EXPECT_EQ(st.aspiStatus, SS_PENDING);
  EXPECT_EQ(PendingInLibrary(), 0) << "the timed-out request was left in the library";
}

// A reply that comes after the tool gave up must not land in its buffer.
TEST_F(ScsiCommandsTest, LateReplyNeverReachesTheBufferAfterTimeOut) {
  // The reply is due at 20000 ms, after the 15000 ms bound. There is one abort, and the buffer
  // still holds 0xEE after sleeping to 25000 ms, past the due time.
  Disk().Faults().Delay(0x1A, 20000);
  CommandStatus st{};
  std::memset(buffer_, 0xEE, sizeof buffer_);
  qvl::test::RecordingAspi rec;
  EXPECT_FALSE(ScsiModeSense(&st, &device_, 0x08, 0, buffer_, 36));
  EXPECT_EQ(NowMs(), 15000);
  EXPECT_EQ(st.aspiStatus, SS_PENDING);
  EXPECT_EQ(rec.Aborts(), 1);
  Sleep(10000);  // virtual: well past the moment the device would have answered
  EXPECT_EQ(NowMs(), 25000);
  for (std::uint8_t b : buffer_) ASSERT_EQ(b, 0xEE);
  EXPECT_EQ(PendingInLibrary(), 0);
}

TEST_F(ScsiCommandsTest, DelayedReplyWithinTheBoundIsDelivered) {
  // The reply is held 700 ms, inside the bound, so the wait ends when it arrives. With no block
  // descriptors, byte 4 is the first page's code, and its top two bits are masked off.
  Disk().Faults().Delay(0x1A, 700);
  CommandStatus st{};
  EXPECT_TRUE(ScsiModeSense(&st, &device_, 0x08, 0, buffer_, 36));
  EXPECT_EQ(NowMs(), 700);
  EXPECT_EQ(buffer_[4] & 0x3F, 0x08);
}

TEST_F(ScsiCommandsTest, EventCreationFailureSendsNothingAndKeepsTheStatus) {
  CommandStatus st;
  std::memset(&st, 0x5A, sizeof st);
  qvl::test::RecordingAspi rec;
  // Event creation fails once. Nothing reaches ASPI, and every byte of the status keeps its 5Ah
  // fill.
  qvl::win32::FailNextCreateEvents(1);
  EXPECT_FALSE(ScsiTestUnitReady(&st, &device_));
  EXPECT_TRUE(rec.Commands().empty());
  for (std::size_t i = 0; i < sizeof st; ++i) EXPECT_EQ(reinterpret_cast<std::uint8_t*>(&st)[i], 0x5A);
}

class AdapterInquiryTest : public qvl::test::AspiLibraryTest {};

// Accepted records become the list head and are freed by FreeAdapterList. A refused record stays
// with the test and is deleted here.
TEST_F(AdapterInquiryTest, OnlyEightOrSixteenTargetsAreAccepted) {
  const struct {
    std::uint8_t maxTargets;
    bool accepted;
  } cases[] = {{0, false}, {7, false}, {8, true}, {16, true}, {32, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.maxTargets));
    Use(MachineBuilder().Adapter("HBA", c.maxTargets).Build());
    auto* record = new AdapterRecord();
    bool ok = AspiHostAdapterInquiry(0, record);
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(adapterListHead == record, c.accepted);
    if (!ok) delete record;
    FreeAdapterList();
  }
}

TEST_F(AdapterInquiryTest, FailedInquiryLeavesTheRecordUnlinked) {
  // The record is on the stack and must stay unlinked. Its kind stays 0, so a failed inquiry never
  // marks it as an adapter record.
  Use(MachineBuilder().Adapter("HBA", 8).InquiryFails().Build());
  AdapterRecord record{};
  EXPECT_FALSE(AspiHostAdapterInquiry(0, &record));
  EXPECT_EQ(adapterListHead, nullptr);
  EXPECT_EQ(record.kind, 0);
}

// A manager that never finishes an adapter inquiry: the tool gives up at the
// command bound and aborts it, instead of spinning for ever.
TEST(AdapterInquiryPolling, StuckInquiryIsBounded) {
  // Runs without the fixture, on its own virtual clock. Every request stays pending, and the
  // lambda counts aborts in a static because a captureless lambda can't hold state.
  qvl::VirtualClock clock;
  qvl::SetClock(&clock);
  static int aborts = 0;
  aborts = 0;
  pfnSendASPI32Command = [](void* srb) -> DWORD {
    if (static_cast<SRB_Header*>(srb)->SRB_Cmd == SC_ABORT_SRB) ++aborts;
    return SS_PENDING;
  };
  {
    // Joins the clock for the inquiry's waits, so the 15000 ms bound passes in virtual time.
    qvl::VirtualClock::Participant me(clock);
    AdapterRecord record{};
    EXPECT_FALSE(AspiHostAdapterInquiry(0, &record));
    // The bound is checked as a window, which leaves room for the polling step past 15000 ms.
    EXPECT_GE(clock.Now(), 15000ms);
    EXPECT_LT(clock.Now(), 15100ms);
  }
  EXPECT_EQ(aborts, 1);
  // Restores the global entry point and clock so later tests start from the usual state.
  pfnSendASPI32Command = nullptr;
  qvl::SetClock(nullptr);
}

}  // namespace
