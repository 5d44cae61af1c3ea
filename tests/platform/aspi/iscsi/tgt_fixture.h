// A tgt target daemon of the test's own: started on 127.0.0.1 with a free
// port and its own control port (so it never meets a system tgtd), configured
// with tgtadm, and stopped by its PID. Waits for the daemon only by polling
// it, a bounded number of times.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qvl::test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvl-iscsi-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with `extraEnvironment` ("NAME=value") added, and collects
// its output through files in `dir`.
inline ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& dir,
                             const std::vector<std::string>& extraEnvironment = {}) {
  const std::string out = dir + "/run.out", err = dir + "/run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.insert(envText.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> env;
  for (std::string& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  ProgramRun run;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = Slurp(out);
  run.err = Slurp(err);
  return run;
}

inline bool ProgramExists(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class Tgtd {
 public:
  static constexpr char kDevicesIqn[] = "iqn.2026-12.org.quorvel.test:devices";
  static constexpr char kChapIqn[] = "iqn.2026-12.org.quorvel.test:chap";
  static constexpr char kChapUser[] = "qvltester";
  static constexpr char kChapSecret[] = "s3cret-for-tgt-1";

  // LUNs of the devices target as tgt presents them (0 is its controller).
  enum Lun : std::uint16_t { kController = 0, kDisk = 1, kCdrom = 2, kEmptyCdrom = 3, kTape = 4, kChanger = 5 };

  ~Tgtd() {
    Stop();
    if (port_ != 0) {
      // The control socket and its lock stay behind a killed daemon.
      const std::string socket = "/var/run/tgtd/socket." + std::to_string(ControlPort());
      ::unlink(socket.c_str());
      ::unlink((socket + ".lock").c_str());
    }
  }

  // Starts the daemon; empty on success, else why it could not.
  std::string Start() {
    if (dir_.path().empty()) return "no scratch directory";
    if (!ProgramExists("tgtd") || !ProgramExists("tgtadm")) return "tgtd/tgtadm are not installed (Debian package tgt)";
    if (port_ == 0) {
      port_ = FreePort();
      if (port_ == 0) return "no free TCP port on 127.0.0.1";
    }
    return Launch();
  }

  // After Stop (or a kill): the daemon again on the same port, with every
  // tgtadm command so far replayed.
  std::string Restart() {
    Stop();
    if (std::string why = Launch(); !why.empty()) return why;
    for (const auto& args : config_) {
      if (const ProgramRun r = Tgtadm(args); r.exitCode != 0) return "tgtadm " + Join(args) + ": " + r.err;
    }
    return "";
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);  // tgtd ignores SIGTERM while it has targets
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  void Freeze() { ::kill(pid_, SIGSTOP); }
  void Thaw() { ::kill(pid_, SIGCONT); }

  // One tgtadm command against this daemon; kept for Restart. Empty on
  // success, else tgtadm's complaint.
  std::string Admin(const std::vector<std::string>& args) {
    config_.push_back(args);
    const ProgramRun r = Tgtadm(args);
    return r.exitCode == 0 ? "" : "tgtadm " + Join(args) + ": " + r.out + r.err;
  }

  // The devices target: a disk, a CD-ROM with a medium and one without, a
  // tape and a medium changer, all open to any initiator. Empty on
  // success, else what tgt refused.
  std::string ConfigureDevices() {
    const std::string disk = dir_.File("disk.img"), cd = dir_.File("cd.iso"), empty = dir_.File("empty.iso"),
                      tape = dir_.File("tape.img"), smc = dir_.File("smc");
    for (const auto& [path, size] : {std::pair{disk, 8u << 20}, {cd, 4u << 20}, {empty, 4u << 20}, {smc, 1024u}}) {
      std::filesystem::resize_file(CreateFile(path), size);
    }
    const ProgramRun img = RunProgram({"tgtimg", "--op", "new", "--device-type", "tape", "--barcode", "QVL00001",
                                       "--size", "16", "--type", "data", "--file", tape},
                                      dir_.path());
    if (img.exitCode != 0) return "tgtimg: " + img.err;
    const std::string t = "1";
    const std::vector<std::vector<std::string>> steps = {
        {"--mode", "target", "--op", "new", "--tid", t, "--targetname", kDevicesIqn},
        {"--mode", "logicalunit", "--op", "new", "--tid", t, "--lun", "1", "--backing-store", disk},
        {"--mode", "logicalunit", "--op", "new", "--tid", t, "--lun", "2", "--device-type", "cd", "--backing-store", cd},
        {"--mode", "logicalunit", "--op", "new", "--tid", t, "--lun", "3", "--device-type", "cd", "--backing-store",
         empty},
        // tgt's way of a drive without a medium
        {"--mode", "logicalunit", "--op", "update", "--tid", t, "--lun", "3", "--params", "online=0"},
        {"--mode", "logicalunit", "--op", "new", "--tid", t, "--lun", "4", "--device-type", "tape", "--backing-store",
         tape},
        {"--mode", "logicalunit", "--op", "new", "--tid", t, "--lun", "5", "--device-type", "changer",
         "--backing-store", smc},
        {"--mode", "logicalunit", "--op", "update", "--tid", t, "--lun", "5", "--params",
         "element_type=4,start_address=1,quantity=1"},
        {"--mode", "logicalunit", "--op", "update", "--tid", t, "--lun", "5", "--params",
         "element_type=4,address=1,tid=1,lun=4"},
        {"--mode", "logicalunit", "--op", "update", "--tid", t, "--lun", "5", "--params",
         "element_type=1,start_address=16,quantity=1"},
        {"--mode", "logicalunit", "--op", "update", "--tid", t, "--lun", "5", "--params",
         "element_type=2,start_address=32,quantity=2"},
        {"--mode", "target", "--op", "bind", "--tid", t, "--initiator-address", "ALL"},
    };
    for (const auto& step : steps) {
      if (std::string why = Admin(step); !why.empty()) return why;
    }
    return "";
  }

  // A second target with one disk that only the CHAP account may use.
  std::string ConfigureChap() {
    const std::string disk = dir_.File("chap.img");
    std::filesystem::resize_file(CreateFile(disk), 1u << 20);
    const std::string t = "2";
    const std::vector<std::vector<std::string>> steps = {
        {"--mode", "target", "--op", "new", "--tid", t, "--targetname", kChapIqn},
        {"--mode", "logicalunit", "--op", "new", "--tid", t, "--lun", "1", "--backing-store", disk},
        {"--mode", "account", "--op", "new", "--user", kChapUser, "--password", kChapSecret},
        {"--mode", "account", "--op", "bind", "--tid", t, "--user", kChapUser},
        {"--mode", "target", "--op", "bind", "--tid", t, "--initiator-address", "ALL"},
    };
    for (const auto& step : steps) {
      if (std::string why = Admin(step); !why.empty()) return why;
    }
    return "";
  }

  // One field of one LUN as `tgtadm --op show` tells it ("Yes", "No"...),
  // empty when the LUN or the field is not there.
  std::string LunField(int lun, const std::string& field) const {
    const std::string text = Tgtadm({"--mode", "target", "--op", "show"}).out;
    const std::size_t at = text.find("LUN: " + std::to_string(lun) + "\n");
    if (at == std::string::npos) return "";
    const std::size_t next = text.find("LUN: ", at + 5);
    const std::size_t f = text.find(field + ": ", at);
    if (f == std::string::npos || (next != std::string::npos && f > next)) return "";
    const std::size_t start = f + field.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
  }

  std::uint16_t Port() const { return port_; }
  std::string Url(const char* iqn) const { return "iscsi://127.0.0.1:" + std::to_string(port_) + "/" + iqn; }
  const ScratchDir& Dir() const { return dir_; }

 private:
  static std::string Join(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
  }

  static std::string CreateFile(const std::string& path) {
    std::ofstream(path, std::ios::binary).flush();
    return path;
  }

  // The kernel's choice of a free port. Another process could take it
  // before tgtd binds it; the start then fails and says so.
  static std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
  }

  static bool Accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  // tgtd takes control ports up to 32767; derived from the portal's port so
  // that daemons of tests running side by side keep apart.
  int ControlPort() const { return (port_ & 0x7FFF) == 0 ? 1 : port_ & 0x7FFF; }

  ProgramRun Tgtadm(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"tgtadm", "-C", std::to_string(ControlPort()), "--lld", "iscsi"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, dir_.path());
  }

  std::string Launch() {
    const std::string log = dir_.File("tgtd.log");
    const std::string portal = "portal=127.0.0.1:" + std::to_string(port_);
    const std::string control = std::to_string(ControlPort());
    std::vector<std::string> argv = {"tgtd", "-f", "-C", control, "--iscsi", portal};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "tgtd", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return "cannot run tgtd";
    }
    // Ready when the portal accepts connections and tgtadm gets an answer.
    constexpr int kAttempts = 250;
    constexpr auto kPollInterval = std::chrono::milliseconds(20);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "tgtd exited at start: " + Slurp(log);
      }
      if (Accepts(port_) && Tgtadm({"--mode", "target", "--op", "show"}).exitCode == 0) return "";
      std::this_thread::sleep_for(kPollInterval);
    }
    Stop();
    return "tgtd did not become ready: " + Slurp(log);
  }

  ScratchDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::vector<std::string>> config_;
};

}  // namespace qvl::test
