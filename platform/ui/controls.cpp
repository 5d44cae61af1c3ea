/*
 * Implements the control classes on top of the widgets made by CreateControlWidget. Each call
 * looks up the bound widget with a dynamic_cast of GetSafeHwnd and returns a failure value (FALSE,
 * null, 0, -1 or empty) when no widget of the expected kind is there. Tree item handles are the
 * QTreeWidgetItem pointers themselves, with item data and image indices held in user roles of
 * column 0 under the same role numbers control_widgets.cpp uses. The last image list object set is
 * remembered as a widget property so the next SetImageList can return it, while the widget keeps
 * the shared image data it draws from.
 */
#include "platform/ui/controls.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QHeaderView>
#include <QLineEdit>
#include <QTextBlock>
#include <algorithm>

#include "platform/ui/button_state.h"
#include "platform/ui/control_widgets.h"
#include "platform/ui/image_list.h"

using qvl::ui::ListWidget;
using qvl::ui::TreeWidget;
using qvl::ui::UpDownWidget;

namespace {

constexpr int kDataRole = Qt::UserRole;
constexpr int kImageRole = Qt::UserRole + 1;
constexpr int kSelectedImageRole = Qt::UserRole + 2;

// A handle and its item pointer are the same value, so a handle stays valid exactly as long as its
// item exists.
QTreeWidgetItem* ItemOf(HTREEITEM item) { return reinterpret_cast<QTreeWidgetItem*>(item); }
HTREEITEM HandleOf(QTreeWidgetItem* item) { return reinterpret_cast<HTREEITEM>(item); }
// The reserved handle values are not item pointers; callers test them before treating a handle as
// an item.
bool IsSpecial(HTREEITEM item) { return item == TVI_ROOT || item == TVI_FIRST || item == TVI_LAST || item == TVI_SORT; }

QString Text(LPCSTR text) { return QString::fromUtf8(text ? text : ""); }

// The pointer is stored as an integer property; a control never given a list reads 0, so the first
// call returns null.
CImageList* SwapImageList(QWidget* control, CImageList* next) {
  auto previous = reinterpret_cast<CImageList*>(control->property("qvlImageList").value<quintptr>());
  control->setProperty("qvlImageList", QVariant::fromValue(reinterpret_cast<quintptr>(next)));
  return previous;
}

}  // namespace

// ---- buttons, edits, statics

