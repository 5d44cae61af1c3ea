/*
 * Shows and stores the global power-management switch. The box starts from GlobalPowerEnabled, and
 * the first show and every click write 1 or 0 as "GlobalPowerEnable" and explain the choice in the
 * information box.
 */
#include "tool/pages/PwrGlobal.h"

#include "settings/tool_store.h"

BEGIN_MESSAGE_MAP(CPwrGlobal, CPropertyPage)
  ON_BN_CLICKED(IDC_PWRGLOBAL_ENABLE, &CPwrGlobal::OnGlobalPolicyCheck)
END_MESSAGE_MAP()

CPwrGlobal::CPwrGlobal() = default;

CPwrGlobal::~CPwrGlobal() = default;

void CPwrGlobal::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_PWRGLOBAL_ENABLE, m_enable);
  DDX_Control(pDX, IDC_PWRGLOBAL_INFO, m_info);
}

BOOL CPwrGlobal::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  // Only an exact 1 is on; anything else (absent, unreadable, 2) shows off
  // and is rewritten as 0 just below.
  m_enable.SetCheck(GlobalPowerEnabled() ? BST_CHECKED : BST_UNCHECKED);
  // Called directly so that the store and the text match the box before any click.
  OnGlobalPolicyCheck();
  m_enable.SetWindowText("Enable SCSI Power Management");
  SetDlgItemText(IDC_PWRGLOBAL_INFO_GROUP, "Information");
  return TRUE;
}

void CPwrGlobal::OnGlobalPolicyCheck() {
  const char* text;
  // The box's own state decides, and the store is written on every click even when the value is
  // unchanged.
  if (IsDlgButtonChecked(IDC_PWRGLOBAL_ENABLE) != BST_CHECKED) {
    text = "DISABLE Power Management for all devices.";
    WriteGlobalSetting("GlobalPowerEnable", 0);
  } else {
    text = "ENABLE Power Management for selected devices.";
    WriteGlobalSetting("GlobalPowerEnable", 1);
  }
  m_info.SetWindowText(text);
}
