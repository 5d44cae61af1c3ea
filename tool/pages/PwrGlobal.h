// The global power policy: template and caption; it needs no node.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CPwrGlobal : public CPropertyPage {
 public:
  enum { IDD = IDD_PWRGLOBAL };
  CPwrGlobal();
  ~CPwrGlobal() override;
};
