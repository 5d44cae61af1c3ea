#include "emulation/device.h"

namespace qvl::emulation {

Device::Device(DeviceModel model) : model_(std::move(model)) {}

CommandResult Device::Execute(const CommandRequest&) {
  CommandResult result;
  result.status = kStatusCheckCondition;
  result.sense = FixedSense(sense::kInvalidOpcode);
  return result;
}

bool Device::Stopped(std::int64_t) const { return model_.stopped; }
bool Device::SpinningUp(std::int64_t) const { return false; }
std::vector<std::uint8_t> Device::InquiryData() const { return {}; }

}  // namespace qvl::emulation
