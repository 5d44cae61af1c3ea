// The SCSI disk driver's attributes in sysfs that decide what a stopped disk
// does. Linux answers every read and write of a stopped disk's block device
// with an I/O error unless `allow_restart` is 1 (its default is 0); with 1 the
// kernel starts the unit first. Whoever stops a disk must set it.
#pragma once

#include <filesystem>
#include <string>

namespace qvl::linux_scsi {

struct ScsiDeviceAddress {
  unsigned host = 0, channel = 0, target = 0, lun = 0;
};

// "H:C:T:L", as sysfs names the device.
std::string AddressText(const ScsiDeviceAddress& address);

// sysRoot/class/scsi_disk/H:C:T:L
std::filesystem::path ScsiDiskDirectory(const std::filesystem::path& sysRoot, const ScsiDeviceAddress& address);

enum class RestartSetting {
  Allowed,     // was 1 already, or is now
  NotADisk,    // no scsi_disk for the address: no block device to strand
  Refused,     // the attribute exists but could not be read or written
};

struct RestartResult {
  RestartSetting setting = RestartSetting::Refused;
  std::string problem;  // with Refused: the attribute's path and the system's reason
};

// Makes sure the kernel restarts the disk at `address` on demand: reads
// allow_restart and writes 1 when it is not 1 already. An ATA disk behind
// libata needs no restart (the drive leaves standby by itself at the next
// media access, and libata never answers NOT READY for it): Allowed, and the
// attribute is left as it is.
RestartResult AllowRestart(const std::filesystem::path& sysRoot, const ScsiDeviceAddress& address);

// Whether the SCSI device at `address` is an ATA device that libata presents
// as a SCSI device: its sysfs device path runs through an "ataN" port. Such
// a disk's TEST UNIT READY is answered by libata itself, GOOD even in
// standby; only ATA CHECK POWER MODE tells its power state.
bool BehindLibata(const std::filesystem::path& sysRoot, const ScsiDeviceAddress& address);

}  // namespace qvl::linux_scsi
