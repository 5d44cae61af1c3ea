// Every disk the driver holds, as `qvlpwrd status` and `qvlpwrd metrics`
// show it: its address and device, its state and idle count from the
// driver, and what the daemon recorded of its spin-downs, spin-ups and wear.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/filter.h"
#include "driver/qvlpwrd/power_record.h"

namespace qvl::qvlpwrd {

struct DiskStatus {
  DiskAddress address;
  std::string device;  // "sda", or "" where the machine has no such name
  ULONG diskNumber = 0;
  LONG state = PWR_UNMANAGED;
  ULONG idleSeconds = 0;
  ULONG idleLimit = 0;
  LONG powerDownQuarter = -1;
  LONG powerUpQuarter = -1;
  PowerHistory history;
};

struct DaemonStatus {
  std::int64_t now = 0;  // system time, 100-ns units since 1601
  bool powerManagement = false;
  unsigned wearWarningYears = 0;
  std::vector<DiskStatus> disks;
};

using DeviceNameOf = std::function<std::string(const DiskAddress&)>;

// Reads every disk filter of `driver`; the caller keeps disks from coming
// and going meanwhile. Sends nothing to any disk.
DaemonStatus CollectStatus(PDRIVER_OBJECT driver, const PowerRecord& record, const DeviceNameOf& names,
                           unsigned wearWarningYears);

std::string StatusJson(const DaemonStatus& status);
// OpenMetrics text, "# EOF" last.
std::string MetricsText(const DaemonStatus& status);
// The table `qvlpwrd status` prints, from the JSON the daemon answered;
// false when the text is not that JSON.
bool StatusTable(const std::string& json, std::string& table);

// "active", "stopped", "stopping", "starting" or "unmanaged".
const char* StateWord(LONG state);

}  // namespace qvl::qvlpwrd
