// The driver on this machine's disks, over a fake sysfs tree and an injected
// SG_IO: what reaches the disks, what the log says, and disks that come and
// go while it runs.
#include <sys/stat.h>

#include "tests/driver/linux/linux_fixture.h"

namespace qvl::linux_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An idle disk is flushed, then stopped, at the 61st quiet second of a
// one-minute limit; a read counted by the block layer starts it again, and
// the log tells the idle spin-down and the spin-up on demand apart, naming
// the disk by address and block device.
TEST_F(LinuxDiskTest, IdleDiskIsFlushedAndStoppedAndActivityStartsIt) {
  AddSysDisk("1:0:2:0", "sdb", {1, 2});
  SetGlobal("GlobalPowerEnable", 1);
  SetDeviceValue("1:0:2:0", "SpinDown", 1);
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  PFILTER_EXTENSION disk = Disk(1, 0, 2, 0);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(AllowRestart("1:0:2:0"), "1") << "the kernel restarts the disk on demand";
  EXPECT_THAT(sg_.Cdbs("sdb"), ElementsAre(kTur)) << "asked at the start whether it spins";
  sg_.ClearCdbs("sdb");

  Seconds(60);
  EXPECT_THAT(sg_.Cdbs("sdb"), IsEmpty());
  Seconds(1);
  EXPECT_THAT(sg_.Cdbs("sdb"), ElementsAre(kTur, kSync, kStop))
      << "asked whether it spins, then the cache is flushed before the stop";
  EXPECT_EQ(StateOf(disk), PWR_STOPPED);
  EXPECT_FALSE(sg_.With("sdb", [](FakeUnit& u) { return u.running; }));

  // A read of partition 2 in the block layer's counters.
  sg_.ClearCdbs("sdb");
  SetStat("sdb2", 3, 0, "sdb");
  SetStat("sdb", 3, 0);
  Seconds(1);
  SettlePorts();
  EXPECT_THAT(sg_.Cdbs("sdb"), ElementsAre(kStart));
  EXPECT_EQ(StateOf(disk), PWR_ACTIVE);
  EXPECT_EQ(machine_->ActivityOutstanding(), 0u) << "the held read went down once the disk ran";

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("qvlpwrd: 1:0:2:0 (sdb): attached as disk 0, managed: idle limit 60 s,"));
  EXPECT_THAT(log, HasSubstr("qvlpwrd: 1:0:2:0 (sdb): idle spin-down: no request for more than 60 s"));
  EXPECT_THAT(log, HasSubstr("qvlpwrd: 1:0:2:0 (sdb): stopped (PWR_STOPPED)"));
  EXPECT_THAT(log, HasSubstr("qvlpwrd: 1:0:2:0 (sdb): spin-up on demand: read of partition 2 while stopped"));
  EXPECT_THAT(log, HasSubstr("qvlpwrd: 1:0:2:0 (sdb): running after spin-up (PWR_ACTIVE)"));
}

// Reads and writes the block layer counts keep a disk running; counters
// that do not move let it stop. The whole disk's own share (I/O not through
// a partition) counts too.
TEST_F(LinuxDiskTest, CountedActivityKeepsTheDiskRunning) {
  AddSysDisk("0:0:0:0", "sda", {1});
  SetGlobal("GlobalPowerEnable", 1);
  SetDeviceValue("0:0:0:0", "SpinDown", 1);
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  PFILTER_EXTENSION disk = Disk(0, 0, 0, 0);
  ASSERT_NE(disk, nullptr);
  sg_.ClearCdbs("sda");
  for (unsigned i = 1; i <= 90; ++i) {
    // Writes to partition 1 for a while, then reads of the whole disk.
    if (i <= 45) {
      SetStat("sda1", 0, i, "sda");
      SetStat("sda", 0, i);
    } else {
      SetStat("sda", i, 45);
    }
    Seconds(1);
  }
  EXPECT_THAT(sg_.Cdbs("sda"), IsEmpty());
  EXPECT_EQ(StateOf(disk), PWR_ACTIVE);
  Seconds(61);
  EXPECT_THAT(sg_.Cdbs("sda"), ElementsAre(kTur, kSync, kStop));
}

