// Automatic spin-down of a disk: after how many idle minutes (0 to 240) the
// driver stops it. Edits the device's "SpinDown" in the store at once on
// every change; sends nothing to the disk. While global power management is
// off the setting is shown but cannot be changed.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CPwrAuto : public CPropertyPage {
 public:
  enum { IDD = IDD_PWRAUTO };
  CPwrAuto();
  ~CPwrAuto() override;

  // Shows the device's header and the policy text, and the state of the
  // stored setting. Runs on every activation; the kind is not looked at.
  void RefreshPage(int nodeKind, void* record);

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;
  // 1 when "GlobalPowerEnable" reads as exactly 1; read on every activation.
  int m_bGlobalPowerEnable = 0;

  CButton m_spinDown;
  CEdit m_minutes;
  CSpinButtonCtrl m_spin;
  CEdit m_minutesLabel;
  CEdit m_info;
  CEdit m_header;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  void OnPaint() override;

  // Checks the box as given and enables the minutes with it (or not).
  void EnableSpinDownControls(BOOL on);
  void OnSpinDownCheck();
  void OnSpinDownDeltaPos(NMHDR* pNMHDR, LRESULT* pResult);

 private:
  DECLARE_MESSAGE_MAP()
};
