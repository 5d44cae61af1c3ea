// The mode page browser of a device: every page the device reports for
// current, default or saved values, in a tree, and the named fields of the
// selected page in a list. It only reads; no mode page is ever changed.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CModePages : public CPropertyPage {
 public:
  enum { IDD = IDD_MODEPAGES };
  CModePages();
  ~CModePages() override;

  // Shows the device header and reads the device again with the page
  // control in force; on activation and after a value button.
  void RefreshPage(int nodeKind, void* record);
  // Reads all mode pages and lists them; every failure leaves the tree empty.
  void BuildPageList(void* record);

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;
  // The device's peripheral type, FFh when the node is not a device.
  BYTE m_deviceType = 0xFF;

  // The mode parameter data of the last full read; empty when there is none.
  std::vector<std::uint8_t> m_pModeData;
  // MODE SENSE page control: 0 current, 2 default, 3 saved.
  int m_pageControl = 0;

  CImageList m_imageList;
  CTreeCtrl m_tree;
  CListCtrl m_list;
  CEdit m_header;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  void OnPaint() override;
  void OnDestroy() override;

  void OnSelChangedTree(NMHDR* pNMHDR, LRESULT* pResult);
  void OnCurrentValues();
  void OnDefaultValues();
  void OnSavedValues();

 private:
  void ChoosePageControl(int pageControl);
  void ReleaseModeData();

  DECLARE_MESSAGE_MAP()
};
