#include "tool/pages/DevInfo.h"

#include "tool/pages/DevicePicture.h"
#include "tool/model/DeviceInfoRows.h"
#include "tool/model/device_records.h"

namespace {

// The string of each row the model builds.
UINT RowNameId(InfoRowName name) {
  switch (name) {
    case InfoRowName::kMaxTransfer: return IDS_ROW_MAX_TRANSFER;
    case InfoRowName::kMaxTargets: return IDS_ROW_MAX_TARGETS;
    case InfoRowName::kResidual: return IDS_ROW_RESIDUAL;
    case InfoRowName::kAlignment: return IDS_ROW_ALIGNMENT;
    case InfoRowName::kMediaType: return IDS_ROW_MEDIA_TYPE;
    case InfoRowName::kStandards: return IDS_ROW_STANDARDS;
    case InfoRowName::kIso: return IDS_ROW_ISO;
    case InfoRowName::kEcma: return IDS_ROW_ECMA;
    case InfoRowName::kAnsi: return IDS_ROW_ANSI;
    case InfoRowName::kCapabilities: return IDS_ROW_CAPABILITIES;
    case InfoRowName::kRelativeAddressing: return IDS_ROW_RELADR;
    case InfoRowName::kBusWidth: return IDS_ROW_BUS_WIDTH;
    case InfoRowName::kSynchronous: return IDS_ROW_SYNC;
    case InfoRowName::kLinked: return IDS_ROW_LINKED;
    case InfoRowName::kCommandQueuing: return IDS_ROW_CMDQUE;
    case InfoRowName::kSoftReset: return IDS_ROW_SOFT_RESET;
  }
  return 0;
}

// The names column is 200 pixels of the dialog font the page was laid out
// with, 6 pixels to the average character; with a wider font it grows as the
// template does, so the row names still fit. The values are short and keep
// their 110 pixels, so both columns stay within the list.
constexpr int kLayoutFontWidth = 6;

}  // namespace

CDevInfo::CDevInfo() = default;

CDevInfo::~CDevInfo() = default;

void CDevInfo::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_DEVINFO_LIST, m_list);
  DDX_Control(pDX, IDC_DEVINFO_HEADER, m_header);
}

BOOL CDevInfo::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  SetDlgItemText(IDC_DEVINFO_DEVICE_GROUP, "Device");
  SetDlgItemText(IDC_DEVINFO_INFO_GROUP, "Information");
  m_header.SetWindowText("");
  CRect unit(0, 0, 4, 8);
  MapDialogRect(&unit);
  const int charWidth = unit.Width() > 0 ? unit.Width() : kLayoutFontWidth;
  if (m_list.InsertColumn(0, "", LVCFMT_LEFT, MulDiv(200, charWidth, kLayoutFontWidth), 0) == -1) return FALSE;
  if (m_list.InsertColumn(1, "", LVCFMT_LEFT, 110, 1) == -1) return FALSE;
  return TRUE;
}

BOOL CDevInfo::OnSetActive() {
  RefreshPage(m_nodeKind, m_pDevice);
  return CPropertyPage::OnSetActive();
}

void CDevInfo::AddRow(int row, UINT nameId, LPCSTR value) {
  CString name;
  name.LoadString(nameId);
  m_list.InsertItem(row, name);
  // Heading rows leave the value column empty.
  if (value) m_list.SetItemText(row, 1, value);
}

void CDevInfo::RefreshPage(int nodeKind, void* record) {
  m_list.DeleteAllItems();
  DeviceInfo info;
  if (nodeKind == kAdapterRecordKind && record) {
    info = AdapterInfo(*static_cast<const AdapterRecord*>(record));
  } else if (nodeKind == kDeviceRecordKind && record) {
    info = DeviceInfoOf(*static_cast<const DeviceRecord*>(record));
  }
  if (!info.header.empty()) {
    CString header;
    for (std::size_t i = 0; i < info.header.size(); ++i) {
      if (i > 0) header += "\r\n";
      header += info.header[i].c_str();
    }
    m_header.SetWindowText(header);
  }
  for (std::size_t i = 0; i < info.rows.size(); ++i) {
    const InfoRow& row = info.rows[i];
    AddRow(static_cast<int>(i), RowNameId(row.name), row.value ? row.value->c_str() : nullptr);
  }

  // The picture belongs to the new node now.
  Invalidate(TRUE);
}

void CDevInfo::OnPaint() {
  CPaintDC dc(this);
  DrawDevicePictureInGroup(this, &dc, IDC_DEVINFO_DEVICE_GROUP, m_nodeKind, m_pDevice);
}
