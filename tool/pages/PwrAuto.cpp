/*
 * Shows and edits a disk's spin-down time, in minutes, stored as the device's "SpinDown" setting.
 * The setting holds the minute count, with bit 31 (kOff) marking it off, so turning the box off
 * and on again keeps the minutes. OnInitDialog fills the edit from the store and creates the
 * setting when it is missing. OnSetActive reads the global policy again before RefreshPage sets
 * the box, and the check box and the arrows write to the store at once.
 */
#include "tool/pages/PwrAuto.h"

#include "settings/tool_store.h"
#include "tool/model/DeviceInfoRows.h"
#include "tool/model/device_records.h"
#include "tool/pages/DevicePicture.h"
#include "tool/pages/PowerPolicy.h"

namespace {

// Bit 31 of the stored value: set means no spin-down, with the minutes kept in the low bits.
constexpr DWORD kOff = 0x80000000u;
// Upper end of the up-down range, and the value the arrows wrap to when stepping below 0.
constexpr int kMaxMinutes = 240;

}  // namespace

BEGIN_MESSAGE_MAP(CPwrAuto, CPropertyPage)
  ON_BN_CLICKED(IDC_PWRAUTO_CHECK, &CPwrAuto::OnSpinDownCheck)
  ON_NOTIFY(UDN_DELTAPOS, IDC_PWRAUTO_SPIN, &CPwrAuto::OnSpinDownDeltaPos)
END_MESSAGE_MAP()

CPwrAuto::CPwrAuto() = default;

CPwrAuto::~CPwrAuto() = default;

void CPwrAuto::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_PWRAUTO_CHECK, m_spinDown);
  DDX_Control(pDX, IDC_PWRAUTO_MINUTES_LABEL, m_minutesLabel);
  DDX_Control(pDX, IDC_PWRAUTO_SPIN, m_spin);
  DDX_Control(pDX, IDC_PWRAUTO_MINUTES, m_minutes);
  DDX_Control(pDX, IDC_PWRAUTO_INFO, m_info);
  DDX_Control(pDX, IDC_PWRAUTO_HEADER, m_header);
}

BOOL CPwrAuto::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  SetDlgItemText(IDC_PWRAUTO_DEVICE_GROUP, "Device");
  SetDlgItemText(IDC_PWRAUTO_INFO_GROUP, "Information");
  SetDlgItemText(IDC_PWRAUTO_CONFIG_GROUP, "Configuration");
  m_spinDown.SetWindowText("Spin down after");
  m_minutesLabel.SetWindowText("minutes");
  // The edit becomes the up-down's buddy, so the arrows move the number it shows.
  m_spin.SetBuddy(&m_minutes);
  m_spin.SetRange(0, kMaxMinutes);

  auto* device = static_cast<DeviceRecord*>(m_pDevice);
  DWORD value = 0;
  if (device && !ReadDeviceSetting(device->adapter, device, "SpinDown", &value)) {
    // A disk seen for the first time gets its key, switched off.
    WriteDeviceSetting(device->adapter, device, "SpinDown", kOff);
    value = 0;
  }
  // Zero, or bit 31 set, shows as off. The bit is cleared before display, so a stored 0x8000000F
  // shows 15 with the box unchecked.
  if (value == 0 || (value & kOff)) {
    value &= ~kOff;
    EnableSpinDownControls(FALSE);
  } else {
    EnableSpinDownControls(TRUE);
  }
  CString minutes;
  minutes.Format("%d", int(value));
  m_minutes.SetWindowText(minutes);
  return TRUE;
}

BOOL CPwrAuto::OnSetActive() {
  // The policy is read before RefreshPage, which tests it.
  m_bGlobalPowerEnable = GlobalPowerEnabled();
  RefreshPage(m_nodeKind, m_pDevice);
  return CPropertyPage::OnSetActive();
}

void CPwrAuto::RefreshPage(int /*nodeKind*/, void* record) {
  auto* device = static_cast<DeviceRecord*>(record);
  if (device == nullptr) return;

  m_header.SetWindowText(DeviceHeaderText(*device).c_str());

  CString info = GlobalPolicySentence(m_bGlobalPowerEnable);
  info += "\r\n\r\n";
  info +=
      "This device will automatically spin down if there is no activity on the device for the specified "
      "number of minutes.\r\n\r\nSpecifying zero minutes will disable automatic spin down for this device.";
  info += "\r\n\r\n";
  info += "Changes will take effect when the computer is restarted.";
  m_info.SetWindowText(info);

  // Here the box follows bit 31 of the stored value; a setting that cannot be read shows as off.
  if (m_bGlobalPowerEnable == 1) {
    DWORD value = 0;
    if (ReadDeviceSetting(device->adapter, device, "SpinDown", &value)) {
      EnableSpinDownControls((value & kOff) == 0);
    } else {
      EnableSpinDownControls(FALSE);
    }
  } else {
    // The driver ignores the setting; it is shown, never changed here.
    m_spinDown.EnableWindow(FALSE);
    EnableSpinDownControls(FALSE);
  }
  Invalidate(TRUE);
}

void CPwrAuto::EnableSpinDownControls(BOOL on) {
  m_spinDown.SetCheck(on ? BST_CHECKED : BST_UNCHECKED);
  m_minutes.EnableWindow(on);
  m_spin.EnableWindow(on);
  m_minutesLabel.EnableWindow(on);
}

void CPwrAuto::OnSpinDownCheck() {
  auto* device = static_cast<DeviceRecord*>(m_pDevice);
  if (device == nullptr) return;
  DWORD value = kOff;
  ReadDeviceSetting(device->adapter, device, "SpinDown", &value);
  // Unchecking sets bit 31 and keeps the minutes; checking clears the bit.
  if (m_spinDown.GetCheck() != BST_CHECKED) {
    EnableSpinDownControls(FALSE);
    value |= kOff;
  } else {
    EnableSpinDownControls(TRUE);
    value &= ~kOff;
    // Zero minutes is no spin-down: it stays stored as off.
    if (value == 0) value = kOff;
  }
  // The store is written on every click, whether or not the read above succeeded.
  WriteDeviceSetting(device->adapter, device, "SpinDown", value);
}

void CPwrAuto::OnSpinDownDeltaPos(NMHDR* pNMHDR, LRESULT* pResult) {
  auto* change = reinterpret_cast<NMUPDOWN*>(pNMHDR);
  // Wraps as the up-down itself does, so the store gets what it will show.
  int minutes = change->iPos + change->iDelta;
  // Example: at 240 a step of +1 gives 241, which wraps to 0 and is stored as kOff; at 0 a step of
  // -1 gives 240.
  if (minutes < 0) minutes = kMaxMinutes;
  if (minutes > kMaxMinutes) minutes = 0;
  // The arrows are only enabled while the box is checked, so a nonzero count is stored without bit
  // 31.
  const DWORD value = minutes == 0 ? kOff : DWORD(minutes);
  // With no device nothing is stored, but pResult is still set to 0, which lets the up-down move.
  if (auto* device = static_cast<DeviceRecord*>(m_pDevice)) {
    WriteDeviceSetting(device->adapter, device, "SpinDown", value);
  }
  *pResult = 0;
}

void CPwrAuto::OnPaint() {
  CPaintDC dc(this);
  // Draws the device picture from the node the main dialog stored.
  DrawDevicePictureInGroup(this, &dc, IDC_PWRAUTO_DEVICE_GROUP, m_nodeKind, m_pDevice);
}
