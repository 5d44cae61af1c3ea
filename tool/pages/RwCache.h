// The read and write cache page of a device: template and caption; its
// behaviour comes with the cache settings.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CRwCache : public CPropertyPage {
 public:
  enum { IDD = IDD_RWCACHE };
  CRwCache();
  ~CRwCache() override;

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;
};
