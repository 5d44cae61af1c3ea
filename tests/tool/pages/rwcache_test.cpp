// The read/write cache page, reached as a user reaches it: the device in the
// tree, then "Disk R/W Cache". What each activation sends to the device, what
// the page shows from the record and the three readings, and what a click
// stores for the driver's next start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_host_fixture.h"
#include "platform/win32/events.h"
#include "settings/tool_store.h"
#include "tool/scsi/ScsiCommands.h"

namespace {

using qvl::test::DeviceAt;
using qvl::test::kModeSense6;
using qvl::test::MachineBuilder;

// A disk whose caching page byte 2 is `current` now and `saved` after a
// power cycle; its default (from the drive's table) is WCE on, RCD clear.
qvl::emulation::DeviceModel Disk(std::uint8_t target, std::uint8_t current, std::uint8_t saved) {
  auto m = DeviceAt(target, 0, 0, "ARDENT", "FIXED DISK");
  m.pageOverrides.push_back({0x08, {0x08, 0x12, current}, {0x08, 0x12, saved}});
  return m;
}

// 0: a disk with the write cache off, saved with the read cache off too;
// 1: a CD-ROM (never probed); 2: a disk that saves no pages.
std::unique_ptr<qvl::emulation::Machine> Bus() {
  auto unsaved = Disk(2, 0x04, 0x04);
  unsaved.savedPagesSupported = false;
  auto cdrom = DeviceAt(1, 0, 5, "LUMERA", "CD-ROM");
  cdrom.rmb = true;
  return MachineBuilder()
      .Adapter("TESTBUS")
      .Device(Disk(0, 0x00, 0x05))
      .Device(std::move(cdrom))
      .Device(std::move(unsaved))
      .Build();
}

// Stands between the tool and the emulated bus and clears bits of the
// caching page's changeable mask (reply byte 6) once the reply is in: a
// drive that lets fewer cache settings be chosen than the emulated ones do.
class NarrowChangeableMask {
 public:
  explicit NarrowChangeableMask(std::uint8_t cleared) : cleared_(cleared) {
    real_ = pfnSendASPI32Command;
    current_ = this;
    pfnSendASPI32Command = &Send;
  }
  ~NarrowChangeableMask() {
    pfnSendASPI32Command = real_;
    current_ = nullptr;
  }

 private:
  static DWORD Send(void* block) {
    auto* srb = static_cast<SRB_ExecSCSICmd*>(block);
    DWORD result = current_->real_(block);
    if (srb->SRB_Cmd != SC_EXEC_SCSI_CMD || srb->CDBByte[0] != kModeSense6 || srb->CDBByte[2] != 0x48) return result;
    // The reply is only complete once the request is.
    if (srb->SRB_Status == SS_PENDING) WaitForSingleObject(srb->SRB_PostProc, kCommandTimeoutMs);
    if (srb->SRB_Status == SS_COMP && srb->SRB_BufLen > 6) srb->SRB_BufPointer[6] &= ~current_->cleared_;
    return result;
  }
  static inline NarrowChangeableMask* current_ = nullptr;
  SendASPI32CommandFn real_ = nullptr;
  std::uint8_t cleared_;
};

class RwCacheTest : public qvl::test::PageHostTest {
 protected:
  void SetUp() override {
    PageHostTest::SetUp();
    if (HasFatalFailure()) return;
    Start(Bus());
  }

  // Select the node, then the cache view: one activation of the page.
  CRwCache& Show(DeviceRecord* device) {
    Select(device);
    ClickView(kViewRwCache);
    EXPECT_EQ(Dlg().m_pSheet->GetActivePage(), &Dlg().m_rwCache);
    return Dlg().m_rwCache;
  }

  // Read and write columns: current, default, power up, changeable.
  std::vector<std::string> Values() {
    std::vector<std::string> values;
    for (int id : {IDC_RWCACHE_READ_CURRENT, IDC_RWCACHE_READ_DEFAULT, IDC_RWCACHE_READ_SAVED,
                   IDC_RWCACHE_READ_CHANGEABLE, IDC_RWCACHE_WRITE_CURRENT, IDC_RWCACHE_WRITE_DEFAULT,
                   IDC_RWCACHE_WRITE_SAVED, IDC_RWCACHE_WRITE_CHANGEABLE})
      values.push_back(Text(Dlg().m_rwCache, id));
    return values;
  }

  std::vector<std::string> Labels() {
    std::vector<std::string> labels;
    for (int id : {IDC_RWCACHE_READ_CURRENT_LABEL, IDC_RWCACHE_READ_DEFAULT_LABEL, IDC_RWCACHE_READ_SAVED_LABEL,
                   IDC_RWCACHE_READ_CHANGEABLE_LABEL, IDC_RWCACHE_WRITE_CURRENT_LABEL,
                   IDC_RWCACHE_WRITE_DEFAULT_LABEL, IDC_RWCACHE_WRITE_SAVED_LABEL,
                   IDC_RWCACHE_WRITE_CHANGEABLE_LABEL})
      labels.push_back(Text(Dlg().m_rwCache, id));
    return labels;
  }

