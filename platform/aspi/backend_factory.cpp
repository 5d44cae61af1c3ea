/*
 * Builds the transport that QVL_ASPI names and records two facts for StartupError and
 * FellBackToEmulated: why a start failed, and whether the emulated machine was picked without
 * being asked for. When the variable is unset, AutomaticBackend tries the SCSI generic nodes and
 * falls back to the demo machine with a note on the given stream. A named choice that fails to
 * load, or an unknown value, goes through Unavailable and gives a NoAdapters backend. Both globals
 * are reset at the start of each MakeBackendFromEnvironment, so they describe only its last call.
 */
#include <glob.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "emulation/machine.h"
#include "platform/aspi/backend.h"
#include "platform/aspi/backend_factory.h"
#include "platform/aspi/emulated_backend.h"
#include "platform/aspi/iscsi_backend.h"
#include "platform/aspi/iscsi_config.h"
#include "platform/aspi/sg_backend.h"

namespace qvl::aspi {
namespace {

// Stands in when the chosen transport cannot start: no adapters at all.
class NoAdapters final : public Backend {
 public:
  int AdapterCount() override { return 0; }
  bool InquireAdapter(std::uint8_t, AdapterInfo&) override { return false; }
  bool ExecuteBlocks() const override { return false; }
  ScsiOutcome Execute(const ScsiCommand&) override {
    ScsiOutcome out;
    out.srbStatus = 0x81;  // SS_INVALID_HA
    return out;
  }
};

// Empty means no startup error; StartupError turns that into null.
std::string g_startupError;
bool g_fellBack = false;

// Records the reason, writes the one stderr line and hands back a backend with no adapters.
std::unique_ptr<Backend> Unavailable(const std::string& why) {
  g_startupError = why;
  std::fprintf(stderr, "wnaspi32: %s; no host adapters available\n", why.c_str());
  return std::make_unique<NoAdapters>();
}

bool SgDevicesPresent(const std::filesystem::path& devRoot) {
  glob_t g{};
  // The pattern needs a digit after "sg", so "sg0" and "sg12" match and a bare "sg" does not; glob
  // returns nonzero when nothing matches.
  bool any = glob((devRoot / "sg[0-9]*").c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  globfree(&g);
  return any;
}

}  // namespace

// The sg backend's messages are gathered in a string first, so that its own problem line can be
// cut out before they reach `errors`.
std::unique_ptr<Backend> AutomaticBackend(const std::filesystem::path& sysRoot, const std::filesystem::path& devRoot,
                                          std::ostream& errors) {
  std::string why;
  if (!SgDevicesPresent(devRoot)) {
    why = "no SCSI generic nodes in " + (devRoot / "sg*").string() + " (is the sg module loaded?)";
  } else {
    std::ostringstream sgLines;
    auto sg = std::make_unique<SgBackend>(sysRoot, devRoot, SgSystemCalls{}, sgLines);
    // The exact text searched for in the sg messages below, so that the reason appears only in the
    // final line.
    const std::string problemLine = "libwnaspi32: sg backend " + sg->StartupProblem() + "\n";
    std::string lines = sgLines.str();
    if (sg->UsableDevices() > 0) {
      errors << lines << std::flush;
      return sg;
    }
    // The devices it named stay named; its own reason goes into the one
    // line below.
    if (!sg->StartupProblem().empty()) {
      // Only the first occurrence is removed.
      if (const auto at = lines.find(problemLine); at != std::string::npos) lines.erase(at, problemLine.size());
      why = "the SCSI generic transport " + sg->StartupProblem();
    } else {
      why = "the SCSI generic transport finds no device it can address";
    }
    errors << lines;
  }
  errors << "libwnaspi32: " << why
         << "; showing the built-in emulated machine instead. Choose a transport with QVL_ASPI: sg for this "
            "machine's SCSI devices anyway, emulated for the emulated machine without this note, or an "
            "iscsi://HOST/TARGET-IQN URL\n"
         << std::flush;
  // Every path that reaches here, with or without sg nodes, ends on the demo machine.
  return std::make_unique<EmulatedBackend>(emulation::Machine::Demo());
}

const char* StartupError() { return g_startupError.empty() ? nullptr : g_startupError.c_str(); }
bool FellBackToEmulated() { return g_fellBack; }

std::unique_ptr<Backend> MakeBackendFromEnvironment() {
  g_startupError.clear();
  g_fellBack = false;
  const char* env = std::getenv("QVL_ASPI");
  std::string choice = env ? env : "";
  if (choice.empty()) {
    auto backend = AutomaticBackend("/sys", "/dev", std::cerr);
    // The fallback is read off the backend's type, since AutomaticBackend returns either sg or the
    // emulated machine.
    g_fellBack = dynamic_cast<EmulatedBackend*>(backend.get()) != nullptr;
    return backend;
  }

  if (choice == "emulated") return std::make_unique<EmulatedBackend>(emulation::Machine::Demo());
  if (choice.rfind("emulated:", 0) == 0) {
    std::string error;
    // "emulated:" is 9 characters, so "emulated:bus.json" gives the file "bus.json".
    auto machine = emulation::Machine::FromFile(choice.substr(9), error);
    if (!machine) return Unavailable(error);
    return std::make_unique<EmulatedBackend>(std::move(machine));
  }
  if (choice == "sg") {
    auto sg = std::make_unique<SgBackend>();  // says on stderr itself what kept it from starting
    // The error is recorded only when no adapter came up and a reason was given; the sg backend is
    // returned in either case.
    if (sg->AdapterCount() == 0 && !sg->StartupProblem().empty()) g_startupError = sg->StartupProblem();
    return sg;
  }
  // Blanks or commas before the first URL still make an iSCSI choice, so
  // that a URL is never echoed whole by the message below.
  if (const std::size_t first = choice.find_first_not_of(" \t,");
      first != std::string::npos && choice.compare(first, 8, "iscsi://") == 0) {
    std::string error;
    const auto targets = ParseIscsiTargets(choice, error);
    if (!targets) return Unavailable("QVL_ASPI: " + error);
    std::optional<ChapAccount> chap;
    // The CHAP account is read from the environment; failing to load it makes the whole iSCSI
    // choice unavailable.
    if (!LoadChapAccount([](const char* name) { return std::getenv(name); }, chap, error)) {
      return Unavailable(error);
    }
    auto iscsi = std::make_unique<IscsiBackend>(*targets, chap, std::cerr);  // says on stderr what it could not reach
    // The iSCSI backend is returned even when some target could not be reached.
    if (!iscsi->StartupProblem().empty()) g_startupError = iscsi->StartupProblem();
    return iscsi;
  }
  return Unavailable("unknown QVL_ASPI value \"" + choice +
                     "\" (use emulated, emulated:FILE.json, sg or an iscsi:// URL)");
}

}  // namespace qvl::aspi
