// The device information page: what the scan learned about the selected
// adapter or device, as a header text, the node's picture and a list of
// names and values. It sends no command; everything comes from the record.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CDevInfo : public CPropertyPage {
 public:
  enum { IDD = IDD_DEVINFO };
  CDevInfo();
  ~CDevInfo() override;

  // Fills the header and the list for the node: kind 1 an AdapterRecord,
  // 2 a DeviceRecord; any other kind only empties the list.
  void RefreshPage(int nodeKind, void* record);

  // The node shown, written by the main dialog; never owned.
  int m_nodeKind = 0;
  void* m_pDevice = nullptr;

  CListCtrl m_list;
  CEdit m_header;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  void OnPaint() override;

 private:
  void AddRow(int row, UINT nameId, LPCSTR value);
};
