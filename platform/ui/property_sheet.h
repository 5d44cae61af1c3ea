// Property sheets and their pages. A sheet shows one page at a time under a
// row of tabs. A page's window is made when the page first becomes active
// and destroyed when the page leaves the sheet; the page object stays.
#pragma once

#include <QPointer>
#include <vector>

#include "platform/ui/dialog.h"

class QTabBar;
class CPropertySheet;

class CPropertyPage : public CDialog {
 public:
  CPropertyPage();
  explicit CPropertyPage(UINT templateId, UINT captionId = 0);
  ~CPropertyPage() override;

  // Template and tab caption (a string number; 0: the template's caption).
  void Construct(UINT templateId, UINT captionId = 0);
  CString GetCaption() const { return m_strCaption; }

  // Each time the page becomes the active page; true to stay active.
  virtual BOOL OnSetActive();
  // Each time the page stops being the active one; false keeps it active
  // when the user picks another tab.
  virtual BOOL OnKillActive();

 private:
  friend class CPropertySheet;
  BOOL CreatePage(QWidget* host, QPoint origin);

  CString m_strCaption;
  bool m_bFirstSetActive = true;
  CPropertySheet* m_pSheet = nullptr;
};

class CPropertySheet : public CWnd {
 public:
  explicit CPropertySheet(LPCSTR caption, CWnd* parent = nullptr, UINT selectPage = 0);
  explicit CPropertySheet(UINT captionId, CWnd* parent = nullptr, UINT selectPage = 0);
  ~CPropertySheet() override;

  // Adding the only page of a sheet on screen makes it the active page.
  void AddPage(CPropertyPage* page);
  // Removes the page and destroys its window; the active page hands over to
  // the page before it (or after it, for the first) first.
  void RemovePage(CPropertyPage* page);
  void RemovePage(int index);

  int GetPageCount() const { return static_cast<int>(m_pages.size()); }
  CPropertyPage* GetPage(int index) const;
  int GetPageIndex(CPropertyPage* page) const;
  CPropertyPage* GetActivePage() const;
  int GetActiveIndex() const;
  BOOL SetActivePage(int index);
  BOOL SetActivePage(CPropertyPage* page);
  // The text of tab `index`, as shown.
  CString GetTabText(int index) const;

  // Makes the sheet's window, sized for the pages it holds now: a child of
  // `parent` when `style` has WS_CHILD, else a window of its own. The start
  // page becomes active.
  virtual BOOL Create(CWnd* parent = nullptr, DWORD style = static_cast<DWORD>(-1), DWORD exStyle = 0);
  virtual BOOL OnInitDialog();

 protected:
  CString m_strCaption;
  CWnd* m_pParentWnd;
  UINT m_nStartPage;

 private:
  friend class CPropertyPage;
  BOOL Activate(int index, bool refusable);
  // A page object going away: dropped from the list, nothing activated.
  void Forget(CPropertyPage* page);
  void OnTabChanged(int index);

  std::vector<CPropertyPage*> m_pages;
  int m_active = -1;
  QPointer<QTabBar> m_tabs;
  QPoint m_pageOrigin;
};
