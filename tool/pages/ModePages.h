// The mode page browser of a device: template and caption; the browser and
// its decoders come later.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CModePages : public CPropertyPage {
 public:
  enum { IDD = IDD_MODEPAGES };
  CModePages();
  ~CModePages() override;

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;
  // The device's peripheral type, FFh when the node is not a device.
  BYTE m_deviceType = 0xFF;
};
