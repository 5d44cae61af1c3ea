/*
 * Shows and edits a disk's daily power-down and power-up times, stored as "PowerDownTime" and
 * "PowerUpTime". Each is a quarter-hour from 0 to 95, with bit 31 (kOff) marking that time as off.
 * OnInitDialog fills both edits and up-downs from the store and creates a missing setting as off.
 * OnSetActive reads the global policy again, and RefreshPage sets the boxes from bit 31. The two
 * check boxes and the two up-downs share StoreTimeCheck and StoreTimeStep, which write to the
 * store at once.
 */
#include "tool/pages/PwrTime.h"

#include "settings/tool_store.h"
#include "tool/model/DeviceInfoRows.h"
#include "tool/model/device_records.h"
#include "tool/pages/DevicePicture.h"
#include "tool/pages/PowerPolicy.h"

namespace {

// Bit 31 of a stored time: set means the time is off, with the quarter-hour kept in the low bits.
constexpr DWORD kOff = 0x80000000u;
// Quarter 95 is 23:45, the last of the day's 96 quarter-hours (95 / 4 = 23, 95 % 4 = 3, times 15 =
// 45).
constexpr int kLastQuarter = 95;

// " 22:00" for quarter-hour 88; the blank is part of the format.
CString QuarterText(DWORD quarter) {
  CString text;
  // Hours are quarter / 4 and minutes are the remainder times 15, so quarter 37 gives 9 and 15,
  // shown as " 09:15".
  text.Format(" %02d:%02d", int(quarter / 4), int(quarter % 4) * 15);
  return text;
}

}  // namespace

BEGIN_MESSAGE_MAP(CPwrTime, CPropertyPage)
  ON_BN_CLICKED(IDC_PWRTIME_DOWN_CHECK, &CPwrTime::OnPowerDownCheck)
  ON_BN_CLICKED(IDC_PWRTIME_UP_CHECK, &CPwrTime::OnPowerUpCheck)
  ON_NOTIFY(UDN_DELTAPOS, IDC_PWRTIME_DOWN_SPIN, &CPwrTime::OnPowerDownDeltaPos)
  ON_NOTIFY(UDN_DELTAPOS, IDC_PWRTIME_UP_SPIN, &CPwrTime::OnPowerUpDeltaPos)
END_MESSAGE_MAP()

CPwrTime::CPwrTime() = default;

CPwrTime::~CPwrTime() = default;

void CPwrTime::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_PWRTIME_UP_CHECK, m_powerUp);
  DDX_Control(pDX, IDC_PWRTIME_DOWN_CHECK, m_powerDown);
  DDX_Control(pDX, IDC_PWRTIME_HEADER, m_header);
  DDX_Control(pDX, IDC_PWRTIME_DOWN_EDIT, m_downTime);
  DDX_Control(pDX, IDC_PWRTIME_UP_EDIT, m_upTime);
  DDX_Control(pDX, IDC_PWRTIME_DOWN_SPIN, m_downSpin);
  DDX_Control(pDX, IDC_PWRTIME_UP_SPIN, m_upSpin);
  DDX_Control(pDX, IDC_PWRTIME_INFO, m_info);
}

BOOL CPwrTime::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  SetDlgItemText(IDC_PWRTIME_DEVICE_GROUP, "Device");
  SetDlgItemText(IDC_PWRTIME_INFO_GROUP, "Information");
  SetDlgItemText(IDC_PWRTIME_TIME_GROUP, "Time Of Day");
  m_downSpin.SetRange(0, kLastQuarter);
  m_upSpin.SetRange(0, kLastQuarter);
  m_powerDown.SetWindowText("Power Down Time");
  m_powerUp.SetWindowText("Power Up Time");

  auto* device = static_cast<DeviceRecord*>(m_pDevice);
  // One row per time ties its setting name to its enable routine and its controls, so the loop
  // treats both times alike.
  const struct {
    const char* name;
    void (CPwrTime::*enable)(BOOL);
    CSpinButtonCtrl& spin;
    CEdit& edit;
  } times[] = {
      {"PowerDownTime", &CPwrTime::EnablePowerDownControls, m_downSpin, m_downTime},
      {"PowerUpTime", &CPwrTime::EnablePowerUpControls, m_upSpin, m_upTime},
  };
  for (const auto& t : times) {
    DWORD value = 0;
    if (device && !ReadDeviceSetting(device->adapter, device, t.name, &value)) {
      // A disk seen for the first time gets its times, switched off.
      WriteDeviceSetting(device->adapter, device, t.name, kOff);
      value = 0;
    }
    // A stored 0 without bit 31 counts as off here, as does any value with the bit. The bit is
    // cleared before display, so 0x80000024 shows quarter 36, " 09:00".
    if (value == 0 || (value & kOff)) {
      value &= ~kOff;
      (this->*t.enable)(FALSE);
    } else {
      (this->*t.enable)(TRUE);
    }
    // Position and text are set to the same quarter, so the arrows step from what is shown.
    t.spin.SetPos(int(value));
    t.edit.SetWindowText(QuarterText(value));
  }
  return TRUE;
}

BOOL CPwrTime::OnSetActive() {
  // Read on each activation, before RefreshPage tests it.
  m_bGlobalPowerEnable = GlobalPowerEnabled();
  RefreshPage(m_nodeKind, m_pDevice);
  return CPropertyPage::OnSetActive();
}

