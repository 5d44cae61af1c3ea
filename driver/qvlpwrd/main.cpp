// qvlpwrd: the disk power-management driver as a program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <iostream>
#include <string>

#include "driver/filter.h"
#include "driver/qvlpwrd/control_socket.h"
#include "driver/qvlpwrd/ctl_address.h"
#include "driver/qvlpwrd/daemon_log.h"
#include "driver/qvlpwrd/run.h"
#include "driver/qvlpwrd/simulate.h"
#include "platform/registry/machine_hive.h"

namespace {

// Printed on --help to stdout with exit 0, or after a problem to stderr with exit 2.
constexpr char kUsage[] =
    "usage: qvlpwrd simulate --machine FILE [--registry FILE] [--seconds N] [--start HH:MM[:SS]] [--io FILE]\n"
    "  --io FILE: a scenario played after the start, one event a line:\n"
    "    T read DISK PARTITION | T write DISK PARTITION | T state DISK | T set-state DISK N |\n"
    "    T spindown DISK MINUTES|off | T fail DISK start|stop    (T: virtual seconds after the start)\n"
    "       qvlpwrd run [--machine FILE] [--registry FILE] [--socket PATH] [--sys-root DIR] [--dev-root DIR]\n"
    "  run: the driver in the foreground until SIGTERM or SIGINT. Without --machine it manages this machine's\n"
    "    SCSI disks (every sysfs scsi_disk H:C:T:L with a block device; the store keys follow H:C:T:L): it sets\n"
    "    each disk's allow_restart so the kernel starts a stopped disk on demand (a disk where that is refused\n"
    "    stays unmanaged), flushes a disk's cache before stopping it, counts the block layer's reads and writes\n"
    "    as activity each second, and takes disks that appear or vanish while it runs. --sys-root and --dev-root\n"
    "    name where sysfs and the block devices are (default /sys and /dev). With --machine FILE the driver runs\n"
    "    on that emulated machine instead. Each spin-down (idle or timed), spin-up (on demand, timed or by a\n"
    "    control code), refused command and state change is logged on stderr with the disk's address, in the\n"
    "    journal's form when stderr is the journal (JOURNAL_STREAM).\n"
    "       qvlpwrd ctl DISK state|spindown MINUTES|spindown off|set-state N [--socket PATH]\n"
    "  ctl: asks the running daemon; state answers from the daemon's own state and sends nothing to the disk.\n"
    "    DISK is host:channel:target:LUN as the log names it, adapter:target:LUN as qvl scan prints it, or\n"
    "    a device path (/dev/sdb, /dev/disk/by-id/...). MINUTES is 0 to 240, as the page allows.\n";

// Where the daemon's control socket is unless told otherwise: the control
// device's link name under the runtime directory.
constexpr char kDefaultSocket[] = "/run/qvlpwrd/QVLPWR";

// A command line not understood: one line naming what, then exit 2.
int Problem(const std::string& problem) {
  // Problem names the fault in one line and points to --help, while Usage prints the whole text.
  // Both return exit code 2.
  std::cerr << "qvlpwrd: " << problem << " (see qvlpwrd --help)\n";
  return 2;
}

int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "qvlpwrd: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

// Indexed by state number: 0 is PWR_STOPPED and 4 is PWR_UNMANAGED, the same range set-state
// accepts. Anything else is "unknown".
const char* StateName(std::uint32_t state) {
  static const char* const names[] = {"PWR_STOPPED", "PWR_ACTIVE", "PWR_STOPPING", "PWR_STARTING", "PWR_UNMANAGED"};
  return state < 5 ? names[state] : "unknown";
}

// A number of at most `max`, whole text.
bool Number(const std::string& text, unsigned long max, unsigned long& value) {
  // Digits only, so no sign, space or empty text gets through, and ten digits at most bounds what
  // stoul gets. Example: "241" against a max of 240 is parsed and then rejected; value is written
  // either way.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoul(text);
  return value <= max;
}

// The socket's path by default: the control device's link name under the
// service's runtime directory when systemd gives one.
std::string DefaultSocket() {
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  // An empty RUNTIME_DIRECTORY counts as unset.
  return runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/QVLPWR" : std::string(kDefaultSocket);
}

int Run(int argc, char** argv) {
  qvl::qvlpwrd::RunOptions options;
  options.socketPath = DefaultSocket();
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every run option takes a value, so an option as the last word is an error before its name is
    // checked.
    if (i + 1 >= argc) return Problem(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--machine") {
      options.machinePath = value;
    } else if (arg == "--registry") {
      options.registryPath = value;
    } else if (arg == "--socket") {
      options.socketPath = value;
    } else if (arg == "--sys-root") {
      options.sysRoot = value;
    } else if (arg == "--dev-root") {
      options.devRoot = value;
    } else {
      return Problem("unknown option " + arg);
    }
  }
  // Without --registry, the hive's place is chosen by ChooseHiveLocation from QVL_REGISTRY,
  // XDG_STATE_HOME and HOME.
  if (options.registryPath.empty()) {
    options.registryPath =
        qvl::registry::ChooseHiveLocation(std::getenv("QVL_REGISTRY"), std::getenv("XDG_STATE_HOME"), std::getenv("HOME"))
            .path;
  }
  // The journal's line form is used only when stderr's device and inode match JOURNAL_STREAM.
  return qvl::qvlpwrd::RunDaemon(options, std::cerr,
                                 qvl::qvlpwrd::IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO));
}

