// The scan's records as stable text and as JSON, for qvlscan and scripts.
#pragma once

#include <string>

#include "tool/model/device_records.h"

// One line per adapter and per device, in list order.
std::string FormatScanText(const AdapterRecord* head);
std::string FormatScanJson(const AdapterRecord* head);

// "disk", "tape", ... for a peripheral device type.
const char* DeviceTypeName(std::uint8_t deviceType);
