// "qvlpwrd simulate": the driver's start on a simulated machine under a
// virtual clock, told as text. The store is read into memory first, so a
// simulation never changes the user's settings or the driver's values.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace qvl::qvlpwrd {

struct SimulateOptions {
  std::string machinePath;
  std::string registryPath;          // empty: QVL_REGISTRY or the default hive
  int seconds = 0;                   // virtual seconds to run after the start
  std::optional<int> startOfDay;     // local seconds since midnight; none: now
};

// Exit code: 0 when the simulation ran (whether or not the driver loaded),
// 1 when the machine or the store could not be read.
int RunSimulate(const SimulateOptions& options, std::ostream& out, std::ostream& err);

// "HH:MM" or "HH:MM:SS" as seconds since midnight; none when malformed.
std::optional<int> ParseTimeOfDay(const std::string& text);

}  // namespace qvl::qvlpwrd
