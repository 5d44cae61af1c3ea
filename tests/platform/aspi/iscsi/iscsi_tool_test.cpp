// The tool over the iSCSI transport against a tgtd the test starts: the
// scan, the information, cache and mode page jobs, the removable-medium and
// power commands, CHAP, a target killed in the middle of a scan, and the
// scan next to what libiscsi's own tools report. Skipped, with the reason,
// only where tgtd cannot start.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/aspi/aspi_test_hooks.h"
#include "platform/aspi/iscsi_backend.h"
#include "platform/aspi/wnaspi32.h"
#include "platform/win32/loader.h"
#include "tgt_fixture.h"
#include "tool/model/AdapterList.h"
#include "tool/scsi/AspiBinding.h"
#include "tool/scsi/ScsiCommands.h"
#include "tool/scsi/DeviceScan.h"

namespace qvl::aspi {
namespace {

using test::ProgramRun;
using test::RunProgram;
using test::Tgtd;

// Each test gets its own tgtd on a free loopback port with the devices target configured. The Tgtd
// member's destructor stops the daemon and removes its control socket files.
class IscsiToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns an empty string on success and a reason otherwise. Only that case skips the
    // test; a ConfigureDevices failure on the next line fails it.
    if (const std::string why = tgtd_.Start(); !why.empty()) GTEST_SKIP() << "tgtd cannot start: " << why;
    ASSERT_EQ(tgtd_.ConfigureDevices(), "");
  }

  // qvl as a user runs it, with QVL_ASPI naming the target.
  ProgramRun Qvl(const std::vector<std::string>& args, std::vector<std::string> environment = {}) {
    // The program path comes first, followed by the caller's arguments in their given order.
    std::vector<std::string> argv = {QVL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // The registry file lives in this test's scratch directory, so runs within one test share it
    // and separate tests never do.
    environment.push_back("QVL_REGISTRY=" + tgtd_.Dir().File("registry.db"));
    // rfind(prefix, 0) == 0 is a starts-with test. A QVL_ASPI entry from the caller, as every CHAP
    // case passes, takes precedence; only when there is none is the devices target's URL added.
    if (std::none_of(environment.begin(), environment.end(),
                     [](const std::string& e) { return e.rfind("QVL_ASPI=", 0) == 0; })) {
      environment.push_back("QVL_ASPI=" + tgtd_.Url(Tgtd::kDevicesIqn));
    }
    // RunProgram appends these entries after the inherited environment and collects stdout and
    // stderr through files in the scratch directory.
    return RunProgram(argv, tgtd_.Dir().path(), environment);
  }

  Tgtd tgtd_;
};

TEST_F(IscsiToolTest, ScanFindsEveryLunWithItsTypeAndTheDisksCaches) {
  const ProgramRun run = Qvl({"scan", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // nlohmann::json::parse throws on output that is not JSON, which ends the test with an error.
  const auto scan = nlohmann::json::parse(run.out);
  ASSERT_EQ(scan["adapters"].size(), 1u);
  const auto& adapter = scan["adapters"][0];
  EXPECT_EQ(adapter["identifier"], "iSCSI 127.0.0.1");
  // The map is keyed by LUN and holds the peripheral type code and the 16-character, space-padded
  // product field. For example, LUN 0 is type 0x0C, "Controller" padded to 16.
  const std::map<int, std::pair<int, const char*>> expected = {
      {0, {0x0C, "Controller      "}},    {1, {0, "VIRTUAL-DISK    "}}, {2, {5, "VIRTUAL-CDROM   "}},
      {3, {5, "VIRTUAL-CDROM   "}}, {4, {1, "VIRTUAL-TAPE    "}}, {5, {8, "VIRTUAL-CHANGER "}},
  };
  ASSERT_EQ(adapter["devices"].size(), expected.size());
  // Device order is not assumed: each device is found by its lun. expected.at throws for a LUN
  // missing from the map.
  for (const auto& device : adapter["devices"]) {
    const int lun = device["lun"];
    SCOPED_TRACE(lun);
    EXPECT_EQ(device["target"], 0);
    EXPECT_EQ(device["type"], expected.at(lun).first);
    EXPECT_EQ(device["product"], expected.at(lun).second);
    EXPECT_EQ(device["vendor"], "IET     ");
    // The cache probe reads the caching page of the disk only.
    EXPECT_EQ(device["writeCacheState"], lun == 1 ? 1 : 0);
    EXPECT_EQ(device["readCacheState"], lun == 1 ? 4 : 0);
  }
}

TEST_F(IscsiToolTest, DeviceJobsRunOverTheTarget) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> out;  // lines that must be there
    std::string err;
  } cases[] = {
      {{"info", "0:0:1"}, 0, {"IET      VIRTUAL-DISK    ", "  Media type                               Fixed"}, ""},
      {{"info", "0:0:2"}, 0, {"IET      VIRTUAL-CDROM   ", "  Media type                               Removeable"}, ""},
      {{"info", "0:0:4"}, 0, {"IET      VIRTUAL-TAPE    "}, ""},
      {{"cache", "0:0:1"}, 0, {"current      read enabled   write enabled"}, ""},
      {{"modes", "0:0:1"}, 0, {"0x08 - Caching", "  WCE                                      TRUE", "0x0A - Control mode"}, ""},
      // This target's CD-ROM refuses MODE SENSE(6): one line, nothing else.
      {{"modes", "0:0:2"}, 1, {}, "qvl: 0:0:2 refused MODE SENSE for current values\n"},
      {{"media", "0:0:3", "lock"}, 1, {}, "qvl: 0:0:3 did not become ready; nothing was sent\n"},
      {{"media", "0:0:2", "lock"}, 0, {"0:0:2: prevent medium removal sent"}, ""},
      {{"media", "0:0:2", "unlock"}, 0, {"0:0:2: allow medium removal sent"}, ""},
      {{"media", "0:0:2", "eject"}, 0, {"0:0:2: allow medium removal and eject sent"}, ""},
  };
  // The cases share one daemon and run in table order. The eject of 0:0:2 comes after its lock and
  // unlock, so the earlier cases still see the medium in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ProgramRun run = Qvl(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err, c.err);
    // Each expected text must appear as a whole line ending in a newline; any other output is
    // allowed.
    for (const std::string& line : c.out) EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << run.out;
    // A case with no expected lines demands that stdout be entirely empty.
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    }
  }
  // LunField reads tgtd's own view through tgtadm's show output, not through the tool.
  EXPECT_EQ(tgtd_.LunField(2, "Online"), "No") << "the eject took the medium out";
}

