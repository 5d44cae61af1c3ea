// The main dialog on a bus the test builds: the tree it fills, the pages it
// shows for each node and view, what it hands the pages, its start and its
// teardown. The dialog runs modeless here, so the test drives it through its
// controls as a person would: clicking the view buttons, selecting nodes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "settings/platform_kind.h"
#include "support/aspi_fixture.h"
#include "support/hive_fixture.h"
#include "support/machine_builder.h"
#include "tool/model/device_records.h"
#include "tool/shell/qvltools.h"
#include "tool/shell/qvltoolsDlg.h"

namespace {

using qvl::test::DeviceAt;
using qvl::test::MachineBuilder;

// Builds a two-adapter machine with MachineBuilder, puts it behind the ASPI library through the
// fixture, and creates the main dialog modeless so each test drives it by clicking view buttons
// and selecting tree nodes. The helpers find adapter and device records by walking the list from
// adapterListHead, find tree items by searching every item's data, and read the property sheet's
// tab captions. SetUp brings up the library first, then the machine, then the dialog. TearDown
// reverses that: the window goes first, and the records must be gone before the library fixture
// tears down. Removable sets the RMB bit on a copy of the model.
qvl::emulation::DeviceModel Removable(qvl::emulation::DeviceModel model) {
  model.rmb = true;
  return model;
}

// Adapter 0 "TESTBUS": a fixed disk, a removable disk, an HP processor, a
// removable processor, a CD-ROM, a tape and a changer as two LUNs of one
// target, a printer. Adapter 1 "SECOND BUS": communications, a type 10
// device, write-once, scanner, optical.
std::unique_ptr<qvl::emulation::Machine> TestBus() {
  // Both adapters get SCSI ID 7 from the builder, so their tree labels read "ID #7". Adapter 0
  // keeps the default of 8 targets and adapter 1 asks for 16. Target 5 carries two LUNs, a tape at
  // 0 and a changer at 1.
  return MachineBuilder()
      .Adapter("TESTBUS")
      .Device(DeviceAt(0, 0, 0, "ARDENT", "FIXED DISK"))
      .Device(Removable(DeviceAt(1, 0, 0, "VORTAN", "CARTRIDGE")))
      .Device(DeviceAt(2, 0, 3, "HP", "PX-4 PROCESSOR"))
      .Device(Removable(DeviceAt(3, 0, 3, "QUORVEL", "PROCESSOR")))
      .Device(Removable(DeviceAt(4, 0, 5, "LUMERA", "CD-ROM")))
      .Device(Removable(DeviceAt(5, 0, 1, "TARNLEY", "DAT TAPE")))
      .Device(DeviceAt(5, 1, 8, "TARNLEY", "LOADER"))
      .Device(DeviceAt(6, 0, 2, "PELWORTH", "PRINTER"))
      .Adapter("SECOND BUS", 16)
      .Device(DeviceAt(0, 0, 9, "NETTRA", "LAN BRIDGE"))
      .Device(DeviceAt(1, 0, 10, "ODDITY", "TYPE TEN"))
      .Device(Removable(DeviceAt(2, 0, 4, "ORBIS", "WORM")))
      .Device(DeviceAt(3, 0, 6, "PELWORTH", "SCANNER"))
      .Device(Removable(DeviceAt(4, 0, 7, "ORBIS", "OPTICAL")))
      .Build();
}

// Gives null both when the dialog has no control with `id` and when the control's widget is not a
// QAbstractButton, so callers can assert on one value.
QAbstractButton* Button(CWnd& dialog, int id) {
  CWnd* control = dialog.GetDlgItem(id);
  return control ? dynamic_cast<QAbstractButton*>(control->GetSafeHwnd()) : nullptr;
}

class MainDialogTest : public qvl::test::AspiLibraryTest {
 protected:
  // A failed ASSERT in the base SetUp only leaves that function, so this check keeps a test from
  // going on without the library.
  void SetUp() override {
    AspiLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    Use(TestBus());
    // Set before Create so the dialog is built under this platform kind; TestStartsOn… then
    // expects creation to leave kPlatformNt.
    platformKind = kPlatformOther;
    dialog_ = std::make_unique<CQvltoolsDlg>();
    ASSERT_TRUE(dialog_->Create(IDD_QVLTOOLS_DIALOG));
  }

