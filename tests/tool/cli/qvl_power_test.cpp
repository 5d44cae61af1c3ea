// qvl's power jobs run in the test's process over an emulated bus, so that
// every command they send is seen: `qvl power ADDR down|up` sends what the
// manual power page's buttons send, for each state of the disk, and a
// refusal sends nothing and stores nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulation/sense.h"
#include "platform/registry/reg_types.h"
#include "support/aspi_fixture.h"
#include "support/hive_fixture.h"
#include "support/machine_builder.h"
#include "support/recording_aspi.h"
#include "tool/cli/QvlCommands.h"
#include "tool/model/AdapterList.h"
#include "tool/scsi/ScsiCommands.h"
#include "tool/scsi/DeviceScan.h"

namespace {

namespace em = qvl::emulation;
using qvl::test::DeviceAt;
using qvl::test::MachineBuilder;
using Ops = std::vector<std::uint8_t>;

constexpr std::uint8_t kTur = 0x00, kStartStop = 0x1B;

struct Outcome {
  int exitCode;
  std::string out, err;
};

std::string Drain(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

class QvlPowerTest : public qvl::test::AspiLibraryTest {
 protected:
  // Target 0 runs, 1 is stopped, 2 is a removable disk without a cartridge,
  // 4 is a CD-ROM.
  void SetUp() override {
    AspiLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    auto stopped = DeviceAt(1, 0, 0);
    stopped.stopped = true;
    stopped.spinUpMs = 6000;
    auto empty = DeviceAt(2, 0, 0);
    empty.rmb = true;
    empty.mediumPresent = false;
    Use(MachineBuilder()
            .Adapter("TESTBUS")
            .Device(DeviceAt(0, 0, 0))
            .Device(stopped)
            .Device(empty)
            .Device(DeviceAt(4, 0, 5))
            .Build());
    EnumerateDevices();
    // The scan's readiness check starts a stopped disk: it is stopped again.
    for (DeviceRecord* d = adapterListHead ? adapterListHead->firstDevice : nullptr; d; d = d->next) {
      if (d->target == 1) {
        ASSERT_TRUE(ScsiStopUnit(d));
      }
    }
    ASSERT_TRUE(Disk(1).Stopped(NowMs()));
  }

  Outcome Qvl(std::vector<std::string> args) {
    args.insert(args.begin(), "qvl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int code = RunQvl(int(argv.size()), argv.data(), out, err);
    return {code, Drain(out), Drain(err)};
  }

  void PutGlobal(std::uint32_t value) {
    qvl::registry::Hive::KeyId id = 0;
    ASSERT_EQ(hive_.hive().CreateKey(qvl::registry::Hive::kRootKey, "System\\CurrentControlSet\\Services\\QvlPwr", &id),
              qvl::registry::HiveStatus::kOk);
    const std::uint8_t bytes[4] = {std::uint8_t(value), 0, 0, 0};
    ASSERT_EQ(hive_.hive().SetValue(id, "GlobalPowerEnable", REG_DWORD, bytes, 4), qvl::registry::HiveStatus::kOk);
  }

  em::Device& Disk(int target) { return *machine_->Find(0, std::uint8_t(target), 0); }

  qvl::test::MemoryHive hive_;
};

TEST_F(QvlPowerTest, DownAndUpSendWhatThePageSends) {
  auto flagged = em::FixedSense(em::sense::kNotReadyInitializingRequired);
  flagged[2] = 0x82;
  const struct {
    const char* args;
    std::function<void(em::Device&)> arrange;
    Ops sent;
    std::vector<int> startBits;
    int exitCode;
    const char* out;
    const char* err;
  } cases[] = {
      // In order: each case finds the disk as the one before left it.
      {"0:0:0 up", nullptr, {kTur}, {}, 0, "0:0:0: running already; nothing else sent\n", ""},
      {"0:0:0 up", [&](em::Device& d) { d.Faults().FailNext(kTur, 1, 2, flagged); }, {kTur}, {}, 1, "",
       "qvl: 0:0:0 is not ready for a start (sense 82h, additional sense code 04h); nothing was started\n"},
      {"0:0:0 up",
       [](em::Device& d) { d.Faults().FailNext(kTur, 6, 2, em::FixedSense(em::sense::kNotReadyInitializingRequired)); },
       {kTur, kStartStop, kTur, kTur, kTur, kTur, kTur}, {1}, 1, "",
       "qvl: 0:0:0 was sent START UNIT but did not become ready\n"},
      {"0:0:0 down", nullptr, {kTur, kStartStop}, {0}, 0, "0:0:0: stopped\n", ""},
      {"0:0:0 up", nullptr, {kTur, kStartStop, kTur}, {1}, 0, "0:0:0: started and ready\n", ""},
      {"0:1:0 down", nullptr, Ops(5, kTur), {}, 1, "",
       "qvl: 0:1:0 did not become ready (stopped already?); no stop was sent\n"},
      {"0:1:0 up", nullptr, {kTur, kStartStop, kTur}, {1}, 0, "0:1:0: started and ready\n", ""},
      {"0:2:0 down", nullptr, Ops(5, kTur), {}, 1, "",
       "qvl: 0:2:0 did not become ready (stopped already?); no stop was sent\n"},
      {"0:2:0 up", nullptr, {kTur}, {}, 1, "", "qvl: 0:2:0 has no medium; nothing was started\n"},
  };
  PutGlobal(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string address = std::string(c.args).substr(0, 5);
    const std::string job = std::string(c.args).substr(6);
    if (c.arrange) c.arrange(Disk(address[2] - '0'));
    qvl::test::RecordingAspi sent;
    const Outcome r = Qvl({"power", address, job});
    EXPECT_EQ(sent.Opcodes(), c.sent);
    std::vector<int> startBits;
    for (const auto& srb : sent.Commands())
      if (srb.CDBByte[0] == kStartStop) startBits.push_back(srb.CDBByte[4]);
    EXPECT_EQ(startBits, c.startBits);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(Disk(0).Stopped(NowMs()));
  EXPECT_FALSE(Disk(1).Stopped(NowMs()));
}

TEST_F(QvlPowerTest, ARefusedJobSendsNothing) {
  const struct {
    std::optional<std::uint32_t> global;
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {0u, {"power", "0:0:0", "down"}, "qvl: global power management is disabled; 'qvl global on' enables it\n"},
      {2u, {"power", "0:1:0", "up"}, "qvl: global power management is disabled; 'qvl global on' enables it\n"},
      {std::nullopt, {"power", "0:1:0", "up"}, "qvl: global power management is disabled; 'qvl global on' enables it\n"},
      {1u, {"power", "0:4:0", "down"}, "qvl: 0:4:0 is a cdrom; power management is for disks\n"},
      {1u, {"power", "0:7:0", "up"}, "qvl: no device at 0:7:0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    if (c.global) PutGlobal(*c.global);
    else hive_.hive().DeleteKey(qvl::registry::Hive::kRootKey, "System\\CurrentControlSet\\Services\\QvlPwr", true);
    qvl::test::RecordingAspi sent;
    const Outcome r = Qvl(c.args);
    EXPECT_TRUE(sent.Commands().empty());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(Disk(1).Stopped(NowMs()));
  EXPECT_FALSE(Disk(0).Stopped(NowMs()));
}

}  // namespace