TEST_F(IscsiToolTest, CredentialsComeFromTheEnvironmentOrAnOwnerOnlyFile) {
  // This adds target 2 with one disk that is bound to the CHAP account, next to the devices
  // target.
  ASSERT_EQ(tgtd_.ConfigureChap(), "");
  const std::string url = "QVL_ASPI=" + tgtd_.Url(Tgtd::kChapIqn);
  const std::string prefix = "libwnaspi32: " + tgtd_.Url(Tgtd::kChapIqn) + ": ";
  const std::string right = "QVL_ISCSI_CHAP_SECRET=" + std::string(Tgtd::kChapSecret);
  const std::string user = "QVL_ISCSI_CHAP_USER=" + std::string(Tgtd::kChapUser);
  const std::string openFile = tgtd_.Dir().File("chap-open");
  std::ofstream(openFile) << "user = " << Tgtd::kChapUser << "\nsecret = " << Tgtd::kChapSecret << "\n";
  ::chmod(openFile.c_str(), 0644);
  // The two files have identical contents and differ only in mode, 0644 against 0600, so only the
  // permission check can tell them apart.
  const std::string ownFile = tgtd_.Dir().File("chap-own");
  std::ofstream(ownFile) << "user = " << Tgtd::kChapUser << "\nsecret = " << Tgtd::kChapSecret << "\n";
  ::chmod(ownFile.c_str(), 0600);

  const struct {
    const char* name;
    std::vector<std::string> environment;
    bool findsTheDisk;
    std::string err;  // the start of stderr
  } cases[] = {
      {"environment", {url, user, right}, true, ""},
      {"owner-only file", {url, "QVL_ISCSI_CHAP_FILE=" + ownFile}, true, ""},
      {"wrong secret", {url, user, "QVL_ISCSI_CHAP_SECRET=wrong-secret-123"}, false, prefix + "login refused: "},
      {"no account", {url}, false, prefix + "login refused: "},
      {"file others may read",
       {url, "QVL_ISCSI_CHAP_FILE=" + openFile},
       false,
       "wnaspi32: QVL_ISCSI_CHAP_FILE " + openFile +
           " is refused: group or others may access it (mode 0644); chmod 600 it; no host adapters available\n"},
      {"account in the URL",
       {"QVL_ASPI=iscsi://" + std::string(Tgtd::kChapUser) + ":" + Tgtd::kChapSecret + "@127.0.0.1:" +
        std::to_string(tgtd_.Port()) + "/" + Tgtd::kChapIqn},
       false,
       "wnaspi32: QVL_ASPI: credentials do not belong in the URL " + tgtd_.Url(Tgtd::kChapIqn) +
           "; set QVL_ISCSI_CHAP_USER and QVL_ISCSI_CHAP_SECRET, or QVL_ISCSI_CHAP_FILE naming a file only its "
           "owner can read; no host adapters available\n"},
  };
  // Each case is a separate run with its own environment. Every case sets QVL_ASPI itself, so Qvl
  // adds only the registry path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = Qvl({"scan"}, c.environment);
    // A login counts as working when the scan output shows the CHAP target's disk.
    EXPECT_EQ(run.out.find("VIRTUAL-DISK") != std::string::npos, c.findsTheDisk) << run.out;
    // rfind(c.err, 0) == 0 is a prefix test. An empty expected prefix matches any stderr, so the
    // two working cases do not constrain stderr.
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    // The exit code is checked only for working logins; refused ones are judged by stderr alone.
    if (c.findsTheDisk) {
      EXPECT_EQ(run.exitCode, 0);
    }
    // This check runs in every case, including the refusals and the URL that carries the secret,
    // so no error message may echo the secret.
    EXPECT_EQ(run.err.find(Tgtd::kChapSecret), std::string::npos) << "the secret was shown";
  }
}

