// "qvlpwrd simulate": the driver's start on a simulated machine under a
// virtual clock, told as text. The store is read into memory first, so a
// simulation never changes the user's settings or the driver's values.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace qvl::qvlpwrd {

struct SimulateOptions {
  std::string machinePath;
  std::string registryPath;          // empty: QVL_REGISTRY or the default hive
  int seconds = 0;                   // virtual seconds to run after the start
  std::optional<int> startOfDay;     // local seconds since midnight; none: now
  std::string ioPath;                // a scenario to play after the start; empty: none
};

// One line of a scenario: at virtual second `second` after the start, a
// read or write of a partition, a control code, or the answer of a disk's
// next start or stop command.
struct ScenarioEvent {
  enum class Kind { kRead, kWrite, kGetState, kSetState, kSpinDown, kFail };
  int second = 0;
  Kind kind = Kind::kRead;
  unsigned disk = 0;
  unsigned partition = 0;  // kRead, kWrite
  long value = 0;          // kSetState: the state; kSpinDown: minutes, -1 = off; kFail: 1 start, 0 stop
  int line = 0;
};

// The scenario text, one event a line, in time order ("#" starts a comment):
//   T read DISK PARTITION | T write DISK PARTITION | T state DISK |
//   T set-state DISK N | T spindown DISK MINUTES|off | T fail DISK start|stop
// Null and a reason naming the line when it is malformed.
std::optional<std::vector<ScenarioEvent>> ParseScenario(const std::string& text, std::string& error);

// Exit code: 0 when the simulation ran (whether or not the driver loaded),
// 1 when the machine or the store could not be read.
int RunSimulate(const SimulateOptions& options, std::ostream& out, std::ostream& err);

// "HH:MM" or "HH:MM:SS" as seconds since midnight; none when malformed.
std::optional<int> ParseTimeOfDay(const std::string& text);

}  // namespace qvl::qvlpwrd
