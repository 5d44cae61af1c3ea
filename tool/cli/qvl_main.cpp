// qvl: loads the pass-through library as the tool does and runs the job the
// command line names; only `scan` scans.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/win32/clock.h"
#include "platform/win32/loader.h"
#include "tool/cli/QvlCommands.h"
#include "tool/model/AdapterList.h"
#include "tool/scsi/AspiBinding.h"

int main(int argc, char** argv) {
  if (QvlNeedsNoDevice(argc, argv)) return RunQvl(argc, argv, stdout, stderr);

  // Installed before the library starts, so its thread runs on it too; never
  // destroyed, since that thread may outlive main().
  std::optional<qvl::VirtualClock::Participant> participant;
  if (const char* v = std::getenv("QVL_VIRTUAL_TIME"); v != nullptr && std::strcmp(v, "1") == 0) {
    auto* virtualClock = new qvl::VirtualClock;
    qvl::SetClock(virtualClock);
    participant.emplace(*virtualClock);
  }

  HMODULE library = LoadAspiForCommandLine("qvl");
  if (library == nullptr) return 1;
  const int status = RunQvl(argc, argv, stdout, stderr);
  FreeAdapterList();
  UnbindAspiEntryPoints();
  FreeLibrary(library);
  return status;
}
