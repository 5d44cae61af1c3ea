// The clients of the daemon's own requests: `qvlpwrd status [--json]`,
// `qvlpwrd metrics` and `qvlpwrd ctl reload`. Each prints what the daemon
// answered, or one line on stderr and exits non-zero.
#pragma once

#include <string>

namespace qvl::qvlpwrd {

// argv[1] is "status" or "metrics".
int DaemonQuery(int argc, char** argv, const std::string& defaultSocket);
int ReloadCommand(const std::string& socketPath);

}  // namespace qvl::qvlpwrd
