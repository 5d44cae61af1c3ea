// Locking, unlocking and ejecting the medium of a removable-medium device.
// The page shows nothing about the outcome and keeps no lock state: each
// click acts on the device as it is.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CRmvMedia : public CPropertyPage {
 public:
  enum { IDD = IDD_RMVMEDIA };
  CRmvMedia();
  ~CRmvMedia() override;

  // Shows the header of `record`; neither argument is kept.
  void RefreshPage(int nodeKind, void* record);

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;

  CEdit m_header;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  void OnPaint() override;

  void OnLockMedia();
  void OnUnlockMedia();
  void OnEjectMedia();

 private:
  DECLARE_MESSAGE_MAP()
};
