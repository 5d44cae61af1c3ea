#include "driver/qvlpwrd/wear.h"

#include <algorithm>

namespace qvl::qvlpwrd {

namespace {
constexpr std::size_t kHeader = 4;
constexpr std::size_t kParameterHeader = 4;
constexpr double kDaysPerYear = 365.25;
}  // namespace

bool DecodeStartStopPage(std::span<const std::uint8_t> page, StartStopCounters& counters) {
  counters = {};
  if (page.size() < kHeader || (page[0] & 0x3F) != kStartStopPage) return false;
  // The page length counts what follows the header. A reply cut short by
  // the allocation length is read as far as it goes; a parameter that runs
  // past the length the page itself gives is malformed.
  const std::size_t declared = kHeader + (page[2] << 8 | page[3]);
  const std::size_t end = std::min<std::size_t>(page.size(), declared);
  for (std::size_t at = kHeader; at < end;) {
    if (at + kParameterHeader > end) return at + kParameterHeader <= declared;
    const unsigned code = page[at] << 8 | page[at + 1];
    const std::size_t length = page[at + 3];
    const std::size_t value = at + kParameterHeader;
    if (value + length > declared) return false;
    if (value + length > end) return true;
    if (length == 4) {
      const std::uint32_t v = static_cast<std::uint32_t>(page[value]) << 24 | page[value + 1] << 16 |
                              page[value + 2] << 8 | page[value + 3];
      switch (code) {
        case 0x0003: counters.specifiedStartStop = v; break;
        case 0x0004: counters.accumulatedStartStop = v; break;
        case 0x0005: counters.specifiedLoadUnload = v; break;
        case 0x0006: counters.accumulatedLoadUnload = v; break;
        default: break;
      }
    }
    at = value + length;
  }
  return true;
}

std::optional<double> YearsOfCyclesLeft(const StartStopCounters& counters, double spinUpsPerDay) {
  if (!counters.specifiedStartStop || !counters.accumulatedStartStop || *counters.specifiedStartStop == 0 ||
      spinUpsPerDay <= 0) {
    return std::nullopt;
  }
  if (*counters.accumulatedStartStop >= *counters.specifiedStartStop) return 0.0;
  const double left = static_cast<double>(*counters.specifiedStartStop - *counters.accumulatedStartStop);
  return left / spinUpsPerDay / kDaysPerYear;
}

}  // namespace qvl::qvlpwrd
