// The mode page browser, reached as a user reaches it: the device in the
// tree, the information view, then the "Mode Pages" tab. What each
// activation and each value button sends, the page list the tree shows, and
// the rows of the page selected.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <functional>
#include <string>
#include <vector>

#include "page_host_fixture.h"
#include "tool/scsi/ScsiCommands.h"

namespace {

using qvl::test::DeviceAt;
using qvl::test::kModeSense6;
using qvl::test::kStartStopUnit;
using qvl::test::kTestUnitReady;
using qvl::test::MachineBuilder;
using Ops = std::vector<std::uint8_t>;
using Rows = std::vector<std::pair<std::string, std::string>>;

// Caching byte 2 differs for each kind of values: current 00h, default 04h
// (WCE, from the drive's table), saved 05h (WCE and RCD).
qvl::emulation::DeviceModel Disk(std::uint8_t target, const char* product) {
  auto m = DeviceAt(target, 0, 0, "ARDENT", product);
  m.pageOverrides.push_back({0x08, {0x08, 0x12, 0x00}, {0x08, 0x12, 0x05}});
  return m;
}

std::unique_ptr<qvl::emulation::Machine> Bus() {
  auto scsi1 = Disk(2, "SCSI-1 DISK");
  scsi1.versions = 0x01;
  auto unsaved = Disk(4, "NO SAVED PAGES");
  unsaved.savedPagesSupported = false;
  auto cartridge = Disk(5, "CARTRIDGE");
  cartridge.rmb = true;
  cartridge.mediumPresent = false;
  auto spc3 = Disk(6, "SPC-3 DISK");
  spc3.subpages.push_back({0x4A, 0x01, 0x00, 0x02,  // SPF, control extension 0Ah/01h, 2 bytes follow
                           0x04, 0x00});
  return MachineBuilder()
      .Adapter("TESTBUS")
      .Device(Disk(0, "READY DISK"))
      .Device(Disk(1, "STOPPED DISK"))
      .Device(std::move(scsi1))
      .Device(DeviceAt(3, 0, 3, "QUORVEL", "PROCESSOR"))
      .Device(std::move(unsaved))
      .Device(std::move(cartridge))
      .Device(std::move(spc3))
      .Build();
}

class ModePagesTest : public qvl::test::PageHostTest {
 protected:
  void SetUp() override {
    PageHostTest::SetUp();
    if (HasFatalFailure()) return;
    Start(Bus());
  }

  CModePages& Page() { return Dlg().m_modePages; }

  // Select the node in the information view and open the tab: one
  // activation of the page.
  CModePages& Open(DeviceRecord* device) {
    ClickView(kViewInformation);
    Select(device);
    OpenTab("Mode Pages");
    EXPECT_EQ(Dlg().m_pSheet->GetActivePage(), &Page());
    return Page();
  }

  // The tree as text: the root, then its children indented.
  std::vector<std::string> TreeText() {
    std::vector<std::string> lines;
    CTreeCtrl& tree = Page().m_tree;
    for (HTREEITEM root = tree.GetRootItem(); root; root = tree.GetNextSiblingItem(root)) {
      lines.push_back(tree.GetItemText(root).str() + (tree.IsExpanded(root) ? "" : " (collapsed)"));
      for (HTREEITEM child = tree.GetChildItem(root); child; child = tree.GetNextSiblingItem(child))
        lines.push_back("  " + tree.GetItemText(child).str());
    }
    return lines;
  }

  void SelectPage(const std::string& text) {
    CTreeCtrl& tree = Page().m_tree;
    HTREEITEM root = tree.GetRootItem();
    ASSERT_NE(root, nullptr);
    if (tree.GetItemText(root).str() == text) {
      tree.SelectItem(root);
      return;
    }
    for (HTREEITEM child = tree.GetChildItem(root); child; child = tree.GetNextSiblingItem(child)) {
      if (tree.GetItemText(child).str() == text) {
        tree.SelectItem(child);
        return;
      }
    }
    FAIL() << "no page " << text;
  }

