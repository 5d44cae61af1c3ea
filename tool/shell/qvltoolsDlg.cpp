/*
 * The main dialog. On init it builds a property sheet holding only the logo page, places it bottom
 * right, runs the device scan behind a progress window and fills the tree from the adapter list. A
 * tree selection and a view button both end in ShowPagesForNode, which empties the sheet and adds
 * the pages that fit the node's kind, the device type and the view, handing each page its record.
 * The selected kind and record (m_selKind, m_pSelNode) and the current view (m_view) are the state
 * these handlers share. On destroy the pages leave the sheet before the records are freed, and the
 * tree is emptied before the sheet goes.
 */
#include "tool/shell/qvltoolsDlg.h"

#include <cstdio>
#include <cstring>

#include "platform/ui/progress_window.h"
#include "platform/win32/version.h"
#include "settings/platform_kind.h"
#include "tool/model/AdapterList.h"
#include "tool/scsi/DeviceScan.h"
#include "tool/model/device_records.h"
#include "tool/shell/qvltools.h"

namespace {

// Hands a page its node; the page never owns the record.
template <class Page>
void StoreNode(Page& page, int nodeKind, void* record) {
  page.m_nodeKind = nodeKind;
  page.m_pDevice = record;
}

// Adding the first page to the emptied sheet has activated it already; a
// second activation would make a page that reads its device on activation
// send every command twice.
void ActivateFirstPage(CQvlPropSheet* sheet) {
  if (sheet->GetActiveIndex() != 0) sheet->SetActivePage(0);
}

int PlatformKindFromVersion() {
  OSVERSIONINFOA version{};
  // 148 bytes is five DWORDs plus the 128-character service-pack string, which is the size of the
  // plain OSVERSIONINFOA.
  version.dwOSVersionInfoSize = 148;
  // The result is not checked: on failure the zeroed structure gives platform id 0, which falls to
  // kPlatformOther.
  GetVersionExA(&version);
  switch (version.dwPlatformId) {
    case VER_PLATFORM_WIN32_WINDOWS: return kPlatformWindows95;
    case VER_PLATFORM_WIN32_NT: return kPlatformNt;
    default: return kPlatformOther;
  }
}

}  // namespace

BEGIN_MESSAGE_MAP(CQvltoolsDlg, CDialog)
  ON_NOTIFY(TVN_SELCHANGED, IDC_DEVICE_TREE, &CQvltoolsDlg::OnSelChangedTree)
  ON_BN_CLICKED(IDC_VIEW_INFORMATION, &CQvltoolsDlg::OnViewInformation)
  ON_BN_CLICKED(IDC_VIEW_POWER, &CQvltoolsDlg::OnViewPower)
  ON_BN_CLICKED(IDC_VIEW_RWCACHE, &CQvltoolsDlg::OnViewRwCache)
END_MESSAGE_MAP()

CQvltoolsDlg::CQvltoolsDlg(CWnd* parent) : CDialog(IDD, parent) { m_hIcon = LoadIconResource(IDR_MAINFRAME); }

CQvltoolsDlg::~CQvltoolsDlg() {
  // Normally gone with the window already; a dialog object dropped while its
  // window lives must not leave the sheet behind.
  delete m_pSheet;
  m_pSheet = nullptr;
}

void CQvltoolsDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_DEVICE_TREE, m_tree);
  // m_viewRadio only sets which button is checked; the view in force is m_view, which the click
  // handlers change.
  DDX_Radio(pDX, IDC_VIEW_INFORMATION, m_viewRadio);
}

