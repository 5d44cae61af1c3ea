// What the device information page shows for an adapter or a device: the
// header lines and the rows of names and values, built from the record
// alone. The page and the command line both print these; neither builds a
// row of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tool/model/device_records.h"

// The rows the page knows, in the order the string table numbers them.
enum class InfoRowName {
  kMaxTransfer,
  kMaxTargets,
  kResidual,
  kAlignment,
  kMediaType,
  kStandards,
  kIso,
  kEcma,
  kAnsi,
  kCapabilities,
  kRelativeAddressing,
  kBusWidth,
  kSynchronous,
  kLinked,
  kCommandQueuing,
  kSoftReset,
};

struct InfoRow {
  InfoRowName name;
  // Heading rows (the standards and capabilities groups) have no value.
  std::optional<std::string> value;
};

struct DeviceInfo {
  // Shown one under the other; the page joins them with CR LF.
  std::vector<std::string> header;
  std::vector<InfoRow> rows;
};

DeviceInfo AdapterInfo(const AdapterRecord& adapter);

// A device's header lines joined with CR LF, as every device page's header
// control shows them.
std::string DeviceHeaderText(const DeviceRecord& device);
DeviceInfo DeviceInfoOf(const DeviceRecord& device);

// The English name of a row, for output without the string table (the
// window loads the same texts by number).
const char* InfoRowLabel(InfoRowName name);
