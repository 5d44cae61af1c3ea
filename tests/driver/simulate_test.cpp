// qvlpwrd simulate, run as a user would run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/registry/hive.h"
#include "support/daemon_process.h"
#include "support/hive_fixture.h"

namespace {

struct ProgramRun {
  int exitCode;
  std::string out;
  std::string err;
};

std::string Slurp(FILE* file) {
  std::string text;
  std::array<char, 4096> chunk;
  std::size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) text.append(chunk.data(), n);
  return text;
}

// Runs a command line; its stdout and stderr come back apart.
ProgramRun RunCommand(const std::string& commandLine) {
  // popen gives only one stream, so the shell sends stderr into a file in a scratch folder. The
  // folder lasts until the function returns, which is after that file has been read.
  qvl::test::TempDir dir;
  const std::string errPath = dir.File("stderr");
  FILE* pipe = popen((commandLine + " 2>" + errPath).c_str(), "r");
  if (pipe == nullptr) return {-1, "", ""};
  std::string out = Slurp(pipe);
  // stdout is read to its end before pclose, so the command is never left blocked on a full pipe.
  // pclose then waits for the command and returns its wait status.
  int status = pclose(pipe);
  std::string err;
  // If the stderr file cannot be opened, or is empty, err stays empty.
  if (FILE* errFile = std::fopen(errPath.c_str(), "r")) {
    err = Slurp(errFile);
    std::fclose(errFile);
  }
  // A command that ended by a signal, instead of exiting, reports -1 as its code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
}

// The whole line goes through the shell, which splits the arguments at spaces.
ProgramRun Qvlpwrd(const std::string& arguments) { return RunCommand(std::string(QVLPWRD_PATH) + " " + arguments); }

// Creates the key path under the root if it is not there and stores a four-byte value. ASSERT_EQ
// in a void helper returns only from the helper, so the calling test carries on after a failure
// here.
void SetDword(qvl::registry::Hive& hive, const std::string& key, const char* name, std::uint32_t value) {
  qvl::registry::Hive::KeyId id;
  ASSERT_EQ(hive.CreateKey(qvl::registry::Hive::kRootKey, key, &id), qvl::registry::HiveStatus::kOk);
  ASSERT_EQ(hive.SetValue(id, name, 4, &value, sizeof value), qvl::registry::HiveStatus::kOk);
}

// Returns 0xFFFFFFFF when the key or the value is missing, which the tests use to show that
// nothing was written. Otherwise it returns the first four bytes of the value's data.
std::uint32_t GetDword(qvl::registry::Hive& hive, const std::string& key, const char* name) {
  qvl::registry::Hive::KeyId id;
  qvl::registry::HiveValue value;
  if (hive.OpenKey(qvl::registry::Hive::kRootKey, key, &id) != qvl::registry::HiveStatus::kOk) return 0xFFFFFFFF;
  if (hive.QueryValue(id, name, &value) != qvl::registry::HiveStatus::kOk) return 0xFFFFFFFF;
  std::uint32_t v;
  std::memcpy(&v, value.data.data(), 4);
  return v;
}

// Each test gets its own scratch folder holding the machine description and the registry store.
// dir_ is declared before the two paths, so it exists when they are built from it.
class SimulateTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the program reads it.
  void WriteMachine(const std::string& json) { std::ofstream(machine_) << json; }
  qvl::test::TempDir dir_;
  std::string machine_ = dir_.File("machine.json");
  std::string store_ = dir_.File("registry.db");
};

// Two disks on one adapter: disk 0 at target 0 has one partition starting at block 64, and disk 1
// at target 1 has none.
constexpr char kTwoDisks[] = R"({"adapters": [{"identifier": "KESTREL 1650", "ioAddress": "0x330", "devices": [
  {"target": 0, "type": 0, "blocks": 8192,
   "partitions": [{"start": 64, "blocks": 4000, "type": 7}]},
  {"target": 1, "type": 0, "blocks": 8192}]}]})";