int CButton::GetCheck() const {
  auto* button = dynamic_cast<QAbstractButton*>(GetSafeHwnd());
  // No widget, or a widget that is not checked, reads as unchecked.
  return button && button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void CButton::SetCheck(int check) {
  // Any non-zero value counts as checked.
  if (auto* button = dynamic_cast<QAbstractButton*>(GetSafeHwnd())) qvl::ui::SetButtonChecked(button, check != 0);
}

BOOL CEdit::SetReadOnly(BOOL readOnly) {
  QWidget* widget = GetSafeHwnd();
  if (auto* line = dynamic_cast<QLineEdit*>(widget)) {
    line->setReadOnly(readOnly);
    return TRUE;
  }
  if (auto* text = dynamic_cast<qvl::ui::TextEdit*>(widget)) {
    text->setReadOnly(readOnly);
    return TRUE;
  }
  // Widgets that are not edits report FALSE and stay unchanged.
  return FALSE;
}

int CEdit::GetLineCount() const {
  if (auto* text = dynamic_cast<qvl::ui::TextEdit*>(GetSafeHwnd())) return text->document()->blockCount();
  // A single-line edit always has one line; with no widget the count is 0.
  return GetSafeHwnd() ? 1 : 0;
}

HICON CStatic::SetIcon(HICON icon) {
  auto* label = dynamic_cast<qvl::ui::IconLabel*>(GetSafeHwnd());
  return label ? label->SetIcon(icon) : nullptr;
}

HICON CStatic::GetIcon() const {
  auto* label = dynamic_cast<qvl::ui::IconLabel*>(GetSafeHwnd());
  return label ? label->Icon() : nullptr;
}

// ---- tree

TreeWidget* CTreeCtrl::Tree() const { return dynamic_cast<TreeWidget*>(GetSafeHwnd()); }

CImageList* CTreeCtrl::SetImageList(CImageList* imageList, int kind) {
  TreeWidget* tree = Tree();
  // Only TVSIL_NORMAL lists are kept; other kinds return null without change.
  if (!tree || kind != TVSIL_NORMAL) return nullptr;
  tree->SetImages(imageList ? imageList->Data() : nullptr);
  return SwapImageList(tree, imageList);
}

HTREEITEM CTreeCtrl::InsertItem(UINT mask, LPCSTR text, int image, int selectedImage, UINT state, UINT stateMask,
                                LPARAM param, HTREEITEM parent, HTREEITEM insertAfter) {
  (void)state;
  (void)stateMask;
  TreeWidget* tree = Tree();
  if (!tree) return nullptr;
  // Null and TVI_ROOT both mean the top level.
  QTreeWidgetItem* parentItem = (parent == nullptr || parent == TVI_ROOT) ? nullptr : ItemOf(parent);
  auto* item = new QTreeWidgetItem();
  if (mask & TVIF_TEXT) item->setText(0, Text(text));
  // Fields not named in the mask store 0, so such an item shows image 0 and has item data 0.
  item->setData(0, kImageRole, (mask & TVIF_IMAGE) ? image : 0);
  item->setData(0, kSelectedImageRole, (mask & TVIF_SELECTEDIMAGE) ? selectedImage : 0);
  item->setData(0, kDataRole, QVariant::fromValue<qulonglong>((mask & TVIF_PARAM) ? static_cast<qulonglong>(param) : 0));

  const int count = parentItem ? parentItem->childCount() : tree->topLevelItemCount();
  auto childAt = [&](int i) { return parentItem ? parentItem->child(i) : tree->topLevelItem(i); };
  // Null, TVI_LAST and unknown handles all append at the end.
  int index = count;
  if (insertAfter == TVI_FIRST) {
    index = 0;
  } else if (insertAfter == TVI_SORT) {
    // Inserts after the last sibling whose text is not greater, ignoring case: with siblings
    // "apple" and "Cherry", "banana" goes to index 1.
    index = 0;
    while (index < count && childAt(index)->text(0).compare(item->text(0), Qt::CaseInsensitive) <= 0) ++index;
  } else if (insertAfter && !IsSpecial(insertAfter)) {
    QTreeWidgetItem* after = ItemOf(insertAfter);
    int at = parentItem ? parentItem->indexOfChild(after) : tree->indexOfTopLevelItem(after);
    // An insertAfter item that is not a child of this parent leaves the index at the end.
    if (at >= 0) index = at + 1;
  }
  if (parentItem) {
    parentItem->insertChild(index, item);
  } else {
    tree->insertTopLevelItem(index, item);
  }
  // Icons are set after insertion from the stored indices and the tree's current list.
  tree->ApplyImages(item);
  return HandleOf(item);
}

HTREEITEM CTreeCtrl::InsertItem(LPCSTR text, int image, int selectedImage, HTREEITEM parent, HTREEITEM insertAfter) {
  return InsertItem(TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE, text, image, selectedImage, 0, 0, 0, parent,
                    insertAfter);
}

HTREEITEM CTreeCtrl::InsertItem(LPCSTR text, HTREEITEM parent, HTREEITEM insertAfter) {
  return InsertItem(TVIF_TEXT, text, 0, 0, 0, 0, 0, parent, insertAfter);
}

BOOL CTreeCtrl::DeleteItem(HTREEITEM item) {
  TreeWidget* tree = Tree();
  if (!tree || !item) return FALSE;
  // TVI_ROOT deletes every item.
  if (item == TVI_ROOT) return DeleteAllItems();
  // RemoveItem moves and reports the selection before the item and its children go.
  tree->RemoveItem(ItemOf(item));
  return TRUE;
}

BOOL CTreeCtrl::DeleteAllItems() {
  TreeWidget* tree = Tree();
  if (!tree) return FALSE;
  tree->RemoveAll();
  return TRUE;
}

BOOL CTreeCtrl::SetItemData(HTREEITEM item, DWORD_PTR data) {
  if (!Tree() || !item) return FALSE;
  ItemOf(item)->setData(0, kDataRole, QVariant::fromValue<qulonglong>(data));
  return TRUE;
}

DWORD_PTR CTreeCtrl::GetItemData(HTREEITEM item) const {
  if (!Tree() || !item) return 0;
  return static_cast<DWORD_PTR>(ItemOf(item)->data(0, kDataRole).toULongLong());
}

CString CTreeCtrl::GetItemText(HTREEITEM item) const {
  if (!Tree() || !item) return {};
  return CString(ItemOf(item)->text(0).toStdString());
}

BOOL CTreeCtrl::SetItemText(HTREEITEM item, LPCSTR text) {
  if (!Tree() || !item) return FALSE;
  ItemOf(item)->setText(0, Text(text));
  return TRUE;
}

BOOL CTreeCtrl::GetItemImage(HTREEITEM item, int& image, int& selectedImage) const {
  if (!Tree() || !item) return FALSE;
  image = ItemOf(item)->data(0, kImageRole).toInt();
  selectedImage = ItemOf(item)->data(0, kSelectedImageRole).toInt();
  return TRUE;
}

BOOL CTreeCtrl::SetItemImage(HTREEITEM item, int image, int selectedImage) {
  TreeWidget* tree = Tree();
  if (!tree || !item) return FALSE;
  ItemOf(item)->setData(0, kImageRole, image);
  ItemOf(item)->setData(0, kSelectedImageRole, selectedImage);
  tree->ApplyImages(ItemOf(item));
  return TRUE;
}

BOOL CTreeCtrl::Expand(HTREEITEM item, UINT code) {
  TreeWidget* tree = Tree();
  if (!tree || !item || IsSpecial(item)) return FALSE;
  QTreeWidgetItem* node = ItemOf(item);
  // TVE_TOGGLE collapses an expanded item and expands a collapsed one.
  bool collapse = code == TVE_COLLAPSE || (code == TVE_TOGGLE && node->isExpanded());
  if (collapse) {
    // If the current item lies anywhere inside the subtree being collapsed, the collapsed item
    // becomes current first, and the parent is told.
    for (QTreeWidgetItem* at = tree->currentItem(); at; at = at->parent()) {
      if (at->parent() == node) {
        tree->Select(node);
        break;
      }
    }
    node->setExpanded(false);
  } else if (code == TVE_EXPAND || code == TVE_TOGGLE) {
    node->setExpanded(true);
  } else {
    // Any other code fails without changing the item.
    return FALSE;
  }
  return TRUE;
}

BOOL CTreeCtrl::IsExpanded(HTREEITEM item) const { return Tree() && item && ItemOf(item)->isExpanded(); }

BOOL CTreeCtrl::SelectItem(HTREEITEM item) {
  TreeWidget* tree = Tree();
  if (!tree) return FALSE;
  // Null clears the selection.
  tree->Select(item ? ItemOf(item) : nullptr);
  return TRUE;
}

HTREEITEM CTreeCtrl::GetSelectedItem() const {
  TreeWidget* tree = Tree();
  return tree ? HandleOf(tree->currentItem()) : nullptr;
}

HTREEITEM CTreeCtrl::GetRootItem() const {
  TreeWidget* tree = Tree();
  return tree && tree->topLevelItemCount() > 0 ? HandleOf(tree->topLevelItem(0)) : nullptr;
}

HTREEITEM CTreeCtrl::GetChildItem(HTREEITEM item) const {
  TreeWidget* tree = Tree();
  if (!tree) return nullptr;
  // Null or TVI_ROOT gives the first top-level item.
  if (!item || item == TVI_ROOT) return GetRootItem();
  QTreeWidgetItem* node = ItemOf(item);
  return node->childCount() > 0 ? HandleOf(node->child(0)) : nullptr;
}

HTREEITEM CTreeCtrl::GetNextSiblingItem(HTREEITEM item) const {
  TreeWidget* tree = Tree();
  if (!tree || !item) return nullptr;
  QTreeWidgetItem* node = ItemOf(item);
  QTreeWidgetItem* parent = node->parent();
  int index = parent ? parent->indexOfChild(node) : tree->indexOfTopLevelItem(node);
  int count = parent ? parent->childCount() : tree->topLevelItemCount();
  // The last sibling, or an item not found under its parent, has no next sibling.
  if (index < 0 || index + 1 >= count) return nullptr;
  return HandleOf(parent ? parent->child(index + 1) : tree->topLevelItem(index + 1));
}

HTREEITEM CTreeCtrl::GetPrevSiblingItem(HTREEITEM item) const {
  TreeWidget* tree = Tree();
  if (!tree || !item) return nullptr;
  QTreeWidgetItem* node = ItemOf(item);
  QTreeWidgetItem* parent = node->parent();
  int index = parent ? parent->indexOfChild(node) : tree->indexOfTopLevelItem(node);
  if (index <= 0) return nullptr;
  return HandleOf(parent ? parent->child(index - 1) : tree->topLevelItem(index - 1));
}

HTREEITEM CTreeCtrl::GetParentItem(HTREEITEM item) const {
  if (!Tree() || !item) return nullptr;
  // Top-level items have no parent item and return null.
  return HandleOf(ItemOf(item)->parent());
}

BOOL CTreeCtrl::ItemHasChildren(HTREEITEM item) const { return Tree() && item && ItemOf(item)->childCount() > 0; }

UINT CTreeCtrl::GetCount() const {
  TreeWidget* tree = Tree();
  if (!tree) return 0;
  UINT count = 0;
  // The iterator visits every item at every depth, expanded or not.
  for (QTreeWidgetItemIterator it(tree); *it; ++it) ++count;
  return count;
}

// ---- list

ListWidget* CListCtrl::List() const { return dynamic_cast<ListWidget*>(GetSafeHwnd()); }

int CListCtrl::InsertColumn(int column, LPCSTR heading, int format, int width, int subItem) {
  (void)subItem;  // a column shows the sub-item of its own index
  ListWidget* list = List();
  if (!list) return -1;
  return list->InsertColumn(column, heading ? heading : "", format, width);
}

int CListCtrl::GetColumnWidth(int column) const {
  ListWidget* list = List();
  // Columns outside the range report width 0.
  if (!list || column < 0 || column >= list->ColumnCount()) return 0;
  return list->header()->sectionSize(column);
}

BOOL CListCtrl::SetColumnWidth(int column, int width) {
  ListWidget* list = List();
  if (!list || column < 0 || column >= list->ColumnCount() || width < 0) return FALSE;
  list->header()->resizeSection(column, width);
  return TRUE;
}

int CListCtrl::GetColumnCount() const {
  ListWidget* list = List();
  return list ? list->ColumnCount() : 0;
}

CString CListCtrl::GetColumnHeading(int column) const {
  ListWidget* list = List();
  if (!list || column < 0 || column >= list->ColumnCount()) return {};
  return CString(list->headerItem()->text(column).toStdString());
}

int CListCtrl::InsertItem(int item, LPCSTR text) {
  ListWidget* list = List();
  if (!list || item < 0) return -1;
  // Positions past the end append: InsertItem(99, ...) with three rows returns 3.
  item = std::min(item, list->topLevelItemCount());
  auto* row = new QTreeWidgetItem();
  row->setText(0, Text(text));
  row->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
  list->insertTopLevelItem(item, row);
  return item;
}

int CListCtrl::InsertItem(int item, LPCSTR text, int image) {
  int index = InsertItem(item, text);
  ListWidget* list = List();
  // The icon is set only when the list has images and the index is in range; it is not refreshed
  // if the image list changes later.
  if (index >= 0 && list->Images() && image >= 0 && image < static_cast<int>(list->Images()->images.size())) {
    list->topLevelItem(index)->setIcon(0, QIcon(list->Images()->images[static_cast<size_t>(image)]));
  }
  return index;
}

BOOL CListCtrl::SetItemText(int item, int subItem, LPCSTR text) {
  ListWidget* list = List();
  if (!list || item < 0 || item >= list->topLevelItemCount()) return FALSE;
  // With no columns yet, sub-item 0 is still accepted.
  if (subItem < 0 || subItem >= std::max(1, list->ColumnCount())) return FALSE;
  QTreeWidgetItem* row = list->topLevelItem(item);
  row->setText(subItem, Text(text));
  // Cell alignment follows the column's format, except column 0 which stays left.
  row->setTextAlignment(subItem, list->AlignmentOf(subItem));
  return TRUE;
}

CString CListCtrl::GetItemText(int item, int subItem) const {
  ListWidget* list = List();
  // A sub-item past the last column reads as empty.
  if (!list || item < 0 || item >= list->topLevelItemCount() || subItem < 0) return {};
  return CString(list->topLevelItem(item)->text(subItem).toStdString());
}

BOOL CListCtrl::SetItemData(int item, DWORD_PTR data) {
  ListWidget* list = List();
  if (!list || item < 0 || item >= list->topLevelItemCount()) return FALSE;
  list->topLevelItem(item)->setData(0, kDataRole, QVariant::fromValue<qulonglong>(data));
  return TRUE;
}

DWORD_PTR CListCtrl::GetItemData(int item) const {
  ListWidget* list = List();
  if (!list || item < 0 || item >= list->topLevelItemCount()) return 0;
  return static_cast<DWORD_PTR>(list->topLevelItem(item)->data(0, kDataRole).toULongLong());
}

BOOL CListCtrl::DeleteItem(int item) {
  ListWidget* list = List();
  if (!list || item < 0 || item >= list->topLevelItemCount()) return FALSE;
  // takeTopLevelItem detaches the row, and delete frees it.
  delete list->takeTopLevelItem(item);
  return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
  ListWidget* list = List();
  if (!list) return FALSE;
  // Rows are removed; columns and headings stay.
  list->clear();
  return TRUE;
}

int CListCtrl::GetItemCount() const {
  ListWidget* list = List();
  return list ? list->topLevelItemCount() : 0;
}

CImageList* CListCtrl::SetImageList(CImageList* imageList, int kind) {
  ListWidget* list = List();
  // Only LVSIL_SMALL lists are kept; other kinds return null without change.
  if (!list || kind != LVSIL_SMALL) return nullptr;
  list->SetImages(imageList ? imageList->Data() : nullptr);
  return SwapImageList(list, imageList);
}

// ---- up-down

UpDownWidget* CSpinButtonCtrl::UpDown() const { return dynamic_cast<UpDownWidget*>(GetSafeHwnd()); }

CWnd* CSpinButtonCtrl::SetBuddy(CWnd* buddy) {
  UpDownWidget* updown = UpDown();
  if (!updown) return nullptr;
  // Null detaches the buddy; the result wraps the previous buddy widget, null if none.
  return CWnd::FromHandle(updown->SetBuddy(buddy ? buddy->GetSafeHwnd() : nullptr));
}

CWnd* CSpinButtonCtrl::GetBuddy() const {
  UpDownWidget* updown = UpDown();
  return updown ? CWnd::FromHandle(updown->Buddy()) : nullptr;
}

// The short bounds widen to int unchanged.
void CSpinButtonCtrl::SetRange(short lower, short upper) { SetRange32(lower, upper); }

void CSpinButtonCtrl::SetRange32(int lower, int upper) {
  if (UpDownWidget* updown = UpDown()) updown->SetRange(lower, upper);
}

void CSpinButtonCtrl::GetRange(int& lower, int& upper) const {
  UpDownWidget* updown = UpDown();
  // Without a widget both bounds read 0.
  lower = updown ? updown->Lower() : 0;
  upper = updown ? updown->Upper() : 0;
}

int CSpinButtonCtrl::GetPos() const {
  UpDownWidget* updown = UpDown();
  // Pos reads the buddy text first, so a valid typed number is what comes back.
  return updown ? updown->Pos() : 0;
}

int CSpinButtonCtrl::SetPos(int pos) {
  UpDownWidget* updown = UpDown();
  return updown ? updown->SetPos(pos) : 0;
}
