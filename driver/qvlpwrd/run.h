// "qvlpwrd run": the driver in the foreground until SIGTERM or SIGINT, with
// its control socket, on this machine's SCSI disks or, with a machine file,
// on an emulated machine in real time. Every spin-down, spin-up, schedule
// action, failed command and change of a disk's state is logged on stderr
// as the driver reports it, with the disk's address (and, on real disks,
// its block device).
#pragma once

#include <iosfwd>
#include <string>

namespace qvl::qvlpwrd {

struct RunOptions {
  std::string machinePath;   // empty: this machine's disks
  std::string registryPath;  // the store the driver reads and writes
  std::string socketPath;
  std::string sysRoot = "/sys";  // where sysfs is (real disks)
  std::string devRoot = "/dev";  // where the disks' block devices are (real disks)
  std::string metricsFile;       // kept up to date in the OpenMetrics text format when not empty
};

// 0 after a clean stop; 1 when the machine, the store, the driver or the
// socket could not be set up (another daemon on the socket among them).
// SIGHUP reads the settings again. Lines go to `log`, in the journal's form when
// `journal` is set.
int RunDaemon(const RunOptions& options, std::ostream& log, bool journal);

}  // namespace qvl::qvlpwrd