// A disk is managed only when the kernel can be told to restart it on
// demand; the attribute is set and stays set.
TEST_F(LinuxDiskTest, AllowRestartDecidesWhetherADiskIsShown) {
  struct Case {
    const char* address;
    const char* block;
    const char* before;  // "" : the attribute cannot be written
    bool shown;
  };
  const Case cases[] = {{"2:0:0:0", "sdc", "0", true}, {"2:0:1:0", "sdd", "1", true}, {"2:0:2:0", "sde", "", false}};
  for (const Case& c : cases) AddSysDisk(c.address, c.block, {}, c.before);
  SetGlobal("GlobalPowerEnable", 1);
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    unsigned h, ch, t, l;
    ASSERT_EQ(std::sscanf(c.address, "%u:%u:%u:%u", &h, &ch, &t, &l), 4);
    EXPECT_EQ(Disk(static_cast<UCHAR>(h), static_cast<UCHAR>(ch), static_cast<UCHAR>(t), static_cast<UCHAR>(l)) !=
                  nullptr,
              c.shown);
    if (c.shown) {
      EXPECT_EQ(AllowRestart(c.address), "1");
    }
  }
  EXPECT_THAT(Log(), HasSubstr("qvlpwrd: 2:0:2:0 (sde): left unmanaged: the kernel cannot be told to restart it on "
                               "demand"));
  EXPECT_EQ(machine_->Disks().size(), 2u);
  // Said once, not at every pass.
  Seconds(3);
  const std::string log = Log();
  EXPECT_EQ(log.find("(sde): left unmanaged"), log.rfind("(sde): left unmanaged"));
}

// The store's cache settings reach the disk at start through MODE SENSE and
// MODE SELECT of the caching page.
TEST_F(LinuxDiskTest, CacheSettingsFromTheStoreAreAppliedAtStart) {
  AddSysDisk("3:0:0:0", "sdf", {});
  SetGlobal("GlobalRwCache", 1);
  SetDeviceValue("3:0:0:0", "WriteCacheEnable", 1);
  SetDeviceValue("3:0:0:0", "ReadCacheDisable", 0);
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  const std::vector<std::string> cdbs = sg_.Cdbs("sdf");
  ASSERT_EQ(cdbs.size(), 3u);
  EXPECT_EQ(cdbs[0].substr(0, 8), "1A 08 08");
  EXPECT_EQ(cdbs[1].substr(0, 8), "1A 08 08");
  EXPECT_EQ(cdbs[2].substr(0, 8), "15 10 00");
  EXPECT_TRUE(sg_.With("sdf", [](FakeUnit& u) { return u.writeCache; }));
  EXPECT_THAT(Log(), HasSubstr("3:0:0:0 (sdf): cache settings applied: write cache on, read cache on"));
}

// Reading a disk's state through the control device answers from the
// driver's own state: nothing is sent to the disk, stopped or not.
TEST_F(LinuxDiskTest, StateQueryNeverReachesTheDisk) {
  AddSysDisk("1:0:0:0", "sdb", {1});
  SetGlobal("GlobalPowerEnable", 1);
  SetDeviceValue("1:0:0:0", "SpinDown", 1);
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  Seconds(61);
  sg_.ClearCdbs("sdb");
  PWR_CONTROL record{};
  record.PortNumber = 1;
  std::vector<std::uint8_t> input(sizeof record);
  std::memcpy(input.data(), &record, sizeof record);
  const qvlpwrd::ControlReply reply = disks_->Control(IOCTL_PWR_GET_STATE, input, 4);
  EXPECT_EQ(reply.status, 0u);
  ASSERT_EQ(reply.output.size(), 4u);
  EXPECT_EQ(reply.output[0], PWR_STOPPED);
  SettlePorts();
  EXPECT_THAT(sg_.Cdbs("sdb"), IsEmpty());
}

// A timed spin-down is told apart from an idle one, and a timed spin-up
// follows at its quarter.
TEST_F(LinuxDiskTest, TimedSpinDownAndSpinUpAreLoggedAsSuch) {
  // The quarter-hour checks fall on whole quarters of the local clock.
  clock_.SetSystemTimeAtZero(LocalTime(21, 59, 0));
  AddSysDisk("1:0:0:0", "sdb", {});
  SetGlobal("GlobalPowerEnable", 1);
  SetDeviceValue("1:0:0:0", "PowerDownTime", 88);  // 22:00
  SetDeviceValue("1:0:0:0", "PowerUpTime", 89);    // 22:15
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  sg_.ClearCdbs("sdb");
  Seconds(59);
  EXPECT_THAT(sg_.Cdbs("sdb"), IsEmpty());
  Seconds(1);
  EXPECT_THAT(sg_.Cdbs("sdb"), ElementsAre(kTur, kSync, kStop));
  // Stopped, it is asked once a minute whether it still is; nothing else
  // until its power-up time.
  sg_.ClearCdbs("sdb");
  Seconds(15 * 60);
  std::vector<std::string> expected(14, kTur);
  expected.push_back(kStart);
  EXPECT_EQ(sg_.Cdbs("sdb"), expected);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("1:0:0:0 (sdb): timed spin-down: power-down time 22:00"));
  EXPECT_THAT(log, HasSubstr("1:0:0:0 (sdb): timed spin-up: power-up time 22:15"));
  EXPECT_EQ(log.find("idle spin-down"), std::string::npos);
  EXPECT_THAT(log, HasSubstr("1:0:0:0 (sdb): attached as disk 0, managed: no idle limit, power-down quarter 88"));
}

