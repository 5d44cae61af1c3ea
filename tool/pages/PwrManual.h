// Manual power down and up of a disk: template and caption; the buttons get
// their commands later.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CPwrManual : public CPropertyPage {
 public:
  enum { IDD = IDD_PWRMANUAL };
  CPwrManual();
  ~CPwrManual() override;

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;
};
