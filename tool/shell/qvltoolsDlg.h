// The main dialog: the device tree and the three view buttons on the left,
// the property sheet on the right. It runs the scan, decides which pages a
// node offers in each view, hands the pages their node, and frees the
// records when it goes.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"
#include "tool/pages/DevInfo.h"
#include "tool/pages/ModePages.h"
#include "tool/pages/PwrAuto.h"
#include "tool/pages/PwrGlobal.h"
#include "tool/pages/PwrManual.h"
#include "tool/pages/PwrTime.h"
#include "tool/pages/RmvMedia.h"
#include "tool/pages/RwCache.h"
#include "tool/shell/QVLply.h"
#include "tool/shell/QvlPropSheet.h"
#include "tool/model/device_records.h"

// Node kinds of the tree.
constexpr int kNodeRoot = 0;
constexpr int kNodeAdapter = 1;
constexpr int kNodeDevice = 2;

// Views chosen by the buttons.
constexpr int kViewInformation = 1;
constexpr int kViewPower = 2;
constexpr int kViewRwCache = 3;

class CQvltoolsDlg : public CDialog {
 public:
  enum { IDD = IDD_QVLTOOLS_DIALOG };
  explicit CQvltoolsDlg(CWnd* parent = nullptr);
  ~CQvltoolsDlg() override;

  // Rebuilds the sheet's page set for a node in the current view and hands
  // the pages the node.
  void ShowPagesForNode(int nodeKind, void* record);

  CQvlPropSheet* m_pSheet = nullptr;

  CQVLply m_logoPage;
  CDevInfo m_devInfo;
  CPwrAuto m_pwrAuto;
  CPwrGlobal m_pwrGlobal;
  CPwrTime m_pwrTime;
  CPwrManual m_pwrManual;
  CRwCache m_rwCache;
  CModePages m_modePages;
  CRmvMedia m_rmvMedia;

  // The library showed its emulated machine without being asked to: the
  // title says so, so that its devices are never taken for real ones. Set by
  // start-up before the dialog runs.
  bool m_bEmulatedDevices = false;

  int m_selKind = kNodeRoot;
  void* m_pSelNode = nullptr;
  int m_view = kViewInformation;
  int m_viewRadio = -1;

  CImageList m_imageList;
  // The index each tree image received when it was added.
  int m_imageRoot = -1;
  int m_imageAdapter = -1;
  int m_imageDirectAccess = -1;
  int m_imageSequential = -1;
  int m_imagePrinter = -1;
  int m_imageProcessor = -1;
  int m_imageWriteOnce = -1;
  int m_imageCdrom = -1;
  int m_imageScanner = -1;
  int m_imageOptical = -1;
  int m_imageChanger = -1;
  int m_imageCommunications = -1;

  HTREEITEM m_hRootItem = nullptr;
  CTreeCtrl m_tree;
  HICON m_hIcon = nullptr;

  // The tree image of a device record.
  int ImageForDevice(const DeviceRecord* device) const;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  void OnSysCommand(UINT id, LPARAM lParam) override;
  void OnPaint() override;
  void OnDestroy() override;
  HCURSOR OnQueryDragIcon();

  void OnSelChangedTree(NMHDR* pNMHDR, LRESULT* pResult);
  void OnViewInformation();
  void OnViewPower();
  void OnViewRwCache();

 private:
  void FillTree();
  void ShowView(int view);

  DECLARE_MESSAGE_MAP()
};
