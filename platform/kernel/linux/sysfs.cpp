/*
 * Lists this machine's SCSI disks by walking sysfs under a given root. Each scsi_disk entry whose
 * name parses as H:C:T:L is paired with the first block device under its device/block directory.
 * That block directory supplies size, logical block size, the removable flag and the partitions.
 * Number files that are missing or unreadable fall back to defaults instead of failing the scan.
 * Stat file paths are built beside the block directory, and ReadCounters takes completed reads and
 * writes from those files.
 */
#include "platform/kernel/linux/sysfs.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace qvl::kernel::real {

namespace fs = std::filesystem;

namespace {

// Takes the first unsigned decimal in the file; a missing file or a non-number gives nothing, so
// each caller picks its own default.
std::optional<std::uint64_t> ReadNumber(const fs::path& file) {
  std::ifstream in(file);
  std::uint64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<linux_scsi::ScsiDeviceAddress> ParseAddress(const std::string& text) {
  unsigned h, c, t, l;
  char tail;
  // The trailing %c catches extra text: "1:0:0:0" converts 4 fields and is accepted, "1:0:0:0x"
  // converts 5 and "1:0:0" converts 3, and both of those are refused.
  if (std::sscanf(text.c_str(), "%u:%u:%u:%u%c", &h, &c, &t, &l, &tail) != 4) return std::nullopt;
  return linux_scsi::ScsiDeviceAddress{h, c, t, l};
}

std::vector<DiskInfo> ScanDisks(const fs::path& sysRoot) {
  std::vector<DiskInfo> disks;
  std::error_code ec;
  // With an error code, a missing class directory gives an empty loop instead of an exception, so
  // a machine without the scsi_disk class yields an empty list.
  for (const fs::directory_entry& entry : fs::directory_iterator(sysRoot / "class" / "scsi_disk", ec)) {
    std::optional<linux_scsi::ScsiDeviceAddress> address = ParseAddress(entry.path().filename().string());
    if (!address) continue;
    DiskInfo disk;
    disk.address = *address;
    std::error_code blockEc;
    // Takes whichever entry the directory lists first and stops there.
    for (const fs::directory_entry& block : fs::directory_iterator(entry.path() / "device" / "block", blockEc)) {
      disk.blockName = block.path().filename().string();
      break;
    }
    if (disk.blockName.empty()) continue;
    const fs::path blockDir = sysRoot / "block" / disk.blockName;
    disk.sectors = ReadNumber(blockDir / "size").value_or(0);
    disk.logicalBlockSize = static_cast<unsigned>(ReadNumber(blockDir / "queue" / "logical_block_size").value_or(512));
    // A file that holds 0 is treated like a missing one.
    if (disk.logicalBlockSize == 0) disk.logicalBlockSize = 512;
    disk.removable = ReadNumber(blockDir / "removable").value_or(0) == 1;
    disk.ata = linux_scsi::BehindLibata(sysRoot, disk.address);
    std::error_code partEc;
    for (const fs::directory_entry& child : fs::directory_iterator(blockDir, partEc)) {
      // Only partition children have a "partition" file; the other entries of the block directory
      // have none and are skipped, as is a partition number of 0.
      std::optional<std::uint64_t> number = ReadNumber(child.path() / "partition");
      if (!number || *number == 0) continue;
      PartitionInfo partition;
      partition.number = static_cast<unsigned>(*number);
      partition.name = child.path().filename().string();
      partition.startSector = ReadNumber(child.path() / "start").value_or(0);
      partition.sectors = ReadNumber(child.path() / "size").value_or(0);
      disk.partitions.push_back(partition);
    }
    // Directory order is unspecified, so partitions are sorted by number: sdb2 comes before sdb10.
    std::sort(disk.partitions.begin(), disk.partitions.end(),
              [](const PartitionInfo& a, const PartitionInfo& b) { return a.number < b.number; });
    disks.push_back(std::move(disk));
  }
  // Tuples compare field by field, so 0:0:1:0 sorts before 1:0:0:0 and 1:0:0:0 before 1:0:0:1.
  auto key = [](const DiskInfo& d) {
    return std::tuple(d.address.host, d.address.channel, d.address.target, d.address.lun);
  };
  std::sort(disks.begin(), disks.end(), [&](const DiskInfo& a, const DiskInfo& b) { return key(a) < key(b); });
  return disks;
}

std::optional<IoCounters> ReadCounters(const fs::path& statFile) {
  // reads, reads merged, sectors read, ms reading, writes, ...
  std::ifstream in(statFile);
  // Needs the first five whitespace-separated fields; a file with fewer gives nothing. Field 0 is
  // taken as reads and field 4 as writes.
  std::uint64_t f[5];
  for (std::uint64_t& v : f) {
    if (!(in >> v)) return std::nullopt;
  }
  return IoCounters{f[0], f[4]};
}

fs::path DiskStatFile(const fs::path& sysRoot, const std::string& blockName) {
  return sysRoot / "block" / blockName / "stat";
}

fs::path PartitionStatFile(const fs::path& sysRoot, const std::string& blockName, const std::string& partitionName) {
  return sysRoot / "block" / blockName / partitionName / "stat";
}

}  // namespace qvl::kernel::real