constexpr char kRoot[] = "System\\CurrentControlSet\\Services\\QvlPwr";

TEST_F(SimulateTest, TellsTheAttachmentTheCacheCommandsAndTheStates) {
  WriteMachine(kTwoDisks);
  {
    // The braces release the hive before the program opens the same store.
    auto hive = qvl::registry::Hive::Open(store_);
    SetDword(*hive, kRoot, "GlobalPowerEnable", 1);
    SetDword(*hive, kRoot, "GlobalRwCache", 1);
    // Settings for disk 0, the one at target 0; disk 1 gets no per-disk settings at all.
    const std::string disk = std::string(kRoot) + "\\ScsiPort0\\0000\\0000";
    SetDword(*hive, disk, "SpinDown", 10);
    SetDword(*hive, disk, "WriteCacheEnable", 0);
    SetDword(*hive, disk, "ReadCacheDisable", 1);
  }
  // --start sets the clock time the simulation begins at, and --seconds sets how long it runs
  // after the initial state.
  ProgramRun run = Qvlpwrd("simulate --machine " + machine_ + " --registry " + store_ + " --start 10:07:40 --seconds 60");
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string& out = run.out;
  // Each line must appear somewhere in the output, in any order; several are prefixes that leave
  // out their data bytes. SpinDown 10 prints as 0000000Ah and gives an idle limit of 10 × 60 = 600
  // s. The quarter tick advances by the 60 simulated seconds, from 420 to 480. Disk 1, at target
  // 1, is reported under key 0000\0100.
  for (const char* line : {
           "driver: loaded, 2 of 2 disks attached\n",
           "control device: \\Device\\QVLPWR, link \\DosDevices\\QVLPWR\n",
           "disk 0: \\Device\\Harddisk0\\Partition0, 1 partition\n",
           "  attached: filters on Partition0 Partition1\n",
           "  setting SpinDown: 0000000Ah\n",
           "  command: MODE SENSE(6) [1A 08 08 00 06 00] -> SrbStatus 01h (success), 6 bytes in: ",
           "  command: MODE SENSE(6) [1A 08 08 00 18 00] -> SrbStatus 01h (success), 24 bytes in: ",
           "  command: MODE SELECT(6) [15 10 00 00 18 00], 24 bytes out: 00 00 00 00 08 12 01 ",
           "  initial state: PWR_ACTIVE, idle limit 600 s, power-down none, power-up none, quarter tick 420, "
           "timer running\n",
           "  after 60 s: PWR_ACTIVE, idle limit 600 s, power-down none, power-up none, quarter tick 480",
           "disk 1: \\Device\\Harddisk1\\Partition0, no partitions\n",
           "  initial state: PWR_UNMANAGED, idle limit 0 s",
           "  QvlPwr\\ScsiPort0\\0000\\0100 SpinDown = 80000000h\n",
           "  QvlPwr DriverEnable = 00000001h\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
  }
  // 1B is the START STOP UNIT opcode, as the scenario test's commands show, so no such command may
  // appear anywhere.
  EXPECT_EQ(out.find("1B "), std::string::npos) << "no start or stop at boot";
  // Disk 1 has no cache wishes: no command for it.
  const std::string disk1 = out.substr(out.find("disk 1:"));
  EXPECT_EQ(disk1.find("command:"), std::string::npos) << disk1;

  // The user's store is left as it was.
  auto hive = qvl::registry::Hive::Open(store_);
  // simulate reads the store but writes nothing back. DriverEnable, which the daemon writes in the
  // run test, and disk 0's Token both stay absent.
  EXPECT_EQ(GetDword(*hive, kRoot, "DriverEnable"), 0xFFFFFFFFu);
  EXPECT_EQ(GetDword(*hive, std::string(kRoot) + "\\ScsiPort0\\0000\\0000", "Token"), 0xFFFFFFFFu);
}

TEST_F(SimulateTest, TellsWhyADiskIsSkippedAndThatTheDriverDidNotLoad) {
  // The first adapter sits at 170h and the second has no ioAddress, so neither disk is attached
  // and the driver reports that it did not load.
  WriteMachine(R"({"adapters": [
    {"identifier": "ATA", "ioAddress": "0x170", "devices": [{"target": 0, "type": 0, "blocks": 100}]},
    {"identifier": "BARE", "devices": [{"target": 0, "type": 0, "blocks": 100}]}]})");
  ProgramRun run = Qvlpwrd("simulate --machine " + machine_ + " --registry " + dir_.File("missing.db"));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("driver: not loaded, status C000000Eh\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  skipped: its port is at the standard ATA address 170h\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  skipped: its port has no I/O address\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  QvlPwr Token = FFFFFFFFh\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("control device: none\n"), std::string::npos) << run.out;
  // The store path that was missing before the run must still be missing after it.
  EXPECT_FALSE(std::ifstream(dir_.File("missing.db")).good()) << "a missing store is not created";
}

