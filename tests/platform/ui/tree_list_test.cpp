/*
 * Tests the tree and list controls. TreeTest builds a TreeDialog from the host template, whose
 * tree is bound to m_tree. It then fills an image list with eight icons and inserts four items
 * whose data point at the fixture's record ints. The tests check the tree's structure, the
 * selection notifications routed through the dialog's message map, and how collapsing and deleting
 * move the selection. ListTest creates the text page under a HostDialog and drives its report list
 * through column and row calls.
 */
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTreeWidget>
#include <vector>

#include "platform/ui/afxwin.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

// The main dialog's tree, with its selection notifications recorded.
class TreeDialog : public CDialog {
 public:
  // The item and data taken from itemNew of each TVN_SELCHANGED notification, in arrival order.
  struct Selection {
    HTREEITEM item;
    LPARAM data;
  };
  std::vector<Selection> selections;
  CTreeCtrl m_tree;

  // Creating the dialog in the constructor makes the tree exist, and m_tree bound, before the
  // fixture's SetUp fills it.
  TreeDialog() : CDialog(IDD_TEST_HOST) { Create(IDD_TEST_HOST); }

 protected:
  void DoDataExchange(CDataExchange* pDX) override {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_TEST_TREE, m_tree);
  }
  // itemNew describes the item that is becoming selected; its handle is null when the selection is
  // left empty.
  void OnSelChanged(NMHDR* header, LRESULT* result) {
    auto* change = reinterpret_cast<NMTREEVIEW*>(header);
    selections.push_back({change->itemNew.hItem, change->itemNew.lParam});
    *result = 0;
  }
  DECLARE_MESSAGE_MAP()
};

// Only TVN_SELCHANGED from IDC_TEST_TREE is routed to the handler.
BEGIN_MESSAGE_MAP(TreeDialog, CDialog)
ON_NOTIFY(TVN_SELCHANGED, IDC_TEST_TREE, &TreeDialog::OnSelChanged)
END_MESSAGE_MAP()

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 24 by 16 is the image size that the tree widget is later expected to use for its icons.
    images.Create(24, 16, ILC_COLOR, 12, 0);
    for (int i = 0; i < 8; ++i) {
      const UINT icon = i % 2 ? IDI_TEST_ROUND : IDI_TEST_SQUARE;
      // Add returns the index of the new image, which must be the last one in the list.
      const int index = images.Add(LoadIconResource(icon));
      ASSERT_EQ(index, images.GetImageCount() - 1);
    }
    tree().SetImageList(&images, TVSIL_NORMAL);
    // The root uses image 0 and data 0; the children use images 1 to 3 and point at their records.
    root = tree().InsertItem(TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM, "SCSI Devices", 0, 0, 0, 0, 0,
                             TVI_ROOT, TVI_LAST);
    adapter = tree().InsertItem(TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM, "ID #7 EMULATED", 1, 1, 0,
                                0, reinterpret_cast<LPARAM>(&adapterRecord), root, TVI_LAST);
    disk = tree().InsertItem(TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM, "ID #0 QUORVEL ", 2, 2, 0, 0,
                             reinterpret_cast<LPARAM>(&diskRecord), adapter, TVI_LAST);
    tape = tree().InsertItem(TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM, "ID #4 QUORVEL ", 3, 3, 0, 0,
                             reinterpret_cast<LPARAM>(&tapeRecord), adapter, TVI_LAST);
  }
  CTreeCtrl& tree() { return dialog.m_tree; }

  TreeDialog dialog;
  CImageList images;
  // Only the addresses of these ints serve as item data; their values merely tell them apart.
  int adapterRecord = 1, diskRecord = 2, tapeRecord = 3;
  HTREEITEM root = nullptr, adapter = nullptr, disk = nullptr, tape = nullptr;
};

