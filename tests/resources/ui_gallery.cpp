// Renders every dialog template, with texts as the tool sets them, and every
// picture and icon, into PNG files, to look at the layout and the artwork:
//   ui_gallery OUTPUT_DIR
// The main dialog is shown with its embedded sheet holding each page in turn.
#include <QApplication>
#include <QDir>
#include <QPainter>
#include <cstdio>
#include <map>
#include <string>

#include "platform/ui/afxwin.h"
#include "resources/application_resources.h"
#include "resources/dialog_templates.h"
#include "resources/pictures.h"
#include "resources/resource.h"
#include "tool/pages/DevicePicture.h"
#include "tool/model/device_records.h"

namespace {

// Three lines joined by CR LF, in the form the tool gives its header controls; several control ids
// below share it.
const char* kHeader = "QUORVEL  FASTDISK 2100    \r\nRevision: 1.04\r\nSCSI ID: 3  LUN: 0";

// The texts the pages give their controls at initialisation.
const std::map<int, const char*>& SampleTexts() {
  // Built on the first call and kept for the program's life. Each page and the main dialog apply
  // the whole map, so ids that belong to other templates are passed too.
  static const std::map<int, const char*> texts = {
      {IDC_VIEW_INFORMATION, "Information"}, {IDC_VIEW_POWER, "Power Management"}, {IDC_VIEW_RWCACHE, "Disk R/W Cache"},
      {1042, "Device"}, {1053, "Information"}, {1011, kHeader},
      {1041, "Device"}, {1134, "Information"}, {1013, kHeader},
      {1135, "When supported, enabling the Read or Write Cache can result in improved performance of this "
             "device.\r\n\r\nChanges will take effect when the computer is restarted."},
      {1114, "Read Cache Enable"}, {1115, "Write Cache Enable"},
      {1125, "On Next Boot"}, {1126, "Default"}, {1127, "Power Up"}, {1128, "Changeable"},
      {1129, "Current"}, {1130, "Default"}, {1131, "Power Up"}, {1133, "Changeable"},
      {1116, "Enabled"}, {1117, "Enabled"}, {1118, "Disabled"}, {1119, "Yes"},
      {1120, "Disabled"}, {1121, "Enabled"}, {1122, "Enabled"}, {1123, "No"},
      {1050, "Device"}, {1051, kHeader}, {1046, "Current"}, {1048, "Default"}, {1049, "Saved"},
      {1091, "Enable SCSI Power Management"}, {1094, "Information"},
      {1093, "ENABLE Power Management for selected devices."},
      {1097, "Device"}, {1095, kHeader}, {1105, "Information"}, {1096, "Time Of Day"},
      {1106, "Global Power Management is ENABLED.  Click on the 'SCSI Devices' icon to change the Global Power "
             "Management policy.\r\n\r\nChanges will take effect when the computer is restarted."},
      {1098, "Power Down Time"}, {1099, "Power Up Time"}, {1100, " 22:00"}, {1102, " 06:00"},
      {1107, "Device"}, {1108, kHeader}, {1110, "Power Down"}, {1111, "Power Up"},
      {1148, "Device"}, {1150, kHeader}, {1151, "Information"}, {1149, "Configuration"},
      {1152, "Global Power Management is ENABLED.  Click on the 'SCSI Devices' icon to change the Global Power "
             "Management policy.\r\n\r\nThis device will automatically spin down if there is no activity on the "
             "device for the specified number of minutes.\r\n\r\nSpecifying zero minutes will disable automatic "
             "spin down for this device.\r\n\r\nChanges will take effect when the computer is restarted."},
      {1153, "Spin down after"}, {1154, "15"}, {1156, "minutes"},
      {1157, "Device"}, {1158, kHeader}, {1159, "Lock Media"}, {1160, "Unlock Media"}, {1161, "Eject Media"},
  };
  // Returned by reference: callers iterate the one static map instead of a copy.
  return texts;
}

// A zeroed record marked as a device record with device type 0, used as the sample each page hands
// to DrawDevicePicture.
DeviceRecord SampleDisk() {
  DeviceRecord disk{};
  disk.kind = kDeviceRecordKind;
  disk.deviceType = 0;
  return disk;
}

// A page filled with the sample texts, drawing its pictures as the tool does.
class SamplePage : public CPropertyPage {
 public:
  // One class serves all nine page templates; the template id picks the layout and the caption id
  // picks the tab text.
  SamplePage(UINT templateId, UINT captionId) : CPropertyPage(templateId, captionId) {}