TEST_F(SimulateTest, AMissingStoreIsAFreshInstallation) {
  WriteMachine(kTwoDisks);
  // With no store at all the run still succeeds. Disk 0 gets SpinDown 80000000h in the simulated
  // settings, and PowerDownTime is reported absent.
  ProgramRun run = Qvlpwrd("simulate --machine " + machine_ + " --registry " + dir_.File("missing.db"));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("  QvlPwr\\ScsiPort0\\0000\\0000 SpinDown = 80000000h\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  setting PowerDownTime: absent\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("failed"), std::string::npos) << run.out;
}

TEST_F(SimulateTest, RefusesBadInput) {
  // An unknown key in the machine file is an input error: exit 1, with the key named on stderr.
  // Usage errors exit 2: no options at all, an impossible --start time, or an unknown subcommand.
  WriteMachine(R"({"adapters": [{"identifier": "X", "bogus": 1}]})");
  ProgramRun bad = Qvlpwrd("simulate --machine " + machine_ + " --registry " + store_);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("bogus"), std::string::npos) << bad.err;
  EXPECT_EQ(Qvlpwrd("simulate").exitCode, 2);
  EXPECT_EQ(Qvlpwrd("simulate --machine " + machine_ + " --start 25:00").exitCode, 2);
  EXPECT_EQ(Qvlpwrd("frobnicate").exitCode, 2);
}

