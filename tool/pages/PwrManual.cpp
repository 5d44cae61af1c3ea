/*
 * Sends the power-down and power-up command sequences to the shown disk from two buttons.
 * OnSetActive reads the global policy again, and RefreshPage enables both buttons only when it is
 * exactly 1. Each click shows a wait cursor while its sequence runs and reports nothing.
 */
#include "tool/pages/PwrManual.h"

#include "platform/ui/wait_cursor.h"
#include "settings/tool_store.h"
#include "tool/model/DeviceInfoRows.h"
#include "tool/model/device_records.h"
#include "tool/pages/DevicePicture.h"
#include "tool/pages/PowerPolicy.h"
#include "tool/scsi/PowerSequences.h"

BEGIN_MESSAGE_MAP(CPwrManual, CPropertyPage)
  ON_BN_CLICKED(IDC_PWRMANUAL_POWER_DOWN, &CPwrManual::OnPowerDown)
  ON_BN_CLICKED(IDC_PWRMANUAL_POWER_UP, &CPwrManual::OnPowerUp)
END_MESSAGE_MAP()

CPwrManual::CPwrManual() = default;

CPwrManual::~CPwrManual() = default;

void CPwrManual::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_PWRMANUAL_POWER_UP, m_powerUp);
  DDX_Control(pDX, IDC_PWRMANUAL_POWER_DOWN, m_powerDown);
  DDX_Control(pDX, IDC_PWRMANUAL_HEADER, m_header);
}

BOOL CPwrManual::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  SetDlgItemText(IDC_PWRMANUAL_DEVICE_GROUP, "Device");
  m_powerDown.SetWindowText("Power Down");
  m_powerUp.SetWindowText("Power Up");
  return TRUE;
}

BOOL CPwrManual::OnSetActive() {
  // Read on each activation, so a change made on the global page applies when this page is shown
  // again.
  m_bGlobalPowerEnable = GlobalPowerEnabled();
  RefreshPage(m_nodeKind, m_pDevice);
  return CPropertyPage::OnSetActive();
}

void CPwrManual::RefreshPage(int /*nodeKind*/, void* record) {
  if (const auto* device = static_cast<const DeviceRecord*>(record)) {
    m_header.SetWindowText(DeviceHeaderText(*device).c_str());
  }
  // Both buttons are enabled or disabled together; there is no device check here.
  const BOOL enable = m_bGlobalPowerEnable == 1;
  m_powerDown.EnableWindow(enable);
  m_powerUp.EnableWindow(enable);
  Invalidate(TRUE);
}

void CPwrManual::OnPowerDown() {
  // The wait cursor stays for the whole call and is restored when wait leaves scope.
  CWaitCursor wait;
  // Whether the disk stopped is not shown: the page has nowhere to say it.
  if (m_pDevice) PowerDownUnit(static_cast<const DeviceRecord*>(m_pDevice));
}

void CPwrManual::OnPowerUp() {
  CWaitCursor wait;
  // status is local and is not read afterwards, so the outcome is not shown.
  CommandStatus status{};
  if (m_pDevice) PowerUpUnit(static_cast<const DeviceRecord*>(m_pDevice), &status);
}

void CPwrManual::OnPaint() {
  CPaintDC dc(this);
  DrawDevicePictureInGroup(this, &dc, IDC_PWRMANUAL_DEVICE_GROUP, m_nodeKind, m_pDevice);
  // Both button pictures are drawn on every paint, even while the buttons are disabled.
  DrawPictureBesideButton(this, &dc, IDC_PWRMANUAL_POWER_DOWN, IDB_POWERDOWN, 20, 2);
  DrawPictureBesideButton(this, &dc, IDC_PWRMANUAL_POWER_UP, IDB_POWERUP, 30, 10);
}