  std::string SelectedPage() {
    HTREEITEM item = Page().m_tree.GetSelectedItem();
    return item ? Page().m_tree.GetItemText(item).str() : "";
  }

  Rows ListRows() {
    Rows rows;
    for (int i = 0; i < Page().m_list.GetItemCount(); ++i)
      rows.emplace_back(Page().m_list.GetItemText(i, 0).str(), Page().m_list.GetItemText(i, 1).str());
    return rows;
  }

  std::string Row(const std::string& label) {
    for (const auto& row : ListRows())
      if (row.first == label) return row.second;
    return "(no row)";
  }
};

TEST_F(ModePagesTest, AReadyDiskListsItsPagesAfterOneActivation) {
  CModePages& page = Open(DeviceOf(0, 0));
  // TEST UNIT READY, the 4-byte header, then all the mode data.
  EXPECT_EQ(Sent().Opcodes(), (Ops{kTestUnitReady, kModeSense6, kModeSense6}));
  EXPECT_EQ(CdbBytes(kModeSense6, 2), (std::vector<int>{0x3F, 0x3F}));
  const auto lengths = CdbBytes(kModeSense6, 4);
  ASSERT_EQ(lengths.size(), 2u);
  EXPECT_EQ(lengths[0], 4);
  EXPECT_EQ(static_cast<std::size_t>(lengths[1]), page.m_pModeData.size());
  EXPECT_EQ(page.m_pModeData[0] + 1u, page.m_pModeData.size());

  EXPECT_EQ(TreeText(), (std::vector<std::string>{"Mode Pages", "  0x01 - Read-write error recovery",
                                                  "  0x02 - Disconnect-reconnect", "  0x03 - Format",
                                                  "  0x04 - Rigid disk geometry", "  0x07 - Verify error recovery",
                                                  "  0x08 - Caching", "  0x0A - Control mode",
                                                  "  0x0C - Notch and partition", "  0x20 - Vendor specific"}));
  EXPECT_EQ(Text(page, IDC_MODEPAGES_HEADER), "ARDENT   READY DISK      \r\nRevision: 1.00\r\nSCSI ID: 0  LUN: 0");
  EXPECT_EQ(Text(page, IDC_MODEPAGES_DEVICE_GROUP), "Device");
  EXPECT_EQ(page.IsDlgButtonChecked(IDC_MODEPAGES_CURRENT), BST_CHECKED);
  EXPECT_EQ(page.m_list.GetColumnHeading(0), "Name");
  EXPECT_EQ(page.m_list.GetColumnHeading(1), "Value");
  EXPECT_TRUE(ListRows().empty());

  // Selecting a page shows its rows, "Page saveable" first; the root clears
  // them. Neither sends anything.
  Sent().Clear();
  SelectPage("0x08 - Caching");
  const Rows rows = ListRows();
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Page saveable", "Yes"}));
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"RCD", "FALSE"}));
  EXPECT_EQ(rows[3], (std::pair<std::string, std::string>{"WCE", "FALSE"}));
  SelectPage("Mode Pages");
  EXPECT_TRUE(ListRows().empty());
  EXPECT_TRUE(Sent().Commands().empty());
}

