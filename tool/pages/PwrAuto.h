// Automatic spin-down of a disk: template and caption; the setting is edited
// here once the power pages are built.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CPwrAuto : public CPropertyPage {
 public:
  enum { IDD = IDD_PWRAUTO };
  CPwrAuto();
  ~CPwrAuto() override;

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;
};
