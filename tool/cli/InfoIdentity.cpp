/*
 * Turns a DeviceIdentity into the label and value rows that `qvl info` prints and into the
 * matching JSON object, with one shared wording for capacity. A missing serial number or an empty
 * designator list becomes "not reported" in the rows and null or an empty array in the JSON.
 * Capacity is left out only for CapacityState::NotADisk. It is shown as figures when read, and
 * otherwise as the refusal sentence that CapacityRefusal chooses.
 */
#include "tool/cli/InfoIdentity.h"

#include <cstdio>

namespace {

// "8388608 blocks of 512 bytes (4.29 GB)", decimal gigabytes as drives are sold.
std::string CapacityText(const DiskCapacity& capacity) {
  // Computed in double so the product cannot overflow an integer; e.g. 8388608 × 512 = 4294967296
  // bytes, which prints as 4.29 GB.
  const double bytes = static_cast<double>(capacity.blocks) * capacity.blockSize;
  char text[96];
  std::snprintf(text, sizeof text, "%llu blocks of %u bytes (%.2f GB)",
                static_cast<unsigned long long>(capacity.blocks), capacity.blockSize, bytes / 1e9);
  return text;
}

const char* CapacityRefusal(CapacityState state) {
  // Only NotRunning has its own wording; every other unread state is reported as a refusal.
  return state == CapacityState::NotRunning ? "not read: the disk is not ready (stopped?); it is not started for this"
                                            : "not read: the disk refused READ CAPACITY";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> IdentityRows(const DeviceIdentity& identity) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("Unit serial number", identity.serialNumber ? *identity.serialNumber : "not reported");
  // Each designator becomes one row named by its kind; an empty list gives a single "not reported"
  // row.
  if (identity.designators.empty()) rows.emplace_back("Device identifier", "not reported");
  for (const auto& designator : identity.designators) rows.emplace_back(std::string(designator.kind) + " identifier", designator.text);
  if (identity.capacityState == CapacityState::Read) rows.emplace_back("Capacity", CapacityText(identity.capacity));
  else if (identity.capacityState != CapacityState::NotADisk) rows.emplace_back("Capacity", CapacityRefusal(identity.capacityState));
  return rows;
}

nlohmann::ordered_json IdentityJson(const DeviceIdentity& identity) {
  using Json = nlohmann::ordered_json;
  Json identifiers = Json::array();
  for (const auto& designator : identity.designators)
    identifiers.push_back({{"type", designator.kind}, {"value", designator.text}});
  // For NotADisk the JSON capacity stays null, whereas the rows leave the Capacity row out
  // altogether.
  Json capacity = nullptr;
  if (identity.capacityState == CapacityState::Read)
    capacity = {{"blocks", identity.capacity.blocks}, {"blockSize", identity.capacity.blockSize}};
  else if (identity.capacityState != CapacityState::NotADisk)
    capacity = {{"notRead", CapacityRefusal(identity.capacityState)}};
  return {{"serialNumber", identity.serialNumber ? Json(*identity.serialNumber) : Json(nullptr)},
          {"identifiers", identifiers},
          {"capacity", capacity}};
}