// A disk that appears while the driver runs is taken; one that vanishes is
// let go and its devices deleted, without a restart.
TEST_F(LinuxDiskTest, DisksAreTakenAndLetGoWhileRunning) {
  AddSysDisk("0:0:0:0", "sda", {1});
  SetGlobal("GlobalPowerEnable", 1);
  SetDeviceValue("4:0:1:0", "SpinDown", 1);
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  const std::size_t before = DriverDevices();

  AddSysDisk("4:0:1:0", "sdg", {1, 2});
  Seconds(1);
  PFILTER_EXTENSION added = Disk(4, 0, 1, 0);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(StateOf(added), PWR_ACTIVE);
  EXPECT_EQ(DriverDevices(), before + 3) << "a disk filter and two partition filters";
  EXPECT_EQ(AllowRestart("4:0:1:0"), "1");
  Seconds(61);
  EXPECT_THAT(sg_.Cdbs("sdg"), ElementsAre(kTur, kTur, kSync, kStop)) << "the new disk is managed like the others";

  RemoveSysDisk("4:0:1:0", "sdg");
  Seconds(1);
  EXPECT_EQ(Disk(4, 0, 1, 0), nullptr) << "the control codes no longer find it";
  Seconds(1);
  EXPECT_EQ(DriverDevices(), before);
  EXPECT_EQ(machine_->Disks().size(), 1u);
  kernel::UnicodeName name("\\Device\\Harddisk1\\Partition0");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoGetDeviceObjectPointer(name.get(), FILE_READ_ATTRIBUTES, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("4:0:1:0 (sdg): appeared"));
  EXPECT_THAT(log, HasSubstr("4:0:1:0 (sdg): gone"));
  EXPECT_THAT(log, HasSubstr("4:0:1:0 (sdg): disk 1 removed"));
}

// A UNIT ATTENTION (here after the cache settings changed the mode
// parameters) tells of an event, not of the command: the command is sent
// again and the stop goes through.
TEST_F(LinuxDiskTest, AUnitAttentionIsAnsweredBySendingAgain) {
  AddSysDisk("7:0:0:0", "sdj", {});
  SetGlobal("GlobalPowerEnable", 1);
  SetDeviceValue("7:0:0:0", "SpinDown", 1);
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  auto attentions = std::make_shared<int>(1);
  sg_.With("sdj", [&](FakeUnit& u) {
    u.faults[0x35] = [attentions] { return (*attentions)-- > 0 ? -0x06 : 0; };  // UNIT ATTENTION, once
  });
  Seconds(61);
  EXPECT_THAT(sg_.Cdbs("sdj"), ElementsAre(kTur, kTur, kSync, kSync, kStop));
  EXPECT_EQ(StateOf(Disk(7, 0, 0, 0)), PWR_STOPPED);
}

// A disk that refuses START STOP UNIT (as some disks behind libata's
// translation do) is let go after its first refused stop: it is neither
// stopped nor started again, and the log says why.
TEST_F(LinuxDiskTest, ADiskThatRefusesStartStopIsLetGo) {
  AddSysDisk("6:0:0:0", "sdi", {});
  SetGlobal("GlobalPowerEnable", 1);
  SetDeviceValue("6:0:0:0", "SpinDown", 1);
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  sg_.With("sdi", [](FakeUnit& u) { u.faults[0x1B] = [] { return -0x05; }; });  // ILLEGAL REQUEST
  Seconds(62);
  PFILTER_EXTENSION disk = Disk(6, 0, 0, 0);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(StateOf(disk), PWR_UNMANAGED);
  Seconds(120);
  EXPECT_THAT(sg_.Cdbs("sdi"), ElementsAre(kTur, kTur, kSync, kStop)) << "nothing more after the refusal";
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("6:0:0:0 (sdi): START STOP UNIT [1B 00 00 00 00 00] refused (status 02h, sense 5/20/00)"));
  EXPECT_THAT(log, HasSubstr("6:0:0:0 (sdi): left unmanaged: it refuses START STOP UNIT"));
}