// A scenario, told step by step in virtual time: an idle stop, two reads
// held while the disk starts and released in order, a stop that fails and
// the write that starts the disk again.
TEST_F(SimulateTest, PlaysAScenarioAndTellsEachStepWithItsTime) {
  // spinUpMs and spinDownMs set how long a start and a stop take in virtual time. The three
  // partitions begin at blocks 64, 2048 and 4096.
  WriteMachine(R"({"adapters": [{"identifier": "KESTREL 1650", "ioAddress": "0x330", "devices": [
    {"target": 0, "type": 0, "blocks": 8192, "spinUpMs": 2000, "spinDownMs": 500,
     "partitions": [{"start": 64, "blocks": 1000, "type": 7}, {"start": 2048, "blocks": 1000, "type": 6},
                    {"start": 4096, "blocks": 1000, "type": 6}]}]}]})");
  const std::string scenario = dir_.File("io.txt");
  // Each line gives a second, a verb, a disk and its arguments. '#' starts a comment, and times
  // may repeat but not go back.
  std::ofstream(scenario) << "# a one-minute disk\n"
                             "0 spindown 0 1\n"
                             "30 read 0 1\n"
                             "95 read 0 1\n"
                             "95 read 0 3   # both wait for one start\n"
                             "100 state 0\n"
                             "110 fail 0 stop\n"
                             "200 write 0 2\n"
                             "201 state 7\n";
  ProgramRun run = Qvlpwrd("simulate --machine " + machine_ + " --registry " + store_ + " --start 10:07:40 --io " +
                           scenario);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::size_t at = run.out.find("scenario: " + scenario);
  ASSERT_NE(at, std::string::npos) << run.out;
  // Each line is searched for after the previous match, so the lines must appear in this order.
  // spinDownMs 500 puts the completed stop at 91.5 s, and spinUpMs 2000 turns the start at 95 s
  // into an active disk at 97 s. Partition 3 starts at block 4096, which is 1000h, the 00 00 10 00
  // address in its READ(10). After "fail 0 stop" the next stop fails with a frozen queue; the
  // queue is released and the disk still counts as stopped. At 200 s the write is sent, not held.
  for (const char* line : {
           "      0.000 s  disk 0: IOCTL_PWR_SET_SPINDOWN 1 min, status 00000000h\n",
           "      0.000 s  disk 0: PWR_UNMANAGED -> PWR_ACTIVE\n",
           "     30.000 s  disk 0: command READ(10) [28 00 00 00 00 40 00 00 01 00] -> SrbStatus 01h (success)\n",
           "     91.000 s  disk 0: PWR_ACTIVE -> PWR_STOPPING\n",
           "     91.500 s  disk 0: command START STOP UNIT [1B 00 00 00 00 00] -> SrbStatus 01h (success)\n",
           "     91.500 s  disk 0: PWR_STOPPING -> PWR_STOPPED\n",
           "     95.000 s  disk 0: read of partition 1 held\n",
           "     95.000 s  disk 0: PWR_STOPPED -> PWR_STARTING\n",
           "     95.000 s  disk 0: read of partition 3 held\n",
           "     97.000 s  disk 0: command START STOP UNIT [1B 00 00 00 01 00] -> SrbStatus 01h (success)\n",
           "     97.000 s  disk 0: command READ(10) [28 00 00 00 00 40 00 00 01 00]",
           "     97.000 s  disk 0: command READ(10) [28 00 00 00 10 00 00 00 01 00]",
           "     97.000 s  disk 0: PWR_STARTING -> PWR_ACTIVE\n",
           "     97.000 s  disk 0: held read of partition 1 released\n",
           "     97.000 s  disk 0: held read of partition 3 released\n",
           "    100.000 s  disk 0: IOCTL_PWR_GET_STATE answers 1 (PWR_ACTIVE)\n",
           "    158.000 s  disk 0: PWR_ACTIVE -> PWR_STOPPING\n",
           "    158.010 s  disk 0: command START STOP UNIT [1B 00 00 00 00 00] -> SrbStatus C4h (failed, queue frozen), "
           "CHECK CONDITION 4h/44h/00h\n",
           "    158.010 s  disk 0: command RELEASE QUEUE -> SrbStatus 01h (success)\n",
           "    158.010 s  disk 0: PWR_STOPPING -> PWR_STOPPED\n",
           "    200.000 s  disk 0: write of partition 2 sent\n",
           "    200.000 s  disk 0: command START STOP UNIT [1B 00 00 00 01 00] -> SrbStatus 01h (success)\n",
           "    200.000 s  disk 0: command WRITE(10) [2A 00 00 00 08 00 00 00 01 00] -> SrbStatus 01h (success)\n",
           "    200.000 s  disk 0: PWR_STOPPED -> PWR_ACTIVE\n",
           "    201.000 s  line 9: disk 7 is not filtered; nothing sent\n",
       }) {
    const std::size_t found = run.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\nin:\n" << run.out.substr(at);
    // The next search starts one byte past where this match begins.
    at = found + 1;
  }
}

TEST_F(SimulateTest, RefusesAMalformedScenarioNamingItsLine) {
  WriteMachine(kTwoDisks);
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{"5 read 0\n", "line 1: read needs a partition 0 to 4"},
                        Case{"# start\nsoon read 0 1\n", "line 2: starts with a second"},
                        Case{"5 jump 0\n", "line 1: unknown verb \"jump\""},
                        Case{"10 read 0 1\n5 read 0 1\n", "line 2: goes back in time"},
                        Case{"5 spindown 0 soon\n", "line 1: spindown needs minutes or off"},
                        Case{"5 read 0 5\n", "line 1: read needs a partition 0 to 4"},
                        Case{"5 state 0 1\n", "line 1: has words left over"}}) {
    const std::string scenario = dir_.File("bad.txt");
    std::ofstream(scenario) << c.text;
    ProgramRun run = Qvlpwrd("simulate --machine " + machine_ + " --registry " + store_ + " --io " + scenario);
    EXPECT_EQ(run.exitCode, 1) << c.text;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << c.text << run.err;
    EXPECT_EQ(run.out, "") << c.text;
  }
}

