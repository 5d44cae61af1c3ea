// Locking, unlocking and ejecting a removable medium: template and caption;
// the buttons get their commands later.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CRmvMedia : public CPropertyPage {
 public:
  enum { IDD = IDD_RMVMEDIA };
  CRmvMedia();
  ~CRmvMedia() override;

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;
};
