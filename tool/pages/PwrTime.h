// Daily power-down and power-up times of a disk: template and caption; the
// times are edited here once the power pages are built.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CPwrTime : public CPropertyPage {
 public:
  enum { IDD = IDD_PWRTIME };
  CPwrTime();
  ~CPwrTime() override;

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;
};
