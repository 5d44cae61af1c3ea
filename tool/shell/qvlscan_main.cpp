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
#include "tool/shell/DeviceScan.h"
#include "tool/shell/ScanReport.h"

namespace {

int Usage(std::FILE* to = stderr) {
  std::fputs("usage: qvlscan [--json]\n"
             "Scans every host adapter, target and LUN through libwnaspi32.so and prints\n"
             "what was found. QVL_ASPI chooses the transport: emulated, emulated:FILE.json, sg.\n"
             "QVL_VIRTUAL_TIME=1 runs the scan on virtual time: an emulated disk's spin-up\n"
             "then takes no real time (for scripts and tests).\n",
             to);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    } else {
      return Usage();
    }
  }

  // Installed before the library starts, so its thread runs on it too; never
  // destroyed, since that thread may outlive main().
  std::optional<qvl::VirtualClock::Participant> participant;
  if (const char* v = std::getenv("QVL_VIRTUAL_TIME"); v != nullptr && std::strcmp(v, "1") == 0) {
    auto* virtualClock = new qvl::VirtualClock;
    qvl::SetClock(virtualClock);
    participant.emplace(*virtualClock);
  }

  HMODULE library = LoadAspiForCommandLine("qvlscan");
  if (library == nullptr) return 1;

  if (EnumerateDevices() == 0) {
    // A transport that could not start has already said why on stderr.
    auto startupError = reinterpret_cast<const char* (*)()>(GetProcAddress(library, "QvlAspiStartupError"));
    bool explained = startupError != nullptr && startupError() != nullptr;
    if (!explained) std::fputs("qvlscan: no host adapters found\n", stderr);
    UnbindAspiEntryPoints();
    FreeLibrary(library);
    return 1;
  }
  std::string report = json ? FormatScanJson(adapterListHead) : FormatScanText(adapterListHead);
  std::fputs(report.c_str(), stdout);

  FreeAdapterList();
  UnbindAspiEntryPoints();
  FreeLibrary(library);
  return 0;
}
