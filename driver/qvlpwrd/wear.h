// A disk's Start-Stop Cycle Counter log page (LOG SENSE page 0Eh): the
// start-stop and load-unload cycles it is rated for over its life and those
// it has made, and what a rate of spin-ups leaves of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace qvl::qvlpwrd {

constexpr std::uint8_t kStartStopPage = 0x0E;

struct StartStopCounters {
  std::optional<std::uint32_t> specifiedStartStop;     // parameter 0003h
  std::optional<std::uint32_t> accumulatedStartStop;   // parameter 0004h
  std::optional<std::uint32_t> specifiedLoadUnload;    // parameter 0005h
  std::optional<std::uint32_t> accumulatedLoadUnload;  // parameter 0006h
  friend bool operator==(const StartStopCounters&, const StartStopCounters&) = default;
};

// Decodes the page as LOG SENSE returned it (`page` holds what came back).
// False when it is not page 0Eh or a parameter runs past the page's own
// length; a reply cut short is read as far as it goes. Parameters of other
// codes, or of another length than four bytes, are skipped.
bool DecodeStartStopPage(std::span<const std::uint8_t> page, StartStopCounters& counters);

// The years until the rated start-stop cycles left are used up at
// `spinUpsPerDay`; none when the disk reports no rating or no spin-up
// happened. Zero when the rating is used up already.
std::optional<double> YearsOfCyclesLeft(const StartStopCounters& counters, double spinUpsPerDay);

}  // namespace qvl::qvlpwrd