// A page in sub_page format among the plain ones: one item of its own, named
// by both codes, shown byte by byte, and found again after a value button;
// no page is made up from its bytes.
TEST_F(ModePagesTest, ASubpageIsListedByItsCodesAndShownByteByByte) {
  CModePages& page = Open(DeviceOf(0, 6));
  EXPECT_EQ(TreeText(), (std::vector<std::string>{"Mode Pages", "  0x01 - Read-write error recovery",
                                                  "  0x02 - Disconnect-reconnect", "  0x03 - Format",
                                                  "  0x04 - Rigid disk geometry", "  0x07 - Verify error recovery",
                                                  "  0x08 - Caching", "  0x0A - Control mode",
                                                  "  0x0C - Notch and partition", "  0x20 - Vendor specific",
                                                  "  0x0A/0x01 - Control extension"}));
  SelectPage("0x0A/0x01 - Control extension");
  EXPECT_EQ(ListRows(), (Rows{{"Byte: 0x00 -- Page code", "0x4A"},
                              {"Byte: 0x01 -- Subpage code", "0x01"},
                              {"Byte: 0x02 -- Page length (MSB)", "0x00"},
                              {"Byte: 0x03 -- Page length (LSB)", "0x02"},
                              {"Byte: 0x04", "0x04"},
                              {"Byte: 0x05", "0x00"}}));
  Click(page, IDC_MODEPAGES_SAVED);
  EXPECT_EQ(SelectedPage(), "0x0A/0x01 - Control extension");
  SelectPage("0x0A - Control mode");
  ASSERT_FALSE(ListRows().empty());
  EXPECT_EQ(ListRows()[0].first, "Page saveable");
}

TEST_F(ModePagesTest, TheValueButtonsReadAgainAndSelectTheSamePage) {
  CModePages& page = Open(DeviceOf(0, 0));
  SelectPage("0x08 - Caching");
  const struct {
    int button;
    int cdbByte2;  // page control in bits 7-6, page 3Fh
    const char* rcd;
    const char* wce;
  } steps[] = {
      {IDC_MODEPAGES_SAVED, 0xFF, "TRUE", "TRUE"},
      {IDC_MODEPAGES_DEFAULT, 0xBF, "FALSE", "TRUE"},
      {IDC_MODEPAGES_CURRENT, 0x3F, "FALSE", "FALSE"},
      // The button already checked reads again all the same.
      {IDC_MODEPAGES_CURRENT, 0x3F, "FALSE", "FALSE"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.button);
    Sent().Clear();
    Click(page, s.button);
    EXPECT_EQ(Sent().Opcodes(), (Ops{kTestUnitReady, kModeSense6, kModeSense6}));
    EXPECT_EQ(CdbBytes(kModeSense6, 2), (std::vector<int>{s.cdbByte2, s.cdbByte2}));
    EXPECT_EQ(page.IsDlgButtonChecked(s.button), BST_CHECKED);
    EXPECT_EQ(SelectedPage(), "0x08 - Caching");
    EXPECT_EQ(Row("RCD"), s.rcd);
    EXPECT_EQ(Row("WCE"), s.wce);
  }

  // Default values stay in force: another tab and back reads with them.
  Click(page, IDC_MODEPAGES_DEFAULT);
  OpenTab("Device Information");
  Sent().Clear();
  OpenTab("Mode Pages");
  EXPECT_EQ(CdbBytes(kModeSense6, 2), (std::vector<int>{0xBF, 0xBF}));
  EXPECT_EQ(Sent().Commands().size(), 3u);

  // With the root selected, no page is selected again.
  SelectPage("Mode Pages");
  Click(page, IDC_MODEPAGES_SAVED);
  EXPECT_EQ(SelectedPage(), "");
  EXPECT_TRUE(ListRows().empty());

  // A new node starts with current values again.
  Select(DeviceOf(0, 5));
  Select(DeviceOf(0, 0));
  Sent().Clear();
  OpenTab("Mode Pages");
  EXPECT_EQ(page.IsDlgButtonChecked(IDC_MODEPAGES_CURRENT), BST_CHECKED);
  EXPECT_EQ(CdbBytes(kModeSense6, 2), (std::vector<int>{0x3F, 0x3F}));
}

