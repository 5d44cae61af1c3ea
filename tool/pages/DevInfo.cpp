#include "tool/pages/DevInfo.h"

#include "tool/pages/DevicePicture.h"
#include "tool/model/device_records.h"

namespace {

const char* YesNo(bool set) { return set ? "Yes" : "No"; }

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
  CString header, part, value;

  if (nodeKind == kAdapterRecordKind && record) {
    const auto* adapter = static_cast<const AdapterRecord*>(record);
    const BYTE* u = adapter->adapterUnique;
    header = "Identifier: ";
    part.Format("%s\r\n", adapter->identifier);
    header += part;
    header += "Host Adapter ID: ";
    part.Format(" %d\r\nSCSI ID: %d", adapter->adapterNumber, adapter->adapterScsiId);
    header += part;
    m_header.SetWindowText(header);

    // HA_Unique: alignment mask (0-1), flags (2), targets (3), maximum
    // transfer length (4-7), all little-endian.
    value.Format("0x%02x%02x%02x%02x", u[7], u[6], u[5], u[4]);
    AddRow(0, IDS_ROW_MAX_TRANSFER, value);
    value.Format("%d", u[3]);
    AddRow(1, IDS_ROW_MAX_TARGETS, value);
    AddRow(2, IDS_ROW_RESIDUAL, YesNo(u[2] & 0x02));
    value.Format("0x%02x%02x", u[1], u[0]);
    AddRow(3, IDS_ROW_ALIGNMENT, value);
  } else if (nodeKind == kDeviceRecordKind && record) {
    const auto* device = static_cast<const DeviceRecord*>(record);
    header.Format("%s %s\r\n", device->vendor, device->product);
    header += "Revision: ";
    part.Format("%s\r\n", device->revision);
    header += part;
    part.Format("SCSI ID: %d  LUN: %d", device->target, device->lun);
    header += part;
    m_header.SetWindowText(header);

    const BYTE b1 = device->inquiryByte1;
    const BYTE b2 = device->versions;
    const BYTE b7 = device->capabilities;
    AddRow(0, IDS_ROW_MEDIA_TYPE, (b1 & 0x80) ? "Removeable" : "Fixed");
    AddRow(1, IDS_ROW_STANDARDS, nullptr);
    value.Format("%2d", (b2 >> 6) & 0x03);
    AddRow(2, IDS_ROW_ISO, value);
    value.Format("%2d", (b2 >> 3) & 0x07);
    AddRow(3, IDS_ROW_ECMA, value);
    value.Format("%2d", b2 & 0x07);
    AddRow(4, IDS_ROW_ANSI, value);
    AddRow(5, IDS_ROW_CAPABILITIES, nullptr);
    AddRow(6, IDS_ROW_RELADR, YesNo(b7 & 0x80));
    AddRow(7, IDS_ROW_BUS_WIDTH, (b7 & 0x40) ? "32 bit" : (b7 & 0x20) ? "16 bit" : "8 bit");
    AddRow(8, IDS_ROW_SYNC, YesNo(b7 & 0x10));
    AddRow(9, IDS_ROW_LINKED, YesNo(b7 & 0x08));
    // Tagged queuing (bit 1) before soft reset (bit 0); bit 2 is not shown.
    AddRow(10, IDS_ROW_CMDQUE, YesNo(b7 & 0x02));
    AddRow(11, IDS_ROW_SOFT_RESET, YesNo(b7 & 0x01));
  }

  // The picture belongs to the new node now.
  Invalidate(TRUE);
}

void CDevInfo::OnPaint() {
  CPaintDC dc(this);
  CWnd* group = GetDlgItem(IDC_DEVINFO_DEVICE_GROUP);
  if (!group) return;
  CRect page, box;
  GetWindowRect(&page);
  group->GetWindowRect(&box);
  DrawDevicePicture(m_nodeKind, m_pDevice, &dc, box.left - page.left + 15, box.top - page.top + 15);
}
