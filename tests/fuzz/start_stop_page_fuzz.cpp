// A Start-Stop Cycle Counter log page as a disk returns it, through the
// decoder the daemon reads it with: the decoder stays inside what came back,
// accepts only page 0Eh, and whatever it reads gives a finite, non-negative
// number of years left at any rate.
#include <cmath>
#include <cstdint>
#include <span>

#include "driver/qvlpwrd/wear.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qvl::qvlpwrd::StartStopCounters counters;
  const bool decoded = qvl::qvlpwrd::DecodeStartStopPage(std::span<const std::uint8_t>(data, size), counters);
  if (!decoded) return 0;
  FUZZ_CHECK(size >= 4 && (data[0] & 0x3F) == 0x0E);
  for (double perDay : {0.5, 1.0, 1000.0}) {
    const auto years = qvl::qvlpwrd::YearsOfCyclesLeft(counters, perDay);
    if (years) FUZZ_CHECK(std::isfinite(*years) && *years >= 0);
  }
  return 0;
}
