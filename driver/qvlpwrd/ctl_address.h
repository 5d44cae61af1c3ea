// The disk a `qvlpwrd ctl` command line names, in any form qvl takes:
//   host:channel:target:LUN   as the daemon's log and lsscsi name it
//   adapter:target:LUN        as qvl scan prints it (the adapter is the SCSI
//                             host; the channel is the one that has the
//                             disk, or left for the daemon to find)
//   a device path             /dev/sdb, /dev/disk/by-id/... (links followed)
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "driver/qvlpwrd/disk_attachment.h"

namespace qvl::qvlpwrd {

// The channel is kAnyChannel when only the daemon can tell it.
struct CtlAddress {
  unsigned port = 0, channel = 0, target = 0, lun = 0;
};

extern const char kCtlAddressForms[];

// nullopt and one line in `why` when `text` names no disk.
std::optional<CtlAddress> ParseCtlAddress(const std::string& text, const std::filesystem::path& sysRoot,
                                          std::string& why);

}  // namespace qvl::qvlpwrd
