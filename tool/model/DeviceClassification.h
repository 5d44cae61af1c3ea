// What a device is, read from its INQUIRY reply: the identity fields of its
// record and the removable class the pages are chosen by.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool/model/device_records.h"

constexpr std::size_t kInquiryReplyLength = 36;

// Fills the identity of `record` (kind, address, type, INQUIRY fields,
// removable class) from a 36-byte standard INQUIRY reply. Leaves the cache
// states and the list links alone.
void FillDeviceRecord(AdapterRecord* adapter, std::uint8_t target, std::uint8_t lun,
                      const std::uint8_t inquiry[kInquiryReplyLength], DeviceRecord* record);

// The removable class from the product and vendor as reported (untrimmed).
RemovableClass ClassifyRemovable(const char* vendor, const char* product, std::uint8_t deviceType);
