/*
 * Offers three buttons that lock, unlock or eject the medium of the shown device through
 * LockMedium and EjectMedium. RefreshPage runs on each activation and only shows the device
 * header. A click with no device does nothing.
 */
#include "tool/pages/RmvMedia.h"

#include "tool/model/DeviceInfoRows.h"
#include "tool/model/device_records.h"
#include "tool/pages/DevicePicture.h"
#include "tool/scsi/UnitSequences.h"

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
  // Any non-null record is read as a DeviceRecord, whatever its kind.
  if (device != nullptr) {
    m_header.SetWindowText(DeviceHeaderText(*device).c_str());
  }
  Invalidate(TRUE);
}

void CRmvMedia::OnLockMedia() {
  // Lock and unlock share LockMedium: true for the lock button, false for unlock.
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
  DrawDevicePictureInGroup(this, &dc, IDC_RMVMEDIA_DEVICE_GROUP, m_nodeKind, m_pDevice);
  // The three pictures are drawn on every paint, whether or not a device is shown.
  DrawPictureBesideButton(this, &dc, IDC_RMVMEDIA_LOCK, IDB_LOCK, 20, 2);
  DrawPictureBesideButton(this, &dc, IDC_RMVMEDIA_UNLOCK, IDB_UNLOCK, 20, 2);
  DrawPictureBesideButton(this, &dc, IDC_RMVMEDIA_EJECT, IDB_EJECT, 20, 2);
}