TEST_F(TreeTest, ItemsKeepTheirTextImagesDataAndOrder) {
  EXPECT_EQ(tree().GetCount(), 4u);
  EXPECT_EQ(tree().GetRootItem(), root);
  EXPECT_EQ(tree().GetChildItem(root), adapter);
  EXPECT_EQ(tree().GetChildItem(adapter), disk);
  EXPECT_EQ(tree().GetNextSiblingItem(disk), tape);
  EXPECT_EQ(tree().GetNextSiblingItem(tape), nullptr);
  EXPECT_EQ(tree().GetParentItem(tape), adapter);
  EXPECT_EQ(tree().GetItemText(disk), "ID #0 QUORVEL ");  // trailing blank kept
  EXPECT_EQ(tree().GetItemData(root), 0u);
  EXPECT_EQ(tree().GetItemData(tape), reinterpret_cast<DWORD_PTR>(&tapeRecord));
  int image = -1, selected = -1;
  tree().GetItemImage(tape, image, selected);
  EXPECT_EQ(image, 3);
  EXPECT_EQ(selected, 3);
  auto* widget = static_cast<QTreeWidget*>(tree().GetSafeHwnd());
  EXPECT_EQ(widget->iconSize(), QSize(24, 16));
  EXPECT_FALSE(reinterpret_cast<QTreeWidgetItem*>(tape)->icon(0).isNull());

  // Insertion after a given item, and at the front.
  HTREEITEM middle = tree().InsertItem("ID #2 QUORVEL ", 7, 7, adapter, disk);
  HTREEITEM front = tree().InsertItem("first", 0, 0, adapter, TVI_FIRST);
  EXPECT_EQ(tree().GetChildItem(adapter), front);
  EXPECT_EQ(tree().GetNextSiblingItem(front), disk);
  EXPECT_EQ(tree().GetNextSiblingItem(disk), middle);
  EXPECT_EQ(tree().GetNextSiblingItem(middle), tape);
}

TEST_F(TreeTest, SelectionChangesReachTheParentWithTheNewItemsData) {
  tree().Expand(adapter, TVE_EXPAND);
  tree().Expand(root, TVE_EXPAND);
  EXPECT_TRUE(tree().IsExpanded(root));
  tree().SelectItem(root);
  // Selecting the item that is already selected sends nothing, so only two changes are recorded.
  tree().SelectItem(root);  // no change, no notification
  tree().SelectItem(tape);
  ASSERT_EQ(dialog.selections.size(), 2u);
  EXPECT_EQ(dialog.selections[0].item, root);
  EXPECT_EQ(dialog.selections[0].data, 0);
  EXPECT_EQ(dialog.selections[1].item, tape);
  EXPECT_EQ(dialog.selections[1].data, reinterpret_cast<LPARAM>(&tapeRecord));
  EXPECT_EQ(tree().GetSelectedItem(), tape);
}

// Collapsing over the selection moves it to the collapsed item; deleting
// everything leaves no selection; neither names a deleted item's data.
TEST_F(TreeTest, CollapseAndDeleteMoveTheSelectionOffTheDeparting) {
  tree().Expand(root, TVE_EXPAND);
  tree().Expand(adapter, TVE_EXPAND);
  tree().SelectItem(disk);
  dialog.selections.clear();

  // Collapsing root hides the selected disk, so the selection moves to root with one notification
  // that carries root's data, 0.
  tree().Expand(root, TVE_COLLAPSE);
  ASSERT_EQ(dialog.selections.size(), 1u);
  EXPECT_EQ(dialog.selections[0].item, root);
  EXPECT_EQ(dialog.selections[0].data, 0);
  EXPECT_FALSE(tree().IsExpanded(root));

  dialog.selections.clear();
  // Deleting everything sends one change with a null item and data 0.
  tree().DeleteAllItems();
  ASSERT_EQ(dialog.selections.size(), 1u);
  EXPECT_EQ(dialog.selections[0].item, nullptr);
  EXPECT_EQ(dialog.selections[0].data, 0);
  EXPECT_EQ(tree().GetCount(), 0u);
  EXPECT_EQ(tree().GetSelectedItem(), nullptr);
}