  // Each control lookup below is guarded by a null check, so only the controls this template has
  // get filled.
  BOOL OnInitDialog() override {
    CPropertyPage::OnInitDialog();
    for (const auto& [id, text] : SampleTexts()) SetDlgItemText(id, text);
    if (auto* list = static_cast<CListCtrl*>(GetDlgItem(IDC_DEVINFO_LIST))) {
      // Header texts are empty; the two widths, 200 and 110, set the name and value columns.
      list->InsertColumn(0, "", LVCFMT_LEFT, 200);
      list->InsertColumn(1, "", LVCFMT_LEFT, 110);
      const char* rows[][2] = {{"Media type", "Fixed"}, {"Standards compliance", ""}, {"ISO version", " 0"},
                               {"ANSI version", " 2"}, {"Bus width", "16 bit"}, {"Tagged command queing", "Yes"}};
      // Six is the number of rows in the table above; adding a row means raising this bound.
      for (int i = 0; i < 6; ++i) {
        list->InsertItem(i, rows[i][0]);
        list->SetItemText(i, 1, rows[i][1]);
      }
    }
    if (auto* list = static_cast<CListCtrl*>(GetDlgItem(IDC_MODEPAGES_LIST))) {
      list->InsertColumn(0, "Name", LVCFMT_LEFT, 135);
      list->InsertColumn(1, "Value", LVCFMT_LEFT, 78);
      list->InsertItem(0, "Page saveable");
      list->SetItemText(0, 1, "Yes");
    }
    if (auto* tree = static_cast<CTreeCtrl*>(GetDlgItem(IDC_MODEPAGES_TREE))) {
      // A list of 16x16 icons holding one image, index 0, which the root and every child item use.
      m_images.Create(16, 16, ILC_COLOR, 1, 0);
      m_images.Add(LoadIconResource(IDI_MODEPAGE));
      tree->SetImageList(&m_images, TVSIL_NORMAL);
      HTREEITEM root = tree->InsertItem("Mode Pages", 0, 0);
      tree->InsertItem("0x01 - Read-write error recovery", 0, 0, root);
      tree->InsertItem("0x08 - Caching", 0, 0, root);
      tree->InsertItem("0x0A - Control mode", 0, 0, root);
      tree->Expand(root, TVE_EXPAND);
    }
    // One box or radio is ticked on each template that has the id.
    CheckDlgButton(1046, BST_CHECKED);
    CheckDlgButton(1091, BST_CHECKED);
    CheckDlgButton(1153, BST_CHECKED);
    CheckDlgButton(1098, BST_CHECKED);
    CheckDlgButton(1114, BST_CHECKED);
    if (auto* spin = static_cast<CSpinButtonCtrl*>(GetDlgItem(IDC_PWRAUTO_SPIN))) {
      // The spin is tied to the minutes edit and limited to 0..240.
      spin->SetBuddy(GetDlgItem(IDC_PWRAUTO_MINUTES));
      spin->SetRange(0, 240);
    }
    // TRUE keeps the default focus handling after initialisation.
    return TRUE;
  }

  // Pictures are placed from screen rectangles: a control's window rectangle minus the page's
  // gives page-relative offsets. For example, a group at screen x 300 on a page at 250 gets its
  // picture at x 50 + 15 = 65.
  void OnPaint() override {
    CPaintDC dc(this);
    const int groups[] = {1042, 1041, 1050, 1097, 1107, 1148, 1157};
    CRect page;
    GetWindowRect(page);
    for (int id : groups) {
      if (CWnd* group = GetDlgItem(id)) {
        CRect box;
        group->GetWindowRect(box);
        // The same first argument, 2, is passed for every group; the picture sits 15 pixels inside
        // the group's top-left corner.
        DrawDevicePicture(2, &m_disk, &dc, box.left - page.left + 15, box.top - page.top + 15);
      }
    }
    struct Beside {
      int button;
      UINT bitmap;
      int dx, dy;
    };
    // Each bitmap goes past its button's right edge, moved by dx and dy. Pure blue is passed as
    // the key colour.
    for (Beside b : {Beside{1110, IDB_POWERDOWN, 20, -2}, Beside{1111, IDB_POWERUP, 30, -10},
                     Beside{1159, IDB_LOCK, 20, -2}, Beside{1160, IDB_UNLOCK, 20, -2}, Beside{1161, IDB_EJECT, 20, -2}}) {
      if (CWnd* button = GetDlgItem(b.button)) {
        CRect r;
        button->GetWindowRect(r);
        CBitmap bitmap;
        bitmap.LoadBitmap(b.bitmap);
        DrawTransparentBitmap(&dc, r.right - page.left + b.dx, r.top - page.top + b.dy, &bitmap, RGB(0, 0, 255));
      }
    }
    // Only the first page template gets the logo, at a fixed 90,65 with black as the key colour.
    if (GetTemplateId() == IDD_QVLPLY) {
      CBitmap logo;
      logo.LoadBitmap(IDB_LOGO);
      DrawTransparentBitmap(&dc, 90, 65, &logo, RGB(0, 0, 0));
    }
  }

