// Pictures of the running tool for a look, not a test: the main dialog on
// the bus QVL_ASPI names (the demo bus by default) at its start, with the
// first adapter selected, with the first removable disk in the "Information"
// view and its "Removable Media" tab, the cache page of the first disk and
// of the first CD-ROM, and the first disk's mode pages with the caching page
// selected for current, default and saved values, and the four power pages
// (the policy switched on, the first disk with a spin-down and both times
// set), written as PNG files. The power settings go to a hive of its own
// unless QVL_REGISTRY names one. Run it under a display, e.g.
//   xvfb-run -a -s "-screen 0 1280x1024x24" qvltools_shots docs/screenshots
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTabBar>
#include <QWidget>
#include <cstdio>
#include <string>

#include "resources/application_resources.h"
#include "settings/tool_store.h"
#include "tool/scsi/AspiBinding.h"
#include "tool/model/device_records.h"
#include "tool/shell/qvltoolsDlg.h"

namespace {

HTREEITEM ItemOf(CTreeCtrl& tree, HTREEITEM from, const void* record) {
  for (HTREEITEM item = from; item; item = tree.GetNextSiblingItem(item)) {
    if (reinterpret_cast<const void*>(tree.GetItemData(item)) == record) return item;
    if (HTREEITEM found = ItemOf(tree, tree.GetChildItem(item), record)) return found;
  }
  return nullptr;
}

void Click(CWnd& window, int id) {
  CWnd* control = window.GetDlgItem(id);
  if (auto* button = control ? dynamic_cast<QAbstractButton*>(control->GetSafeHwnd()) : nullptr) button->click();
}

void OpenTab(CQvltoolsDlg& dlg, const char* caption) {
  QTabBar* tabs = dlg.m_pSheet ? dlg.m_pSheet->GetSafeHwnd()->findChild<QTabBar*>() : nullptr;
  for (int i = 0; tabs && i < tabs->count(); ++i) {
    if (tabs->tabText(i) == QLatin1String(caption)) tabs->setCurrentIndex(i);
  }
}

DeviceRecord* FirstDevice(bool (*fits)(const DeviceRecord&)) {
  for (AdapterRecord* a = adapterListHead; a; a = a->next) {
    for (DeviceRecord* d = a->firstDevice; d; d = d->next) {
      if (fits(*d)) return d;
    }
  }
  return nullptr;
}

bool SelectModePage(CModePages& page, DWORD_PTR code) {
  CTreeCtrl& tree = page.m_tree;
  HTREEITEM root = tree.GetRootItem();
  for (HTREEITEM child = root ? tree.GetChildItem(root) : nullptr; child; child = tree.GetNextSiblingItem(child)) {
    if (tree.GetItemData(child) == code) return tree.SelectItem(child);
  }
  return false;
}

bool Shoot(CQvltoolsDlg& dlg, const QString& file) {
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  bool saved = dlg.GetSafeHwnd()->grab().save(file);
  std::printf("%s %s\n", saved ? "wrote" : "could not write", file.toUtf8().constData());
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
    return 2;
  }
  setenv("QVL_ASPI", getenv("QVL_ASPI") ? getenv("QVL_ASPI") : "emulated", 1);
  QApplication application(argc, argv);
  UseClassicControlStyle();
  AfxSetResourceProvider(&qvl::res::ApplicationResources());
  const QDir out(QString::fromLocal8Bit(argv[1]));
  QDir().mkpath(out.path());
  // The pictures' settings never reach the machine's store.
  QTemporaryDir hiveDir;
  if (!getenv("QVL_REGISTRY") && hiveDir.isValid()) {
    setenv("QVL_REGISTRY", hiveDir.filePath("registry.db").toLocal8Bit().constData(), 1);
  }

