// Manual power down and up of a disk: two buttons, each sending its short
// command sequence at once (the same sequences as the command line's). The
// page stores nothing; the buttons are usable only while global power
// management is on, and nothing tells the outcome.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CPwrManual : public CPropertyPage {
 public:
  enum { IDD = IDD_PWRMANUAL };
  CPwrManual();
  ~CPwrManual() override;

  // Shows the device's header and enables the buttons under the policy.
  // Runs on every activation; the kind is not looked at.
  void RefreshPage(int nodeKind, void* record);

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;
  // 1 when "GlobalPowerEnable" reads as exactly 1; read on every activation.
  int m_bGlobalPowerEnable = 0;

  CButton m_powerUp;
  CButton m_powerDown;
  CEdit m_header;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  void OnPaint() override;

  void OnPowerDown();
  void OnPowerUp();

 private:
  DECLARE_MESSAGE_MAP()
};