  void TearDown() override {
    // The window goes first, as at the end of a modal run, and with it the
    // records.
    if (dialog_ && dialog_->GetSafeHwnd()) dialog_->DestroyWindow();
    // Destroying the window is expected to free the adapter records, so the list head must be null
    // before the library loses its machine.
    EXPECT_EQ(adapterListHead, nullptr);
    dialog_.reset();
    // Put back before the base TearDown, so the next test starts from kPlatformNt.
    platformKind = kPlatformNt;
    AspiLibraryTest::TearDown();
  }

  CQvltoolsDlg& Dlg() { return *dialog_; }

  // The record of a node: adapter `a`, and target and LUN for a device.
  static AdapterRecord* AdapterAt(int a) {
    // Counts `a` links from the head; an `a` past the end gives null, and 0 gives the head itself.
    AdapterRecord* adapter = adapterListHead;
    for (int i = 0; adapter && i < a; ++i) adapter = adapter->next;
    return adapter;
  }
  static DeviceRecord* DeviceOf(int a, int target, int lun = 0) {
    // A missing adapter leaves the loop with no device, so the result is null rather than a crash.
    AdapterRecord* adapter = AdapterAt(a);
    for (DeviceRecord* device = adapter ? adapter->firstDevice : nullptr; device; device = device->next) {
      if (device->target == target && device->lun == lun) return device;
    }
    return nullptr;
  }

  // The tree item whose data is `record` (null: the root).
  HTREEITEM ItemOf(const void* record) {
    // Searches depth-first with an explicit stack. The root's item data is 0, so asking for null
    // returns the root on the first pop; for example, Select(nullptr) selects the root.
    CTreeCtrl& tree = Dlg().m_tree;
    std::vector<HTREEITEM> pending{tree.GetRootItem()};
    while (!pending.empty()) {
      HTREEITEM item = pending.back();
      pending.pop_back();
      // GetRootItem gives null for an empty tree, which this skips.
      if (!item) continue;
      if (reinterpret_cast<const void*>(tree.GetItemData(item)) == record) return item;
      for (HTREEITEM child = tree.GetChildItem(item); child; child = tree.GetNextSiblingItem(child)) {
        pending.push_back(child);
      }
    }
    return nullptr;
  }

  void Select(const void* record) {
    HTREEITEM item = ItemOf(record);
    // On failure the ASSERT returns only from Select, so the calling test carries on and its later
    // expectations report the wrong state.
    ASSERT_NE(item, nullptr);
    Dlg().m_tree.SelectItem(item);
  }

  void ClickView(int view) {
    // Views 1 to 3 map to the button ids counting up from IDC_VIEW_INFORMATION, so those three ids
    // must be consecutive: view 2 clicks IDC_VIEW_INFORMATION + 1.
    QAbstractButton* button = Button(Dlg(), IDC_VIEW_INFORMATION + view - 1);
    ASSERT_NE(button, nullptr);
    button->click();
  }

  std::vector<std::string> TabCaptions() {
    // Empty when the dialog has no sheet at that moment.
    std::vector<std::string> captions;
    CQvlPropSheet* sheet = Dlg().m_pSheet;
    for (int i = 0; sheet && i < sheet->GetPageCount(); ++i) captions.push_back(sheet->GetTabText(i).str());
    return captions;
  }

  int PressedView() {
    // Gives the single checked view, 0 when none is checked and -1 when more than one is. For
    // example, with buttons 1 and 3 checked, pressed becomes 1, then -1.
    int pressed = 0;
    for (int view = 1; view <= 3; ++view) {
      if (Dlg().IsDlgButtonChecked(IDC_VIEW_INFORMATION + view - 1)) pressed = pressed ? -1 : view;
    }
    return pressed;
  }

