// One hive file shared by several processes, as the tool and the daemon
// share it: what one writes the other reads, concurrent writers lose
// nothing, a killed writer leaves a sound hive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "settings/driver_store.h"
#include "platform/registry/hive.h"
#include "settings/tool_store.h"
#include "support/hive_fixture.h"
#include "support/child_process.h"

namespace {

using qvl::registry::Hive;
using qvl::registry::HiveStatus;
using qvl::registry::HiveValue;
using qvl::test::ChildProcess;
using qvl::test::RunProgram;
using qvl::test::TempHive;

// The NT-layout key of adapter 0, path 0, target 0, LUN 0: the key settings_hive_writer's write
// command fills.
constexpr char kDeviceKey[] = "System\\CurrentControlSet\\Services\\QvlPwr\\ScsiPort0\\0000\\0000";

// The device values a fresh look at the file finds, by name.
std::map<std::string, std::uint32_t> DeviceValues(const std::string& path) {
  // Opens its own Hive on the file, apart from the process's connection, so it reads what is on
  // disk. A missing key gives an empty map.
  std::map<std::string, std::uint32_t> values;
  auto hive = Hive::Open(path);
  Hive::KeyId key;
  if (hive->OpenKey(Hive::kRootKey, kDeviceKey, &key) != HiveStatus::kOk) return values;
  HiveValue value;
  // Enumeration runs until the index is past the last value, or the first status other than kOk.
  for (std::size_t i = 0; hive->EnumValue(key, i, &value) == HiveStatus::kOk; ++i) {
    // Only 4-byte values count, read little-endian; for example, bytes 2C 01 00 00 give 300. The
    // top byte is widened before the shift of 24 so the result is unsigned.
    if (value.data.size() == 4) {
      values[value.name] = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                           static_cast<std::uint32_t>(value.data[3]) << 24;
    }
  }
  return values;
}

TEST(SharedHive, WhatOneProcessWritesAnotherReads) {
  TempHive hive;
  ASSERT_TRUE(WriteGlobalSetting("GlobalPowerEnable", 1));
  // A separate process reads the value this process just wrote, so the write must already be in
  // the file.
  auto read = RunProgram({HIVE_WRITER_PATH, "read-global", "GlobalPowerEnable"}, hive.dir().File("err"));
  ASSERT_TRUE(read.exited);
  EXPECT_EQ(read.out, "1\n");

  // The writer waits for a line on stdin; "go" releases it to write SpinDown0.
  auto write = RunProgram({HIVE_WRITER_PATH, "write", "SpinDown", "1"}, hive.dir().File("err"), "go\n");
  ASSERT_TRUE(write.exited);
  ASSERT_EQ(write.code, 0);
  // The other process wrote "SpinDown0" = 0 into the device key; both of
  // this process's sides see it.
  AdapterRecord adapter{};
  DeviceRecord device{};
  device.adapter = &adapter;
  // The sentinel must be overwritten, proving the read really found the value.
  DWORD value = 0xDEAD;
  EXPECT_TRUE(ReadDeviceSetting(&adapter, &device, "SpinDown0", &value));
  EXPECT_EQ(value, 0u);

  // A third program writes through its own command line, and the driver-side read must see it.
  auto qvlreg = RunProgram({QVLREG_PATH, "add", "HKLM\\System\\CurrentControlSet\\Services\\QvlPwr", "/v",
                            "GlobalRwCache", "/t", "REG_DWORD", "/d", "1"},
                           hive.dir().File("err"));
  ASSERT_EQ(qvlreg.code, 0) << qvlreg.err;
  ULONG rw_cache = 0;
  EXPECT_TRUE(ReadDriverSetting("GlobalRwCache", &rw_cache));
  EXPECT_EQ(rw_cache, 1u);
}

TEST(SharedHive, TwoWritersOfOneKeyAtOnceLoseNothing) {
  TempHive hive;
  constexpr int kCount = 150;
  ChildProcess a({HIVE_WRITER_PATH, "write", "A", std::to_string(kCount)}, hive.dir().File("err-a"));
  ChildProcess b({HIVE_WRITER_PATH, "write", "B", std::to_string(kCount)}, hive.dir().File("err-b"));
  ASSERT_TRUE(a.started() && b.started());
  // Both wait for this line, so their loops overlap.
  a.Write("go\n");
  b.Write("go\n");
  std::string rest_a = a.ReadRest(), rest_b = b.ReadRest();
  int status_a = a.Wait(), status_b = b.Wait();
  ASSERT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0) << status_a;
  ASSERT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0) << status_b;

  auto values = DeviceValues(hive.path());
  // 150 values from each writer; any lost write would shrink the count below 300.
  EXPECT_EQ(values.size(), 2u * kCount);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(values["A" + std::to_string(i)], static_cast<std::uint32_t>(i));
    EXPECT_EQ(values["B" + std::to_string(i)], static_cast<std::uint32_t>(i));
  }
}