// libiscsi's own tools on the same LUNs: the scan must report what they do.
TEST_F(IscsiToolTest, ScanAgreesWithIscsiLsAndIscsiInq) {
  // A missing tool fails the test rather than skipping it.
  ASSERT_TRUE(test::ProgramExists("iscsi-ls") && test::ProgramExists("iscsi-inq"))
      << "iscsi-ls and iscsi-inq (Debian libiscsi-bin) are installed by scripts/setup";
  const ProgramRun scanRun = Qvl({"scan", "--json"});
  ASSERT_EQ(scanRun.exitCode, 0) << scanRun.err;
  // Only the first adapter's devices are compared, the one adapter the scan test expects.
  const auto devices = nlohmann::json::parse(scanRun.out)["adapters"][0]["devices"];

  // libiscsi's names of the peripheral device types.
  const std::map<std::string, int> typeCodes = {{"DIRECT_ACCESS", 0},  {"SEQUENTIAL_ACCESS", 1}, {"MMC", 5},
                                                {"MEDIA_CHANGER", 8}, {"STORAGE_ARRAY_CONTROLLER", 0x0C}};
  const std::string portal = "iscsi://127.0.0.1:" + std::to_string(tgtd_.Port());
  // iscsi-ls with -s lists the portal's LUNs with their type names, and its output is parsed line
  // by line below.
  const ProgramRun ls = RunProgram({"iscsi-ls", "-s", portal}, tgtd_.Dir().path());
  ASSERT_EQ(ls.exitCode, 0) << ls.err;
  std::map<int, int> listed;  // LUN -> type
  std::istringstream lines(ls.out);
  for (std::string line; std::getline(lines, line);) {
    unsigned lun = 0;
    char type[64] = {};
    // Lines not matching "Lun:%u Type:%63[A-Z_]" are ignored. For a line such as "Lun:4
    // Type:SEQUENTIAL_ACCESS", listed[4] becomes 1. A type name missing from typeCodes makes at()
    // throw.
    if (std::sscanf(line.c_str(), "Lun:%u Type:%63[A-Z_]", &lun, type) == 2) listed[int(lun)] = typeCodes.at(type);
  }
  // Equal counts plus the per-device lookups below mean each scanned LUN was listed, and nothing
  // more.
  ASSERT_EQ(listed.size(), devices.size()) << ls.out;

  for (const auto& device : devices) {
    const int lun = device["lun"];
    SCOPED_TRACE(lun);
    EXPECT_EQ(listed.at(lun), device["type"]);
    const ProgramRun inq =
        RunProgram({"iscsi-inq", portal + "/" + Tgtd::kDevicesIqn + "/" + std::to_string(lun)}, tgtd_.Dir().path());
    ASSERT_EQ(inq.exitCode, 0) << inq.err;
    std::map<std::string, std::string> fields;
    std::istringstream inqLines(inq.out);
    for (std::string line; std::getline(inqLines, line);) {
      const std::size_t colon = line.find(':');
      // The line splits at its first colon, and the value keeps everything after it. Because
      // emplace keeps the first of any repeated key, the padded vendor and product must match byte
      // for byte.
      if (colon != std::string::npos) fields.emplace(line.substr(0, colon), line.substr(colon + 1));
    }
    // operator[] yields an empty string for a field iscsi-inq did not print, which then fails the
    // comparison.
    EXPECT_EQ(fields["Vendor"], device["vendor"]);
    EXPECT_EQ(fields["Product"], device["product"]);
    EXPECT_EQ(fields["Revision"], device["revision"]);
    EXPECT_EQ(typeCodes.at(fields["Peripheral Device Type"]), device["type"]);
  }
}