 private:
  CImageList m_images;
  // Each page keeps its own sample record, so the pointer passed to DrawDevicePicture stays valid
  // while the page exists.
  DeviceRecord m_disk = SampleDisk();
};

// The main dialog with a sample device tree and a property sheet that holds only the given page.
// The page is borrowed; main() keeps it alive longer than this dialog.
class SampleMain : public CDialog {
 public:
  explicit SampleMain(SamplePage* page) : CDialog(IDD_QVLTOOLS_DIALOG), m_page(page), m_sheet("My Prop Sheet") {}

  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    for (const auto& [id, text] : SampleTexts()) SetDlgItemText(id, text);
    // Selects the Information radio within the three view buttons, whose ids form the range.
    CheckRadioButton(IDC_VIEW_INFORMATION, IDC_VIEW_RWCACHE, IDC_VIEW_INFORMATION);
    auto* tree = static_cast<CTreeCtrl*>(GetDlgItem(IDC_DEVICE_TREE));
    // 24x16 images, room for twelve. Tree items refer to them by index, so reordering the icon
    // list below changes each item's picture.
    m_images.Create(24, 16, ILC_COLOR, 12, 0);
    // Id 142 appears three times, at indexes 0, 4 and 11; the root uses index 0, the adapter 1,
    // and the devices 2, 7, 3, 8 and 10.
    for (UINT icon : {142u, 141u, 151u, 148u, 142u, 154u, 191u, 144u, 155u, 153u, 152u, 142u}) {
      m_images.Add(LoadIconResource(icon));
    }
    tree->SetImageList(&m_images, TVSIL_NORMAL);
    HTREEITEM root = tree->InsertItem("SCSI Devices", 0, 0);
    HTREEITEM adapter = tree->InsertItem("ID #7 EMULATED HBA", 1, 1, root);
    const std::pair<const char*, int> devices[] = {{"ID #0 QUORVEL ", 2}, {"ID #2 QUORVEL ", 7}, {"ID #4 QUORVEL ", 3},
                                                   {"ID #5 HP      ", 8}, {"ID #6 QUORVEL ", 10}};
    // The labels are padded to one width, as the tool shows them.
    for (const auto& [label, image] : devices) tree->InsertItem(label, image, image, adapter);
    tree->Expand(adapter, TVE_EXPAND);
    tree->Expand(root, TVE_EXPAND);
    tree->SelectItem(root);
    // The page must be added before Create so that the sheet builds it as its only tab.
    m_sheet.AddPage(m_page);
    m_sheet.Create(this, WS_CHILD | WS_VISIBLE, 0);
    CRect sheet, client;
    m_sheet.GetWindowRect(sheet);
    ScreenToClient(sheet);
    GetClientRect(client);
    // Puts the sheet in the lower right with a 7-pixel margin. For example, a 600x400 client area
    // and a 350x300 sheet give 600-7-350 = 243 and 400-7-300 = 93. SWP_NOSIZE keeps the sheet's
    // own size.
    m_sheet.SetWindowPos(nullptr, client.right - 7 - sheet.Width(), client.bottom - 7 - sheet.Height(), 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER);
    return TRUE;
  }

 private:
  // Not owned: main() destroys the page only after this dialog is gone.
  SamplePage* m_page;
  CPropertySheet m_sheet;
  CImageList m_images;
};

