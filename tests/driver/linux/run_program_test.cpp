// qvlpwrd run without a machine file, over a fake sysfs tree: it takes the
// disks it finds, tells why one is left alone, takes and lets go of a disk
// while it runs, and stops cleanly on SIGTERM. Each step waits for the
// daemon's own words, never for a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs `command` through the shell and returns everything it printed on stdout, or an empty string
// when popen fails; the exit status from pclose is dropped, so a test that needs it appends `echo
// "exit $?"` to the command and reads it from the text.
std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  // fgets takes at most 255 characters a call, so a longer line arrives in pieces that are
  // appended unchanged.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  pclose(pipe);
  return text;
}

// Each test gets a fresh temporary directory holding the sysfs and dev roots, the registry store
// and the socket path that the daemon is given by its flags.
class RunProgramTest : public ::testing::Test {
 protected:
  // Builds just enough of sysfs for the daemon to find one disk: the scsi_disk entry with its
  // device/block link to `name`, allow_restart, the block directory with size and stat, and an
  // empty file under dev in place of the device node.
  void AddDisk(const std::string& address, const std::string& name, bool restartable) {
    const fs::path scsiDisk = sys_ / "class" / "scsi_disk" / address;
    fs::create_directories(scsiDisk / "device" / "block" / name);
    if (restartable) {
      std::ofstream(scsiDisk / "allow_restart") << "0\n";
    } else {
      // A directory where allow_restart should be makes writing it fail, which the daemon reports
      // as "left unmanaged".
      fs::create_directories(scsiDisk / "allow_restart");  // cannot be written
    }
    fs::create_directories(sys_ / "block" / name / "queue");
    std::ofstream(sys_ / "block" / name / "size") << "8192\n";
    // All eleven block-layer counters are zero, so the disk shows no reads or writes.
    std::ofstream(sys_ / "block" / name / "stat") << "0 0 0 0 0 0 0 0 0 0 0\n";
    std::ofstream(dev_ / name) << "";
  }
  std::string AllowRestart(const std::string& address) {
    std::ifstream in(sys_ / "class" / "scsi_disk" / address / "allow_restart");
    std::string value;
    in >> value;
    return value;
  }

  qvl::test::TempDir dir_;
  // Members are initialized in declaration order, so dir_ exists before these paths are built from
  // it.
  fs::path sys_ = fs::path(dir_.path()) / "sys";
  fs::path dev_ = fs::path(dir_.path()) / "dev";
  std::string store_ = dir_.File("registry.db");
  std::string socket_ = dir_.File("QVLPWR");
};