// The driver's state is the disk's: a disk stopped when the driver starts
// (a restart of the daemon) is counted stopped and woken by nothing; one
// stopped by someone else while counted running is found so before the
// idle stop, which it then does not get (no flush either: the kernel would
// start the disk for it).
TEST_F(LinuxDiskTest, AStoppedDiskIsCountedStoppedAndSentNothingButTheQuestion) {
  AddSysDisk("1:0:0:0", "sdb", {});
  AddSysDisk("1:0:1:0", "sdc", {});
  SetGlobal("GlobalPowerEnable", 1);
  SetDeviceValue("1:0:0:0", "SpinDown", 1);
  SetDeviceValue("1:0:1:0", "SpinDown", 1);
  sg_.With("sdb", [](FakeUnit& u) { u.running = false; });
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  EXPECT_EQ(StateOf(Disk(1, 0, 0, 0)), PWR_STOPPED);
  EXPECT_EQ(StateOf(Disk(1, 0, 1, 0)), PWR_ACTIVE);
  EXPECT_THAT(Log(), HasSubstr("1:0:0:0 (sdb): attached as disk 0, managed: idle limit 60 s, power-down quarter -1, "
                               "power-up quarter -1; stopped already (NOT READY 04h/02h): PWR_STOPPED"));

  sg_.With("sdc", [](FakeUnit& u) { u.running = false; });  // sg_start --stop, say
  Seconds(61);
  EXPECT_THAT(sg_.Cdbs("sdb"), ElementsAre(kTur, kTur)) << "the start's question, then one a minute";
  EXPECT_THAT(sg_.Cdbs("sdc"), ElementsAre(kTur, kTur)) << "no flush and no stop for a stopped disk";
  EXPECT_EQ(StateOf(Disk(1, 0, 0, 0)), PWR_STOPPED);
  EXPECT_EQ(StateOf(Disk(1, 0, 1, 0)), PWR_STOPPED);
  EXPECT_THAT(Log(), HasSubstr("1:0:1:0 (sdc): stopped already (NOT READY 04h/02h): nothing sent, PWR_STOPPED"));
  EXPECT_FALSE(sg_.With("sdb", [](FakeUnit& u) { return u.running; }));

  // Started by someone else: seen running within a minute, and stopped
  // again after its idle limit.
  sg_.With("sdb", [](FakeUnit& u) { u.running = true; });
  sg_.ClearCdbs("sdb");
  Seconds(60);
  EXPECT_EQ(StateOf(Disk(1, 0, 0, 0)), PWR_ACTIVE);
  EXPECT_THAT(Log(), HasSubstr("1:0:0:0 (sdb): found running (started by someone else)"));
  Seconds(61);
  EXPECT_THAT(sg_.Cdbs("sdb"), ElementsAre(kTur, kTur, kSync, kStop));
  EXPECT_EQ(StateOf(Disk(1, 0, 0, 0)), PWR_STOPPED);
}

// An ATA disk behind libata: its TEST UNIT READY is GOOD in standby, so the
// driver's question goes to the drive as CHECK POWER MODE, and its answer
// (the count register) decides. A drive that refuses the pass-through is
// asked with TEST UNIT READY from then on.
struct AtaCase {
  const char* name;
  bool runningAtStart;
  std::uint8_t powerMode;  // CHECK POWER MODE's count while running
  bool refused;
  LONG stateAtStart;
  std::vector<std::string> atStart;     // sent at the start
  std::vector<std::string> atIdleStop;  // sent in the minute and one second after
  LONG stateAfter;
};
void PrintTo(const AtaCase& c, std::ostream* os) { *os << c.name; }

class AtaDiskTest : public LinuxDiskTest, public ::testing::WithParamInterface<AtaCase> {};

