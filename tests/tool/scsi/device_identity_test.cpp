// The identity qvl info reads: VPD 80h and 83h as devices send them (and as
// hostile replies cut them), and a disk's capacity read only while it runs.
#include <gtest/gtest.h>

#include <vector>

#include "support/aspi_fixture.h"
#include "support/machine_builder.h"
#include "support/recording_aspi.h"
#include "tool/scsi/DeviceIdentity.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qvl::test::DeviceAt;
using qvl::test::MachineBuilder;

// The 4-byte header must name page 80h. A length past the reply takes only the bytes present,
// padding is trimmed on both sides, and the ESC byte comes out as the text \x1b. A header cut to 3
// bytes, or another page code, gives no serial.
TEST(VpdPages, SerialNumberAsSentBlanksDroppedControlsEscaped) {
  const struct {
    const char* what;
    Bytes page;
    std::optional<std::string> serial;
  } cases[] = {
      {"padded", {0x00, 0x80, 0x00, 0x0A, ' ', ' ', 'S', 'N', '4', '2', ' ', ' ', ' ', ' '}, "SN42"},
      {"length past the reply", {0x00, 0x80, 0x00, 0xFF, 'A', 'B'}, "AB"},
      {"escape sequence", {0x00, 0x80, 0x00, 0x05, 0x1B, '[', '2', 'J', 'X'}, "\\x1b[2JX"},
      {"another page", {0x00, 0x83, 0x00, 0x02, 'A', 'B'}, std::nullopt},
      {"cut header", {0x00, 0x80, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseUnitSerialNumber(c.page), c.serial);
  }
}

// The SAS target port descriptor is skipped because it belongs to the port, not the logical unit.
// The SCSI name's trailing zero bytes end its text at "iqn.2026-x".
TEST(VpdPages, IdentifiersOfTheUnitInTheirOrder) {
  const Bytes page = {
      0x00, 0x83, 0x00, 0x34,                                      // VPD 83h, 52 bytes follow
      0x01, 0x03, 0x00, 0x08,                                      // binary, LU, NAA, 8 bytes
      0x60, 0x01, 0x40, 0x5A, 0xBC, 0xDE, 0xF0, 0x12,
      0x61, 0x93, 0x00, 0x08,                                      // binary, target port (SAS), NAA: not the unit's
      0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
      0x01, 0x02, 0x00, 0x08,                                      // binary, LU, EUI-64, 8 bytes
      0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
      0x03, 0x08, 0x00, 0x0C,                                      // UTF-8, LU, SCSI name, 12 bytes
      'i', 'q', 'n', '.', '2', '0', '2', '6', '-', 'x', 0x00, 0x00,
  };
  const auto found = ParseDeviceIdentification(page);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_STREQ(found[0].kind, "NAA");
  EXPECT_EQ(found[0].text, "naa.6001405ABCDEF012");
  EXPECT_STREQ(found[1].kind, "EUI-64");
  EXPECT_EQ(found[1].text, "eui.0011223344556677");
  EXPECT_STREQ(found[2].kind, "SCSI name");
  EXPECT_EQ(found[2].text, "iqn.2026-x");

  // A descriptor that claims more than was returned ends the list there.
  Bytes cut(page.begin(), page.begin() + 20);
  // The 20 bytes hold the header, the whole NAA descriptor and just the second descriptor's
  // header. Byte 19 is that header's length, now claiming 64 bytes that are absent, so parsing
  // stops after one identifier.
  cut[19] = 0x40;
  EXPECT_EQ(ParseDeviceIdentification(cut).size(), 1u);
}

// The running disk at target 0 has 0x1'2345'6789 blocks of 4096 bytes, plus a serial, an NAA and a
// SCSI name. The stopped disk at target 1 has only a serial. Target 2 has device type 1 and no
// VPD.
class DeviceIdentityTest : public qvl::test::AspiLibraryTest {
 protected:
  void SetUp() override {
    AspiLibraryTest::SetUp();
    auto running = DeviceAt(0, 0, 0);
    running.blocks = 0x1'2345'6789;  // more than READ CAPACITY(10) can tell
    running.blockSize = 4096;
    running.serialNumber = "WD-0001";
    running.naa = 0x50014EE0A1B2C3D4;
    running.scsiName = "naa.50014EE0A1B2C3D4";
    auto stopped = DeviceAt(1, 0, 0);
    stopped.stopped = true;
    stopped.serialNumber = "WD-0002";
    auto plain = DeviceAt(2, 0, 1);  // a tape without vital product data
    Use(MachineBuilder().Adapter("QVL-7900", 8).Device(running).Device(stopped).Device(plain).Build());
    adapter_.kind = kAdapterRecordKind;
    for (std::uint8_t t = 0; t < 3; ++t) {
      devices_[t].kind = kDeviceRecordKind;
      devices_[t].adapter = &adapter_;
      devices_[t].target = t;
      // Each record's device type is set by hand to match the emulated device, which is what lets
      // the reader tell the disks from target 2.
      devices_[t].deviceType = t == 2 ? 1 : 0;
    }
  }
  AdapterRecord adapter_{};
  DeviceRecord devices_[3]{};
};

// Both designators carry the same text, and only the kind tells them apart. The block count has
// more than 32 bits, so it cannot have come from an answer limited to 32-bit counts.
TEST_F(DeviceIdentityTest, RunningDiskGivesEverythingLargeCapacityFromSixteen) {
  const DeviceIdentity identity = ReadDeviceIdentity(&devices_[0]);
  EXPECT_EQ(identity.serialNumber, "WD-0001");
  ASSERT_EQ(identity.designators.size(), 2u);
  EXPECT_EQ(identity.designators[0].text, "naa.50014EE0A1B2C3D4");
  EXPECT_EQ(identity.designators[1].text, "naa.50014EE0A1B2C3D4");
  EXPECT_STREQ(identity.designators[1].kind, "SCSI name");
  ASSERT_EQ(identity.capacityState, CapacityState::Read);
  EXPECT_EQ(identity.capacity.blocks, 0x1'2345'6789u);
  EXPECT_EQ(identity.capacity.blockSize, 4096u);
}

TEST_F(DeviceIdentityTest, StoppedDiskIsNotStartedForItsCapacity) {
  qvl::test::RecordingAspi recorder;
  const DeviceIdentity identity = ReadDeviceIdentity(&devices_[1]);
  EXPECT_EQ(identity.serialNumber, "WD-0002");
  EXPECT_EQ(identity.capacityState, CapacityState::NotRunning);
  // 0x25 is READ CAPACITY(10). No start and no capacity read was sent, and the disk is still
  // stopped afterwards.
  EXPECT_EQ(recorder.CountOpcode(0x1B), 0) << "START STOP UNIT was sent";
  EXPECT_EQ(recorder.CountOpcode(0x25), 0);
  EXPECT_TRUE(machine_->Find(0, 1, 0)->Stopped(0));
}

TEST_F(DeviceIdentityTest, DeviceWithoutVpdAndNotADisk) {
  qvl::test::RecordingAspi recorder;
  const DeviceIdentity identity = ReadDeviceIdentity(&devices_[2]);
  EXPECT_EQ(identity.serialNumber, std::nullopt);
  EXPECT_TRUE(identity.designators.empty());
  EXPECT_EQ(identity.capacityState, CapacityState::NotADisk);
  // The device refuses the VPD 00h request, so neither 80h nor 83h is asked for. Being no disk, it
  // also gets no capacity read.
  EXPECT_EQ(recorder.Opcodes(), (std::vector<std::uint8_t>{0x12})) << "only the refused VPD 00h";
}

}  // namespace
