// A machine file as QVL_ASPI=emulated:FILE.json loads it. A refused file gets
// one line naming the fault; an accepted one must answer the commands the
// tool and the driver send to every device it describes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emulation/machine.h"
#include "fuzz/emulation_checks.h"
#include "fuzz/fuzz_input.h"

using namespace qvl::emulation;

namespace {

void Ask(Machine& machine, std::uint8_t adapter, std::uint8_t target, std::uint8_t lun,
         std::vector<std::uint8_t> cdb, std::uint32_t transferLength, std::int64_t nowMs) {
  CommandRequest request;
  request.cdb = cdb;
  request.transferLength = transferLength;
  request.nowMs = nowMs;
  qvl::fuzz::CheckAnswerShape(request, machine.Execute(adapter, target, lun, request), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto machine = Machine::FromJson(text, error);
  if (machine == nullptr) {
    FUZZ_CHECK(!error.empty());
    // One line, and nothing in it that a terminal would take as a control.
    FUZZ_CHECK(std::none_of(error.begin(), error.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
    return 0;
  }
  FUZZ_CHECK(error.empty());
  FUZZ_CHECK(machine->AdapterCount() <= 255);
  for (std::size_t a = 0; a < machine->AdapterCount(); ++a) {
    const AdapterModel& model = machine->Adapter(a);
    FUZZ_CHECK(model.number == a);
    FUZZ_CHECK(model.Name().size() <= 16);
    const auto adapter = static_cast<std::uint8_t>(a);
    std::int64_t nowMs = 0;
    for (Device* device : machine->Devices(adapter)) {
      const auto t = device->Target();
      const auto l = device->Lun();
      FUZZ_CHECK(t <= 15 && l <= 7 && t != model.scsiId);
      Ask(*machine, adapter, t, l, {0x12, 0, 0, 0, 36, 0}, 36, nowMs);
      Ask(*machine, adapter, t, l, {0x12, 0, 0, 0, 0xFF, 0}, 0xFF, nowMs);
      Ask(*machine, adapter, t, l, {0x00, 0, 0, 0, 0, 0}, 0, nowMs);
      Ask(*machine, adapter, t, l, {0x03, 0, 0, 0, 18, 0}, 18, nowMs);
      for (std::uint8_t pc = 0; pc < 4; ++pc) {
        Ask(*machine, adapter, t, l, {0x1A, 0x08, static_cast<std::uint8_t>(pc << 6 | 0x3F), 0, 0xFF, 0}, 0xFF, nowMs);
        Ask(*machine, adapter, t, l, {0x1A, 0x00, static_cast<std::uint8_t>(pc << 6 | 0x08), 0, 0xFF, 0}, 0xFF, nowMs);
      }
      Ask(*machine, adapter, t, l, {0x1B, 0, 0, 0, 0x01, 0}, 0, nowMs);
      Ask(*machine, adapter, t, l, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, nowMs);
      Ask(*machine, adapter, t, l, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, nowMs + 600000);
      nowMs += 700000;
    }
  }
  return 0;
}
