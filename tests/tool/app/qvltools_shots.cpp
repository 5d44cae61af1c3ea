// Pictures of the running tool for a look, not a test: the main dialog on
// the bus QVL_ASPI names (the demo bus by default) at its start, with the
// first adapter selected, and with the first removable disk in the
// "Information" view, written as PNG files. Run it under a display, e.g.
//   xvfb-run -a -s "-screen 0 1280x1024x24" qvltools_shots docs/screenshots
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QWidget>
#include <cstdio>
#include <string>

#include "resources/application_resources.h"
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
    DeviceRecord* removable = nullptr;
    for (AdapterRecord* a = adapterListHead; a && !removable; a = a->next) {
      for (DeviceRecord* d = a->firstDevice; d && !removable; d = d->next) {
        if (d->deviceType == 0 && (d->inquiryByte1 & 0x80)) removable = d;
      }
    }
    if (removable) {
      tree.SelectItem(ItemOf(tree, tree.GetRootItem(), removable));
      ok &= Shoot(dlg, out.filePath("removable-disk.png"));
    }
    dlg.DestroyWindow();
  }
  UnbindAspiEntryPoints();
  FreeLibrary(library);
  return ok ? 0 : 1;
}
