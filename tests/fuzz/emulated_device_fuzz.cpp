// Commands from an initiator to the demo machine's devices, one after the
// other so that state carries over (a stopped disk, a prevented medium, a
// mode page just selected). Each command in the input:
//   adapter, target, lun, CDB length (0-16), the CDB, transfer length (3 bytes,
//   below 70000), data-out length (2 bytes, below 4097; the bytes that follow,
//   zero-filled where the input ends), then the virtual time that passes (x 100 ms).
#include <cstdint>
#include <memory>
#include <vector>

#include "emulation/machine.h"
#include "fuzz/emulation_checks.h"
#include "fuzz/fuzz_input.h"

using namespace qvl::emulation;

namespace {

// A fresh demo machine for every input, so that a finding replays from its
// input alone. Copying built devices is much cheaper than building them.
std::unique_ptr<Machine> FreshDemo() {
  static const auto prototype = Machine::Demo();
  std::vector<Machine::AdapterSlot> slots(prototype->AdapterCount());
  for (std::size_t a = 0; a < slots.size(); ++a) {
    slots[a].model = prototype->Adapter(a);
    for (const Device* device : prototype->Devices(static_cast<std::uint8_t>(a))) {
      slots[a].devices.push_back(std::make_unique<Device>(*device));
    }
  }
  return std::make_unique<Machine>(std::move(slots));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qvl::fuzz::InputReader input(data, size);
  auto machine = FreshDemo();
  std::int64_t nowMs = 0;
  for (int command = 0; command < 64 && !input.Empty(); ++command) {
    const auto adapter = static_cast<std::uint8_t>(input.Byte() % 3);
    const auto target = static_cast<std::uint8_t>(input.Byte() % 16);
    const auto lun = static_cast<std::uint8_t>(input.Byte() % 4);
    const auto cdb = input.Fixed(input.Byte() % 17);
    CommandRequest request;
    request.cdb = cdb;
    request.transferLength = static_cast<std::uint32_t>(input.Number(3) % 70000);
    const auto dataOut = input.Fixed(input.Number(2) % 4097);
    request.dataOut = dataOut;
    request.nowMs = nowMs;

    const auto result = machine->Execute(adapter, target, lun, request);
    qvl::fuzz::CheckAnswerShape(request, result, false);
    nowMs += 100 * std::int64_t{input.Byte()};
  }
  return 0;
}
