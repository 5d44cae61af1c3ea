#include "platform/linux/scsi_disk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace qvl::linux_scsi {
namespace {

// How the fake sysfs tree holds the attribute of disk 2:0:1:3.
enum class Attribute { Missing, Zero, One, Unwritable };

struct RestartCase {
  const char* name;
  bool diskExists;
  Attribute attribute;
  RestartSetting expected;
  std::optional<std::string> valueAfter;  // the attribute's content afterwards
};

class AllowRestartTest : public ::testing::TestWithParam<RestartCase> {};

TEST_P(AllowRestartTest, SetsTheAttributeOnlyWhereItMust) {
  const RestartCase& c = GetParam();
  test::TempDir sys;
  const ScsiDeviceAddress address{2, 0, 1, 3};
  const auto disk = ScsiDiskDirectory(sys.path(), address);
  const std::filesystem::path root = sys.path();
  ASSERT_EQ(disk, root / "class/scsi_disk/2:0:1:3");
  if (c.diskExists) {
    std::filesystem::create_directories(disk);
    switch (c.attribute) {
      case Attribute::Missing: break;
      case Attribute::Zero: std::ofstream(disk / "allow_restart") << "0\n"; break;
      case Attribute::One: std::ofstream(disk / "allow_restart") << "1\n"; break;
      // Root writes any file whatever its mode; a directory in its place
      // refuses even root.
      case Attribute::Unwritable: std::filesystem::create_directory(disk / "allow_restart"); break;
    }
  }

  const RestartResult result = AllowRestart(sys.path(), address);

  EXPECT_EQ(result.setting, c.expected);
  if (c.expected == RestartSetting::Refused) {
    EXPECT_NE(result.problem.find("2:0:1:3/allow_restart: "), std::string::npos) << result.problem;
  } else {
    EXPECT_EQ(result.problem, "");
  }
  if (c.valueAfter) {
    std::ifstream in(disk / "allow_restart");
    std::string value;
    std::getline(in, value);
    EXPECT_EQ(value, *c.valueAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowRestartTest,
    ::testing::Values(RestartCase{"ZeroBecomesOne", true, Attribute::Zero, RestartSetting::Allowed, "1"},
                      RestartCase{"OneStaysOne", true, Attribute::One, RestartSetting::Allowed, "1"},
                      RestartCase{"NoScsiDisk", false, Attribute::Missing, RestartSetting::NotADisk, std::nullopt},
                      RestartCase{"AttributeMissing", true, Attribute::Missing, RestartSetting::Refused,
                                  std::nullopt},
                      RestartCase{"AttributeUnwritable", true, Attribute::Unwritable, RestartSetting::Refused,
                                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Disks are told apart by where sysfs puts their device: below an "ataN"
// port of libata, or anywhere else. A libata disk's allow_restart is never
// needed, so it is left alone even where it could not be written.
TEST(LibataTest, ADeviceBelowAnAtaPortIsAnAtaDiskAndNeedsNoRestartSetting) {
  const struct {
    const char* devicePath;  // below sys/devices
    bool ata;
  } cases[] = {
      {"pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0", true},
      {"pci0000:00/0000:00:1f.2/ata12/host11/target11:0:0/11:0:0:0", true},
      {"pci0000:00/0000:00:04.0/virtio1/host0/target0:0:0/0:0:0:0", false},
      {"pseudo_0/adapter0/host1/target1:0:0/1:0:0:0", false},
      {"pci0000:00/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0", false},
      {"platform/atapi0/host3/target3:0:0/3:0:0:0", false},  // not "ata" and a number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devicePath);
    test::TempDir sys;
    const std::filesystem::path root = sys.path();
    const std::filesystem::path device = root / "devices" / c.devicePath;
    std::filesystem::create_directories(device);
    const std::string name = device.filename().string();
    const ScsiDeviceAddress address{static_cast<unsigned>(std::stoul(name)), 0, 0, 0};
    std::filesystem::create_directories(root / "class/scsi_device" / name);
    std::filesystem::create_directory_symlink(device, root / "class/scsi_device" / name / "device");
    std::filesystem::create_directories(root / "class/scsi_disk" / name / "allow_restart");  // cannot be written

    EXPECT_EQ(BehindLibata(root, address), c.ata);
    EXPECT_EQ(AllowRestart(root, address).setting, c.ata ? RestartSetting::Allowed : RestartSetting::Refused);
  }
  test::TempDir empty;
  EXPECT_FALSE(BehindLibata(empty.path(), ScsiDeviceAddress{0, 0, 0, 0})) << "no such device";
}

}  // namespace
}  // namespace qvl::linux_scsi
