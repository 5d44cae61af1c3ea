// Every form a device can be named by, resolved over a small sysfs tree with
// the SG_IO transport behind the pass-through library, and every refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "platform/aspi/sg_backend.h"
#include "support/aspi_fixture.h"
#include "tests/platform/aspi/sg/fake_sysfs.h"
#include "tool/scsi/DeviceAddress.h"

namespace {

namespace fs = std::filesystem;
using qvl::aspi::testing::FakeSysfs;

// The fake tree holds sg1 with disk sdb at 3:0:2:0, sg2 with disk sdc at 3:1:4:0, and sg3 at
// 5:0:0:0 with no block device. It also holds a non-SCSI disk vda, a by-id link to sdb and a plain
// file. An SG_IO backend over that tree is then handed to the pass-through library, so that
// resolution runs against it.
class DeviceAddressTest : public qvl::test::AspiLibraryTest {
 protected:
  void SetUp() override {
    AspiLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    // Host 3 only (the hosts below it are gone), with a disk on channel 1.
    tree_.AddHost(3);
    // Host 5 carries sg3, which has no block device. Its resolution therefore names no device
    // node.
    tree_.AddHost(5);
    AddBlock(tree_.AddSg(1, "3:0:2:0", 512), "sdb");
    AddBlock(tree_.AddSg(2, "3:1:4:0", 512), "sdc");
    tree_.AddSg(3, "5:0:0:0");
    // A disk that is not SCSI at all.
    FakeSysfs::Write(tree_.sys() / "devices" / "virtio0" / "block" / "vda" / "dev", "");
    fs::create_directory_symlink("../../devices/virtio0/block/vda", tree_.sys() / "class" / "block" / "vda");
    fs::create_directory_symlink("..", tree_.sys() / "devices" / "virtio0" / "block" / "vda" / "device");
    FakeSysfs::Write(tree_.dev() / "vda", "");
    fs::create_directories(tree_.dev() / "disk" / "by-id");
    fs::create_symlink("../../sdb", tree_.dev() / "disk" / "by-id" / "scsi-0QVL_disk");
    FakeSysfs::Write(tree_.dev() / "plain-file", "");

    using UseBackend = void (*)(qvl::aspi::Backend*);
    // The backend is installed through the library's exported entry point. The ASSERT stops the
    // test before the call if that export is missing.
    auto use = reinterpret_cast<UseBackend>(GetProcAddress(library_, "QvlAspiUseBackend"));
    ASSERT_NE(use, nullptr);
    use(new qvl::aspi::SgBackend(tree_.sys(), tree_.dev(), {}, errors_));
  }

  // The disk's block device (and a partition of it) below its SCSI device,
  // with the class links sysfs has.
  void AddBlock(const fs::path& scsiDevice, const std::string& name) {
    // Builds block/NAME with one partition, NAME1, marked by its "partition" file. The device link
    // climbs two levels back to the SCSI device. Class links and dev nodes are added for both, so
    // /dev/sdb1 can be traced to sdb and then to its SCSI address.
    const fs::path block = scsiDevice / "block" / name;
    fs::create_directories(block / (name + "1"));
    FakeSysfs::Write(block / (name + "1") / "partition", "1\n");
    fs::create_directory_symlink("../..", block / "device");
    // The class link is made relative to class/block, so it resolves wherever the fake tree sits
    // on disk.
    const fs::path relative = fs::relative(block, tree_.sys() / "class" / "block");
    fs::create_directories(tree_.sys() / "class" / "block");
    fs::create_directory_symlink(relative, tree_.sys() / "class" / "block" / name);
    fs::create_directory_symlink(relative / (name + "1"), tree_.sys() / "class" / "block" / (name + "1"));
    FakeSysfs::Write(tree_.dev() / name, "");
    FakeSysfs::Write(tree_.dev() / (name + "1"), "");
  }

