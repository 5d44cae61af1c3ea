#include "tool/pages/RmvMedia.h"

#include "tool/model/DeviceInfoRows.h"
#include "tool/model/device_records.h"
#include "tool/pages/DevicePicture.h"
#include "tool/scsi/UnitSequences.h"

namespace {

// The button pictures sit right of their buttons, on pure blue.
constexpr COLORREF kPictureKey = RGB(0, 0, 255);

}  // namespace

BEGIN_MESSAGE_MAP(CRmvMedia, CPropertyPage)
  ON_BN_CLICKED(IDC_RMVMEDIA_LOCK, &CRmvMedia::OnLockMedia)
  ON_BN_CLICKED(IDC_RMVMEDIA_UNLOCK, &CRmvMedia::OnUnlockMedia)
  ON_BN_CLICKED(IDC_RMVMEDIA_EJECT, &CRmvMedia::OnEjectMedia)
END_MESSAGE_MAP()

CRmvMedia::CRmvMedia() = default;

CRmvMedia::~CRmvMedia() = default;

void CRmvMedia::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_RMVMEDIA_HEADER, m_header);
}

BOOL CRmvMedia::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  SetDlgItemText(IDC_RMVMEDIA_DEVICE_GROUP, "Device");
  SetDlgItemText(IDC_RMVMEDIA_LOCK, "Lock Media");
  SetDlgItemText(IDC_RMVMEDIA_UNLOCK, "Unlock Media");
  SetDlgItemText(IDC_RMVMEDIA_EJECT, "Eject Media");
  return TRUE;
}

BOOL CRmvMedia::OnSetActive() {
  RefreshPage(m_nodeKind, m_pDevice);
  return CPropertyPage::OnSetActive();
}

void CRmvMedia::RefreshPage(int, void* record) {
  const auto* device = static_cast<const DeviceRecord*>(record);
  if (device != nullptr) {
    m_header.SetWindowText(DeviceHeaderText(*device).c_str());
  }
  Invalidate(TRUE);
}

void CRmvMedia::OnLockMedia() {
  if (m_pDevice) LockMedium(static_cast<const DeviceRecord*>(m_pDevice), true);
}

void CRmvMedia::OnUnlockMedia() {
  if (m_pDevice) LockMedium(static_cast<const DeviceRecord*>(m_pDevice), false);
}

void CRmvMedia::OnEjectMedia() {
  if (m_pDevice) EjectMedium(static_cast<const DeviceRecord*>(m_pDevice));
}

void CRmvMedia::OnPaint() {
  CPaintDC dc(this);
  CRect page;
  GetWindowRect(&page);
  if (CWnd* group = GetDlgItem(IDC_RMVMEDIA_DEVICE_GROUP)) {
    CRect box;
    group->GetWindowRect(&box);
    DrawDevicePicture(m_nodeKind, m_pDevice, &dc, box.left - page.left + 15, box.top - page.top + 15);
  }
  const struct {
    int button;
    UINT bitmap;
  } pictures[] = {{IDC_RMVMEDIA_LOCK, IDB_LOCK}, {IDC_RMVMEDIA_UNLOCK, IDB_UNLOCK}, {IDC_RMVMEDIA_EJECT, IDB_EJECT}};
  for (const auto& p : pictures) {
    CWnd* button = GetDlgItem(p.button);
    if (!button) continue;
    CBitmap picture;
    if (!picture.LoadBitmap(p.bitmap)) continue;
    CRect rect;
    button->GetWindowRect(&rect);
    DrawTransparentBitmap(&dc, rect.right - page.left + 20, rect.top - page.top - 2, &picture, kPictureKey);
    picture.DeleteObject();
  }
}
