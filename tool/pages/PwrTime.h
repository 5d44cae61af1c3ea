// Daily power-down and power-up times of a disk, in quarter-hours of the
// day. Edits the device's "PowerDownTime" and "PowerUpTime" in the store at
// once on every change; sends nothing to the disk. While global power
// management is off the times are shown but cannot be changed.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CPwrTime : public CPropertyPage {
 public:
  enum { IDD = IDD_PWRTIME };
  CPwrTime();
  ~CPwrTime() override;

  // Shows the device's header and the policy text, and the state of the
  // stored times. Runs on every activation; the kind is not looked at.
  void RefreshPage(int nodeKind, void* record);

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;
  // 1 when "GlobalPowerEnable" reads as exactly 1; read on every activation.
  int m_bGlobalPowerEnable = 0;

  CButton m_powerUp;
  CButton m_powerDown;
  CEdit m_header;
  CEdit m_downTime;
  CEdit m_upTime;
  CSpinButtonCtrl m_downSpin;
  CSpinButtonCtrl m_upSpin;
  CEdit m_info;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  void OnPaint() override;

  // Check the box as given and enable its time with it (or not).
  void EnablePowerDownControls(BOOL on);
  void EnablePowerUpControls(BOOL on);
  void OnPowerDownCheck();
  void OnPowerUpCheck();
  void OnPowerDownDeltaPos(NMHDR* pNMHDR, LRESULT* pResult);
  void OnPowerUpDeltaPos(NMHDR* pNMHDR, LRESULT* pResult);

 private:
  DECLARE_MESSAGE_MAP()
};