  // A member, so the in-memory hive is the machine hive from before SetUp until after TearDown,
  // and the dialog's registry calls never reach a file.
  qvl::test::MemoryHive hive_;
  std::unique_ptr<CQvltoolsDlg> dialog_;
};

TEST_F(MainDialogTest, StartsOnTheRootWithTheLogoPageAndInformationPressed) {
  CQvltoolsDlg& dlg = Dlg();
  EXPECT_EQ(platformKind, kPlatformNt);
  EXPECT_EQ(dlg.m_tree.GetSelectedItem(), dlg.m_hRootItem);
  EXPECT_EQ(dlg.m_selKind, kNodeRoot);
  EXPECT_EQ(dlg.m_pSelNode, nullptr);
  EXPECT_EQ(dlg.m_view, kViewInformation);
  EXPECT_EQ(PressedView(), 1);

  // On the root in the Information view the sheet holds only the logo page.
  EXPECT_EQ(TabCaptions(), std::vector<std::string>{"Quorvel SCSI Tools"});
  EXPECT_EQ(dlg.m_pSheet->GetActivePage(), &dlg.m_logoPage);
  EXPECT_NE(dlg.m_logoPage.GetSafeHwnd(), nullptr);

  CString text;
  dlg.GetDlgItemText(IDC_VIEW_INFORMATION, text);
  EXPECT_EQ(text, "Information");
  dlg.GetDlgItemText(IDC_VIEW_POWER, text);
  EXPECT_EQ(text, "Power Management");
  dlg.GetDlgItemText(IDC_VIEW_RWCACHE, text);
  EXPECT_EQ(text, "Disk R/W Cache");

  // The About entry closes the system menu, under a separator.
  CMenu* menu = dlg.GetSystemMenu(FALSE);
  ASSERT_NE(menu, nullptr);
  const int count = menu->GetMenuItemCount();
  ASSERT_GE(count, 2);
  // Only the last two entries are checked, so any entries above the separator may differ.
  EXPECT_EQ(menu->GetMenuItemID(count - 1), static_cast<UINT>(IDM_ABOUTBOX));
  EXPECT_NE(menu->Items()[static_cast<size_t>(count - 2)].flags & MF_SEPARATOR, 0u);
  menu->GetMenuString(IDM_ABOUTBOX, text, MF_BYCOMMAND);
  EXPECT_EQ(text, "&About Quorvel SCSI Tools...");
  EXPECT_EQ(dlg.GetIcon(TRUE), LoadIconResource(IDR_MAINFRAME));
  EXPECT_EQ(dlg.GetIcon(FALSE), LoadIconResource(IDR_MAINFRAME));
}

TEST_F(MainDialogTest, TheSheetSitsSevenPixelsInFromTheBottomRightBesideTheTree) {
  CQvltoolsDlg& dlg = Dlg();
  CRect client, sheet, tree;
  dlg.GetClientRect(&client);
  dlg.m_pSheet->GetWindowRect(&sheet);
  dlg.ScreenToClient(&sheet);
  dlg.m_tree.GetWindowRect(&tree);
  dlg.ScreenToClient(&tree);
  EXPECT_EQ(sheet.right, client.right - 7);
  EXPECT_EQ(sheet.bottom, client.bottom - 7);
  EXPECT_GT(sheet.left, tree.right) << "the sheet covers the tree";
  EXPECT_GE(sheet.top, 0) << "the sheet does not fit the dialog";
  // With WS_EX_CONTROLPARENT on the sheet, dialog navigation reaches the controls on its pages.
  EXPECT_NE(dlg.m_pSheet->GetExStyle() & WS_EX_CONTROLPARENT, 0u);
}

TEST_F(MainDialogTest, TheTreeShowsEveryNodeWithItsLabelAndImage) {
  CQvltoolsDlg& dlg = Dlg();
  CTreeCtrl& tree = dlg.m_tree;
  struct Node {
    std::string label;
    int image;
  };
  // Vendors are shown as stored, blanks and all; the product never, the LUN
  // neither, so the two LUNs of target 5 look alike.
  const std::vector<std::vector<Node>> expected{
      {{"ID #0 ARDENT  ", 2},
       {"ID #1 VORTAN  ", 2},
       {"ID #2 HP      ", 8},
       {"ID #3 QUORVEL ", 5},
       {"ID #4 LUMERA  ", 7},
       {"ID #5 TARNLEY ", 3},
       {"ID #5 TARNLEY ", 10},
       {"ID #6 PELWORTH", 4}},
      {{"ID #0 NETTRA  ", 11},
       {"ID #1 ODDITY  ", 0},
       {"ID #2 ORBIS   ", 6},
       {"ID #3 PELWORTH", 8},
       {"ID #4 ORBIS   ", 9}},
  };
  // The adapter label carries the host's own SCSI ID (7 from the builder) followed by the
  // identifier bytes.
  const std::vector<std::string> adapters{"ID #7 TESTBUS", "ID #7 SECOND BUS"};

  HTREEITEM root = tree.GetRootItem();
  ASSERT_EQ(root, dlg.m_hRootItem);
  EXPECT_EQ(tree.GetItemText(root), "SCSI Devices");
  EXPECT_EQ(tree.GetItemData(root), 0u);
  EXPECT_EQ(tree.GetNextSiblingItem(root), nullptr);
  EXPECT_TRUE(tree.IsExpanded(root));
  int image = -1, selectedImage = -1;
  tree.GetItemImage(root, image, selectedImage);
  EXPECT_EQ(image, 0);
  EXPECT_EQ(selectedImage, 0);

  HTREEITEM adapterItem = tree.GetChildItem(root);
  // The tree item and the record index step together, so each tree item is compared against the
  // record at the same position.
  for (size_t a = 0; a < expected.size(); ++a, adapterItem = tree.GetNextSiblingItem(adapterItem)) {
    ASSERT_NE(adapterItem, nullptr) << "adapter " << a;
    EXPECT_EQ(tree.GetItemText(adapterItem), adapters[a]);
    EXPECT_EQ(reinterpret_cast<AdapterRecord*>(tree.GetItemData(adapterItem)), AdapterAt(static_cast<int>(a)));
    EXPECT_TRUE(tree.IsExpanded(adapterItem));
    tree.GetItemImage(adapterItem, image, selectedImage);
    EXPECT_EQ(image, 1);

    HTREEITEM deviceItem = tree.GetChildItem(adapterItem);
    DeviceRecord* device = AdapterAt(static_cast<int>(a))->firstDevice;
    for (const Node& node : expected[a]) {
      ASSERT_NE(deviceItem, nullptr) << node.label;
      EXPECT_EQ(tree.GetItemText(deviceItem), node.label);
      EXPECT_EQ(reinterpret_cast<DeviceRecord*>(tree.GetItemData(deviceItem)), device) << node.label;
      tree.GetItemImage(deviceItem, image, selectedImage);
      EXPECT_EQ(image, node.image) << node.label;
      EXPECT_EQ(selectedImage, node.image) << node.label;
      deviceItem = tree.GetNextSiblingItem(deviceItem);
      // Keeps stepping with null once the records run out, so the tree-side ASSERT reports the
      // shortfall.
      device = device ? device->next : nullptr;
    }
    EXPECT_EQ(deviceItem, nullptr) << "more devices than expected on adapter " << a;
  }
  EXPECT_EQ(adapterItem, nullptr);

  // Twelve 24 x 16 images; printers and communications devices share the
  // root's picture.
  ASSERT_EQ(dlg.m_imageList.GetImageCount(), 12);
  EXPECT_EQ(dlg.m_imageList.GetImageSize(), QSize(24, 16));
  const QImage rootImage = dlg.m_imageList.GetImage(0).toImage();
  EXPECT_EQ(dlg.m_imageList.GetImage(4).toImage(), rootImage);
  EXPECT_EQ(dlg.m_imageList.GetImage(11).toImage(), rootImage);
  EXPECT_NE(dlg.m_imageList.GetImage(8).toImage(), rootImage);
  EXPECT_NE(dlg.m_imageList.GetImage(5).toImage(), dlg.m_imageList.GetImage(8).toImage());
}

// One expected set of tab captions for a node reached through a view; lun is used only when target
// is a device.
struct PageSetCase {
  const char* node;
  int adapter;  // -1: the root
  int target;   // -1: the adapter itself
  int lun;
  int view;
  std::vector<std::string> captions;
};

TEST_F(MainDialogTest, EachNodeAndViewGetsItsPageSetWithTheFirstPageActive) {
  const std::string info = "Device Information", modes = "Mode Pages", media = "Removable Media";
  const std::string logo = "Quorvel SCSI Tools";
  const std::vector<PageSetCase> cases{
      {"root", -1, -1, 0, 1, {logo}},
      {"root", -1, -1, 0, 2, {"Global Power Management Policy"}},
      {"root", -1, -1, 0, 3, {logo}},
      {"adapter", 0, -1, 0, 1, {info}},
      {"adapter", 1, -1, 0, 2, {info}},
      {"adapter", 0, -1, 0, 3, {info}},
      {"fixed disk", 0, 0, 0, 1, {info, modes}},
      {"fixed disk", 0, 0, 0, 2, {"Automatic Power Management", "Time Settings", "Manual Power Controls"}},
      {"fixed disk", 0, 0, 0, 3, {"Read/Write Cache"}},
      {"removable disk", 0, 1, 0, 1, {info, modes, media}},
      {"removable disk", 0, 1, 0, 2, {"Automatic Power Management", "Time Settings", "Manual Power Controls"}},
      {"processor", 0, 2, 0, 1, {info}},
      {"processor with RMB", 0, 3, 0, 1, {info, media}},
      {"processor", 0, 2, 0, 3, {logo}},
      {"CD-ROM", 0, 4, 0, 1, {info, modes, media}},
      {"CD-ROM", 0, 4, 0, 2, {logo}},
      {"CD-ROM", 0, 4, 0, 3, {"Read/Write Cache"}},
      {"tape", 0, 5, 0, 2, {logo}},
      {"tape", 0, 5, 0, 3, {logo}},
      {"changer", 0, 5, 1, 1, {info, modes}},
      {"write-once", 1, 2, 0, 3, {"Read/Write Cache"}},
      {"optical", 1, 4, 0, 3, {"Read/Write Cache"}},
      {"scanner", 1, 3, 0, 3, {logo}},
  };
  CQvltoolsDlg& dlg = Dlg();
  for (const PageSetCase& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " in view " + std::to_string(c.view));
    // A negative adapter stands for the root, whose item data is null; a negative target stands
    // for the adapter's own record; anything else is the device at that target and LUN.
    const void* record = c.adapter < 0 ? nullptr
                         : c.target < 0 ? static_cast<void*>(AdapterAt(c.adapter))
                                        : static_cast<void*>(DeviceOf(c.adapter, c.target, c.lun));
    // A null record is allowed only for the root cases.
    ASSERT_TRUE(c.adapter < 0 || record);
    // Half the cases choose the view first, half the node first.
    if (c.view % 2) {
      ClickView(c.view);
      Select(record);
    } else {
      Select(record);
      ClickView(c.view);
    }
    EXPECT_EQ(TabCaptions(), c.captions);
    CQvlPropSheet* sheet = dlg.m_pSheet;
    // Whatever page was active before, a new page set always opens on its first tab.
    EXPECT_EQ(sheet->GetActiveIndex(), 0);
    ASSERT_NE(sheet->GetActivePage(), nullptr);
    EXPECT_NE(sheet->GetActivePage()->GetSafeHwnd(), nullptr);
    // The other pages get their windows when their tabs are first chosen.
    for (int i = 1; i < sheet->GetPageCount(); ++i) EXPECT_EQ(sheet->GetPage(i)->GetSafeHwnd(), nullptr) << i;
  }
}

