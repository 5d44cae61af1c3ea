// This machine's SCSI disks as sysfs shows them: each scsi_disk H:C:T:L, its
// block device, its partitions and the block layer's counters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/scsi_disk.h"

namespace qvl::kernel::real {

struct PartitionInfo {
  unsigned number = 0;         // sdb3 -> 3
  std::string name;            // "sdb3"
  std::uint64_t startSector = 0;   // in 512-byte units, as sysfs counts
  std::uint64_t sectors = 0;
};

struct DiskInfo {
  linux_scsi::ScsiDeviceAddress address;
  std::string blockName;       // "sdb"
  std::uint64_t sectors = 0;   // 512-byte units
  unsigned logicalBlockSize = 512;
  bool removable = false;
  bool ata = false;            // an ATA disk behind libata
  std::vector<PartitionInfo> partitions;  // by number
};

// "H:C:T:L" into an address; nothing when the text is not one.
std::optional<linux_scsi::ScsiDeviceAddress> ParseAddress(const std::string& text);
using linux_scsi::AddressText;

// Every SCSI disk with a block device, in address order. A disk whose block
// device has not appeared yet is left out (it is found at a later scan).
std::vector<DiskInfo> ScanDisks(const std::filesystem::path& sysRoot);

// Completed reads and writes of a block device or partition from its stat
// file ("block/sdb/stat", "block/sdb/sdb1/stat"); nothing when unreadable.
struct IoCounters {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};
std::optional<IoCounters> ReadCounters(const std::filesystem::path& statFile);

std::filesystem::path DiskStatFile(const std::filesystem::path& sysRoot, const std::string& blockName);
std::filesystem::path PartitionStatFile(const std::filesystem::path& sysRoot, const std::string& blockName,
                                        const std::string& partitionName);

}  // namespace qvl::kernel::real
