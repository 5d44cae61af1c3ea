/*
 * Reads every mode page of the shown device with one MODE SENSE page control and keeps the raw
 * reply in m_pModeData. It lists each page as a child of one root in the tree, and selecting a
 * child decodes that page into label and value rows in the list. RefreshPage runs on each
 * activation and after a value button; it clears both controls and rebuilds them through
 * BuildPageList, which first drops the old data. Each tree item's data is the page's key, so both
 * a selection and a page-control change can find that page again in the stored reply.
 */
#include "tool/pages/ModePages.h"

#include <cstdio>
#include <span>

#include "tool/modepages/ModeData.h"
#include "tool/modepages/ModePageDecoders.h"
#include "tool/modepages/ModePageNames.h"
#include "tool/model/DeviceInfoRows.h"
#include "tool/model/device_records.h"
#include "tool/pages/DevicePicture.h"
#include "tool/scsi/UnitSequences.h"

namespace {

// Item data of the root item; page items carry their page code.
constexpr DWORD_PTR kRootItemData = 0xFFFF;

// MODE SENSE page control values for the three radio buttons; these are the only values this page
// sends.
constexpr int kCurrentValues = 0;
constexpr int kDefaultValues = 2;
constexpr int kSavedValues = 3;

// Devices before SCSI-2 are not asked for their mode pages.
constexpr int kFirstAnsiVersionAsked = 2;

}  // namespace

BEGIN_MESSAGE_MAP(CModePages, CPropertyPage)
  ON_NOTIFY(TVN_SELCHANGED, IDC_MODEPAGES_TREE, &CModePages::OnSelChangedTree)
  ON_BN_CLICKED(IDC_MODEPAGES_CURRENT, &CModePages::OnCurrentValues)
  ON_BN_CLICKED(IDC_MODEPAGES_DEFAULT, &CModePages::OnDefaultValues)
  ON_BN_CLICKED(IDC_MODEPAGES_SAVED, &CModePages::OnSavedValues)
END_MESSAGE_MAP()

CModePages::CModePages() {
  // One 16x16 icon at index 0, used as both image and selected image for the root and for every
  // page item.
  m_imageList.Create(16, 16, ILC_COLOR, 1, 0);
  m_imageList.Add(LoadIconResource(IDI_MODEPAGE));
}

CModePages::~CModePages() = default;

void CModePages::DoDataExchange(CDataExchange* pDX) {
  CPropertyPage::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_MODEPAGES_LIST, m_list);
  DDX_Control(pDX, IDC_MODEPAGES_TREE, m_tree);
  DDX_Control(pDX, IDC_MODEPAGES_HEADER, m_header);
}

BOOL CModePages::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  SetDlgItemText(IDC_MODEPAGES_DEVICE_GROUP, "Device");
  SetDlgItemText(IDC_MODEPAGES_CURRENT, "Current");
  SetDlgItemText(IDC_MODEPAGES_SAVED, "Saved");
  SetDlgItemText(IDC_MODEPAGES_DEFAULT, "Default");
  m_list.InsertColumn(0, "Name", LVCFMT_LEFT, 135, 0);
  m_list.InsertColumn(1, "Value", LVCFMT_LEFT, 78, 1);
  // A new window starts again with current values.
  m_pageControl = kCurrentValues;
  // The range covers the three radio buttons; Current is checked so the buttons match
  // m_pageControl.
  CheckRadioButton(IDC_MODEPAGES_CURRENT, IDC_MODEPAGES_SAVED, IDC_MODEPAGES_CURRENT);
  return TRUE;
}

BOOL CModePages::OnSetActive() {
  // Uses the node the main dialog stored, so the device is read again each time the page is shown.
  RefreshPage(m_nodeKind, m_pDevice);
  return CPropertyPage::OnSetActive();
}

void CModePages::RefreshPage(int nodeKind, void* record) {
  m_nodeKind = nodeKind;
  m_pDevice = record;
  // Both controls are emptied even when the node is not a device or is too old, so nothing from a
  // previous node stays.
  m_tree.DeleteAllItems();
  m_list.DeleteAllItems();

  const auto* device = static_cast<const DeviceRecord*>(record);
  if (nodeKind == kDeviceRecordKind && device != nullptr) {
    m_header.SetWindowText(DeviceHeaderText(*device).c_str());
    // Only the low three bits of versions are compared; below 2 the tree stays empty and only the
    // header is shown.
    if ((device->versions & 0x07) >= kFirstAnsiVersionAsked) BuildPageList(record);
  }
  Invalidate(TRUE);
}

void CModePages::ReleaseModeData() {
  // shrink_to_fit also returns the capacity; empty data is what OnSelChangedTree treats as nothing
  // to show.
  m_pModeData.clear();
  m_pModeData.shrink_to_fit();
}