// Sizes the widget to its contents before grabbing, so the PNG shows all of it. Returns false when
// the file cannot be written.
bool Save(QWidget* widget, const QString& path) {
  widget->adjustSize();
  QPixmap shot = widget->grab();
  return shot.save(path);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  UseClassicControlStyle();
  // Set before any dialog or bitmap is loaded, since every template, string and picture below is
  // looked up by id through this provider.
  AfxSetResourceProvider(&qvl::res::ApplicationResources());
  // The QApplication is built first; a missing output directory exits with 2, apart from the exit
  // 1 used for a failed save.
  if (argc < 2) {
    std::fprintf(stderr, "usage: ui_gallery OUTPUT_DIR\n");
    return 2;
  }
  QDir out(QString::fromLocal8Bit(argv[1]));
  // Creates the output directory and any missing parents; an existing one is fine.
  out.mkpath(QStringLiteral("."));

  // Printed for reference: the pixel size of a dialog unit for the 8-point dialog font.
  DialogBaseUnits units = BaseUnitsFor(DialogFont(8));
  std::printf("dialog base units: %d x %d\n", units.cx, units.cy);

  struct PageKind {
    UINT templateId;
    UINT captionId;
  };
  const PageKind pages[] = {{IDD_QVLPLY, IDS_QVLPLY},       {IDD_DEVINFO, IDS_DEVINFO},     {IDD_RWCACHE, IDS_RWCACHE},
                            {IDD_MODEPAGES, IDS_MODEPAGES}, {IDD_PWRGLOBAL, IDS_PWRGLOBAL}, {IDD_PWRTIME, IDS_PWRTIME},
                            {IDD_PWRMANUAL, IDS_PWRMANUAL}, {IDD_PWRAUTO, IDS_PWRAUTO},     {IDD_RMVMEDIA, IDS_RMVMEDIA}};
  // Each round builds a fresh page and main dialog. They are destroyed in reverse order, so the
  // page outlives the dialog that points at it. Files are named by template id, as main_<id>.png.
  for (const PageKind& kind : pages) {
    SamplePage page(kind.templateId, kind.captionId);
    SampleMain main(&page);
    main.Create(IDD_QVLTOOLS_DIALOG);
    QString path = out.filePath(QStringLiteral("main_%1.png").arg(kind.templateId));
    // The first failed save ends the run with 1; images written before it stay on disk.
    if (!Save(main.GetSafeHwnd(), path)) return 1;
    std::printf("%s\n", qPrintable(path));
    main.DestroyWindow();
  }

  CDialog about(IDD_ABOUTBOX);
  about.Create(IDD_ABOUTBOX);
  // The about box's save result is not checked.
  Save(about.GetSafeHwnd(), out.filePath(QStringLiteral("about.png")));
  about.DestroyWindow();

  // Every picture drawn with its key colour on the dialog grey, and every
  // icon, in one sheet.
  QImage sheet(760, 520, QImage::Format_RGB32);
  // The same grey is the fill and the text background below, so pictures sit on the dialog colour.
  sheet.fill(QColor(0xD4, 0xD0, 0xC8));
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  CBitmap target;
  // The QImage becomes the bitmap drawn into; the result is read back with target.Image() once the
  // drawing is done.
  target.Attach(sheet);
  dc.SelectObject(&target);
  dc.SetBkColor(RGB(0xD4, 0xD0, 0xC8));
  int x = 8, y = 8;
  // Pictures go left to right, 12 pixels apart, and wrap to a new row 60 pixels lower when the
  // next one would pass x 750.
  for (const qvl::res::BitmapInfo& info : qvl::res::AllBitmaps()) {
    if (x + info.width > 750) {
      x = 8;
      y += 60;
    }
    // The logo is skipped here and drawn alone at 8,300 below.
    if (info.id == IDB_LOGO) continue;
    CBitmap bitmap;
    bitmap.LoadBitmap(info.id);
    DrawTransparentBitmap(&dc, x, y, &bitmap, ToColorRef(info.key));
    dc.SetBkMode(TRANSPARENT);
    // Each picture's id is written just under it, at its height.
    dc.TextOut(x, y + info.height, std::to_string(info.id).c_str());
    x += info.width + 12;
  }
  CBitmap logo;
  logo.LoadBitmap(IDB_LOGO);
  DrawTransparentBitmap(&dc, 8, 300, &logo, RGB(0, 0, 0));
  QImage result = target.Image();
  QPainter painter(&result);
  x = 240;
  // Each icon is drawn at its own size at y 320 and at three times that size at y 360, with its id
  // at y 470. The next column is at least 40 pixels on.
  for (const qvl::res::IconInfo& info : qvl::res::AllIcons()) {
    painter.drawImage(QPoint(x, 320), qvl::res::RenderIcon(info.id));
    painter.drawImage(QRect(x, 360, info.width * 3, info.height * 3), qvl::res::RenderIcon(info.id, QSize(info.width * 3, info.height * 3)));
    painter.drawText(QPoint(x, 470), QString::number(info.id));
    x += std::max(40, info.width * 3 + 8);
    // Past x 700 the column goes back to 240, and the painter shifts 160 pixels down. The shift
    // adds up, so later rows use the same y values lower on the sheet.
    if (x > 700) x = 240, painter.translate(0, 160);
  }
  painter.end();
  result.save(out.filePath(QStringLiteral("pictures.png")));
  return 0;
}
