// qvlscan: runs the tool's device scan through the pass-through library and
// prints the records, as text or JSON.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/loader.h"
#include "tool/scsi/AspiBinding.h"
#include "tool/model/AdapterList.h"
#include "tool/scsi/DeviceScan.h"
#include "tool/scsi/ScanReport.h"

namespace {

constexpr char kUsage[] =
    "usage: qvlscan [--json] [--wake] | --version\n"
    "Scans every host adapter, target and LUN through libwnaspi32.so and prints\n"
    "what was found: each device's adapter:target:LUN, its kernel address H:C:T:L,\n"
    "its block or tape device and its /dev/sgN. A stopped disk is not started: its\n"
    "cache states show as not read, with the reason; --wake starts it and reads them,\n"
    "as the window's scan does. QVL_ASPI chooses the transport: emulated,\n"
    "emulated:FILE.json, sg. QVL_VIRTUAL_TIME=1 runs the scan on virtual time: an\n"
    "emulated disk's spin-up then takes no real time (for scripts and tests).\n";

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  ScanOptions options;
  // Off unless --wake is given: the command line leaves a stopped disk stopped and reports its
  // cache states as not read.
  options.wake = false;
  // Arguments are read left to right. --version or --help returns at once, so "--json --version"
  // prints only the version. An unknown argument exits with 2 before the library is loaded.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--wake") == 0) {
      options.wake = true;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("qvlscan %s\n", QVL_VERSION);
      return 0;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "qvlscan: '%s' is not an option of qvlscan (see qvlscan --help)\n", argv[i]);
      return 2;
    }
  }

  // Installed before the library starts, so its thread runs on it too; never
  // destroyed, since that thread may outlive main().
  std::optional<qvl::VirtualClock::Participant> participant;
  // Only the exact value "1" turns on virtual time; any other value keeps the real clock.
  if (const char* v = std::getenv("QVL_VIRTUAL_TIME"); v != nullptr && std::strcmp(v, "1") == 0) {
    auto* virtualClock = new qvl::VirtualClock;
    qvl::SetClock(virtualClock);
    // Lives until main returns, tying this thread to the virtual clock for the whole scan.
    participant.emplace(*virtualClock);
  }

  HMODULE library = LoadAspiForCommandLine("qvlscan");
  // A library that could not be loaded ends the run with 1.
  if (library == nullptr) return 1;

  if (EnumerateDevices(options) == 0) {
    // A transport that could not start has already said why on stderr.
    auto startupError = reinterpret_cast<const char* (*)()>(GetProcAddress(library, "QvlAspiStartupError"));
    // The entry point may be absent. Its absence, or a null answer from it, means nothing was
    // explained yet, so the generic message is printed. The exit code is 1 in every case.
    bool explained = startupError != nullptr && startupError() != nullptr;
    if (!explained) std::fputs("qvlscan: no host adapters found\n", stderr);
    CloseAspiForCommandLine(library);
    return 1;
  }
  // Both formats read the list the scan built from its head; the list is freed only after the
  // report is printed.
  std::string report = json ? FormatScanJson(adapterListHead) : FormatScanText(adapterListHead);
  std::fputs(report.c_str(), stdout);

  // The records are freed while the library is still loaded; the library is closed last.
  FreeAdapterList();
  CloseAspiForCommandLine(library);
  return 0;
}
