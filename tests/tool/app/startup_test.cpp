// Start-up as a person meets it, with real processes: one copy per user and
// display, a later copy that restores the first and leaves silently, and the
// pass-through library missing or incomplete. The probe is the tool's own
// start-up that writes out every window and message it shows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/hive_fixture.h"

namespace fs = std::filesystem;
using qvl::test::ChildProcess;
using qvl::test::RunProgram;
using qvl::test::TempDir;

namespace {

// A bus with one disk that is spinning already, so a copy starts at once.
constexpr const char* kSmallMachine = R"({ "adapters": [ { "number": 0, "scsiId": 7, "identifier": "KESTREL 1650",
  "maxTargets": 2, "devices": [ { "target": 0, "type": 0, "vendor": "ARDENT", "blocks": 2048 } ] } ] })";

// Every copy of one test shares a private temporary folder (where the marker
// socket lives) and a display name no other test uses.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    display_ = ":qvltest-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    const std::string machine = dir_.File("machine.json");
    std::ofstream(machine) << kSmallMachine;
    setenv("TMPDIR", dir_.path().c_str(), 1);
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QVL_ASPI", ("emulated:" + machine).c_str(), 1);
    setenv("QVL_REGISTRY", dir_.File("registry.db").c_str(), 1);
  }

  std::string MarkerPath() const { return dir_.File("QuorvelClass-" + std::to_string(getuid()) + "-" + display_); }
  std::string Err(const char* name) const { return dir_.File(name); }

  // Lines of the first copy up to (and with) the first that starts with
  // `prefix`; the last one read is returned.
  static std::string ReadUntil(ChildProcess& copy, const std::string& prefix, std::vector<std::string>* seen = nullptr) {
    std::string line;
    while (copy.ReadLine(&line)) {
      if (seen) seen->push_back(line);
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return "<end of output>";
  }

  TempDir dir_;
  std::string display_;
};

TEST_F(StartupTest, ASecondCopyRestoresAMinimisedFirstCopyAndLeavesSilently) {
  ChildProcess first({PROBE_PATH}, Err("first.err"));
  ASSERT_TRUE(first.started());
  ASSERT_EQ(ReadUntil(first, "window"), "window Quorvel SCSI Tools");
  ASSERT_TRUE(fs::exists(MarkerPath()));

  first.Write("minimize\n");
  ASSERT_EQ(ReadUntil(first, "state"), "state iconic=1");

  // The second copy waits for the first to handle the request, so the first
  // is restored by the time it has gone.
  qvl::test::ProgramResult second = RunProgram({PROBE_PATH}, Err("second.err"));
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "exit 0\n") << "the second copy showed something";

  first.Write("state\n");
  EXPECT_EQ(ReadUntil(first, "state"), "state iconic=0");

  first.Write("quit\n");
  EXPECT_EQ(ReadUntil(first, "exit"), "exit 0");
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_FALSE(fs::exists(MarkerPath())) << "the marker outlived its copy";
}

TEST_F(StartupTest, AnOpenFirstCopyStaysAsItIsAndTheProgramItselfExitsZero) {
  ChildProcess first({PROBE_PATH}, Err("first.err"));
  ASSERT_TRUE(first.started());
  ASSERT_EQ(ReadUntil(first, "window"), "window Quorvel SCSI Tools");

  qvl::test::ProgramResult second = RunProgram({QVLTOOLS_PATH}, Err("second.err"));
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");

  // Nothing was shown again: the next line is the answer to "state".
  first.Write("state\n");
  std::string line;
  ASSERT_TRUE(first.ReadLine(&line));
  EXPECT_EQ(line, "state iconic=0");
  first.Write("quit\n");
  EXPECT_EQ(ReadUntil(first, "exit"), "exit 0");
}

TEST_F(StartupTest, AMarkerLeftByACopyThatDiedDoesNotBlockTheStart) {
  // A socket file nobody listens on, as a killed copy leaves it.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = MarkerPath();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  ASSERT_TRUE(fs::exists(path));

  ChildProcess first({PROBE_PATH}, Err("first.err"));
  ASSERT_TRUE(first.started());
  ASSERT_EQ(ReadUntil(first, "window"), "window Quorvel SCSI Tools");

  // The first copy answers on the name now: a later copy finds it.
  qvl::test::ProgramResult second = RunProgram({PROBE_PATH}, Err("second.err"));
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "exit 0\n");

  first.Write("quit\n");
  EXPECT_EQ(ReadUntil(first, "exit"), "exit 0");
}

// The probe in a folder of its own with the libraries of the build beside
// it, so that the pass-through library is found only if the test puts one
// there. The libraries are links: each looks for what it loads in the folder
// it was found in. The program is a copy, as it would find its own folder
// through a link.
class WithoutTheLibraryTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    const fs::path built = fs::path(PROBE_PATH).parent_path();
    install_ = dir_.File("install");
    fs::create_directory(install_);
    for (const fs::directory_entry& entry : fs::directory_iterator(built)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos && name.find("wnaspi32") == std::string::npos) {
        fs::create_symlink(entry.path(), install_ / name);
      }
    }
    fs::copy_file(PROBE_PATH, install_ / "qvltools_probe");
  }

  // The only thing shown is the message, and the run ends with an error.
  void ExpectOnlyTheMessage() {
    qvl::test::ProgramResult run = RunProgram({(install_ / "qvltools_probe").string()}, Err("run.err"));
    EXPECT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.out, "message 16 Error|Required DLL not found: WNASPI32.DLL\nexit 1\n") << run.err;
    EXPECT_NE(run.code, 0);
    EXPECT_FALSE(fs::exists(MarkerPath())) << "the marker outlived the run";
  }

  fs::path install_;
};

TEST_F(WithoutTheLibraryTest, AMissingLibraryShowsItsMessageAndNothingElse) { ExpectOnlyTheMessage(); }

TEST_F(WithoutTheLibraryTest, ALibraryWithoutTheCommandEntryPointCountsAsMissing) {
  fs::copy_file(PARTIAL_LIBRARY_PATH, install_ / "libwnaspi32.so");
  ExpectOnlyTheMessage();
}

}  // namespace

// --help answers on stdout and starts nothing: no window, no marker socket,
// even where another copy would be restored.
TEST_F(StartupTest, HelpPrintsTheUsageAndStartsNothing) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    qvl::test::ProgramResult help = RunProgram({QVLTOOLS_PATH, option}, Err("help.err"));
    EXPECT_TRUE(help.exited);
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("usage: qvltools", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("QVL_ASPI"), std::string::npos);
    EXPECT_FALSE(fs::exists(MarkerPath()));
  }
}
