// What the tool knows of a scanned device beyond its record: the names Linux
// gives it, and why its cache states were not read. The records keep the
// layout every page reads, so this lives beside them, by ASPI address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tool/model/device_records.h"

struct KernelNames {
  unsigned host = 0, channel = 0, target = 0, lun = 0;  // H:C:T:L
  std::string generic;                                  // "/dev/sg3", or empty
  std::string device;                                   // "/dev/sdb", or empty
};

struct DeviceDetails {
  std::optional<KernelNames> names;
  // Set when the scan left the caches unread on purpose (a stopped disk it
  // was not to start): the reason, for the report.
  std::string cacheNotRead;
};

void RememberDeviceDetails(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun, DeviceDetails details);
// Null when nothing is known of the device.
const DeviceDetails* DetailsOf(const DeviceRecord& device);
void ForgetDeviceDetails();

// "H:C:T:L".
std::string KernelAddressText(const KernelNames& names);
