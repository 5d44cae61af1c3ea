// What qvlpwrd adds around the driver, on an emulated machine under the
// virtual clock: a reload of the store that sends nothing to any disk, the
// status and metrics of what the driver did, and the start-stop cycle
// counters read only from a running disk, with the wear warning.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "driver/qvlpwrd/daemon_core.h"
#include "platform/kernel/debug_print.h"
#include "tests/driver/driver_fixture.h"

namespace qvl::driver_test {
namespace {

using qvlpwrd::DaemonCore;

const std::string kStop = "1B 00 00 00 00 00";
const std::string kStart = "1B 00 00 00 01 00";
const std::string kRead = "28 00 00 00 00 40 00 00 01 00";  // the first block of partition 1
const std::string kReady = "00 00 00 00 00 00";
const std::string kLogSense = "4D 00 4E 00 00 00 00 02 00 00";  // 512 bytes

constexpr char kDisk[] =
    "\"blocks\": 8192, \"spinUpMs\": 2000, \"spinDownMs\": 500, \"partitions\": [{\"start\": 64, \"blocks\": 1000, "
    "\"type\": 7}]";

class DaemonCoreTest : public DriverTest {
 protected:
  // Disk 0 on adapter 0 with `cycles` as its start-stop cycle counter page,
  // disk 1 on adapter 1 without the page.
  void Start(const std::string& cycles = "{\"specified\": 50000, \"accumulated\": 1200}",
             const std::string& otherFields = "") {
    SetGlobal("GlobalPowerEnable", 1);
    Set(DeviceKey(0, 0, 0, 0), "SpinDown", 10);
    ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330", std::string(kDisk) + ", \"startStopCycles\": " + cycles),
                                AdapterWithDisk("0x334", std::string(kDisk) + ", \"startStopCycles\": false" + otherFields)})),
              STATUS_SUCCESS);
    kernel::SetDebugPrintSink(log_.Sink());
    disks_ = std::make_unique<qvlpwrd::DiskAttachment>(driver_);
    DaemonCore::Options options;
    options.thread = false;
    core_ = std::make_unique<DaemonCore>(*disks_, log_, options);
    machine_->trace().Clear();
  }
  void TearDown() override {
    core_.reset();
    kernel::SetDebugPrintSink(nullptr);
    DriverTest::TearDown();
  }

  // The commands sent since the last call.
  std::vector<std::string> Sent() {
    std::vector<std::string> all = Cdbs();
    std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return since;
  }

  // The idle limit runs out and the worker stops the disk.
  void IdleStop(ULONG limitSeconds) {
    kernel::RunTimerSeconds(limitSeconds + 1);
    kernel::RunWorkItems();
    Settle();
  }
  // A read of the stopped disk starts it; the read is held until it runs.
  void ReadWhileStopped() {
    auto read = Send(IRP_MJ_READ, FilterOn(0, 1));
    EXPECT_EQ(read->answer, STATUS_PENDING) << "held while the disk starts";
    Settle();
    read->Wait();
    EXPECT_EQ(read->status.Status, STATUS_SUCCESS);
  }

  nlohmann::json Status() { return nlohmann::json::parse(qvlpwrd::StatusJson(core_->Status())); }

  std::ostringstream said_;
  qvlpwrd::DaemonLog log_{said_, false};
  std::unique_ptr<qvlpwrd::DiskAttachment> disks_;
  std::unique_ptr<DaemonCore> core_;
  std::size_t seen_ = 0;
};