BOOL CQvltoolsDlg::OnInitDialog() {
  CDialog::OnInitDialog();

  CString aboutMenu;
  aboutMenu.LoadString(IDS_ABOUTBOX);
  // An empty string resource leaves the system menu without an About entry.
  if (!aboutMenu.IsEmpty()) {
    if (CMenu* systemMenu = GetSystemMenu(FALSE)) {
      systemMenu->AppendMenu(MF_SEPARATOR);
      systemMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, aboutMenu);
    }
  }

  // The same icon serves as both the large and the small icon.
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);

  platformKind = PlatformKindFromVersion();

  if (m_bEmulatedDevices) {
    CString title;
    GetWindowText(title);
    // The suffix goes after the title from the template.
    SetWindowText((title.str() + " - emulated devices").c_str());
  }

  CString caption;
  caption.LoadString(IDS_VIEW_INFORMATION);
  SetDlgItemText(IDC_VIEW_INFORMATION, caption);
  caption.LoadString(IDS_VIEW_POWER);
  SetDlgItemText(IDC_VIEW_POWER, caption);
  caption.LoadString(IDS_VIEW_RWCACHE);
  SetDlgItemText(IDC_VIEW_RWCACHE, caption);

  // Made without a parent; Create below makes it a child of this dialog.
  m_pSheet = new CQvlPropSheet("My Prop Sheet", nullptr, 0);

  // Construct ties each page to its template and caption string. Only the logo page joins the
  // sheet now; the others are added per node in ShowPagesForNode.
  m_logoPage.Construct(CQVLply::IDD, IDS_QVLPLY);
  m_devInfo.Construct(CDevInfo::IDD, IDS_DEVINFO);
  m_pwrAuto.Construct(CPwrAuto::IDD, IDS_PWRAUTO);
  m_pwrGlobal.Construct(CPwrGlobal::IDD, IDS_PWRGLOBAL);
  m_pwrTime.Construct(CPwrTime::IDD, IDS_PWRTIME);
  m_pwrManual.Construct(CPwrManual::IDD, IDS_PWRMANUAL);
  m_rwCache.Construct(CRwCache::IDD, IDS_RWCACHE);
  m_modePages.Construct(CModePages::IDD, IDS_MODEPAGES);
  m_rmvMedia.Construct(CRmvMedia::IDD, IDS_RMVMEDIA);

  m_pSheet->AddPage(&m_logoPage);
  m_pSheet->Create(this, WS_CHILD | WS_VISIBLE, 0);
  m_pSheet->SetActivePage(0);

  // Bottom right, 7 pixels in from the client area's edges, size kept.
  CRect sheet, client;
  m_pSheet->GetWindowRect(&sheet);
  ScreenToClient(&sheet);
  GetClientRect(&client);
  // Example: a client area of 600x400 and a sheet of 300x250 put the sheet at x = 600 - 7 - 300 =
  // 293 and y = 400 - 7 - 250 = 143.
  m_pSheet->SetWindowPos(nullptr, client.right - 7 - sheet.Width(), client.bottom - 7 - sheet.Height(), 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

  {
    // The scan waits on every target of every adapter, and a stopped disk or
    // a silent target can hold it for many seconds: past half a second a
    // small window says where it is.
    CWaitCursor wait;
    // The callback reports each adapter and target the scan reaches; report receives the text to
    // show.
    RunWithProgress("Scanning for SCSI devices", std::chrono::milliseconds(500), [](const ProgressReport& report) {
      ScanOptions options;
      options.progress = [&report](std::uint8_t adapter, std::uint8_t target) {
        char text[96];
        // The longest text, for adapter 255 and target 255, is about 42 characters, well within
        // 96.
        std::snprintf(text, sizeof text, "Scanning host adapter %u, target %u ...", adapter, target);
        report(text);
      };
      EnumerateDevices(options);
    });
  }

  // Filled only after the scan has returned, so the adapter list is complete.
  FillTree();

  // Checks the Information button; UpdateData(FALSE) pushes the value to the buttons.
  m_viewRadio = 0;
  UpdateData(FALSE);
  return TRUE;
}

int CQvltoolsDlg::ImageForDevice(const DeviceRecord* device) const {
  switch (device->deviceType) {
    case 0: return m_imageDirectAccess;
    case 1: return m_imageSequential;
    case 2: return m_imagePrinter;
    // A processor whose vendor starts with "HP" gets the scanner icon; only two characters are
    // compared, so "HPQ" matches too.
    case 3: return std::strncmp(device->vendor, "HP", 2) == 0 ? m_imageScanner : m_imageProcessor;
    case 4: return m_imageWriteOnce;
    case 5: return m_imageCdrom;
    case 6: return m_imageScanner;
    case 7: return m_imageOptical;
    case 8: return m_imageChanger;
    case 9: return m_imageCommunications;
    // Types above 9 get the root icon.
    default: return m_imageRoot;
  }
}

