// qvlpwrd: the disk power-management driver as a program.
#include <cstdlib>
#include <iostream>
#include <string>

#include "driver/qvlpwrd/simulate.h"

namespace {

constexpr char kUsage[] =
    "usage: qvlpwrd simulate --machine FILE [--registry FILE] [--seconds N] [--start HH:MM[:SS]] [--io FILE]\n"
    "  --io FILE: a scenario played after the start, one event a line:\n"
    "    T read DISK PARTITION | T write DISK PARTITION | T state DISK | T set-state DISK N |\n"
    "    T spindown DISK MINUTES|off | T fail DISK start|stop    (T: virtual seconds after the start)\n";

int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "qvlpwrd: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (command != "simulate") return Usage("unknown command \"" + command + "\"");
  qvl::qvlpwrd::SimulateOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--machine") {
      options.machinePath = value;
    } else if (arg == "--registry") {
      options.registryPath = value;
    } else if (arg == "--seconds") {
      char* end = nullptr;
      long seconds = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || seconds < 0 || seconds > 7 * 24 * 3600) {
        return Usage("--seconds takes a number of seconds up to a week");
      }
      options.seconds = static_cast<int>(seconds);
    } else if (arg == "--io") {
      options.ioPath = value;
    } else if (arg == "--start") {
      options.startOfDay = qvl::qvlpwrd::ParseTimeOfDay(value);
      if (!options.startOfDay) return Usage("--start takes a local time HH:MM or HH:MM:SS");
    } else {
      return Usage("unknown option " + arg);
    }
  }
  if (options.machinePath.empty()) return Usage("--machine is required");
  return qvl::qvlpwrd::RunSimulate(options, std::cout, std::cerr);
}
