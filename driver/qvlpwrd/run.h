// "qvlpwrd run": the driver on an emulated machine in real time, in the
// foreground until SIGTERM or SIGINT, with its control socket, telling on
// stderr each spin-down, spin-up and failed command with the disk's
// address.
#pragma once

#include <iosfwd>
#include <string>

namespace qvl::qvlpwrd {

struct RunOptions {
  std::string machinePath;
  std::string registryPath;  // the store the driver reads and writes
  std::string socketPath;
};

// 0 after a clean stop; 1 when the machine, the store, the driver or the
// socket could not be set up.
int RunDaemon(const RunOptions& options, std::ostream& log);

}  // namespace qvl::qvlpwrd
