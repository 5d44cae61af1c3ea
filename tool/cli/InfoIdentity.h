// The rows `qvl info` adds after the device information rows: what tells
// devices apart (serial number, identifiers, a disk's capacity). The
// window's Device Information page does not show them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool/scsi/DeviceIdentity.h"

// Label and value, in the order they are printed.
std::vector<std::pair<std::string, std::string>> IdentityRows(const DeviceIdentity& identity);

// The same for --json: serialNumber, identifiers, capacity (null where not read).
nlohmann::ordered_json IdentityJson(const DeviceIdentity& identity);