TEST_F(DaemonCoreTest, AReloadTakesTheStoreAsTheStartDoesAndSendsNothing) {
  Start();
  PFILTER_EXTENSION disk = DiskExtension(0);
  PFILTER_EXTENSION other = DiskExtension(1);
  ASSERT_EQ(IdleLimitOf(disk), 600u);
  ASSERT_EQ(StateOf(other), PWR_UNMANAGED);
  kernel::RunTimerSeconds(30);  // an idle count under way is kept

  Set(DeviceKey(0, 0, 0, 0), "SpinDown", 1);
  Set(DeviceKey(0, 0, 0, 0), "PowerDownTime", 88);
  Set(DeviceKey(1, 0, 0, 0), "SpinDown", 2);
  EXPECT_EQ(core_->Reload(),
            "settings reloaded: 2 disks, 2 changed; 32 control connections at most, idle time-out 10 s; wear warning "
            "at 5 years\n");
  EXPECT_NE(said_.str().find("0:0:0:0: settings reloaded: idle limit 600 s -> 60 s, power-down time none -> 22:00\n"),
            std::string::npos)
      << said_.str();
  EXPECT_NE(said_.str().find("1:0:0:0: settings reloaded: idle limit none -> 120 s, managed from now on (PWR_ACTIVE)"),
            std::string::npos)
      << said_.str();
  EXPECT_EQ(Sent(), std::vector<std::string>{}) << "a reload sends nothing";
  EXPECT_EQ(StateOf(other), PWR_ACTIVE);

  // The new limit applies to the count under way: 30 s are gone already.
  kernel::RunTimerSeconds(30);
  EXPECT_EQ(kernel::QueuedWorkItems(), 0u);
  IdleStop(0);
  EXPECT_EQ(StateOf(disk), PWR_STOPPED);
  // Asked whether it runs, then stopped.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"00 00 00 00 00 00", kStop}));

  // A stopped disk stays stopped whatever the store says now, and is sent
  // nothing; a disk the store lets go is left so too.
  Set(DeviceKey(0, 0, 0, 0), "SpinDown", 5);
  core_->Reload();
  EXPECT_EQ(StateOf(disk), PWR_STOPPED);
  SetGlobal("GlobalPowerEnable", 0);
  core_->Reload();
  EXPECT_NE(said_.str().find("settings reloaded: power management off"), std::string::npos) << said_.str();
  EXPECT_NE(said_.str().find("0:0:0:0: settings reloaded: idle limit 300 s -> none, power-down time 22:00 -> none, "
                             "no longer managed: left PWR_STOPPED until a request starts it"),
            std::string::npos)
      << said_.str();
  EXPECT_EQ(StateOf(disk), PWR_STOPPED);
  EXPECT_EQ(StateOf(other), PWR_UNMANAGED) << "a running disk let go";
  EXPECT_EQ(Sent(), std::vector<std::string>{});

  // Its held requests go down as before, once it has started on demand; it
  // is not stopped again.
  ReadWhileStopped();
  EXPECT_EQ(Sent(), (std::vector<std::string>{kStart, kRead}));
  EXPECT_EQ(StateOf(disk), PWR_ACTIVE);
  // Without a limit it is only asked, now and then, whether it still runs.
  kernel::RunTimerSeconds(3600);
  kernel::RunWorkItems();
  Settle();
  for (const std::string& cdb : Sent()) EXPECT_NE(cdb, kStop);
  EXPECT_EQ(StateOf(disk), PWR_ACTIVE);
}

