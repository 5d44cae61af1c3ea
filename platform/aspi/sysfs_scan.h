// What sysfs says about the SCSI hosts and the SCSI generic (sg) nodes of this
// machine. Reads only; every oddity in the tree is skipped, never thrown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qvl::aspi {

struct SysfsHost {
  unsigned number = 0;                // N of hostN
  std::string procName;               // driver name; empty when absent or "(null)"
  std::optional<int> thisId;          // "this_id", where a driver exports it
  std::optional<unsigned> maxId;      // "max_id" (target count), likewise
};

struct SysfsSgDevice {
  std::string node;                   // "sgN", the name under /dev
  unsigned sgNumber = 0;
  unsigned host = 0;
  unsigned channel = 0;
  unsigned target = 0;
  std::uint64_t lun = 0;
  std::uint64_t maxSectorsKb = 0;     // from the block queue; 0 = no queue
  int type = -1;                      // the peripheral device type sysfs reports; -1 unknown
  std::string deviceNode;             // "sdb", "sr0", "st0": the block or tape node; empty when none
};

struct SysfsScan {
  std::vector<SysfsHost> hosts;       // by host number
  std::vector<SysfsSgDevice> devices; // by sg number
  // Set when the tree could not be read at all; names the path and the reason.
  std::string hostsError;
  std::string sgError;
};

// Scans `<sysRoot>/class/scsi_host` and `<sysRoot>/class/scsi_generic`.
SysfsScan ScanSysfs(const std::filesystem::path& sysRoot);

// "H:C:T:L" as the kernel names a SCSI device; nullopt for anything else.
struct Hctl {
  unsigned host, channel, target;
  std::uint64_t lun;
};
std::optional<Hctl> ParseHctl(const std::string& name);

}  // namespace qvl::aspi