int Ctl(int argc, char** argv) {
  std::vector<std::string> words;
  std::string socketPath = DefaultSocket();
  // --socket may appear anywhere. Every other word is positional: the disk first, then the verb
  // and its value.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--socket") {
      if (i + 1 >= argc) return Problem("--socket needs a path");
      socketPath = argv[++i];
    } else {
      words.push_back(arg);
    }
  }
  if (words.size() < 2) return Problem("ctl needs a disk address and what to do");
  std::string why;
  // Device paths are resolved against /sys here; ctl has no --sys-root.
  const auto address = qvl::qvlpwrd::ParseCtlAddress(words[0], "/sys", why);
  if (!address) {
    std::cerr << "qvlpwrd: " << why << "\n";
    // A word with a slash was taken as a device path and exits 1. A malformed address is a
    // command-line error and exits 2.
    return words[0].find('/') != std::string::npos ? 1 : 2;
  }
  PWR_CONTROL record{};
  // The parsed address goes into the record's one-byte fields. The channel may be kAnyChannel for
  // the adapter:target:LUN form, which DiskAttachment::Control resolves in the daemon.
  record.PortNumber = static_cast<UCHAR>(address->port);
  record.PathId = static_cast<UCHAR>(address->channel);
  record.TargetId = static_cast<UCHAR>(address->target);
  record.Lun = static_cast<UCHAR>(address->lun);
  std::uint32_t code = 0;
  std::uint32_t outputLength = 0;
  unsigned long value = 0;
  const std::string& verb = words[1];
  // The state answer is 4 bytes; the other verbs expect no output.
  if (verb == "state" && words.size() == 2) {
    code = IOCTL_PWR_GET_STATE;
    outputLength = 4;
  } else if (verb == "spindown" && words.size() == 3 && words[2] == "off") {
    code = IOCTL_PWR_SET_SPINDOWN;
  } else if (verb == "spindown" && words.size() == 3 && Number(words[2], 240, value)) {
    code = IOCTL_PWR_SET_SPINDOWN;
    record.Enable = 1;
    record.Minutes = static_cast<ULONG>(value);
  } else if (verb == "set-state" && words.size() == 3 && Number(words[2], 4, value)) {
    code = IOCTL_PWR_SET_STATE;
    record.NewState = static_cast<ULONG>(value);
  } else {
    return Problem("ctl takes state, spindown MINUTES (0 to 240), spindown off or set-state 0 to 4");
  }
  std::vector<std::uint8_t> input(sizeof record);
  std::memcpy(input.data(), &record, sizeof record);
  qvl::qvlpwrd::ControlReply reply;
  std::string error;
  // A failed send is reported with its error text and exits 1. Every refusal by the daemon or the
  // driver below also exits 1.
  if (!qvl::qvlpwrd::SendControlRequest(socketPath, code, input, outputLength, reply, error)) {
    std::cerr << "qvlpwrd: " << error << "\n";
    return 1;
  }
  if (reply.status == qvl::qvlpwrd::kStatusAccessDenied) {
    std::cerr << "qvlpwrd: the daemon refused the request: only root and the qvltools group may use it\n";
    return 1;
  }
  if (reply.status != 0) {
    char text[96];
    std::snprintf(text, sizeof text, "qvlpwrd: the driver refused the request, status %08Xh", reply.status);
    // STATUS_NO_SUCH_DEVICE gets a hint that no disk is at that address.
    std::cerr << text << (reply.status == static_cast<std::uint32_t>(STATUS_NO_SUCH_DEVICE) ? ": no disk at that address" : "")
              << "\n";
    return 1;
  }
  if (code == IOCTL_PWR_GET_STATE) {
    std::uint32_t state = 0;
    // The state is read little-endian from whatever bytes came back: {1,0,0,0} gives 1,
    // PWR_ACTIVE. Missing high bytes stay 0.
    for (std::size_t i = 0; i < reply.output.size(); ++i) state |= static_cast<std::uint32_t>(reply.output[i]) << (8 * i);
    char shown[32];
    std::snprintf(shown, sizeof shown, "%u:%u:%u:%u", record.PortNumber, record.PathId, record.TargetId, record.Lun);
    // With the channel left as kAnyChannel, the channel the daemon chose isn't known here, so the
    // address is printed as it was typed.
    std::cout << (record.PathId == qvl::qvlpwrd::kAnyChannel ? words[0] : std::string(shown)) << ": " << state << " ("
              << StateName(state) << ")\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // No command at all prints the usage to stderr and exits 2.
  if (argc < 2) return Usage("");
  const std::string command = argv[1];
  // --help anywhere, after a subcommand too, asks for the usage, not an error.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  // --version is recognized only as the first word.
  if (command == "--version") {
    std::cout << "qvlpwrd " << QVL_VERSION << "\n";
    return 0;
  }
  if (command == "ctl") return Ctl(argc, argv);
  if (command == "run") return Run(argc, argv);
  // Anything other than ctl, run and simulate is refused. Simulate's options follow, and each
  // takes a value.
  if (command != "simulate") return Problem("unknown command \"" + command + "\"");
  qvl::qvlpwrd::SimulateOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Problem(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--machine") {
      options.machinePath = value;
    } else if (arg == "--registry") {
      options.registryPath = value;
    } else if (arg == "--seconds") {
      char* end = nullptr;
      long seconds = std::strtol(value.c_str(), &end, 10);
      // strtol's end pointer rejects trailing text such as "10s". Empty text is checked
      // separately, since strtol accepts it with end at its start. The limit, 7*24*3600, is 604800
      // seconds.
      if (value.empty() || *end != '\0' || seconds < 0 || seconds > 7 * 24 * 3600) {
        return Problem("--seconds takes a number of seconds up to a week");
      }
      options.seconds = static_cast<int>(seconds);
    } else if (arg == "--io") {
      options.ioPath = value;
    } else if (arg == "--start") {
      options.startOfDay = qvl::qvlpwrd::ParseTimeOfDay(value);
      // ParseTimeOfDay gives no value for text it can't read.
      if (!options.startOfDay) return Problem("--start takes a local time HH:MM or HH:MM:SS");
    } else {
      return Problem("unknown option " + arg);
    }
  }
  // --machine is simulate's one required option; its position among the others doesn't matter.
  if (options.machinePath.empty()) return Problem("--machine is required");
  return qvl::qvlpwrd::RunSimulate(options, std::cout, std::cerr);
}
