// The scan of host adapters, targets and LUNs into records, for the window
// (once at start), qvl and qvlscan.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tool/model/device_records.h"

struct ScanOptions {
  // The window's scan starts a stopped disk to read its caching page. Without
  // `wake` such a disk is left stopped and its cache states are not read; the
  // reason is kept with the device's details.
  bool wake = true;
  // Called before the LUNs of each target are asked, so that a long scan can
  // show where it is.
  std::function<void(std::uint8_t adapter, std::uint8_t target)> progress;
};

// 0 when ASPI reports no host adapter, else 1. Builds the whole adapter list.
int EnumerateDevices();
int EnumerateDevices(const ScanOptions& options);

// Fills, classifies, names, probes (direct-access devices only) and links
// `record`.
void BuildDeviceRecord(AdapterRecord* adapter, std::uint8_t target, std::uint8_t lun,
                       const std::uint8_t inquiry[36], DeviceRecord* record, bool wake = true);

// Reads the current write and read cache state from the caching page. With
// `wake` a stopped unit is started first, as the device pages do; without it
// a stopped unit is sent nothing more and the reason is returned.
std::string ProbeCacheState(DeviceRecord* device, bool wake = true);

// Looks up and keeps the names the transport gives the device (no command).
void RememberNames(const DeviceRecord* device);
