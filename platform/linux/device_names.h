// How Linux names a SCSI device: its kernel address H:C:T:L, its generic
// node /dev/sgN and its block or tape node (/dev/sdX, /dev/srN, /dev/stN),
// and the way back from any of those names (or a link to one, such as
// /dev/disk/by-id/...) to the address. Reads sysfs only; sends nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/scsi_disk.h"

namespace qvl::linux_scsi {

// "H:C:T:L" with four decimal numbers, the LUN at most 255 (what every
// address of this system holds); nullopt for anything else.
std::optional<ScsiDeviceAddress> ParseAddressText(const std::string& text);

struct DeviceNodes {
  std::string generic;  // "/dev/sg3", or empty
  std::string device;   // "/dev/sdb", "/dev/sr0", "/dev/st0", or empty
};

// The nodes sysfs lists for the SCSI device at `address`, or below the SCSI
// device's own sysfs directory.
DeviceNodes NodesOf(const std::filesystem::path& sysRoot, const ScsiDeviceAddress& address);
DeviceNodes NodesInDirectory(const std::filesystem::path& scsiDevice);

// The SCSI device that a device node names: `path` may be a link (it is
// followed), a partition (its disk is meant), a generic, block or tape node.
// Only the node's name is looked up in sysfs, so a tree for tests needs no
// real device files. On failure `why` says what was wrong.
std::optional<ScsiDeviceAddress> AddressOfDevicePath(const std::filesystem::path& sysRoot, const std::string& path,
                                                     std::string& why);

}  // namespace qvl::linux_scsi