void CModePages::BuildPageList(void* record) {
  // Old data goes first, so a failed step below leaves m_pModeData empty and the tree without
  // items.
  ReleaseModeData();
  m_tree.DeleteAllItems();
  m_list.DeleteAllItems();

  const auto* device = static_cast<const DeviceRecord*>(record);
  if (device == nullptr) return;
  CommandStatus status{};
  // A false return from PrepareUnit or ReadAllModePages ends the build; status is not shown
  // anywhere.
  if (!PrepareUnit(device, &status)) return;
  std::vector<std::uint8_t> data;
  // The page control goes out as a byte: 0, 2 or 3, from the buttons.
  if (!ReadAllModePages(device, static_cast<std::uint8_t>(m_pageControl), data, &status)) return;
  m_pModeData = std::move(data);

  m_tree.SetImageList(&m_imageList, TVSIL_NORMAL);
  const UINT mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
  // The root carries kRootItemData, which no page key equals, so selecting it only empties the
  // list.
  HTREEITEM root = m_tree.InsertItem(mask, "Mode Pages", 0, 0, 0, 0, kRootItemData, TVI_ROOT, TVI_LAST);
  // TVI_FIRST places the first page; each later page goes after the one before, which keeps the
  // order of the reply.
  HTREEITEM last = TVI_FIRST;
  // Item data: the page code, or a subpage's key (0x1NNMM), which no code equals.
  for (std::size_t position : ModePagePositions(m_pModeData)) {
    const std::uint32_t key = ModePageKeyAt(m_pModeData, position);
    last = m_tree.InsertItem(mask, ModePageTitle(key).c_str(), 0, 0, 0, 0, key, root, last);
  }
  m_tree.Expand(root, TVE_EXPAND);
}

void CModePages::OnSelChangedTree(NMHDR* pNMHDR, LRESULT* pResult) {
  const auto* notification = reinterpret_cast<const NMTREEVIEW*>(pNMHDR);
  *pResult = 0;
  // Deleting the items leaves no item selected; there is nothing to show.
  if (m_pModeData.empty() || notification->itemNew.hItem == nullptr) return;
  // lParam is the key stored when the item was inserted.
  const auto itemData = static_cast<DWORD_PTR>(notification->itemNew.lParam);
  if (itemData == kRootItemData) {
    m_list.DeleteAllItems();
    return;
  }
  // Only a device node has data to decode; for any other kind the list keeps what it had.
  if (m_nodeKind != kDeviceRecordKind) return;
  m_list.DeleteAllItems();
  // Decoding also uses m_deviceType, which the main dialog sets. Each row becomes one list item,
  // with its value in column 1.
  const auto rows = DecodeModePageByKey(m_pModeData, static_cast<std::uint32_t>(itemData), m_deviceType);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int item = m_list.InsertItem(static_cast<int>(i), rows[i].label.c_str());
    m_list.SetItemText(item, 1, rows[i].value.c_str());
  }
}

void CModePages::ChoosePageControl(int pageControl) {
  m_pageControl = pageControl;
  // The selected key is read before RefreshPage deletes every item.
  HTREEITEM selected = m_tree.GetSelectedItem();
  const bool remembered = selected != nullptr;
  const DWORD_PTR code = remembered ? m_tree.GetItemData(selected) : 0;

  // Reads the device again with the new page control, which rebuilds the tree and clears the list.
  RefreshPage(m_nodeKind, m_pDevice);

  // The same page again, if the device reports it for these values.
  if (!remembered) return;
  // Only the root's direct children are searched. If the root itself was selected, or no child
  // carries the key, nothing is selected and the list stays empty.
  HTREEITEM root = m_tree.GetRootItem();
  for (HTREEITEM child = root ? m_tree.GetChildItem(root) : nullptr; child;
       child = m_tree.GetNextSiblingItem(child)) {
    if (m_tree.GetItemData(child) == code) {
      // SelectItem raises TVN_SELCHANGED, so OnSelChangedTree fills the list for the new values.
      m_tree.SelectItem(child);
      return;
    }
  }
}

void CModePages::OnCurrentValues() { ChoosePageControl(kCurrentValues); }

void CModePages::OnDefaultValues() { ChoosePageControl(kDefaultValues); }

void CModePages::OnSavedValues() { ChoosePageControl(kSavedValues); }

void CModePages::OnPaint() {
  CPaintDC dc(this);
  DrawDevicePictureInGroup(this, &dc, IDC_MODEPAGES_DEVICE_GROUP, m_nodeKind, m_pDevice);
}

void CModePages::OnDestroy() {
  CPropertyPage::OnDestroy();
  // The reply buffer is freed with the window; a new window reads the device again through
  // OnSetActive.
  ReleaseModeData();
}
