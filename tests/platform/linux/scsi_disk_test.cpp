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

}  // namespace
}  // namespace qvl::linux_scsi
