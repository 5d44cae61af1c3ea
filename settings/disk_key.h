// The key of a disk's settings, the one place where the tool's side and the
// driver's side agree on it: below the service key, "ScsiPort<port>", then
// "<bus>" as four digits, then "<target><LUN>" as two digits each.
//
// On Linux the port is the kernel's SCSI host number and the bus its channel
// (the H and C of H:C:T:L): the numbers the driver's disks carry and the ASPI
// adapter numbers of the SG_IO transport. Neither changes while other hosts
// come and go, so a disk keeps its settings when a USB reader is unplugged or
// an iSCSI session logs out.
#pragma once

#include <array>
#include <string>

struct DiskKey {
  unsigned port = 0, bus = 0, target = 0, lun = 0;
};

// The three levels, each relative to the service key and ending with the
// one before it: "ScsiPort1", "ScsiPort1\0000", "ScsiPort1\0000\0300".
std::array<std::string, 3> DiskKeyLevels(const DiskKey& key);

// The disk's own key: the last of its levels.
inline std::string DiskKeyPath(const DiskKey& key) { return DiskKeyLevels(key)[2]; }