// qvlpwrd run in the foreground: it says when its socket is ready, answers
// its client, tells what the driver did, and on SIGTERM stops cleanly and
// removes its socket. Nothing here waits for a time: each step waits for
// the daemon's own words.
TEST_F(SimulateTest, RunServesItsSocketAndStopsOnSigterm) {
  WriteMachine(kTwoDisks);
  const std::string socket = dir_.File("QVLPWR");
  qvl::test::DaemonProcess daemon({QVLPWRD_PATH, "run", "--machine", machine_, "--registry", store_, "--socket", socket});
  ASSERT_TRUE(daemon.started());
  const std::string& said = daemon.said();
  auto readUntil = [&](const std::string& words) { return daemon.ReadUntil(words); };
  // No client connects until the daemon has announced its socket.
  ASSERT_TRUE(readUntil("control socket " + socket + "\n")) << said;
  EXPECT_NE(said.find("2 disks attached"), std::string::npos) << said;

  // adapter:channel:target:LUN form. The disk at target 1 has no settings, so it is unmanaged,
  // state 4.
  ProgramRun state = Qvlpwrd("ctl 0:0:1:0 state --socket " + socket);
  EXPECT_EQ(state.exitCode, 0) << state.err;
  EXPECT_EQ(state.out, "0:0:1:0: 4 (PWR_UNMANAGED)\n");
  // adapter:target:LUN as qvl prints it: the daemon finds the channel.
  state = Qvlpwrd("ctl 0:1:0 state --socket " + socket);
  EXPECT_EQ(state.exitCode, 0) << state.err;
  EXPECT_EQ(state.out, "0:1:0: 4 (PWR_UNMANAGED)\n");
  // set-state 0 asks for PWR_STOPPED, and the daemon's own log line confirms the change.
  EXPECT_EQ(Qvlpwrd("ctl 0:0:1:0 set-state 0 --socket " + socket).exitCode, 0);
  EXPECT_TRUE(readUntil("qvlpwrd: 0:0:1:0: control code: state set to PWR_STOPPED (was PWR_UNMANAGED)\n")) << said;

  // After SIGTERM the daemon must say it stopped, exit 0 and delete its socket file.
  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  EXPECT_TRUE(readUntil("qvlpwrd: stopped\n")) << said;
  const int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket is removed";
  auto hive = qvl::registry::Hive::Open(store_);
  // Unlike simulate, run writes DriverEnable = 1 into the real store.
  EXPECT_EQ(GetDword(*hive, kRoot, "DriverEnable"), 1u) << "the daemon's driver writes the store";
}