TEST_F(TreeTest, DeletingTheSelectedItemSelectsItsNeighbour) {
  tree().SelectItem(disk);
  dialog.selections.clear();
  // The selected disk leaves, and its next sibling, tape, takes the selection.
  tree().DeleteItem(disk);
  ASSERT_EQ(dialog.selections.size(), 1u);
  EXPECT_EQ(dialog.selections[0].item, tape);
  EXPECT_EQ(tree().GetChildItem(adapter), tape);
}

// The device information list: a report with two columns.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is looked up by number on the page, which is a child of host.
    ASSERT_TRUE(page.Create(IDD_TEST_TEXT, &host));
    list = static_cast<CListCtrl*>(page.GetDlgItem(IDC_TEST_LIST));
    ASSERT_NE(list, nullptr);
  }
  HostDialog host;
  CDialog page{IDD_TEST_TEXT};
  CListCtrl* list = nullptr;
};

TEST_F(ListTest, ColumnsHaveTheirWidthsAndHeadings) {
  EXPECT_EQ(list->GetColumnCount(), 0);
  EXPECT_EQ(list->InsertColumn(0, "", LVCFMT_LEFT, 200, 0), 0);
  EXPECT_EQ(list->InsertColumn(1, "Value", LVCFMT_LEFT, 110, 1), 1);
  // A negative position is refused with -1 and adds no column.
  EXPECT_EQ(list->InsertColumn(-1, "bad"), -1);
  EXPECT_EQ(list->GetColumnCount(), 2);
  EXPECT_EQ(list->GetColumnWidth(0), 200);
  EXPECT_EQ(list->GetColumnWidth(1), 110);
  EXPECT_EQ(list->GetColumnHeading(1), "Value");
  auto* widget = static_cast<QTreeWidget*>(list->GetSafeHwnd());
  // The template's no-sort-header style makes the header sections not clickable.
  EXPECT_FALSE(widget->header()->sectionsClickable());  // no sort header
  EXPECT_FALSE(widget->header()->isHidden());
}

TEST_F(ListTest, RowsHoldTheirSubItems) {
  list->InsertColumn(0, "", LVCFMT_LEFT, 200);
  list->InsertColumn(1, "", LVCFMT_LEFT, 110);
  EXPECT_EQ(list->InsertItem(0, "Media type"), 0);
  EXPECT_TRUE(list->SetItemText(0, 1, "Fixed"));
  EXPECT_EQ(list->InsertItem(1, "Standards compliance"), 1);
  // Row 7 lies past the end, so the row is appended and gets index 2.
  EXPECT_EQ(list->InsertItem(7, "ISO version"), 2);  // past the end: appended
  EXPECT_TRUE(list->SetItemText(2, 1, " 0"));
  // Inserting at 0 moves every existing row down by one, so "Media type" is now row 1.
  EXPECT_EQ(list->InsertItem(0, "top"), 0);          // inserted before the rest
  EXPECT_EQ(list->GetItemCount(), 4);
  EXPECT_EQ(list->GetItemText(1, 0), "Media type");
  EXPECT_EQ(list->GetItemText(1, 1), "Fixed");
  // This is the "Standards compliance" row, which was never given a second column text.
  EXPECT_EQ(list->GetItemText(2, 1), "");            // a heading row
  EXPECT_EQ(list->GetItemText(3, 1), " 0");
  // Setting text on row 9 or column 2 fails because neither exists.
  EXPECT_FALSE(list->SetItemText(9, 1, "no row"));
  EXPECT_FALSE(list->SetItemText(0, 2, "no column"));

  // A column put in front moves the texts with their columns.
  EXPECT_EQ(list->InsertColumn(0, "Row", LVCFMT_RIGHT, 40), 0);
  EXPECT_EQ(list->GetItemText(1, 1), "Media type");
  EXPECT_EQ(list->GetItemText(1, 2), "Fixed");
  EXPECT_EQ(list->GetColumnWidth(1), 200);

  // DeleteAllItems removes the rows but keeps all three columns.
  EXPECT_TRUE(list->DeleteAllItems());
  EXPECT_EQ(list->GetItemCount(), 0);
  EXPECT_EQ(list->GetColumnCount(), 3);
}

}  // namespace
