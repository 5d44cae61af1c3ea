#pragma once
// The log pages an emulated disk answers LOG SENSE with: the list of
// supported pages (00h) and the Start-Stop Cycle Counter page (0Eh).
#include <cstdint>
#include <optional>
#include <vector>

namespace qvl::emulation {

inline constexpr std::uint8_t kLogSupportedPages = 0x00;
inline constexpr std::uint8_t kLogStartStopCycles = 0x0E;

// What a machine file sets of the start-stop cycle counters. The
// accumulated start-stop count goes up by one at each spin-up.
struct StartStopCycleModel {
  bool present = true;  // false: the disk has no page 0Eh
  std::uint32_t specified = 50'000;
  std::uint32_t accumulated = 0;
  std::optional<std::uint32_t> loadUnloadSpecified;  // parameters 0005h and 0006h, when set
  std::optional<std::uint32_t> loadUnloadAccumulated;
  friend bool operator==(const StartStopCycleModel&, const StartStopCycleModel&) = default;
};

// The whole page, header included, with the parameters from
// `parameterPointer` on.
std::vector<std::uint8_t> StartStopCyclePage(const StartStopCycleModel& model, std::uint32_t accumulated,
                                             std::uint16_t parameterPointer);
std::vector<std::uint8_t> SupportedLogPages(bool startStop);

}  // namespace qvl::emulation