// A store that cannot be read whole is refused in one line, whatever part
// of it failed: the hive itself, or one of its values.
TEST_F(SimulateTest, AStoreThatCannotBeReadWholeIsRefusedInOneLine) {
  WriteMachine(kTwoDisks);
  const std::string damaged = dir_.File("damaged.db");
  {
    // First a sound store: settings plus a 64 KiB value. "QVLPWR-OVERFLOW-" is 16 characters, so
    // the loop stops at exactly 4096 copies, 65536 bytes.
    auto hive = qvl::registry::Hive::Open(damaged);
    SetDword(*hive, kRoot, "GlobalPowerEnable", 1);
    SetDword(*hive, std::string(kRoot) + "\\ScsiPort0\\0000\\0000", "SpinDown", 10);
    // A value long enough to spill over several pages of its own.
    qvl::registry::Hive::KeyId id;
    ASSERT_EQ(hive->CreateKey(qvl::registry::Hive::kRootKey, std::string(kRoot) + "\\Notes", &id),
              qvl::registry::HiveStatus::kOk);
    std::string text;
    while (text.size() < 64 * 1024) text += "QVLPWR-OVERFLOW-";
    ASSERT_EQ(hive->SetValue(id, "Text", 3, text.data(), text.size()), qvl::registry::HiveStatus::kOk);
  }
  {
    // The disk lost the links between those pages.
    std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 100u);
    // The page size is read big-endian from bytes 16 and 17 of the file, with 1 standing for
    // 65536.
    std::size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    if (pageSize == 1) pageSize = 65536;
    // An overflow page: its next-page link, then the value's bytes.
    const std::string periods = "QVLPWR-OVERFLOW-QVLPWR-OVERFLOW-QVLPWR-OVERFLOW-";
    int damagedPages = 0;
    // Walks the file page by page. A page counts as an overflow page when the 32 bytes after its
    // first four lie inside periods. periods holds three copies of the 16-character run, so any
    // 32-byte window of the repeated text, whatever its phase, is found in it.
    for (std::size_t page = 0; page + pageSize <= bytes.size(); page += pageSize) {
      if (periods.find(bytes.substr(page + 4, 32)) == std::string::npos) continue;
      file.seekp(static_cast<std::streamoff>(page));
      // Only the first four bytes are overwritten, so the value's text survives and only the links
      // between pages break.
      file.write("\xFF\xFF\xFF\x7F", 4);
      ++damagedPages;
    }
    // More than one page must be hit, proving the value really spread over several pages.
    ASSERT_GT(damagedPages, 1);
  }
  // A plain text file serves as the second unreadable store.
  std::ofstream(dir_.File("garbage.db")) << "this is no database, just some text that is long enough to look at\n";

  for (const std::string& store : {damaged, dir_.File("garbage.db")}) {
    SCOPED_TRACE(store);
    ProgramRun run = Qvlpwrd("simulate --machine " + machine_ + " --registry " + store);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "") << "nothing is simulated on part of the settings";
    // Exactly one newline on stderr: a single line, which must name the store.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(store), std::string::npos) << run.err;
  }
}

// The program ends as a system stops, not as a test is cleaned up after:
// it calls none of the kernel's test controls.
TEST(QvlpwrdProgramTest, HelpAfterAnySubcommandPrintsTheUsage) {
  // Both --help and -h, after any subcommand or after a ctl address, print the usage on stdout
  // with exit 0 and nothing on stderr.
  for (const char* arguments : {"--help", "simulate --help", "run --help", "ctl --help", "ctl 0:0:0:0 -h"}) {
    ProgramRun run = Qvlpwrd(arguments);
    EXPECT_EQ(run.exitCode, 0) << arguments;
    EXPECT_NE(run.out.find("qvlpwrd run [--machine FILE]"), std::string::npos) << arguments;
    EXPECT_EQ(run.err, "") << arguments;
  }
}

TEST(QvlpwrdProgramTest, CallsNoTestControlsOfTheKernel) {
  // -D lists dynamic symbols, -C demangles C++ names, and --undefined-only keeps only the symbols
  // the program imports.
  ProgramRun run = RunCommand(std::string("nm -DC --undefined-only ") + QVLPWRD_PATH);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // IoCreateDevice must be present to show the listing really holds kernel calls; an empty listing
  // would otherwise pass the checks below.
  ASSERT_NE(run.out.find("IoCreateDevice"), std::string::npos) << "the listing shows the kernel calls:\n" << run.out;
  for (const char* control : {"qvl::kernel::ResetForTest", "qvl::kernel::RuleRecorder", "qvl::kernel::FailNext",
                              "qvl::kernel::TimerTick", "qvl::kernel::RunTimerSeconds", "qvl::kernel::RunWorkItems",
                              "qvl::kernel::SetAttachmentObserver"}) {
    EXPECT_EQ(run.out.find(control), std::string::npos) << control;
  }
}

}  // namespace
