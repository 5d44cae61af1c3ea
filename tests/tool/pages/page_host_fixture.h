// The main dialog on a bus the test builds, driven as a user drives it:
// select a node in the tree, press a view button, open a tab. Every command
// the pages send on the way is recorded as it goes to the emulated bus.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTabBar>
#include <memory>
#include <string>
#include <vector>

#include "settings/platform_kind.h"
#include "support/aspi_fixture.h"
#include "support/hive_fixture.h"
#include "support/machine_builder.h"
#include "support/recording_aspi.h"
#include "tool/model/device_records.h"
#include "tool/shell/qvltoolsDlg.h"

namespace qvl::test {

// SCSI opcodes as the recorder shows them.
inline constexpr std::uint8_t kTestUnitReady = 0x00;
inline constexpr std::uint8_t kModeSense6 = 0x1A;
inline constexpr std::uint8_t kStartStopUnit = 0x1B;
inline constexpr std::uint8_t kPreventAllow = 0x1E;

class PageHostTest : public AspiLibraryTest {
 protected:
  // Builds the dialog over `machine`; the scan runs as at start-up. A
  // dialog already there goes first, and its records with it.
  void Start(std::unique_ptr<emulation::Machine> machine) {
    Stop();
    Use(std::move(machine));
    platformKind = kPlatformOther;
    dialog_ = std::make_unique<CQvltoolsDlg>();
    ASSERT_TRUE(dialog_->Create(IDD_QVLTOOLS_DIALOG));
    // Only what the user's actions send from here on.
    recorder_ = std::make_unique<RecordingAspi>();
  }

  void Stop() {
    recorder_.reset();
    if (dialog_ && dialog_->GetSafeHwnd()) dialog_->DestroyWindow();
    dialog_.reset();
  }

  void TearDown() override {
    Stop();
    platformKind = kPlatformNt;
    AspiLibraryTest::TearDown();
  }

  CQvltoolsDlg& Dlg() { return *dialog_; }
  RecordingAspi& Sent() { return *recorder_; }

  static DeviceRecord* DeviceOf(int a, int target, int lun = 0) {
    AdapterRecord* adapter = adapterListHead;
    for (int i = 0; adapter && i < a; ++i) adapter = adapter->next;
    for (DeviceRecord* device = adapter ? adapter->firstDevice : nullptr; device; device = device->next) {
      if (device->target == target && device->lun == lun) return device;
    }
    return nullptr;
  }

  // Clicks the node's item in the tree (null: the root).
  void Select(const void* record) {
    CTreeCtrl& tree = Dlg().m_tree;
    std::vector<HTREEITEM> pending{tree.GetRootItem()};
    while (!pending.empty()) {
      HTREEITEM item = pending.back();
      pending.pop_back();
      if (!item) continue;
      if (reinterpret_cast<const void*>(tree.GetItemData(item)) == record) {
        tree.SelectItem(item);
        return;
      }
      for (HTREEITEM child = tree.GetChildItem(item); child; child = tree.GetNextSiblingItem(child)) {
        pending.push_back(child);
      }
    }
    ADD_FAILURE() << "no tree item for the node";
  }

  void ClickView(int view) { Click(Dlg(), IDC_VIEW_INFORMATION + view - 1); }

  // Clicks the tab captioned `caption` in the sheet's tab bar.
  void OpenTab(const std::string& caption) {
    QTabBar* tabs = Dlg().m_pSheet ? Dlg().m_pSheet->GetSafeHwnd()->findChild<QTabBar*>() : nullptr;
    ASSERT_NE(tabs, nullptr);
    for (int i = 0; i < tabs->count(); ++i) {
      if (tabs->tabText(i).toStdString() == caption) {
        tabs->setCurrentIndex(i);
        return;
      }
    }
    ADD_FAILURE() << "no tab " << caption;
  }

  // Clicks control `id` of `window` as the mouse would.
  static void Click(CWnd& window, int id) {
    CWnd* control = window.GetDlgItem(id);
    auto* button = control ? dynamic_cast<QAbstractButton*>(control->GetSafeHwnd()) : nullptr;
    ASSERT_NE(button, nullptr) << "control " << id;
    button->click();
  }

  static std::string Text(CWnd& window, int id) {
    CString text;
    window.GetDlgItemText(id, text);
    return text.str();
  }

  static bool Enabled(CWnd& window, int id) {
    CWnd* control = window.GetDlgItem(id);
    return control && control->IsWindowEnabled();
  }

  // CDB byte `index` of every command with `opcode`, in the order sent.
  std::vector<int> CdbBytes(std::uint8_t opcode, int index) {
    std::vector<int> bytes;
    for (const auto& srb : Sent().Commands())
      if (srb.CDBByte[0] == opcode) bytes.push_back(srb.CDBByte[index]);
    return bytes;
  }

  MemoryHive hive_;
  std::unique_ptr<CQvltoolsDlg> dialog_;
  std::unique_ptr<RecordingAspi> recorder_;
};

}  // namespace qvl::test