  // The two values the driver reads at its next start; -1 when not stored.
  std::pair<long, long> Stored(const DeviceRecord* device) {
    DWORD write = 0xFFFFFFFF, read = 0xFFFFFFFF;
    ReadDeviceSetting(device->adapter, device, "WriteCacheEnable", &write);
    ReadDeviceSetting(device->adapter, device, "ReadCacheDisable", &read);
    return {write == 0xFFFFFFFF ? -1 : long(write), read == 0xFFFFFFFF ? -1 : long(read)};
  }
};

TEST_F(RwCacheTest, AReadyDiskIsReadThreeTimesInOneActivation) {
  DeviceRecord* disk = DeviceOf(0, 0);
  ASSERT_EQ(+disk->writeCacheState, kWriteCacheDisabled);
  ASSERT_EQ(+disk->readCacheState, kReadCacheEnabled);
  CRwCache& page = Show(disk);

  // Changeable, default, saved: each a 6-byte request, then one for the
  // page length (12h), and nothing else.
  EXPECT_EQ(Sent().Opcodes(), std::vector<std::uint8_t>(6, kModeSense6));
  EXPECT_EQ(CdbBytes(kModeSense6, 2), (std::vector<int>{0x48, 0x48, 0x88, 0x88, 0xC8, 0xC8}));
  EXPECT_EQ(CdbBytes(kModeSense6, 4), (std::vector<int>{6, 0x12, 6, 0x12, 6, 0x12}));

  EXPECT_EQ(Text(page, IDC_RWCACHE_HEADER), "ARDENT   FIXED DISK      \r\nRevision: 1.00\r\nSCSI ID: 0  LUN: 0");
  EXPECT_EQ(Text(page, IDC_RWCACHE_INFO),
            "When supported, enabling the Read or Write Cache can result in improved performance of this "
            "device.\r\n\r\nChanges will take effect when the computer is restarted.");
  EXPECT_EQ(Text(page, IDC_RWCACHE_DEVICE_GROUP), "Device");
  EXPECT_EQ(Text(page, IDC_RWCACHE_READ_ENABLE), "Read Cache Enable");
  EXPECT_EQ(Text(page, IDC_RWCACHE_WRITE_ENABLE), "Write Cache Enable");
  EXPECT_EQ(Labels(), (std::vector<std::string>{"Current", "Default", "Power Up", "Changeable", "Current",
                                                "Default", "Power Up", "Changeable"}));
  // Saved byte 05h: RCD set reads as a disabled read cache, WCE as enabled.
  EXPECT_EQ(Values(), (std::vector<std::string>{"Enabled", "Enabled", "Disabled", "Yes", "Disabled", "Enabled",
                                                "Enabled", "Yes"}));
  EXPECT_EQ(page.IsDlgButtonChecked(IDC_RWCACHE_READ_ENABLE), BST_CHECKED);
  EXPECT_EQ(page.IsDlgButtonChecked(IDC_RWCACHE_WRITE_ENABLE), BST_UNCHECKED);
  EXPECT_TRUE(Enabled(page, IDC_RWCACHE_READ_ENABLE));
  EXPECT_TRUE(Enabled(page, IDC_RWCACHE_WRITE_ENABLE));
}

TEST_F(RwCacheTest, AClickStoresBothValuesForTheNextStartAndSendsNothing) {
  DeviceRecord* disk = DeviceOf(0, 0);
  CRwCache& page = Show(disk);
  Sent().Clear();

  struct Step {
    int box;
    std::int32_t write, read;
    std::pair<long, long> stored;  // WriteCacheEnable, ReadCacheDisable
    const char* readCurrent;
    const char* writeCurrent;
  };
  const std::vector<Step> steps{
      // Write on: the read value is written as well, unchanged.
      {IDC_RWCACHE_WRITE_ENABLE, kWriteCacheEnabled, kReadCacheEnabled, {1, 0}, "Enabled", "Enabled"},
      // Twice: stored again with what the box shows now.
      {IDC_RWCACHE_WRITE_ENABLE, kWriteCacheDisabled, kReadCacheEnabled, {0, 0}, "Enabled", "Disabled"},
      {IDC_RWCACHE_READ_ENABLE, kWriteCacheDisabled, kReadCacheDisabled, {0, 1}, "Disabled", "Disabled"},
  };
  for (const Step& s : steps) {
    Click(page, s.box);
    EXPECT_EQ(+disk->writeCacheState, s.write);
    EXPECT_EQ(+disk->readCacheState, s.read);
    EXPECT_EQ(Stored(disk), s.stored);
    EXPECT_EQ(Text(page, IDC_RWCACHE_READ_CURRENT), s.readCurrent);
    EXPECT_EQ(Text(page, IDC_RWCACHE_WRITE_CURRENT), s.writeCurrent);
  }
  EXPECT_TRUE(Sent().Commands().empty()) << "a click reaches the store, never the device";
  EXPECT_EQ(Text(page, IDC_RWCACHE_WRITE_CURRENT_LABEL), "On Next Boot");
  EXPECT_EQ(Text(page, IDC_RWCACHE_READ_CURRENT_LABEL), "On Next Boot");
  EXPECT_EQ(Text(page, IDC_RWCACHE_WRITE_DEFAULT_LABEL), "Default");

  // The choice outlives the page: another node and back shows it as the
  // current state, in a fresh page whose labels read "Current" again.
  Select(DeviceOf(0, 1));
  Select(disk);
  EXPECT_EQ(Labels()[0], "Current");
  EXPECT_EQ(Values()[0], "Disabled");
  EXPECT_EQ(page.IsDlgButtonChecked(IDC_RWCACHE_READ_ENABLE), BST_UNCHECKED);
}

TEST_F(RwCacheTest, OnlyTheCachesTheDriveLetsBeChosenCanBeClicked) {
  const struct {
    std::uint8_t cleared;
    bool read, write;
  } cases[] = {{0x01, false, true}, {0x04, true, false}, {0x05, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.cleared));
    NarrowChangeableMask drive(c.cleared);
    CRwCache& page = Show(DeviceOf(0, 0));
    EXPECT_EQ(Enabled(page, IDC_RWCACHE_READ_ENABLE), c.read);
    EXPECT_EQ(Text(page, IDC_RWCACHE_READ_CHANGEABLE), c.read ? "Yes" : "No");
    EXPECT_EQ(Enabled(page, IDC_RWCACHE_WRITE_ENABLE), c.write);
    EXPECT_EQ(Text(page, IDC_RWCACHE_WRITE_CHANGEABLE), c.write ? "Yes" : "No");
    // The state is shown all the same.
    EXPECT_EQ(page.IsDlgButtonChecked(IDC_RWCACHE_READ_ENABLE), BST_CHECKED);
    Select(nullptr);
  }
}

