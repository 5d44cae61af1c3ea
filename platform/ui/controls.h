// The control objects: buttons, edits, statics, tree, report list and
// up-down. Each is a thin object over its control's window; several objects
// may stand for one control (the one GetDlgItem hands out and a member bound
// by data exchange) and all see the same state.
#pragma once

#include "platform/ui/cstring.h"
#include "platform/ui/wnd.h"

class CImageList;

namespace qvl::ui {
class TreeWidget;
class ListWidget;
class UpDownWidget;
}  // namespace qvl::ui

class CButton : public CWnd {
 public:
  int GetCheck() const;
  void SetCheck(int check);
};

class CEdit : public CWnd {
 public:
  BOOL SetReadOnly(BOOL readOnly = TRUE);
  int GetLineCount() const;
};

class CStatic : public CWnd {
 public:
  HICON SetIcon(HICON icon);
  HICON GetIcon() const;
};

class CTreeCtrl : public CWnd {
 public:
  CImageList* SetImageList(CImageList* imageList, int kind = TVSIL_NORMAL);

  HTREEITEM InsertItem(UINT mask, LPCSTR text, int image, int selectedImage, UINT state, UINT stateMask,
                       LPARAM param, HTREEITEM parent, HTREEITEM insertAfter);
  HTREEITEM InsertItem(LPCSTR text, int image, int selectedImage, HTREEITEM parent = TVI_ROOT,
                       HTREEITEM insertAfter = TVI_LAST);
  HTREEITEM InsertItem(LPCSTR text, HTREEITEM parent = TVI_ROOT, HTREEITEM insertAfter = TVI_LAST);
  BOOL DeleteItem(HTREEITEM item);
  BOOL DeleteAllItems();

  BOOL SetItemData(HTREEITEM item, DWORD_PTR data);
  DWORD_PTR GetItemData(HTREEITEM item) const;
  CString GetItemText(HTREEITEM item) const;
  BOOL SetItemText(HTREEITEM item, LPCSTR text);
  BOOL GetItemImage(HTREEITEM item, int& image, int& selectedImage) const;
  BOOL SetItemImage(HTREEITEM item, int image, int selectedImage);

  // Collapsing an item whose descendant is selected selects the item.
  BOOL Expand(HTREEITEM item, UINT code);
  BOOL IsExpanded(HTREEITEM item) const;
  // Tells the parent (TVN_SELCHANGED) when the selection changes.
  BOOL SelectItem(HTREEITEM item);

  HTREEITEM GetSelectedItem() const;
  HTREEITEM GetRootItem() const;
  HTREEITEM GetChildItem(HTREEITEM item) const;
  HTREEITEM GetNextSiblingItem(HTREEITEM item) const;
  HTREEITEM GetPrevSiblingItem(HTREEITEM item) const;
  HTREEITEM GetParentItem(HTREEITEM item) const;
  BOOL ItemHasChildren(HTREEITEM item) const;
  UINT GetCount() const;

 private:
  qvl::ui::TreeWidget* Tree() const;
};

class CListCtrl : public CWnd {
 public:
  // Index of the new column, or -1.
  int InsertColumn(int column, LPCSTR heading, int format = LVCFMT_LEFT, int width = -1, int subItem = -1);
  int GetColumnWidth(int column) const;
  BOOL SetColumnWidth(int column, int width);
  // Number of columns and a column's header text.
  int GetColumnCount() const;
  CString GetColumnHeading(int column) const;

  // Index of the new item, or -1.
  int InsertItem(int item, LPCSTR text);
  int InsertItem(int item, LPCSTR text, int image);
  BOOL SetItemText(int item, int subItem, LPCSTR text);
  CString GetItemText(int item, int subItem) const;
  BOOL SetItemData(int item, DWORD_PTR data);
  DWORD_PTR GetItemData(int item) const;
  BOOL DeleteItem(int item);
  BOOL DeleteAllItems();
  int GetItemCount() const;
  CImageList* SetImageList(CImageList* imageList, int kind);

 private:
  qvl::ui::ListWidget* List() const;
};

class CSpinButtonCtrl : public CWnd {
 public:
  CWnd* SetBuddy(CWnd* buddy);
  CWnd* GetBuddy() const;
  void SetRange(short lower, short upper);
  void SetRange32(int lower, int upper);
  void GetRange(int& lower, int& upper) const;
  // With a buddy that shows the position, the position is read back from
  // the buddy's text first, as the user may have typed there.
  int GetPos() const;
  int SetPos(int pos);

 private:
  qvl::ui::UpDownWidget* UpDown() const;
};