// The tool's command layer in this process, over the library loaded as the
// tool loads it.
class IscsiLibraryTest : public IscsiToolTest {
 protected:
  void SetUp() override {
    IscsiToolTest::SetUp();
    // GTEST_SKIP and fatal assertions in the base SetUp only return from that function, so this
    // check stops the library setup from running on a skipped or failed fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("QVL_ASPI", tgtd_.Url(Tgtd::kDevicesIqn).c_str(), 1);
    library_ = LoadLibraryA("wnaspi32.dll");
    ASSERT_NE(library_, nullptr) << "libwnaspi32.so not found beside the test";
    ASSERT_TRUE(BindAspiEntryPoints(library_));
    // Both extra entry points are looked up by name and both are required: one swaps the transport
    // in the killed-target test, and the other ends sessions in TearDown.
    useBackend_ = reinterpret_cast<QvlAspiUseBackendFn>(GetProcAddress(library_, "QvlAspiUseBackend"));
    shutdown_ = reinterpret_cast<QvlAspiShutdownFn>(GetProcAddress(library_, "QvlAspiShutdown"));
    ASSERT_NE(useBackend_, nullptr);
    ASSERT_NE(shutdown_, nullptr);
  }

  // TearDown also runs after an early SetUp return, so shutdown_ and library_ are checked before
  // they are used.
  void TearDown() override {
    FreeAdapterList();
    if (shutdown_) shutdown_();  // logs out while the target is still there
    UnbindAspiEntryPoints();
    if (library_) FreeLibrary(library_);
    ::unsetenv("QVL_ASPI");
  }

  // This walks every adapter's device list as built by EnumerateDevices and returns the first
  // record for target 0 with this lun, or nullptr when the scan produced none.
  const DeviceRecord* Device(std::uint8_t lun) {
    for (const AdapterRecord* a = adapterListHead; a != nullptr; a = a->next)
      for (const DeviceRecord* d = a->firstDevice; d != nullptr; d = d->next)
        if (d->target == 0 && d->lun == lun) return d;
    return nullptr;
  }

  HMODULE library_ = nullptr;
  QvlAspiUseBackendFn useBackend_ = nullptr;
  QvlAspiShutdownFn shutdown_ = nullptr;
};

TEST_F(IscsiLibraryTest, LockUnlockAndEjectTheCdromStopAndStartTheDisk) {
  ASSERT_EQ(EnumerateDevices(), 1);
  const DeviceRecord* cdrom = Device(Tgtd::kCdrom);
  const DeviceRecord* disk = Device(Tgtd::kDisk);
  ASSERT_NE(cdrom, nullptr);
  ASSERT_NE(disk, nullptr);

  // The lock holds for this session: the target refuses to eject.
  ASSERT_TRUE(ScsiPreventAllowRemoval(cdrom, true));
  // The lock is confirmed on tgtd's side, through tgtadm, rather than through the library.
  EXPECT_EQ(tgtd_.LunField(Tgtd::kCdrom, "Prevent removal"), "Yes");
  // While removal is prevented the eject must fail, and the medium stays online.
  EXPECT_FALSE(ScsiEjectMedia(cdrom));
  EXPECT_EQ(tgtd_.LunField(Tgtd::kCdrom, "Online"), "Yes");
  ASSERT_TRUE(ScsiPreventAllowRemoval(cdrom, false));
  EXPECT_EQ(tgtd_.LunField(Tgtd::kCdrom, "Prevent removal"), "No");
  EXPECT_TRUE(ScsiEjectMedia(cdrom));
  EXPECT_EQ(tgtd_.LunField(Tgtd::kCdrom, "Online"), "No");

  CommandStatus status{};
  // tgt's disk takes both and keeps answering as ready in between: what
  // shows here is that the commands travel and are accepted.
  ASSERT_TRUE(ScsiStopUnit(disk));
  ASSERT_TRUE(ScsiStartUnit(&status, disk));
  EXPECT_EQ(status.aspiStatus, SS_COMP);
  EXPECT_TRUE(ScsiTestUnitReady(&status, disk));
}