TEST_F(ModePagesTest, TheReadinessSequenceDecidesWhetherThePagesAreRead) {
  namespace sense = qvl::emulation::sense;
  const auto notReady = qvl::emulation::FixedSense(sense::kNotReadyInitializingRequired);
  const auto mediumError = qvl::emulation::FixedSense(qvl::emulation::sense_key::kMediumError, 0x11, 0x00);
  // Filemark and end-of-medium bits beside the key: not what is looked for.
  auto notReadyWithBits = notReady;
  notReadyWithBits[2] |= 0xC0;
  struct Case {
    const char* what;
    int target;
    std::function<void(qvl::emulation::Device&, DeviceRecord*)> arrange;
    Ops sent;
    bool listed;
  };
  const Ops readAll{kModeSense6, kModeSense6};
  const std::vector<Case> cases{
      {"a stopped disk is started once",
       1, [](qvl::emulation::Device&, DeviceRecord* d) { ASSERT_TRUE(ScsiStopUnit(d)); },
       {kTestUnitReady, kStartStopUnit, kTestUnitReady, kModeSense6, kModeSense6}, true},
      {"a disk that stays not ready gets five more tries",
       0, [&](qvl::emulation::Device& e, DeviceRecord*) { e.Faults().FailNext(kTestUnitReady, 6, 2, notReady); },
       {kTestUnitReady, kStartStopUnit, kTestUnitReady, kTestUnitReady, kTestUnitReady, kTestUnitReady,
        kTestUnitReady},
       false},
      {"a cartridge drive without a cartridge is read unstarted", 5, nullptr,
       {kTestUnitReady, kModeSense6, kModeSense6}, true},
      {"any other sense ends it",
       0, [&](qvl::emulation::Device& e, DeviceRecord*) { e.Faults().FailNext(kTestUnitReady, 1, 2, mediumError); },
       {kTestUnitReady}, false},
      {"sense byte 2 is compared whole",
       0, [&](qvl::emulation::Device& e, DeviceRecord*) { e.Faults().FailNext(kTestUnitReady, 1, 2, notReadyWithBits); },
       {kTestUnitReady}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceRecord* device = DeviceOf(0, c.target);
    ClickView(kViewInformation);
    Select(device);
    if (c.arrange) c.arrange(*machine_->Find(0, static_cast<std::uint8_t>(c.target), 0), device);
    Sent().Clear();
    OpenTab("Mode Pages");
    EXPECT_EQ(Sent().Opcodes(), c.sent);
    EXPECT_EQ(TreeText().empty(), !c.listed);
    Select(nullptr);
  }
}

TEST_F(ModePagesTest, AScsi1DeviceIsNotAsked) {
  CModePages& page = Open(DeviceOf(0, 2));
  EXPECT_TRUE(Sent().Commands().empty());
  EXPECT_TRUE(TreeText().empty());
  EXPECT_EQ(Text(page, IDC_MODEPAGES_HEADER), "ARDENT   SCSI-1 DISK     \r\nRevision: 1.00\r\nSCSI ID: 2  LUN: 0");
}

TEST_F(ModePagesTest, ADeviceThatSavesNoPagesLeavesTheTreeEmptyForSavedValues) {
  CModePages& page = Open(DeviceOf(0, 4));
  SelectPage("0x08 - Caching");
  Sent().Clear();
  Click(page, IDC_MODEPAGES_SAVED);
  // The header read is refused: no full read, no tree, no rows, no message.
  EXPECT_EQ(Sent().Opcodes(), (Ops{kTestUnitReady, kModeSense6}));
  EXPECT_TRUE(TreeText().empty());
  EXPECT_TRUE(ListRows().empty());
  EXPECT_TRUE(page.m_pModeData.empty());
  // Current values bring the tree back.
  Click(page, IDC_MODEPAGES_CURRENT);
  EXPECT_FALSE(TreeText().empty());
}

TEST_F(ModePagesTest, AProcessorIsOfferedNoModePagesAndIsNotAsked) {
  ClickView(kViewInformation);
  Select(DeviceOf(0, 3));
  CQvlPropSheet* sheet = Dlg().m_pSheet;
  for (int i = 0; i < sheet->GetPageCount(); ++i) EXPECT_NE(sheet->GetTabText(i), "Mode Pages");
  EXPECT_TRUE(Sent().Commands().empty());
}

}  // namespace
