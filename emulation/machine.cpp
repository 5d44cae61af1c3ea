#include "emulation/machine.h"

namespace qvl::emulation {

std::string AdapterModel::Name() const {
  std::string name;
  for (auto byte : identifier) {
    if (byte < 0x20 || byte > 0x7E) break;
    name.push_back(static_cast<char>(byte));
  }
  return name;
}

std::unique_ptr<Machine> Machine::Demo() { return std::make_unique<Machine>(std::vector<AdapterSlot>{}); }

std::unique_ptr<Machine> Machine::FromJson(std::string_view, std::string& error) {
  error = "machine files are not read yet";
  return nullptr;
}

std::unique_ptr<Machine> Machine::FromFile(const std::string& path, std::string& error) {
  error = path + ": machine files are not read yet";
  return nullptr;
}

Device* Machine::Find(std::uint8_t, std::uint8_t, std::uint8_t) { return nullptr; }
std::vector<Device*> Machine::Devices(std::uint8_t) { return {}; }

CommandResult Machine::Execute(std::uint8_t, std::uint8_t, std::uint8_t, const CommandRequest&) {
  CommandResult result;
  result.hostStatus = kHostSelectionTimeout;
  return result;
}

std::vector<std::uint8_t> NoDeviceInquiry() { return {}; }

}  // namespace qvl::emulation
