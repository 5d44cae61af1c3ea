/*
 * Routes commands addressed by adapter, target and LUN to the emulated devices. The constructor
 * indexes each adapter's devices into a fixed target-by-LUN table and a bitset of the targets
 * present. Find uses the table for small addresses and searches the device list for larger ones.
 * Execute holds the mutex and turns a missing target into a selection timeout. On a present
 * target, a missing LUN answers INQUIRY with the no-device data and refuses any other command.
 */
#include "emulation/machine.h"

#include <algorithm>

namespace qvl::emulation {

namespace {
bool Printable(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }
}  // namespace

// Copies identifier bytes up to the first one outside 20h–7Eh. For example, "ABC" followed by 01h
// gives "ABC".
std::string AdapterModel::Name() const {
  std::string name;
  for (auto byte : identifier) {
    if (!Printable(byte)) break;
    name.push_back(static_cast<char>(byte));
  }
  return name;
}

// With "ABC" then 01h this returns 1. A zero byte after the name also returns 0, the same as a
// name that fills all 16 bytes.
std::uint8_t AdapterModel::PathId() const {
  for (auto byte : identifier) {
    if (!Printable(byte)) return byte;
  }
  return 0;
}

std::vector<std::uint8_t> NoDeviceInquiry() {
  std::vector<std::uint8_t> data(36, 0);
  data[0] = device_type::kNoDevice;  // qualifier 3, type 1Fh: no device can be attached here
  // Bytes 2 and 3 are both 02h. The additional length of 31 in byte 4 makes the full 5 + 31 = 36
  // bytes.
  data[2] = 0x02;
  data[3] = 0x02;
  data[4] = 31;
  return data;
}

Machine::Machine(std::vector<AdapterSlot> adapters) : adapters_(std::move(adapters)), lookup_(adapters_.size()) {
  for (std::size_t a = 0; a < adapters_.size(); ++a) {
    for (auto& device : adapters_[a].devices) {
      // The target bit is set before the range check, so a target beyond the table still counts as
      // present. The bitset covers all 256 values.
      lookup_[a].targets.set(device->Target());
      if (device->Target() >= Lookup::kTargets || device->Lun() >= Lookup::kLuns) continue;
      Device*& unit = lookup_[a].units[device->Target()][device->Lun()];
      if (unit == nullptr) unit = device.get();  // the first of a doubled address answers, as a search would find it
    }
  }
}

Device* Machine::Find(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun) {
  if (adapter >= adapters_.size()) return nullptr;
  // Inside the table the answer comes from the table alone, and a null entry means there is no
  // such LU without any search.
  if (target < Lookup::kTargets && lun < Lookup::kLuns) return lookup_[adapter].units[target][lun];
  for (auto& device : adapters_[adapter].devices) {
    if (device->Target() == target && device->Lun() == lun) return device.get();
  }
  return nullptr;
}

std::vector<Device*> Machine::Devices(std::uint8_t adapter) {
  std::vector<Device*> devices;
  if (adapter >= adapters_.size()) return devices;
  for (auto& device : adapters_[adapter].devices) devices.push_back(device.get());
  std::sort(devices.begin(), devices.end(), [](const Device* a, const Device* b) {
    return a->Target() != b->Target() ? a->Target() < b->Target() : a->Lun() < b->Lun();
  });
  return devices;
}

bool Machine::TargetPresent(std::uint8_t adapter, std::uint8_t target) const {
  // The adapter must be below AdapterCount, which Execute checks first.
  return lookup_[adapter].targets.test(target);
}

CommandResult Machine::Execute(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun,
                               const CommandRequest& request) {
  // The lock is held across the device's own Execute, so a Lock() holder blocks every command on
  // the machine.
  std::lock_guard lock(mutex_);
  CommandResult result;
  if (adapter >= adapters_.size() || !TargetPresent(adapter, target)) {
    result.hostStatus = kHostSelectionTimeout;
    return result;
  }
  if (Device* device = Find(adapter, target, lun)) return device->Execute(request);

  // The target answers for a logical unit it does not have.
  const auto cdb = request.cdb;
  if (!cdb.empty() && cdb[0] == op::kInquiry) {
    auto data = NoDeviceInquiry();
    std::size_t allocation = data.size();
    // The allocation length comes from CDB bytes 3–4. For example, an allocation of 5 with a
    // transferLength of 255 returns 5 bytes, and a CDB shorter than 5 bytes gets all 36.
    if (cdb.size() >= 5) allocation = (std::size_t{cdb[3]} << 8) | cdb[4];
    data.resize(std::min<std::size_t>({data.size(), allocation, request.transferLength}));
    result.data = std::move(data);
    return result;
  }
  result.status = kStatusCheckCondition;
  result.sense = FixedSense(sense::kLunNotSupported);
  return result;
}

}  // namespace qvl::emulation
