// The one-time scan of host adapters, targets and LUNs into records.
#pragma once

#include <cstdint>

#include "tool/model/device_records.h"

// 0 when ASPI reports no host adapter, else 1. Builds the whole adapter list.
int EnumerateDevices();

// Fills, classifies, probes (direct-access devices only) and links `record`.
void BuildDeviceRecord(AdapterRecord* adapter, std::uint8_t target, std::uint8_t lun,
                       const std::uint8_t inquiry[36], DeviceRecord* record);

// Reads the current write and read cache state from the caching page.
void ProbeCacheState(DeviceRecord* device);