TEST_F(MainDialogTest, PagesAreHandedTheNodeTheyShow) {
  CQvltoolsDlg& dlg = Dlg();
  DeviceRecord* removable = DeviceOf(0, 1);
  DeviceRecord* fixed = DeviceOf(0, 0);
  DeviceRecord* cdrom = DeviceOf(0, 4);
  AdapterRecord* adapter = AdapterAt(1);

  Select(removable);
  EXPECT_EQ(dlg.m_devInfo.m_nodeKind, kNodeDevice);
  EXPECT_EQ(dlg.m_devInfo.m_pDevice, removable);
  EXPECT_EQ(dlg.m_modePages.m_pDevice, removable);
  EXPECT_EQ(dlg.m_modePages.m_deviceType, 0);
  EXPECT_EQ(dlg.m_rmvMedia.m_pDevice, removable);
  CString header;
  dlg.m_devInfo.m_header.GetWindowText(header);
  // The vendor is padded to 8 characters and the product to 16, followed by the revision, target
  // and LUN.
  EXPECT_EQ(header, "VORTAN   CARTRIDGE       \r\nRevision: 1.00\r\nSCSI ID: 1  LUN: 0");

  // The page is on screen with the disk when the adapter comes: it is
  // filled again for the adapter.
  Select(adapter);
  EXPECT_EQ(dlg.m_devInfo.m_nodeKind, kNodeAdapter);
  EXPECT_EQ(dlg.m_devInfo.m_pDevice, adapter);
  dlg.m_devInfo.m_header.GetWindowText(header);
  // "Host Adapter ID" is the slot index the builder gave, here 1 for the second adapter.
  EXPECT_EQ(header, "Identifier: SECOND BUS\r\nHost Adapter ID:  1\r\nSCSI ID: 7");
  EXPECT_EQ(dlg.m_devInfo.m_list.GetItemText(0, 0), "Maximum transfer length");

  ClickView(kViewPower);
  Select(fixed);
  EXPECT_EQ(dlg.m_pwrAuto.m_pDevice, fixed);
  EXPECT_EQ(dlg.m_pwrTime.m_pDevice, fixed);
  EXPECT_EQ(dlg.m_pwrManual.m_pDevice, fixed);
  EXPECT_EQ(dlg.m_pwrAuto.m_nodeKind, kNodeDevice);

  ClickView(kViewRwCache);
  Select(cdrom);
  EXPECT_EQ(dlg.m_rwCache.m_pDevice, cdrom);
  EXPECT_EQ(dlg.m_rwCache.m_nodeKind, kNodeDevice);

  ClickView(kViewInformation);
  // Going back to Information hands the Mode Pages page the selected CD-ROM and its type 5,
  // replacing the removable disk's type 0.
  EXPECT_EQ(dlg.m_modePages.m_pDevice, cdrom);
  EXPECT_EQ(dlg.m_modePages.m_deviceType, 5);
}