// sda can be restarted on demand and sdb cannot, so only one of the two starting disks is
// attached.
TEST_F(RunProgramTest, TakesTheDisksItFindsAndThoseThatComeAndGo) {
  fs::create_directories(dev_);
  AddDisk("0:0:0:0", "sda", true);
  AddDisk("0:0:1:0", "sdb", false);
  qvl::test::DaemonProcess daemon({QVLPWRD_PATH, "run", "--sys-root", sys_.string(), "--dev-root", dev_.string(),
                                   "--registry", store_, "--socket", socket_});
  ASSERT_TRUE(daemon.started());
  const std::string& said = daemon.said();
  auto readUntil = [&](const std::string& words) { return daemon.ReadUntil(words); };
  // The control socket line comes after start-up, so the attach and refusal lines are already in
  // `said` and are searched with find instead of waited for.
  ASSERT_TRUE(readUntil("control socket " + socket_ + "\n")) << said;
  EXPECT_NE(said.find("1 disk attached"), std::string::npos) << said;
  EXPECT_NE(said.find("qvlpwrd: 0:0:1:0 (sdb): left unmanaged: the kernel cannot be told to restart it on demand"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("qvlpwrd: 0:0:0:0 (sda): attached as disk 0, unmanaged (power management is off)"),
            std::string::npos)
      << said;
  // Attaching a disk sets its allow_restart to 1.
  EXPECT_EQ(AllowRestart("0:0:0:0"), "1");
  EXPECT_EQ(Output(std::string(QVLPWRD_PATH) + " ctl 0:0:0:0 state --socket " + socket_),
            "0:0:0:0: 4 (PWR_UNMANAGED)\n");

  AddDisk("2:0:0:0", "sdc", true);
  // The disk added while running gets number 1; sdb, left unmanaged, took no number.
  EXPECT_TRUE(readUntil("qvlpwrd: 2:0:0:0 (sdc): attached as disk 1")) << said;
  EXPECT_EQ(Output(std::string(QVLPWRD_PATH) + " ctl 2:0:0:0 state --socket " + socket_),
            "2:0:0:0: 4 (PWR_UNMANAGED)\n");
  // Removing only the scsi_disk class entry is enough for the daemon to report the disk removed.
  fs::remove_all(sys_ / "class" / "scsi_disk" / "2:0:0:0");
  EXPECT_TRUE(readUntil("qvlpwrd: 2:0:0:0 (sdc): disk 1 removed\n")) << said;

  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  EXPECT_TRUE(readUntil("qvlpwrd: stopped\n")) << said;
  const int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  // After a clean stop allow_restart stays 1, since a disk may still be stopped.
  EXPECT_EQ(AllowRestart("0:0:0:0"), "1") << "left set: a disk may still be stopped";
}

// One daemon per socket: a second `qvlpwrd run` says so in one line and
// exits non-zero before it touches a disk, and the first goes on answering;
// SIGHUP reads the store again; status and the metrics file name the disk
// by its block device.
TEST_F(RunProgramTest, ASecondDaemonIsRefusedAndTheFirstReloadsOnSighup) {
  fs::create_directories(dev_);
  AddDisk("0:0:0:0", "sda", true);
  const std::string metrics = dir_.File("qvlpwrd.prom");
  qvl::test::DaemonProcess daemon({QVLPWRD_PATH, "run", "--sys-root", sys_.string(), "--dev-root", dev_.string(),
                                   "--registry", store_, "--socket", socket_, "--metrics-file", metrics});
  ASSERT_TRUE(daemon.started());
  const std::string& said = daemon.said();
  auto readUntil = [&](const std::string& words) { return daemon.ReadUntil(words); };
  ASSERT_TRUE(readUntil("control socket " + socket_ + "\n")) << said;
  EXPECT_TRUE(fs::exists(metrics)) << "written before the daemon says it runs";

  // stderr is merged and the exit code echoed, so the refusal message and status are checked as
  // one string.
  const std::string second = Output(std::string(QVLPWRD_PATH) + " run --sys-root " + sys_.string() + " --dev-root " +
                                    dev_.string() + " --registry " + store_ + " --socket " + socket_ +
                                    " 2>&1; echo \"exit $?\"");
  EXPECT_EQ(second, "qvlpwrd: another qvlpwrd runs already on " + socket_ + "\nexit 1\n");
  // The refused daemon leaves the value the first one wrote.
  EXPECT_EQ(AllowRestart("0:0:0:0"), "1");
  EXPECT_NE(Output(std::string(QVLPWRD_PATH) + " status --json --socket " + socket_).find("\"device\": \"sda\""),
            std::string::npos);

  ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
  // The store was not changed before SIGHUP, so the reload finds one disk and no changed settings.
  EXPECT_TRUE(readUntil("qvlpwrd: settings reloaded: 1 disk, 0 changed")) << said;
  EXPECT_EQ(Output(std::string(QVLPWRD_PATH) + " ctl 0:0:0:0 state --socket " + socket_),
            "0:0:0:0: 4 (PWR_UNMANAGED)\n");

  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  EXPECT_TRUE(readUntil("qvlpwrd: stopped\n")) << said;
  const int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  // A clean stop also removes the socket file.
  EXPECT_FALSE(fs::exists(socket_)) << "the socket file goes with the daemon";
}

}  // namespace