  // Returns "refused: " and the reason, or adapter:target:LUN. When the kernel names are known, it
  // appends " = ", the four-part kernel address and the device node. For example, "3:7:0" has no
  // names and stays "3:7:0".
  std::string Resolve(const std::string& text) {
    std::string why;
    const auto found = ResolveDeviceAddress(text, tree_.sys(), why);
    if (!found) return "refused: " + why;
    std::string out = std::to_string(found->aspi.adapter) + ":" + std::to_string(found->aspi.target) + ":" +
                      std::to_string(found->aspi.lun);
    if (found->names) out += " = " + KernelAddressText(*found->names) + " " + found->names->device;
    return out;
  }

  FakeSysfs tree_;
  std::ostringstream errors_;
};

// The pass-through address has no channel: 3:1:4:0 resolves to 3:4:0 with the kernel address kept.
// 5:0:0 has kernel names but no device node, so its text ends in a bare space.
TEST_F(DeviceAddressTest, EveryFormNamesTheSameDevice) {
  const std::string dev = tree_.dev().string();
  const std::string disk = "3:2:0 = 3:0:2:0 " + dev + "/sdb";
  const struct {
    std::string given, expected;
  } cases[] = {
      {"3:2:0", disk},
      {"0x3:0x2:0", disk},
      {"3:0:2:0", disk},
      {dev + "/sdb", disk},
      {dev + "/sdb1", disk},                        // a partition names its disk
      {dev + "/disk/by-id/scsi-0QVL_disk", disk},  // a link is followed
      {dev + "/sg1", disk},
      {"3:1:4:0", "3:4:0 = 3:1:4:0 " + dev + "/sdc"},  // the channel is the kernel's
      {dev + "/sdc", "3:4:0 = 3:1:4:0 " + dev + "/sdc"},
      {"5:0:0", "5:0:0 = 5:0:0:0 "},
      {"3:7:0", "3:7:0"},  // taken as it is: whether a device answers is for the job to find out
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.given), c.expected) << c.given;
}

// A refusal must start with "refused: ", contain the expected words and fit on one line. The last
// case shows that an escape byte is echoed as '?'.
TEST_F(DeviceAddressTest, EveryRefusalSaysWhatWasWrong) {
  const std::string dev = tree_.dev().string();
  const struct {
    std::string given, mentions;
  } cases[] = {
      {"3:2", "is not a device address: give adapter:target:LUN"},
      {"a:b:c", "is not a device address"},
      {"3:2:0:0:0", "is not a device address"},
      {"-3:2:0", "is not a device address"},
      {"3:2:8", "LUN 8 is above the 7"},
      {"256:0:0", "at most 255"},
      {"0:0:2:0", "no device that the transport reaches is at 0:0:2:0"},
      {"3:0:2:1", "no device that the transport reaches is at 3:0:2:1"},
      {dev + "/missing", "No such file or directory"},
      {dev + "/plain-file", "is not a SCSI device node"},
      {dev + "/vda", "is not a SCSI device"},
      {"3:2:\x1b[31m", "'3:2:?[31m' is not a device address"},  // no terminal escapes echoed
  };
  for (const auto& c : cases) {
    const std::string got = Resolve(c.given);
    EXPECT_EQ(got.rfind("refused: ", 0), 0u) << c.given << " -> " << got;
    EXPECT_NE(got.find(c.mentions), std::string::npos) << c.given << " -> " << got;
    EXPECT_EQ(got.find('\n'), std::string::npos) << got;
  }
}

// The limit passed is 255. The cases show the rules: leading zeros stay decimal, 0x or 0X marks
// hex, and an empty string, a bare prefix, a trailing space, a sign, a value over 255 or an
// overflowing value gives no value.
TEST(ParseDecimalOrHex, NeverOctal) {
  const struct {
    const char* text;
    std::optional<unsigned> value;
  } cases[] = {{"010", 10}, {"08", 8}, {"0x1F", 31}, {"0X1f", 31}, {"255", 255}, {"256", std::nullopt},
               {"", std::nullopt}, {"0x", std::nullopt}, {"1 ", std::nullopt}, {"-1", std::nullopt},
               {"99999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseDecimalOrHex(c.text, 255), c.value) << c.text;
}

}  // namespace