TEST_F(MainDialogTest, AViewKeepsTheSelectionAndASelectionKeepsTheView) {
  CQvltoolsDlg& dlg = Dlg();
  DeviceRecord* disk = DeviceOf(0, 0);
  DeviceRecord* cdrom = DeviceOf(0, 4);

  Select(disk);
  ClickView(kViewPower);
  EXPECT_EQ(dlg.m_tree.GetSelectedItem(), ItemOf(disk));
  EXPECT_EQ(dlg.m_pSelNode, disk);
  EXPECT_EQ(PressedView(), 2);
  EXPECT_EQ(TabCaptions().size(), 3u);

  Select(cdrom);
  EXPECT_EQ(dlg.m_view, kViewPower);
  EXPECT_EQ(PressedView(), 2);
  // A CD-ROM has no pages in the Power view, so only the logo is shown while the view stays
  // pressed.
  EXPECT_EQ(TabCaptions(), std::vector<std::string>{"Quorvel SCSI Tools"});

  ClickView(kViewInformation);
  EXPECT_EQ(dlg.m_tree.GetSelectedItem(), ItemOf(cdrom));
  EXPECT_EQ(PressedView(), 1);
  EXPECT_EQ(TabCaptions(), (std::vector<std::string>{"Device Information", "Mode Pages", "Removable Media"}));

  // Selecting the root keeps the Information view.
  Select(nullptr);
  EXPECT_EQ(dlg.m_selKind, kNodeRoot);
  EXPECT_EQ(dlg.m_view, kViewInformation);
}