TEST_P(AtaDiskTest, AsksTheDriveForItsPowerMode) {
  const AtaCase& c = GetParam();
  AddSysDisk("2:0:0:0", "sdc", {}, "1", /*ata=*/true);
  SetGlobal("GlobalPowerEnable", 1);
  SetDeviceValue("2:0:0:0", "SpinDown", 1);
  sg_.With("sdc", [&](FakeUnit& u) {
    u.ata = true;
    u.running = c.runningAtStart;
    u.powerMode = c.powerMode;
    u.passThroughRefused = c.refused;
  });
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  ASSERT_NE(Disk(2, 0, 0, 0), nullptr);
  EXPECT_EQ(StateOf(Disk(2, 0, 0, 0)), c.stateAtStart);
  EXPECT_EQ(sg_.Cdbs("sdc"), c.atStart);
  sg_.ClearCdbs("sdc");
  Seconds(61);
  EXPECT_EQ(sg_.Cdbs("sdc"), c.atIdleStop);
  EXPECT_EQ(StateOf(Disk(2, 0, 0, 0)), c.stateAfter);
  EXPECT_EQ(AllowRestart("2:0:0:0"), "1") << "left as libata set it";
  if (c.refused) {
    EXPECT_THAT(Log(), HasSubstr("2:0:0:0 (sdc): CHECK POWER MODE through ATA PASS-THROUGH(16) failed"));
  } else {
    EXPECT_THAT(Log(), HasSubstr("2:0:0:0 (sdc): disk 0, 0 partitions, an ATA disk behind libata"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Linux, AtaDiskTest,
    ::testing::Values(
        AtaCase{"ActiveFFh", true, 0xFF, false, PWR_ACTIVE, {kCheckPowerMode},
                {kCheckPowerMode, kSync, kStop}, PWR_STOPPED},
        AtaCase{"Idle80h", true, 0x80, false, PWR_ACTIVE, {kCheckPowerMode}, {kCheckPowerMode, kSync, kStop},
                PWR_STOPPED},
        // In standby at the start: counted stopped, asked once a minute,
        // nothing that would spin it up.
        AtaCase{"Standby00h", false, 0xFF, false, PWR_STOPPED, {kCheckPowerMode}, {kCheckPowerMode}, PWR_STOPPED},
        // Refused: TEST UNIT READY answers, GOOD even in standby.
        AtaCase{"PassThroughRefused", false, 0xFF, true, PWR_ACTIVE, {kCheckPowerMode, kTur},
                {kTur, kSync, kStop}, PWR_STOPPED}),
    [](const ::testing::TestParamInfo<AtaCase>& info) { return std::string(info.param.name); });

// A disk that vanishes in the middle of a stop or a start: the command
// fails, whatever was held completes, and at the next passes the disk's
// filters go, leaving no pool, request or held state behind (the fixture's
// reset checks the rest).
struct VanishCase {
  const char* name;
  std::uint8_t opcode;    // the command during which the disk vanishes
  bool stoppedBefore;     // stopped first, so that activity starts it
  const char* neverSent;  // a command that must not follow, or null
};

class VanishTest : public LinuxDiskTest, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(VanishTest, ADiskThatVanishesWhileChangingStateLeavesNothingBehind) {
  const VanishCase& c = GetParam();
  AddSysDisk("5:0:0:0", "sdh", {1});
  SetGlobal("GlobalPowerEnable", 1);
  SetDeviceValue("5:0:0:0", "SpinDown", 1);
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  if (c.stoppedBefore) Seconds(61);
  sg_.With("sdh", [&](FakeUnit& u) {
    u.faults[c.opcode] = [this] {
      RemoveSysDisk("5:0:0:0", "sdh");
      return ENODEV;
    };
  });
  if (c.stoppedBefore) {
    SetStat("sdh1", 1, 0, "sdh");
    SetStat("sdh", 1, 0);
    Seconds(1);
  } else {
    Seconds(61);
  }
  SettlePorts();
  EXPECT_EQ(machine_->ActivityOutstanding(), 0u) << "a held read completed";
  Seconds(2);
  EXPECT_EQ(Disk(5, 0, 0, 0), nullptr);
  EXPECT_EQ(DriverDevices(), 1u) << "only the control device is left";
  EXPECT_TRUE(machine_->Disks().empty());
  EXPECT_EQ(kernel::RequestsOutstanding(), 0u);
  EXPECT_EQ(kernel::PoolBlocksOutstanding(QVLPWR_POOL_TAG), 0u);
  if (c.neverSent != nullptr) {
    EXPECT_THAT(sg_.Cdbs("sdh"), ::testing::Not(::testing::Contains(c.neverSent)));
  }
  EXPECT_THAT(Log(), HasSubstr("5:0:0:0 (sdh): gone"));
}

INSTANTIATE_TEST_SUITE_P(Linux, VanishTest,
                         ::testing::Values(VanishCase{"WhileStopping", 0x35, false, kStop},
                                           VanishCase{"WhileStarting", 0x1B, true, nullptr}),
                         [](const ::testing::TestParamInfo<VanishCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qvl::linux_test
