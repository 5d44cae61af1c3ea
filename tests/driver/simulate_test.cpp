// qvlpwrd simulate, run as a user would run it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "platform/registry/hive.h"
#include "support/hive_fixture.h"

namespace {

struct ProgramRun {
  int exitCode;
  std::string out;
};

ProgramRun Qvlpwrd(const std::string& arguments) {
  std::string command = std::string(QVLPWRD_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  std::array<char, 4096> chunk;
  std::size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

void SetDword(qvl::settings::Hive& hive, const std::string& key, const char* name, std::uint32_t value) {
  qvl::settings::Hive::KeyId id;
  ASSERT_EQ(hive.CreateKey(qvl::settings::Hive::kRootKey, key, &id), qvl::settings::HiveStatus::kOk);
  ASSERT_EQ(hive.SetValue(id, name, 4, &value, sizeof value), qvl::settings::HiveStatus::kOk);
}

std::uint32_t GetDword(qvl::settings::Hive& hive, const std::string& key, const char* name) {
  qvl::settings::Hive::KeyId id;
  qvl::settings::HiveValue value;
  if (hive.OpenKey(qvl::settings::Hive::kRootKey, key, &id) != qvl::settings::HiveStatus::kOk) return 0xFFFFFFFF;
  if (hive.QueryValue(id, name, &value) != qvl::settings::HiveStatus::kOk) return 0xFFFFFFFF;
  std::uint32_t v;
  std::memcpy(&v, value.data.data(), 4);
  return v;
}

class SimulateTest : public ::testing::Test {
 protected:
  void WriteMachine(const std::string& json) { std::ofstream(machine_) << json; }
  qvl::test::TempDir dir_;
  std::string machine_ = dir_.File("machine.json");
  std::string store_ = dir_.File("registry.db");
};

constexpr char kTwoDisks[] = R"({"adapters": [{"identifier": "KESTREL 1650", "ioAddress": "0x330", "devices": [
  {"target": 0, "type": 0, "blocks": 8192,
   "partitions": [{"start": 64, "blocks": 4000, "type": 7}]},
  {"target": 1, "type": 0, "blocks": 8192}]}]})";

constexpr char kRoot[] = "System\\CurrentControlSet\\Services\\QvlPwr";

TEST_F(SimulateTest, TellsTheAttachmentTheCacheCommandsAndTheStates) {
  WriteMachine(kTwoDisks);
  {
    auto hive = qvl::settings::Hive::Open(store_);
    SetDword(*hive, kRoot, "GlobalPowerEnable", 1);
    SetDword(*hive, kRoot, "GlobalRwCache", 1);
    const std::string disk = std::string(kRoot) + "\\ScsiPort0\\0000\\0000";
    SetDword(*hive, disk, "SpinDown", 10);
    SetDword(*hive, disk, "WriteCacheEnable", 0);
    SetDword(*hive, disk, "ReadCacheDisable", 1);
  }
  ProgramRun run = Qvlpwrd("simulate --machine " + machine_ + " --registry " + store_ + " --start 10:07:40 --seconds 60");
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const std::string& out = run.out;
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
  EXPECT_EQ(out.find("1B "), std::string::npos) << "no start or stop at boot";
  // Disk 1 has no cache wishes: no command for it.
  const std::string disk1 = out.substr(out.find("disk 1:"));
  EXPECT_EQ(disk1.find("command:"), std::string::npos) << disk1;

  // The user's store is left as it was.
  auto hive = qvl::settings::Hive::Open(store_);
  EXPECT_EQ(GetDword(*hive, kRoot, "DriverEnable"), 0xFFFFFFFFu);
  EXPECT_EQ(GetDword(*hive, std::string(kRoot) + "\\ScsiPort0\\0000\\0000", "Token"), 0xFFFFFFFFu);
}

TEST_F(SimulateTest, TellsWhyADiskIsSkippedAndThatTheDriverDidNotLoad) {
  WriteMachine(R"({"adapters": [
    {"identifier": "ATA", "ioAddress": "0x170", "devices": [{"target": 0, "type": 0, "blocks": 100}]},
    {"identifier": "BARE", "devices": [{"target": 0, "type": 0, "blocks": 100}]}]})");
  ProgramRun run = Qvlpwrd("simulate --machine " + machine_ + " --registry " + dir_.File("missing.db"));
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("driver: not loaded, status C000000Eh\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  skipped: its port is at the standard ATA address 170h\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  skipped: its port has no I/O address\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  QvlPwr Token = FFFFFFFFh\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("control device: none\n"), std::string::npos) << run.out;
  EXPECT_FALSE(std::ifstream(dir_.File("missing.db")).good()) << "a missing store is not created";
}

TEST_F(SimulateTest, AMissingStoreIsAFreshInstallation) {
  WriteMachine(kTwoDisks);
  ProgramRun run = Qvlpwrd("simulate --machine " + machine_ + " --registry " + dir_.File("missing.db"));
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("  QvlPwr\\ScsiPort0\\0000\\0000 SpinDown = 80000000h\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  setting PowerDownTime: absent\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("failed"), std::string::npos) << run.out;
}

TEST_F(SimulateTest, RefusesBadInput) {
  WriteMachine(R"({"adapters": [{"identifier": "X", "bogus": 1}]})");
  ProgramRun bad = Qvlpwrd("simulate --machine " + machine_ + " --registry " + store_);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.out.find("bogus"), std::string::npos) << bad.out;
  EXPECT_EQ(Qvlpwrd("simulate").exitCode, 2);
  EXPECT_EQ(Qvlpwrd("simulate --machine " + machine_ + " --start 25:00").exitCode, 2);
  EXPECT_EQ(Qvlpwrd("frobnicate").exitCode, 2);
}

}  // namespace
