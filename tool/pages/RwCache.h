// The read and write cache page of a device: the caching page's changeable,
// default and saved values beside the state the tool holds for the device,
// and two check boxes that choose the state the driver sets at the next
// start. A click sends nothing to the device; it goes into the record and
// the store.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CRwCache : public CPropertyPage {
 public:
  enum { IDD = IDD_RWCACHE };
  CRwCache();
  ~CRwCache() override;

  // Shows the device: header, explanation, the record's state and the three
  // readings of its caching page. Runs on every activation.
  void RefreshPage(int nodeKind, void* record);

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;

  CEdit m_header;
  CEdit m_info;
  CButton m_readEnable;
  CButton m_writeEnable;
  // Value boxes, read cache on the left, write cache on the right.
  CEdit m_readCurrent, m_readDefault, m_readSaved, m_readChangeable;
  CEdit m_writeCurrent, m_writeDefault, m_writeSaved, m_writeChangeable;
  CStatic m_readCurrentLabel, m_readDefaultLabel, m_readSavedLabel, m_readChangeableLabel;
  CStatic m_writeCurrentLabel, m_writeDefaultLabel, m_writeSavedLabel, m_writeChangeableLabel;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  void OnPaint() override;

  void OnReadCacheClicked();
  void OnWriteCacheClicked();

 private:
  DECLARE_MESSAGE_MAP()
};