TEST_F(RwCacheTest, ACdRomWithoutCacheStatesIsNotAskedAndOffersNothing) {
  CRwCache& page = Show(DeviceOf(0, 1));
  EXPECT_TRUE(Sent().Commands().empty());
  EXPECT_EQ(Text(page, IDC_RWCACHE_INFO), "This device does not provide Read/Write Cache support.");
  for (int box : {IDC_RWCACHE_READ_ENABLE, IDC_RWCACHE_WRITE_ENABLE}) {
    EXPECT_FALSE(Enabled(page, box));
    EXPECT_EQ(page.IsDlgButtonChecked(box), BST_UNCHECKED);
  }
  for (int label : {IDC_RWCACHE_READ_CURRENT_LABEL, IDC_RWCACHE_READ_DEFAULT_LABEL, IDC_RWCACHE_READ_SAVED_LABEL,
                    IDC_RWCACHE_READ_CHANGEABLE_LABEL, IDC_RWCACHE_WRITE_CURRENT_LABEL,
                    IDC_RWCACHE_WRITE_DEFAULT_LABEL, IDC_RWCACHE_WRITE_SAVED_LABEL,
                    IDC_RWCACHE_WRITE_CHANGEABLE_LABEL})
    EXPECT_FALSE(Enabled(page, label)) << label;
  EXPECT_EQ(Values(), std::vector<std::string>(8, ""));
}

TEST_F(RwCacheTest, ADiskThatSavesNoPagesLeavesThePowerUpRowEmpty) {
  Show(DeviceOf(0, 2));
  // The saved reading ends at its first request.
  EXPECT_EQ(CdbBytes(kModeSense6, 2), (std::vector<int>{0x48, 0x48, 0x88, 0x88, 0xC8}));
  EXPECT_EQ(Values(), (std::vector<std::string>{"Enabled", "Enabled", "", "Yes", "Enabled", "Enabled", "",
                                                "Yes"}));
}

TEST_F(RwCacheTest, ADiskThatRefusesModeSenseShowsOnlyTheRecordsState) {
  DeviceRecord* disk = DeviceOf(0, 0);
  const auto refused = qvl::emulation::FixedSense(qvl::emulation::sense::kInvalidFieldInCdb);
  machine_->Find(0, 0, 0)->Faults().FailNext(kModeSense6, 3, qvl::emulation::kStatusCheckCondition, refused);
  CRwCache& page = Show(disk);
  EXPECT_EQ(Sent().CountOpcode(kModeSense6), 3) << "each reading stops at its first request";
  EXPECT_EQ(Values(), (std::vector<std::string>{"Enabled", "", "", "", "Disabled", "", "", ""}));
  // The changeable reading failed: the boxes stay as they were, enabled.
  EXPECT_TRUE(Enabled(page, IDC_RWCACHE_READ_ENABLE));
  EXPECT_TRUE(Enabled(page, IDC_RWCACHE_WRITE_ENABLE));
  EXPECT_EQ(page.IsDlgButtonChecked(IDC_RWCACHE_READ_ENABLE), BST_CHECKED);
}

}  // namespace