TEST_F(DaemonCoreTest, StatusAndMetricsTellWhatTheDriverDidToEachDisk) {
  Start();
  clock_.Advance(std::chrono::seconds(5));
  IdleStop(600);
  clock_.Advance(std::chrono::seconds(100));
  ReadWhileStopped();
  core_->DisksAttached();
  core_->RunPending();

  const nlohmann::json status = Status();
  ASSERT_EQ(status["disks"].size(), 2u);
  const nlohmann::json& d = status["disks"][0];
  EXPECT_EQ(d["address"], "0:0:0:0");
  EXPECT_EQ(d["state"], "active");
  EXPECT_EQ(d["idleSeconds"], 0);
  EXPECT_EQ(d["idleLimitSeconds"], 600);
  EXPECT_EQ(d["powerDownTime"], nullptr);
  EXPECT_EQ(d["lastSpinDown"]["cause"], "idle");
  EXPECT_EQ(d["lastSpinUp"]["cause"], "demand");
  EXPECT_EQ(d["spinDowns"], 1);
  EXPECT_EQ(d["spinUps"], 1);
  EXPECT_EQ(d["spinUpsLast24h"], 1);
  EXPECT_GE(d["stoppedSeconds"].get<int>(), 100);
  EXPECT_LT(d["stoppedSeconds"].get<int>(), 110);
  EXPECT_EQ(d["wear"]["page"], "reported");
  EXPECT_EQ(d["wear"]["specifiedStartStopCycles"], 50000);
  EXPECT_EQ(d["wear"]["accumulatedStartStopCycles"], 1201) << "read after the spin-up it counted";
  EXPECT_EQ(status["disks"][1]["state"], "unmanaged");
  EXPECT_EQ(status["disks"][1]["wear"]["page"], "not reported");

  const std::string metrics = qvlpwrd::MetricsText(core_->Status());
  for (const char* line :
       {"qvlpwrd_disk_spin_downs_total{address=\"0:0:0:0\",device=\"\",cause=\"idle\"} 1\n",
        "qvlpwrd_disk_spin_ups_total{address=\"0:0:0:0\",device=\"\",cause=\"demand\"} 1\n",
        "qvlpwrd_disk_state{address=\"0:0:0:0\",device=\"\",state=\"active\"} 1\n",
        "qvlpwrd_disk_start_stop_cycles_accumulated{address=\"0:0:0:0\",device=\"\"} 1201\n",
        "qvlpwrd_disk_start_stop_page_reported{address=\"1:0:0:0\",device=\"\"} 0\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  // What a Prometheus scraper reads of it, by the format's own parser.
  test::TempDir dir;
  const std::string file = dir.File("qvlpwrd.prom");
  std::string error;
  ASSERT_TRUE(qvlpwrd::WriteFileAtomically(file, metrics, error)) << error;
  FILE* parser = popen((std::string(PYTHON3_PATH) + " " + METRICS_CHECK + " " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(parser, nullptr);
  std::string parsed;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, parser) != nullptr) parsed += chunk;
  EXPECT_EQ(pclose(parser), 0) << parsed;
  EXPECT_NE(parsed.find("qvlpwrd_disk_spin_ups counter"), std::string::npos) << parsed;
}

TEST_F(DaemonCoreTest, CountersAreReadFromRunningDisksOnlyAndFewCyclesLeftAreWarnedOf) {
  // Disk 1 is stopped, though the driver does not know it: TEST UNIT READY
  // finds it so, and it is asked nothing more.
  Start("{\"specified\": 100, \"accumulated\": 95, \"loadUnloadSpecified\": 300000, \"loadUnloadAccumulated\": 7}",
        ", \"stopped\": true");
  core_->DisksAttached();
  core_->RunPending();
  // The newest disk comes first; its CHECK CONDITION froze its queue.
  EXPECT_EQ(Sent(), (std::vector<std::string>{kReady, "RELEASE QUEUE", kReady, kLogSense}));
  EXPECT_EQ(Status()["disks"][0]["wear"]["specifiedLoadUnloadCycles"], 300000);
  EXPECT_EQ(Status()["disks"][1]["wear"]["page"], "not read yet");

  IdleStop(600);
  for (int cycle = 0; cycle < 3; ++cycle) {
    if (cycle > 0) IdleStop(600);
    ReadWhileStopped();
    core_->RunPending();
  }
  const std::string warning =
      "0:0:0:0: wear: 1 spin-up in the last 24 h would use up the 4 start-stop cycles left of the 100 rated (96 "
      "made) in 0.0 years, before the 5 years of WearWarningYears";
  EXPECT_NE(said_.str().find(warning), std::string::npos) << said_.str();
  EXPECT_EQ(said_.str().find(warning), said_.str().rfind(warning)) << "once a day, not at each spin-up";
  EXPECT_EQ(Status()["disks"][0]["wear"]["accumulatedStartStopCycles"], 98);
}

TEST_F(DaemonCoreTest, ADiskWithoutThePageIsNotAskedAgainAfterItsSpinUps) {
  Start("false");
  core_->DisksAttached();
  core_->RunPending();
  EXPECT_EQ(Status()["disks"][0]["wear"]["page"], "not reported");
  IdleStop(600);
  ReadWhileStopped();
  Sent();
  core_->RunPending();
  EXPECT_EQ(Sent(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qvl::driver_test
