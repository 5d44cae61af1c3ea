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

// Standard SCSI opcodes: TEST UNIT READY and START STOP UNIT, the two commands a power job is
// expected to send.
constexpr std::uint8_t kTur = 0x00, kStartStop = 0x1B;

// What one qvl run left behind: its exit code and everything it wrote to its two streams.
struct Outcome {
  int exitCode;
  std::string out, err;
};

// RunQvl leaves the stream positioned at its end, so it is rewound before the whole content is
// read in 256-byte chunks; the stream is closed here, so each FILE can be drained only once.
std::string Drain(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// One qvl command line in this process, its output captured.
Outcome RunCapturing(std::vector<std::string> args) {
  // The name goes first so the arguments sit where a real command line puts them; args is taken by
  // value, so the char pointers into its strings stay valid through the call.
  args.insert(args.begin(), "qvl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int code = RunQvl(int(argv.size()), argv.data(), out, err);
  return {code, Drain(out), Drain(err)};
}

// The value is stored as a 4-byte little-endian REG_DWORD with only its low byte filled: 2 becomes
// {2, 0, 0, 0}, so values above 255 do not survive. A failed ASSERT here ends only this helper,
// not the test that called it.
void PutGlobalPolicy(qvl::test::MemoryHive& hive, std::uint32_t value) {
  qvl::registry::Hive::KeyId id = 0;
  ASSERT_EQ(hive.hive().CreateKey(qvl::registry::Hive::kRootKey, "System\\CurrentControlSet\\Services\\QvlPwr", &id),
            qvl::registry::HiveStatus::kOk);
  const std::uint8_t bytes[4] = {std::uint8_t(value), 0, 0, 0};
  ASSERT_EQ(hive.hive().SetValue(id, "GlobalPowerEnable", REG_DWORD, bytes, 4), qvl::registry::HiveStatus::kOk);
}

class QvlPowerTest : public qvl::test::AspiLibraryTest {
 protected:
  // Target 0 runs, 1 is stopped, 2 is a removable disk without a cartridge,
  // 4 is a CD-ROM.
  void UseTestMachine() {
    // Target 1 is built stopped, with a 6000 ms spin-up, which the quiet tests use to see whether
    // any job waited for it.
    auto stopped = DeviceAt(1, 0, 0);
    stopped.stopped = true;
    stopped.spinUpMs = 6000;
    // The removable bit is set with no medium, so a start of this disk must be refused as having
    // no medium.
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
  }

  // The order matters: the machine must exist before the scan, and the scan builds the adapter
  // list that the stop loop walks.
  void SetUp() override {
    AspiLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    UseTestMachine();
    EnumerateDevices();
    // The scan's readiness check starts a stopped disk: it is stopped again.
    for (DeviceRecord* d = adapterListHead ? adapterListHead->firstDevice : nullptr; d; d = d->next) {
      if (d->target == 1) {
        ASSERT_TRUE(ScsiStopUnit(d));
      }
    }
    ASSERT_TRUE(Disk(1).Stopped(NowMs()));
  }

  Outcome Qvl(std::vector<std::string> args) { return RunCapturing(std::move(args)); }
  void PutGlobal(std::uint32_t value) { PutGlobalPolicy(hive_, value); }

  // The target is looked up on adapter 0 at LUN 0 and dereferenced unchecked, so it must be one of
  // 0, 1, 2 or 4.
  em::Device& Disk(int target) { return *machine_->Find(0, std::uint8_t(target), 0); }

  qvl::test::MemoryHive hive_;
};

TEST_F(QvlPowerTest, DownAndUpSendWhatThePageSends) {
  // Byte 2 of the fixed sense data is overwritten so that the refusal reports "sense 82h", as the
  // second case expects.
  auto flagged = em::FixedSense(em::sense::kNotReadyInitializingRequired);
  flagged[2] = 0x82;
  // arrange, when set, prepares the disk before the run; startBits holds byte 4 of each START STOP
  // UNIT the run sent.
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
  // The policy is switched on once, so that no case is refused for it.
  PutGlobal(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The address is assumed to be exactly five characters ("0:0:0"), so the job starts at index 6
    // and address[2] is the target digit.
    const std::string address = std::string(c.args).substr(0, 5);
    const std::string job = std::string(c.args).substr(6);
    if (c.arrange) c.arrange(Disk(address[2] - '0'));
    // A fresh recorder for each case, so the expected opcodes belong to this run alone.
    qvl::test::RecordingAspi sent;
    const Outcome r = Qvl({"power", address, job});
    EXPECT_EQ(sent.Opcodes(), c.sent);
    std::vector<int> startBits;
    // Byte 4 is 1 for a start and 0 for a stop, matching {1} for "up" and {0} for "down" in the
    // table.
    for (const auto& srb : sent.Commands())
      if (srb.CDBByte[0] == kStartStop) startBits.push_back(srb.CDBByte[4]);
    EXPECT_EQ(startBits, c.startBits);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // After "0:0:0 up" and "0:1:0 up", the last jobs leave both disks running.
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
      {1u, {"power", "0:7:0", "up"}, "qvl: no device at 0:7:0 (see qvl scan)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // With no value given, the whole QvlPwr key is deleted, so the missing-key case is refused
    // just like 0 and 2.
    if (c.global) PutGlobal(*c.global);
    else hive_.hive().DeleteKey(qvl::registry::Hive::kRootKey, "System\\CurrentControlSet\\Services\\QvlPwr", true);
    qvl::test::RecordingAspi sent;
    const Outcome r = Qvl(c.args);
    // A refusal must be decided before any command reaches the bus, including for the CD-ROM at
    // target 4 and the empty target 7.
    EXPECT_TRUE(sent.Commands().empty());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Neither disk changed state: target 1, stopped in SetUp, is still stopped, and target 0 is
  // still running.
  EXPECT_TRUE(Disk(1).Stopped(NowMs()));
  EXPECT_FALSE(Disk(0).Stopped(NowMs()));
}

// Without a scan before it, as the program runs: each job sends commands to
// the device it names and to no other, and no job starts the stopped disk
// unless that is the job or --wake asks for it; so on virtual time no job
// waits for the disk's six-second spin-up.
class QvlQuietTest : public QvlPowerTest {
 protected:
  // EnumerateDevices and the re-stop are skipped on purpose: target 1 is still stopped from the
  // builder, and no adapter list exists when a job starts.
  void SetUp() override {
    AspiLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    UseTestMachine();
    PutGlobal(1);
  }
};

TEST_F(QvlQuietTest, AJobAsksOnlyItsDeviceAndStartsNothingUnasked) {
  constexpr std::uint8_t kInquiry = 0x12, kModeSense = 0x1A;
  const struct {
    std::vector<std::string> args;
    int exitCode;
    Ops sent;              // all to target 1, the stopped disk
    bool startsTheDisk;  // only the last case may
  } cases[] = {
      {{"power", "0:1:0"}, 0, {}, false},
      {{"power", "0:0:1:0"}, 0, {}, false},
      {{"spindown", "0:1:0", "5"}, 0, {}, false},
      {{"schedule", "0:1:0", "--down", "22:00"}, 0, {}, false},
      {{"info", "0:1:0"}, 0, {kInquiry, kInquiry, kTur}, false},  // VPD pages only of a running unit
      {{"modes", "0:1:0"}, 1, {kInquiry, kTur}, false},
      {{"cache", "0:1:0"}, 1, {kInquiry, kTur}, false},
      {{"power", "0:1:0", "down"}, 1, {kInquiry, kTur, kTur, kTur, kTur, kTur}, false},
      {{"modes", "0:1:0", "--wake"}, 0, {kInquiry, kTur, kStartStop, kTur, kModeSense, kModeSense}, true},
  };
  for (const auto& c : cases) {
    // The trace holds at most the first three arguments, enough to tell the cases apart.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    // NowMs is the emulation's clock, so elapsed time shows whether a job waited for the spin-up.
    const std::int64_t before = NowMs();
    qvl::test::RecordingAspi sent;
    const Outcome r = RunCapturing(c.args);
    // The list a job built is freed, so the next job also starts without one, as a new program run
    // would.
    FreeAdapterList();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(sent.Opcodes(), c.sent);
    for (const auto& srb : sent.Commands()) {
      EXPECT_EQ(srb.SRB_Target, 1) << "a command went to another device";
    }
    // Only the "--wake" case may leave target 1 running; in every other case it must still be
    // stopped.
    EXPECT_EQ(Disk(1).Stopped(NowMs()), !c.startsTheDisk);
    if (!c.startsTheDisk) {
      // Anything near 1000 ms or more would mean the job waited on the 6000 ms spin-up.
      EXPECT_LT(NowMs() - before, 1000);
    }
  }
}

TEST_F(QvlQuietTest, ScanLeavesAStoppedDiskStoppedUnlessAskedToWake) {
  qvl::test::RecordingAspi sent;
  Outcome r = RunCapturing({"scan"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A plain scan must not send START STOP UNIT, yet it still lists the stopped disk and says why
  // its caches were not read.
  EXPECT_EQ(sent.CountOpcode(kStartStop), 0);
  EXPECT_TRUE(Disk(1).Stopped(NowMs()));
  EXPECT_NE(r.out.find("  0:1:0  0:0:1:0 - -  type 0 disk"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("      caches not read: stopped (not ready, 04h/02h); --wake starts it to read the caches\n"),
            std::string::npos)
      << r.out;
  // The list is freed and the recorder cleared, so the second scan starts as fresh as the first
  // and its count of one start is its own.
  FreeAdapterList();

  sent.Clear();
  r = RunCapturing({"scan", "--wake"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sent.CountOpcode(kStartStop), 1);
  EXPECT_FALSE(Disk(1).Stopped(NowMs()));
  // With the disk woken, its caches are read, so the "not read" note must be absent.
  EXPECT_EQ(r.out.find("caches not read"), std::string::npos) << r.out;
}

}  // namespace