void CQvltoolsDlg::FillTree() {
  // Twelve 24x16 images, one per icon added below; the list does not grow past them.
  m_imageList.Create(24, 16, ILC_COLOR, 12, 0);
  m_imageRoot = m_imageList.Add(LoadIconResource(IDI_SCSI));
  m_imageAdapter = m_imageList.Add(LoadIconResource(IDI_ADAPTER));
  m_imageDirectAccess = m_imageList.Add(LoadIconResource(IDI_DISK));
  m_imageSequential = m_imageList.Add(LoadIconResource(IDI_TAPE));
  // The printer and communications entries reuse the SCSI icon but keep their own indices.
  m_imagePrinter = m_imageList.Add(LoadIconResource(IDI_SCSI));
  m_imageProcessor = m_imageList.Add(LoadIconResource(IDI_PROCESSOR));
  m_imageWriteOnce = m_imageList.Add(LoadIconResource(IDI_WORM));
  m_imageCdrom = m_imageList.Add(LoadIconResource(IDI_CDROM));
  m_imageScanner = m_imageList.Add(LoadIconResource(IDI_SCANNER));
  m_imageOptical = m_imageList.Add(LoadIconResource(IDI_OPTICAL));
  m_imageChanger = m_imageList.Add(LoadIconResource(IDI_CHANGER));
  m_imageCommunications = m_imageList.Add(LoadIconResource(IDI_SCSI));
  m_tree.SetImageList(&m_imageList, TVSIL_NORMAL);

  const UINT mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
  // The root's lParam of 0 is what OnSelChangedTree reads as the root node.
  m_hRootItem = m_tree.InsertItem(mask, "SCSI Devices", m_imageRoot, m_imageRoot, 0, 0, 0, TVI_ROOT, TVI_LAST);

  // Labels fit 32 characters: the longest, an adapter with a 16-character
  // name, needs 25.
  char label[32];
  // Each item is inserted after the previous one, so the tree keeps the list's order.
  HTREEITEM lastAdapter = TVI_FIRST;
  for (AdapterRecord* adapter = adapterListHead; adapter; adapter = adapter->next) {
    // snprintf cuts a longer label at 31 characters.
    std::snprintf(label, sizeof label, "ID #%d %s", adapter->adapterScsiId, adapter->identifier);
    HTREEITEM adapterItem = m_tree.InsertItem(mask, label, m_imageAdapter, m_imageAdapter, 0, 0,
                                              reinterpret_cast<LPARAM>(adapter), m_hRootItem, lastAdapter);
    lastAdapter = adapterItem;

    HTREEITEM lastDevice = TVI_FIRST;
    for (DeviceRecord* device = adapter->firstDevice; device; device = device->next) {
      // Vendor as stored, blanks included; neither product nor LUN.
      std::snprintf(label, sizeof label, "ID #%d %s", device->target, device->vendor);
      const int image = ImageForDevice(device);
      lastDevice = m_tree.InsertItem(mask, label, image, image, 0, 0, reinterpret_cast<LPARAM>(device), adapterItem,
                                     lastDevice);
    }
    m_tree.Expand(adapterItem, TVE_EXPAND);
  }
  m_tree.Expand(m_hRootItem, TVE_EXPAND);
  // Selecting the root raises a selection change with lParam 0, so the sheet shows the root's
  // pages from the start.
  m_tree.SelectItem(m_hRootItem);
}

void CQvltoolsDlg::OnSelChangedTree(NMHDR* pNMHDR, LRESULT* pResult) {
  CWaitCursor wait;
  auto* notification = reinterpret_cast<NMTREEVIEW*>(pNMHDR);
  void* record = reinterpret_cast<void*>(notification->itemNew.lParam);
  if (record == nullptr) {
    m_selKind = kNodeRoot;
    m_pSelNode = nullptr;
  } else {
    // Both record types start with their kind byte.
    const BYTE kind = *static_cast<const BYTE*>(record);
    // Any other kind byte keeps the previous selection, whose pages are then built again.
    if (kind == kAdapterRecordKind || kind == kDeviceRecordKind) {
      m_selKind = kind;
      m_pSelNode = record;
    }
  }
  ShowPagesForNode(m_selKind, m_pSelNode);
  *pResult = 0;
}

void CQvltoolsDlg::ShowView(int view) {
  CWaitCursor wait;
  // The selected node stays; only the set of pages changes.
  m_view = view;
  ShowPagesForNode(m_selKind, m_pSelNode);
}

void CQvltoolsDlg::OnViewInformation() { ShowView(kViewInformation); }

void CQvltoolsDlg::OnViewPower() { ShowView(kViewPower); }

void CQvltoolsDlg::OnViewRwCache() { ShowView(kViewRwCache); }