// Every command the library hands to the transport, and what came back; the
// target is killed just before the first INQUIRY of `killAtLun`.
class KillingBackend final : public Backend {
 public:
  // The test and the backend share a Record through a shared_ptr. Its mutex guards afterKill and
  // killed, and the test takes the same lock before reading them.
  struct Record {
    std::mutex mutex;
    std::vector<std::pair<ScsiCommand, ScsiOutcome>> afterKill;
    bool killed = false;
  };

  KillingBackend(std::unique_ptr<Backend> inner, std::uint8_t killAtLun, std::function<void()> kill,
                 std::shared_ptr<Record> record)
      : inner_(std::move(inner)), killAtLun_(killAtLun), kill_(std::move(kill)), record_(std::move(record)) {}

  int AdapterCount() override { return inner_->AdapterCount(); }
  bool InquireAdapter(std::uint8_t adapter, AdapterInfo& info) override { return inner_->InquireAdapter(adapter, info); }
  // This reports true whatever the inner backend would report.
  bool ExecuteBlocks() const override { return true; }
  ScsiOutcome Execute(const ScsiCommand& command) override {
    std::lock_guard lock(record_->mutex);
    // 0x12 is the INQUIRY opcode. The killed flag makes the kill happen once, before the first
    // INQUIRY for killAtLun_ on any target. The lock is held across kill_ and the inner call, so
    // commands pass one at a time.
    if (!record_->killed && command.lun == killAtLun_ && command.cdb[0] == 0x12) {
      kill_();
      record_->killed = true;
    }
    // The triggering INQUIRY still goes to the inner backend after the daemon is gone, so it
    // becomes the first afterKill entry.
    ScsiOutcome outcome = inner_->Execute(command);
    if (record_->killed) record_->afterKill.emplace_back(command, outcome);
    return outcome;
  }

 private:
  std::unique_ptr<Backend> inner_;
  std::uint8_t killAtLun_;
  std::function<void()> kill_;
  std::shared_ptr<Record> record_;
};

TEST_F(IscsiLibraryTest, ATargetKilledInTheMiddleOfAScanEndsTheScanAndIsReported) {
  std::ostringstream log;
  auto record = std::make_shared<KillingBackend::Record>();
  auto iscsi = std::make_unique<IscsiBackend>(
      std::vector<IscsiTargetAddress>{{"127.0.0.1", tgtd_.Port(), Tgtd::kDevicesIqn}}, std::nullopt, log);
  ASSERT_EQ(iscsi->StartupProblem(), "");
  // The kill is set for the CD-ROM, LUN 2, so LUNs 0 and 1 are scanned with the target intact.
  useBackend_(new KillingBackend(std::move(iscsi), Tgtd::kCdrom, [this] { tgtd_.Stop(); }, record));

  ASSERT_EQ(EnumerateDevices(), 1);
  // What was scanned before the kill stays, the disk's cache probe included;
  // nothing after it is invented.
  ASSERT_NE(Device(Tgtd::kController), nullptr);
  ASSERT_NE(Device(Tgtd::kDisk), nullptr);
  const std::int32_t writeCache = Device(Tgtd::kDisk)->writeCacheState;  // packed: read by value
  EXPECT_EQ(writeCache, 1);
  // Both the CD-ROM, whose INQUIRY triggered the kill, and the tape after it are missing from the
  // list.
  EXPECT_EQ(Device(Tgtd::kCdrom), nullptr);
  EXPECT_EQ(Device(Tgtd::kTape), nullptr);

  // Each command after the kill failed at once with a host status, not by
  // running out its time.
  std::lock_guard lock(record->mutex);
  ASSERT_FALSE(record->afterKill.empty());
  // Commands aimed at targets other than 0 must report SS_NO_DEVICE. Target 0's commands must
  // report SS_ERR with a bus-free or selection-timeout host status.
  for (const auto& [command, outcome] : record->afterKill) {
    SCOPED_TRACE(std::to_string(command.target) + ":" + std::to_string(command.lun));
    if (command.target != 0) {
      EXPECT_EQ(outcome.srbStatus, SS_NO_DEVICE);
      continue;
    }
    EXPECT_EQ(outcome.srbStatus, SS_ERR);
    EXPECT_TRUE(outcome.haStat == HASTAT_BUS_FREE || outcome.haStat == HASTAT_SEL_TO) << int(outcome.haStat);
  }
  // The library prefixes its messages with its name and the target URL, so the match ties the
  // report to this target.
  const std::string prefix = "libwnaspi32: " + tgtd_.Url(Tgtd::kDevicesIqn) + ": ";
  EXPECT_NE(log.str().find(prefix + "connection lost: "), std::string::npos) << log.str();
}

}  // namespace
}  // namespace qvl::aspi
