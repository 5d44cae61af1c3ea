// What tells one device from another of the same model: the unit serial
// number (VPD 80h), the device identifiers (VPD 83h) and, for a disk, its
// capacity. Read only: a stopped disk is not started for its capacity.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tool/model/device_records.h"

struct DeviceDesignator {
  const char* kind;  // "NAA", "EUI-64", "SCSI name"
  std::string text;  // "naa.50014EE0A1B2C3D4", "eui.0123456789ABCDEF", the name (escaped)
};

struct DiskCapacity {
  std::uint64_t blocks = 0;
  std::uint32_t blockSize = 0;
};

enum class CapacityState { NotADisk, Read, NotRunning, Refused };

struct DeviceIdentity {
  std::optional<std::string> serialNumber;  // escaped, blanks around it dropped
  std::vector<DeviceDesignator> designators;
  CapacityState capacityState = CapacityState::NotADisk;
  DiskCapacity capacity;  // with CapacityState::Read
};

// The pages the unit lists in VPD 00h (none when the reply is not that page).
std::vector<std::uint8_t> ParseSupportedVpdPages(std::span<const std::uint8_t> page);
// VPD 80h's serial number, or none when the reply is not that page.
std::optional<std::string> ParseUnitSerialNumber(std::span<const std::uint8_t> page);
// The designators of VPD 83h that name the logical unit and that this tool
// shows (NAA, EUI-64, SCSI name string), in the order they stand. A
// descriptor whose length runs past the reply ends the list.
std::vector<DeviceDesignator> ParseDeviceIdentification(std::span<const std::uint8_t> page);

// Asks the device: VPD 00h, then 80h and 83h where listed; for a disk (type
// 0) TEST UNIT READY, and only when that succeeds READ CAPACITY(10), then
// (16) when the disk is larger than (10) can tell.
DeviceIdentity ReadDeviceIdentity(const DeviceRecord* device);