void CQvltoolsDlg::ShowPagesForNode(int nodeKind, void* record) {
  if (!m_pSheet) return;
  // Pages are removed from the last one down, so each index stays valid while pages are removed.
  for (int i = m_pSheet->GetPageCount() - 1; i >= 0; --i) m_pSheet->RemovePage(i);

  // The record is read as a device only for device nodes. Type 0xFF otherwise matches none of the
  // type tests below.
  const auto* device = nodeKind == kNodeDevice ? static_cast<const DeviceRecord*>(record) : nullptr;
  const BYTE type = device ? device->deviceType : 0xFF;
  bool modePagesAdded = false;
  bool removableAdded = false;

  switch (nodeKind) {
    case kNodeRoot:
      // The root shows the global power page in the power view and the logo page in every other
      // view.
      m_pSheet->AddPage(m_view == kViewPower ? static_cast<CPropertyPage*>(&m_pwrGlobal) : &m_logoPage);
      ActivateFirstPage(m_pSheet);
      break;

    case kNodeAdapter:
      m_pSheet->AddPage(&m_devInfo);
      ActivateFirstPage(m_pSheet);
      // The page is on screen already, with the previous node.
      StoreNode(m_devInfo, nodeKind, record);
      m_devInfo.RefreshPage(nodeKind, record);
      break;

    case kNodeDevice:
      if (!device) break;
      if (m_view == kViewInformation) {
        m_pSheet->AddPage(&m_devInfo);
        // Processors (type 3) get no mode pages page.
        if (type != 3) {
          m_pSheet->AddPage(&m_modePages);
          modePagesAdded = true;
        }
        // Bit 7 of INQUIRY byte 1 is the removable medium bit.
        if (device->inquiryByte1 & 0x80) {
          m_pSheet->AddPage(&m_rmvMedia);
          removableAdded = true;
        }
        ActivateFirstPage(m_pSheet);
        StoreNode(m_devInfo, nodeKind, record);
        m_devInfo.RefreshPage(nodeKind, record);
        if (modePagesAdded) {
          StoreNode(m_modePages, nodeKind, record);
          m_modePages.m_deviceType = type;
        }
        if (removableAdded) StoreNode(m_rmvMedia, nodeKind, record);
      } else if (m_view == kViewPower) {
        // The power pages get their record before they are added, because adding the first page
        // activates it, and the page must already hold the new device. The information view
        // instead refreshes the info page after activation.
        if (type == 0) {
          StoreNode(m_pwrAuto, nodeKind, record);
          StoreNode(m_pwrTime, nodeKind, record);
          StoreNode(m_pwrManual, nodeKind, record);
          m_pSheet->AddPage(&m_pwrAuto);
          m_pSheet->AddPage(&m_pwrTime);
          m_pSheet->AddPage(&m_pwrManual);
        } else {
          m_pSheet->AddPage(&m_logoPage);
        }
        ActivateFirstPage(m_pSheet);
      } else {
        // Direct access, write-once, CD-ROM and optical devices get the cache page; its record is
        // stored before AddPage for the same reason as the power pages.
        if (type == 0 || type == 4 || type == 5 || type == 7) {
          StoreNode(m_rwCache, nodeKind, record);
          m_pSheet->AddPage(&m_rwCache);
        } else {
          m_pSheet->AddPage(&m_logoPage);
        }
        ActivateFirstPage(m_pSheet);
      }
      break;

    // Any other kind leaves the sheet empty.
    default: break;
  }
}

LRESULT CQvltoolsDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_QUERYDRAGICON) return reinterpret_cast<LRESULT>(OnQueryDragIcon());
  return CDialog::WindowProc(message, wParam, lParam);
}

void CQvltoolsDlg::OnSysCommand(UINT id, LPARAM lParam) {
  // The system keeps the low four bits of system command ids, so they are masked off before the
  // compare.
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about;
    about.DoModal();
  } else {
    CDialog::OnSysCommand(id, lParam);
  }
}

void CQvltoolsDlg::OnPaint() {
  if (!IsIconic()) {
    CDialog::OnPaint();
    return;
  }
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  dc.FillSolidRect(&client, dc.GetBkColor());
  // Centres the icon: a client 100 wide and an icon 32 wide give x = (100 - 32 + 1) / 2 = 34.
  const int x = (client.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2;
  dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CQvltoolsDlg::OnQueryDragIcon() { return m_hIcon; }

void CQvltoolsDlg::OnDestroy() {
  CDialog::OnDestroy();
  // The pages leave the sheet before the records they point to are freed.
  if (m_pSheet) {
    for (int i = m_pSheet->GetPageCount() - 1; i >= 0; --i) m_pSheet->RemovePage(i);
  }
  FreeAdapterList();
  // Collapsing selects the root, so any selection change the collapse or the
  // deletion reports carries no record: nothing reaches a freed one.
  m_tree.Expand(m_hRootItem, TVE_COLLAPSE);
  m_tree.DeleteAllItems();
  if (m_pSheet) {
    // The window goes before the object, and m_pSheet is cleared so the destructor does not delete
    // the sheet again.
    m_pSheet->DestroyWindow();
    delete m_pSheet;
    m_pSheet = nullptr;
  }
}
