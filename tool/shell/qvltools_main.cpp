// The program: the application object and the framework's entry.
#include <cstdio>
#include <cstring>

#include "tool/shell/qvltools.h"

// The one application object, built as a global before main runs.
CQvltoolsApp theApp;

namespace {

// Printed verbatim for --help or -h.
constexpr char kUsage[] =
    "usage: qvltools [--help]\n"
    "Shows the SCSI host adapters, targets and LUNs of this machine in a window: what each device\n"
    "is, its mode pages, caches, removable medium and power management.\n"
    "\n"
    "Only one copy runs per user and display; starting it again brings the running copy back.\n"
    "\n"
    "Environment:\n"
    "  QVL_ASPI      the SCSI transport: emulated, emulated:FILE.json, sg, or iscsi://HOST[:PORT]/IQN\n"
    "                (unset: sg when /dev/sg* devices exist, otherwise the emulated demo machine)\n"
    "  QVL_REGISTRY  the settings store (default /var/lib/qvltools/registry.db, shared with qvlpwrd)\n"
    "\n"
    "For scripts, qvl and qvlscan do the same jobs on the command line.\n";

}  // namespace

int main(int argc, char** argv) {
  // Any argument matching --help or -h, in any position, wins; all others are left alone and
  // passed with the rest to AfxWinMain.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      // Exits with 0 before any window is opened.
      return 0;
    }
  }
  // The process exit code is whatever AfxWinMain returns.
  return AfxWinMain(argc, argv);
}