  HMODULE library = LoadLibraryA("wnaspi32.dll");
  if (!library || !BindAspiEntryPoints(library)) {
    std::fprintf(stderr, "the pass-through library is missing\n");
    return 1;
  }
  bool ok = true;
  {
    CQvltoolsDlg dlg;
    dlg.Create(IDD_QVLTOOLS_DIALOG);
    ok &= Shoot(dlg, out.filePath("start.png"));

    CTreeCtrl& tree = dlg.m_tree;
    if (AdapterRecord* adapter = adapterListHead) {
      dlg.m_tree.SelectItem(ItemOf(tree, tree.GetRootItem(), adapter));
      ok &= Shoot(dlg, out.filePath("adapter.png"));
    }
    DeviceRecord* removable =
        FirstDevice([](const DeviceRecord& d) { return d.deviceType == 0 && (d.inquiryByte1 & 0x80) != 0; });
    if (removable) {
      tree.SelectItem(ItemOf(tree, tree.GetRootItem(), removable));
      ok &= Shoot(dlg, out.filePath("removable-disk.png"));
      OpenTab(dlg, "Removable Media");
      ok &= Shoot(dlg, out.filePath("removable-media.png"));
    }

    DeviceRecord* disk = FirstDevice([](const DeviceRecord& d) { return d.deviceType == 0; });
    DeviceRecord* cdrom = FirstDevice([](const DeviceRecord& d) { return d.deviceType == 5; });
    // A disk whose read cache is off now shows three different caching pages.
    DeviceRecord* browsed = FirstDevice([](const DeviceRecord& d) { return d.readCacheState == kReadCacheDisabled; });
    if (!browsed) browsed = disk;
    if (browsed) {
      tree.SelectItem(ItemOf(tree, tree.GetRootItem(), browsed));
      OpenTab(dlg, "Mode Pages");
      SelectModePage(dlg.m_modePages, 0x08);
      ok &= Shoot(dlg, out.filePath("mode-pages-current.png"));
      Click(dlg.m_modePages, IDC_MODEPAGES_DEFAULT);
      ok &= Shoot(dlg, out.filePath("mode-pages-default.png"));
      Click(dlg.m_modePages, IDC_MODEPAGES_SAVED);
      ok &= Shoot(dlg, out.filePath("mode-pages-saved.png"));
    }
    if (disk) {
      Click(dlg, IDC_VIEW_RWCACHE);
      tree.SelectItem(ItemOf(tree, tree.GetRootItem(), disk));
      ok &= Shoot(dlg, out.filePath("cache-disk.png"));
    }
    if (cdrom) {
      Click(dlg, IDC_VIEW_RWCACHE);
      tree.SelectItem(ItemOf(tree, tree.GetRootItem(), cdrom));
      ok &= Shoot(dlg, out.filePath("cache-cdrom.png"));
    }
    // The policy switched on as a user does it, on the root's power page.
    Click(dlg, IDC_VIEW_POWER);
    tree.SelectItem(tree.GetRootItem());
    if (dlg.m_pwrGlobal.IsDlgButtonChecked(IDC_PWRGLOBAL_ENABLE) != BST_CHECKED) {
      Click(dlg.m_pwrGlobal, IDC_PWRGLOBAL_ENABLE);
    }
    ok &= Shoot(dlg, out.filePath("pwr-global.png"));
    if (disk) {
      WriteDeviceSetting(disk->adapter, disk, "SpinDown", 15);
      WriteDeviceSetting(disk->adapter, disk, "PowerDownTime", 88);
      WriteDeviceSetting(disk->adapter, disk, "PowerUpTime", 24);
      tree.SelectItem(ItemOf(tree, tree.GetRootItem(), disk));
      OpenTab(dlg, "Automatic Power Management");
      ok &= Shoot(dlg, out.filePath("pwr-auto.png"));
      OpenTab(dlg, "Time Settings");
      ok &= Shoot(dlg, out.filePath("pwr-time.png"));
      OpenTab(dlg, "Manual Power Controls");
      ok &= Shoot(dlg, out.filePath("pwr-manual.png"));
    }
    dlg.DestroyWindow();
  }
  UnbindAspiEntryPoints();
  FreeLibrary(library);
  return ok ? 0 : 1;
}
