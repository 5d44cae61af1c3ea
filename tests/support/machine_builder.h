// Small machines for tests, built in code: adapters with raw identifier and
// HA_Unique bytes, devices from models.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulation/machine.h"

namespace qvl::test {

class MachineBuilder {
 public:
  // An adapter whose identifier is `name` followed by the bytes `after`.
  MachineBuilder& Adapter(const std::string& name, std::uint8_t maxTargets = 8,
                          std::vector<std::uint8_t> after = {}) {
    emulation::Machine::AdapterSlot slot;
    slot.model.number = static_cast<std::uint8_t>(slots_.size());
    slot.model.scsiId = 7;
    std::size_t n = std::min<std::size_t>(name.size(), 16);
    std::memcpy(slot.model.identifier.data(), name.data(), n);
    for (std::size_t i = 0; i < after.size() && n + i < 16; ++i) slot.model.identifier[n + i] = after[i];
    slot.model.unique[3] = maxTargets;
    slot.model.unique[5] = 0x01;  // 64 KiB maximum transfer
    slots_.push_back(std::move(slot));
    return *this;
  }

  MachineBuilder& InquiryFails() {
    slots_.back().model.inquiryFails = true;
    return *this;
  }

  // A device on the last adapter added.
  MachineBuilder& Device(emulation::DeviceModel model) {
    slots_.back().devices.push_back(std::make_unique<emulation::Device>(std::move(model)));
    return *this;
  }

  std::unique_ptr<emulation::Machine> Build() {
    return std::make_unique<emulation::Machine>(std::move(slots_));
  }

 private:
  std::vector<emulation::Machine::AdapterSlot> slots_;
};

inline emulation::DeviceModel DeviceAt(std::uint8_t target, std::uint8_t lun, std::uint8_t type,
                                       const char* vendor = "QUORVEL", const char* product = "TEST UNIT") {
  emulation::DeviceModel m;
  m.target = target;
  m.lun = lun;
  m.type = type;
  m.vendor = vendor;
  m.product = product;
  m.blocks = 2048;
  return m;
}

}  // namespace qvl::test
