// The global power policy: one check box that switches power management on
// or off for every disk, stored at once as "GlobalPowerEnable". It needs no
// node and draws no picture.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CPwrGlobal : public CPropertyPage {
 public:
  enum { IDD = IDD_PWRGLOBAL };
  CPwrGlobal();
  ~CPwrGlobal() override;

  CButton m_enable;
  CEdit m_info;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;

  // Stores what the box shows (1 checked, 0 not) and says what it means.
  void OnGlobalPolicyCheck();

 private:
  DECLARE_MESSAGE_MAP()
};