// Records whether the wait cursor was up whenever a page window appeared.
class PageShowWatcher : public QObject {
 public:
  int shown = 0;
  int shownWithoutWaitCursor = 0;

 protected:
  // Counts every widget shown and notes any shown while the wait cursor is down. It returns false
  // so each event still reaches its widget.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      ++shown;
      if (!IsWaitCursorShown()) ++shownWithoutWaitCursor;
    }
    return false;
  }
};

TEST_F(MainDialogTest, TheWaitCursorIsUpWhileTheSheetChanges) {
  PageShowWatcher watcher;
  // Installed on the application, so windows created anywhere during the change are counted.
  qApp->installEventFilter(&watcher);
  Select(DeviceOf(0, 0));
  ClickView(kViewPower);
  qApp->removeEventFilter(&watcher);
  EXPECT_GT(watcher.shown, 0);
  EXPECT_EQ(watcher.shownWithoutWaitCursor, 0);
  // The cursor must be lowered again once the sheet has changed.
  EXPECT_FALSE(IsWaitCursorShown());
}

TEST_F(MainDialogTest, TeardownFreesTheRecordsWithoutTouchingThemAgain) {
  for (int view : {kViewInformation, kViewPower}) {
    SCOPED_TRACE("view " + std::to_string(view));
    // The first pass uses the dialog from SetUp. Later passes build a fresh machine and dialog,
    // because the previous pass reset dialog_.
    if (!dialog_) {
      Use(TestBus());
      dialog_ = std::make_unique<CQvltoolsDlg>();
      ASSERT_TRUE(dialog_->Create(IDD_QVLTOOLS_DIALOG));
    }
    CQvltoolsDlg& dlg = Dlg();
    ClickView(view);
    // Pages and the selection hold a device record when the window goes.
    Select(DeviceOf(0, 1));
    ASSERT_EQ(dlg.m_selKind, kNodeDevice);

    // Destroyed directly while a device is selected, so teardown must free the records without
    // reading them through the pages or the selection; TearDown then finds dialog_ null.
    dlg.DestroyWindow();
    EXPECT_EQ(adapterListHead, nullptr);
    EXPECT_EQ(dlg.m_pSheet, nullptr);
    EXPECT_EQ(dlg.m_selKind, kNodeRoot) << "the last selection seen was not the root";
    EXPECT_EQ(dlg.m_pSelNode, nullptr);
    EXPECT_EQ(dlg.m_devInfo.GetSafeHwnd(), nullptr);
    EXPECT_EQ(dlg.m_tree.GetSafeHwnd(), nullptr);
    dialog_.reset();
  }
}

