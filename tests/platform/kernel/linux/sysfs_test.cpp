// Reading this machine's disks from sysfs: which entries are disks, their
// partitions in number order, and the block layer's counters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/kernel/linux/sysfs.h"
#include "support/temp_dir.h"

namespace qvl::kernel::real {
namespace {

namespace fs = std::filesystem;

class SysfsTest : public ::testing::Test {
 protected:
  // Makes a disk entry under class/scsi_disk plus its block directory; an entry whose device has
  // no block directory is not counted as a disk yet.
  void Disk(const std::string& address, const std::string& name) {
    fs::create_directories(Sys() / "class" / "scsi_disk" / address / "device" / "block" / name);
    fs::create_directories(Sys() / "block" / name);
  }
  // The start is 2048 times the number, so partition 10 starts at sector 20480.
  void Partition(const std::string& disk, unsigned number) {
    const fs::path dir = Sys() / "block" / disk / (disk + std::to_string(number));
    fs::create_directories(dir);
    std::ofstream(dir / "partition") << number << "\n";
    std::ofstream(dir / "start") << 2048 * number << "\n";
  }
  // The temporary directory plays the root of /sys for ScanDisks and the counter reads.
  fs::path Sys() const { return fs::path(dir_.path()); }
  test::TempDir dir_;
};

// Addresses sort by their numbers: "10:0:0:0" sorts before "2:…" as text, yet is expected last.
TEST_F(SysfsTest, DisksAreThoseWithABlockDeviceInAddressOrder) {
  Disk("10:0:0:0", "sdc");
  Disk("2:0:1:0", "sdb");
  Disk("2:0:0:0", "sda");
  // Not yet a block device: found at a later scan.
  fs::create_directories(Sys() / "class" / "scsi_disk" / "3:0:0:0" / "device");
  // Not an address.
  fs::create_directories(Sys() / "class" / "scsi_disk" / "bogus" / "device" / "block" / "sdz");
  // Created 10, 2, 1 and expected 1, 2, 10; as names, "sda10" would come before "sda2".
  Partition("sda", 10);
  Partition("sda", 2);
  Partition("sda", 1);
  // A directory of the block device that is no partition.
  fs::create_directories(Sys() / "block" / "sda" / "queue");
  // The queue directory is not a partition, but its block size file sets disks[0] to 4096.
  std::ofstream(Sys() / "block" / "sda" / "queue" / "logical_block_size") << 4096 << "\n";

  const std::vector<DiskInfo> disks = ScanDisks(Sys());
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(AddressText(disks[0].address) + " " + disks[0].blockName, "2:0:0:0 sda");
  EXPECT_EQ(AddressText(disks[1].address) + " " + disks[1].blockName, "2:0:1:0 sdb");
  EXPECT_EQ(AddressText(disks[2].address) + " " + disks[2].blockName, "10:0:0:0 sdc");
  EXPECT_EQ(disks[0].logicalBlockSize, 4096u);
  EXPECT_EQ(disks[1].logicalBlockSize, 512u) << "the default when the queue says nothing";
  ASSERT_EQ(disks[0].partitions.size(), 3u);
  EXPECT_EQ(disks[0].partitions[0].name, "sda1");
  EXPECT_EQ(disks[0].partitions[1].name, "sda2");
  EXPECT_EQ(disks[0].partitions[2].name, "sda10");
  EXPECT_EQ(disks[0].partitions[2].startSector, 20480u);
}

TEST_F(SysfsTest, AddressesAndCounters) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Valid addresses have four decimal fields; three fields, trailing text, letters or an empty
  // string are rejected.
  for (const Case& c : {Case{"0:0:0:0", true}, Case{"300:1:2:3", true}, Case{"0:0:0", false},
                        Case{"0:0:0:0x", false}, Case{"a:b:c:d", false}, Case{"", false}}) {
    std::optional<linux_scsi::ScsiDeviceAddress> address = ParseAddress(c.text);
    EXPECT_EQ(address.has_value(), c.valid) << c.text;
    if (address) {
      // A valid address prints back as the exact text it was parsed from.
      EXPECT_EQ(AddressText(*address), c.text);
    }
  }

  // reads, reads merged, sectors read, ms reading, writes, ...
  std::ofstream(Sys() / "stat") << "    1520      12    98234     871     3341      77   40112    2210 0 1900 3081\n";
  // A stat line with too few fields gives no counters, and so does a missing file.
  std::ofstream(Sys() / "short") << "1 2 3\n";
  std::optional<IoCounters> counters = ReadCounters(Sys() / "stat");
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->reads, 1520u);
  // writes is the fifth field of the stat line.
  EXPECT_EQ(counters->writes, 3341u);
  EXPECT_FALSE(ReadCounters(Sys() / "short"));
  EXPECT_FALSE(ReadCounters(Sys() / "missing"));
}

}  // namespace
}  // namespace qvl::kernel::real