TEST(SharedHive, ThreadsOfOneProcessShareItsConnectionSafely) {
  TempHive hive;
  constexpr int kCount = 100;
  auto writer = [](char prefix) {
    AdapterRecord adapter{};
    DeviceRecord device{};
    device.adapter = &adapter;
    for (int i = 0; i < kCount; ++i) {
      std::string name = prefix + std::to_string(i);
      EXPECT_TRUE(WriteDeviceSetting(&adapter, &device, name.c_str(), static_cast<DWORD>(i)));
      DWORD back = 0xDEAD;
      EXPECT_TRUE(ReadDeviceSetting(&adapter, &device, name.c_str(), &back));
      EXPECT_EQ(back, static_cast<DWORD>(i));
    }
  };
  // Both threads use the process's one connection, writing and reading back at the same time; 200
  // values must survive.
  std::thread a(writer, 'A'), b(writer, 'B');
  a.join();
  b.join();
  EXPECT_EQ(DeviceValues(hive.path()).size(), 2u * kCount);
}

TEST(SharedHive, AWriterKilledMidLoopLeavesEveryCommittedValue) {
  TempHive hive;
  // A count of a million keeps the loop running long after the kill.
  ChildProcess writer({HIVE_WRITER_PATH, "write", "K", "1000000"}, hive.dir().File("err"));
  ASSERT_TRUE(writer.started());
  writer.Write("go\n");
  std::set<int> committed;
  std::string line;
  while (committed.size() < 200 && writer.ReadLine(&line)) committed.insert(std::stoi(line));
  ASSERT_EQ(committed.size(), 200u);
  // SIGKILL cannot be caught, so the writer gets no chance to finish or tidy up.
  writer.Kill(SIGKILL);
  // Lines already in the pipe were committed too.
  while (writer.ReadLine(&line)) committed.insert(std::stoi(line));
  int status = writer.Wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Another process opens the hive afterwards: drop this one's connection.
  qvl::registry::SetMachineHive(nullptr);
  auto reopened = Hive::Open(hive.path());
  ASSERT_TRUE(reopened->usable()) << reopened->lastError();
  std::string report;
  // The structural check must pass even though the writer died mid-loop.
  EXPECT_TRUE(reopened->CheckIntegrity(&report)) << report;
  auto values = DeviceValues(hive.path());
  for (int i : committed) {
    auto it = values.find("K" + std::to_string(i));
    ASSERT_NE(it, values.end()) << "K" << i << " was committed but is gone";
    EXPECT_EQ(it->second, static_cast<std::uint32_t>(i));
  }
}

TEST(SharedHive, ACorruptHiveFileIsAClearErrorNotACrash) {
  qvl::test::TempDir dir;
  const std::string path = dir.File("corrupt.db");
  // 15 characters plus 4081 filler bytes: a 4096-byte file that is not a hive.
  const std::string garbage = "SQLite format 3" + std::string(4081, '\x5a');
  std::ofstream(path, std::ios::binary) << garbage;
  // The children find the hive through this variable; it is removed again before any assertion can
  // stop the test.
  setenv("QVL_REGISTRY", path.c_str(), 1);
  auto query = RunProgram({QVLREG_PATH, "query", "HKLM\\System"}, dir.File("err"));
  auto add = RunProgram({QVLREG_PATH, "add", "HKLM\\System", "/v", "x", "/t", "REG_DWORD", "/d", "1", "/f"},
                        dir.File("err2"));
  auto reader = RunProgram({HIVE_WRITER_PATH, "read-global", "GlobalPowerEnable"}, dir.File("err3"));
  unsetenv("QVL_REGISTRY");

  // Both qvlreg runs, the query and the forced add, must exit normally with 1 and a message naming
  // the file.
  for (const auto* run : {&query, &add}) {
    ASSERT_TRUE(run->exited) << "crashed";
    EXPECT_EQ(run->code, 1);
    EXPECT_NE(run->err.find(path), std::string::npos) << run->err;
    EXPECT_NE(run->err.find("not a valid registry hive"), std::string::npos) << run->err;
    EXPECT_NE(run->err.find("qvlreg: "), std::string::npos) << run->err;
  }
  ASSERT_TRUE(reader.exited);
  // The writer's read fails quietly, so the program reports the value as absent.
  EXPECT_EQ(reader.out, "absent\n");
  std::ifstream in(path, std::ios::binary);
  std::stringstream after;
  after << in.rdbuf();
  // The file must be unchanged byte for byte, even after the add attempt.
  EXPECT_EQ(after.str(), garbage);
}

}  // namespace