void CPwrTime::RefreshPage(int /*nodeKind*/, void* record) {
  auto* device = static_cast<DeviceRecord*>(record);
  if (device == nullptr) return;

  m_header.SetWindowText(DeviceHeaderText(*device).c_str());

  CString info = GlobalPolicySentence(m_bGlobalPowerEnable);
  info += "\r\n\r\n";
  info += "Changes will take effect when the computer is restarted.";
  m_info.SetWindowText(info);

  if (m_bGlobalPowerEnable == 1) {
    DWORD value = 0;
    // Each box is checked only when its setting reads and bit 31 is clear; value is reset before
    // the second read.
    EnablePowerDownControls(ReadDeviceSetting(device->adapter, device, "PowerDownTime", &value) &&
                            (value & kOff) == 0);
    value = 0;
    EnablePowerUpControls(ReadDeviceSetting(device->adapter, device, "PowerUpTime", &value) &&
                          (value & kOff) == 0);
  } else {
    // The driver ignores the times; they are shown, never changed here.
    m_powerUp.EnableWindow(FALSE);
    m_powerDown.EnableWindow(FALSE);
    EnablePowerUpControls(FALSE);
    EnablePowerDownControls(FALSE);
  }
  Invalidate(TRUE);
}

void CPwrTime::EnablePowerDownControls(BOOL on) {
  m_powerDown.SetCheck(on ? BST_CHECKED : BST_UNCHECKED);
  m_downTime.EnableWindow(on);
  m_downSpin.EnableWindow(on);
}

void CPwrTime::EnablePowerUpControls(BOOL on) {
  m_powerUp.SetCheck(on ? BST_CHECKED : BST_UNCHECKED);
  m_upTime.EnableWindow(on);
  m_upSpin.EnableWindow(on);
}

namespace {

// The box's click: bit 31 follows the box, the quarter-hour stays. Unlike
// the spin-down minutes, a number of 0 is a time (midnight) and stays on.
void StoreTimeCheck(CButton& box, const DeviceRecord* device, LPCSTR name, CPwrTime* page,
                    void (CPwrTime::*enable)(BOOL)) {
  // Unchecking sets bit 31 and checking clears it, keeping the quarter either way: a stored
  // 0x80000058 becomes 88, " 22:00", when checked.
  DWORD value = kOff;
  ReadDeviceSetting(device->adapter, device, name, &value);
  if (box.GetCheck() != BST_CHECKED) {
    value |= kOff;
    (page->*enable)(FALSE);
  } else {
    (page->*enable)(TRUE);
    value &= ~kOff;
  }
  // Written on every click.
  WriteDeviceSetting(device->adapter, device, name, value);
}

// The arrows: wrap as the up-down itself does, show the time and store it on.
void StoreTimeStep(NMHDR* pNMHDR, LRESULT* pResult, CEdit& edit, const DeviceRecord* device, LPCSTR name) {
  auto* change = reinterpret_cast<NMUPDOWN*>(pNMHDR);
  // Example: at 95 a step of +1 gives 96, which wraps to 0, " 00:00"; at 0 a step of -1 wraps to
  // 95, " 23:45".
  int quarter = change->iPos + change->iDelta;
  if (quarter < 0) quarter = kLastQuarter;
  if (quarter > kLastQuarter) quarter = 0;
  edit.SetWindowText(QuarterText(DWORD(quarter)));
  // Stored without bit 31; the arrows are only enabled while the box is checked.
  if (device) WriteDeviceSetting(device->adapter, device, name, DWORD(quarter));
  *pResult = 0;
}

}  // namespace

// The handlers are members for the message map; the helpers above reach the
// protected Enable routines through the member pointers they are given.
void CPwrTime::OnPowerDownCheck() {
  // Without a device, a click changes neither the store nor the controls.
  if (auto* device = static_cast<DeviceRecord*>(m_pDevice)) {
    StoreTimeCheck(m_powerDown, device, "PowerDownTime", this, &CPwrTime::EnablePowerDownControls);
  }
}

void CPwrTime::OnPowerUpCheck() {
  if (auto* device = static_cast<DeviceRecord*>(m_pDevice)) {
    StoreTimeCheck(m_powerUp, device, "PowerUpTime", this, &CPwrTime::EnablePowerUpControls);
  }
}

void CPwrTime::OnPowerDownDeltaPos(NMHDR* pNMHDR, LRESULT* pResult) {
  // With a null device, StoreTimeStep still updates the edit but stores nothing.
  StoreTimeStep(pNMHDR, pResult, m_downTime, static_cast<DeviceRecord*>(m_pDevice), "PowerDownTime");
}

void CPwrTime::OnPowerUpDeltaPos(NMHDR* pNMHDR, LRESULT* pResult) {
  StoreTimeStep(pNMHDR, pResult, m_upTime, static_cast<DeviceRecord*>(m_pDevice), "PowerUpTime");
}

void CPwrTime::OnPaint() {
  CPaintDC dc(this);
  // Draws the device picture from the node the main dialog stored.
  DrawDevicePictureInGroup(this, &dc, IDC_PWRTIME_DEVICE_GROUP, m_nodeKind, m_pDevice);
}
