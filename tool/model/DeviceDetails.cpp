#include "tool/model/DeviceDetails.h"

#include <map>
#include <mutex>
#include <tuple>

namespace {

using Address = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>;

std::mutex mutex;
std::map<Address, DeviceDetails>& Table() {
  static std::map<Address, DeviceDetails> table;
  return table;
}

}  // namespace

void RememberDeviceDetails(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun, DeviceDetails details) {
  std::lock_guard lock(mutex);
  Table()[Address{adapter, target, lun}] = std::move(details);
}

const DeviceDetails* DetailsOf(const DeviceRecord& device) {
  if (device.adapter == nullptr) return nullptr;
  std::lock_guard lock(mutex);
  // Entries are never erased but by ForgetDeviceDetails, which runs with the
  // records themselves, so the pointer stays valid as long as they do.
  const auto it = Table().find(Address{device.adapter->adapterNumber, device.target, device.lun});
  return it == Table().end() ? nullptr : &it->second;
}

void ForgetDeviceDetails() {
  std::lock_guard lock(mutex);
  Table().clear();
}

std::string KernelAddressText(const KernelNames& n) {
  return std::to_string(n.host) + ":" + std::to_string(n.channel) + ":" + std::to_string(n.target) + ":" +
         std::to_string(n.lun);
}