TEST_F(MainDialogTest, TheAboutEntryOpensTheAboutBox) {
  std::string title, line;
  bool closed = false;
  // The zero-delay timer runs inside the modal loop that the system command starts. It reads the
  // box's title and the last non-empty label, then presses OK. If no modal widget is up, closed
  // stays false.
  QTimer::singleShot(0, [&] {
    QWidget* box = QApplication::activeModalWidget();
    if (!box) return;
    title = box->windowTitle().toStdString();
    for (QLabel* label : box->findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) line = label->text().toStdString();
    }
    for (QAbstractButton* button : box->findChildren<QAbstractButton*>()) {
      if (button->text() == "OK") {
        button->click();
        closed = true;
      }
    }
  });
  Dlg().SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX);
  EXPECT_TRUE(closed);
  EXPECT_EQ(title, "About Quorvel SCSI Tools");
  EXPECT_EQ(line, "Quorvel SCSI Tools Version 1.10.00");
  // Other system commands keep their usual meaning.
  Dlg().SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
  EXPECT_TRUE(Dlg().IsIconic());
  // The drag icon given while minimized is the dialog's own icon handle.
  EXPECT_EQ(reinterpret_cast<HICON>(Dlg().SendMessage(WM_QUERYDRAGICON)), Dlg().m_hIcon);
}

}  // namespace
