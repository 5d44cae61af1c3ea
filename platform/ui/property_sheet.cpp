/*
 * Property sheets show a list of pages behind a tab bar. Pages may be listed before or after the
 * sheet's window exists. Each page's window is made from its dialog template on first activation,
 * and the sheet is sized to the largest template. Activation asks the old page to store its data,
 * may be refused by it, then shows the new page. Tab-bar changes made by the code block signals,
 * so only user clicks reach OnTabChanged. Pages and sheets unlink each other on destruction.
 */
#include "platform/ui/property_sheet.h"

#include <QPainter>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <algorithm>

#include "platform/ui/dialog_units.h"
#include "platform/ui/surface.h"
#include "platform/ui/resource_provider.h"

namespace {

// Margin between the tab frame and a page, in pixels.
constexpr int kPageMargin = 4;
// Offset of the tab bar and the page area from the frame's edges, in pixels.
constexpr int kFrameWidth = 2;

// The frame the pages sit in, drawn as the style draws a tab widget's.
class TabFrame : public QWidget {
 public:
  TabFrame(QWidget* parent, QTabBar* tabs) : QWidget(parent), m_tabs(tabs) {
    // Mouse events pass through, so the frame never takes clicks meant for the pages.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QStyleOptionTabWidgetFrame option;
    option.initFrom(this);
    option.rect = rect();
    option.shape = QTabBar::RoundedNorth;
    // The tab bar's size lets the style leave room for the tabs along the frame's top.
    if (m_tabs) option.tabBarSize = m_tabs->sizeHint();
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &option, &painter, this);
  }

 private:
  QPointer<QTabBar> m_tabs;
};

CString LoadCaption(UINT id) {
  CString text;
  text.LoadString(id);
  return text;
}

}  // namespace

// ---- pages

CPropertyPage::CPropertyPage() : CDialog(0) {}

CPropertyPage::CPropertyPage(UINT templateId, UINT captionId) : CDialog(templateId) {
  Construct(templateId, captionId);
}

CPropertyPage::~CPropertyPage() {
  // A sheet that still listed this page would call into a freed object.
  if (m_pSheet) m_pSheet->Forget(this);
}

void CPropertyPage::Construct(UINT templateId, UINT captionId) {
  m_nIDTemplate = templateId;
  // A string-table caption wins; otherwise the dialog template supplies one, and with neither the
  // caption stays unchanged.
  if (captionId != 0) {
    m_strCaption = LoadCaption(captionId);
  } else if (const qvl::ui::DialogTemplate* dialog = qvl::ui::FindDialogTemplate(templateId)) {
    m_strCaption = dialog->caption;
  }
}

BOOL CPropertyPage::OnSetActive() {
  // Controls show the members again on every later activation.
  if (m_bFirstSetActive) {
    m_bFirstSetActive = false;
  } else {
    UpdateData(FALSE);
  }
  return TRUE;
}

// The page may be left only if UpdateData(TRUE) succeeds; FALSE lets the sheet refuse the switch.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }

BOOL CPropertyPage::CreatePage(QWidget* host, QPoint origin) {
  const qvl::ui::DialogTemplate* dialog = qvl::ui::FindDialogTemplate(m_nIDTemplate);
  // Fails without a template or when the window already exists; the page is made as a hidden child
  // of `host` at `origin`.
  if (!dialog || m_hWnd) return FALSE;
  CreateFromTemplate(*dialog, host, true);
  m_hWnd->move(origin);
  m_hWnd->hide();
  // Set so the first OnSetActive after creation skips UpdateData(FALSE).
  m_bFirstSetActive = true;
  OnInitDialog();
  return m_hWnd != nullptr;
}

// ---- sheets

CPropertySheet::CPropertySheet(LPCSTR caption, CWnd* parent, UINT selectPage)
    : m_strCaption(caption), m_pParentWnd(parent), m_nStartPage(selectPage) {}

CPropertySheet::CPropertySheet(UINT captionId, CWnd* parent, UINT selectPage)
    : m_strCaption(LoadCaption(captionId)), m_pParentWnd(parent), m_nStartPage(selectPage) {}

CPropertySheet::~CPropertySheet() {
  // A page destroyed later would otherwise call Forget on the freed sheet.
  for (CPropertyPage* page : m_pages) page->m_pSheet = nullptr;
  m_pages.clear();
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
  return index >= 0 && index < GetPageCount() ? m_pages[static_cast<size_t>(index)] : nullptr;
}

int CPropertySheet::GetPageIndex(CPropertyPage* page) const {
  auto it = std::find(m_pages.begin(), m_pages.end(), page);
  return it == m_pages.end() ? -1 : static_cast<int>(it - m_pages.begin());
}

int CPropertySheet::GetActiveIndex() const {
  // Before the window exists, the start page is reported, even when it is out of range.
  if (!m_hWnd) return static_cast<int>(m_nStartPage);
  return m_active;
}

CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(GetActiveIndex()); }

CString CPropertySheet::GetTabText(int index) const {
  if (!m_tabs || index < 0 || index >= m_tabs->count()) return {};
  return CString(m_tabs->tabText(index).toStdString());
}

void CPropertySheet::AddPage(CPropertyPage* page) {
  if (!page) return;
  m_pages.push_back(page);
  page->m_pSheet = this;
  // Before Create, the page is only listed; Create makes its tab.
  if (!m_hWnd || !m_tabs) return;
  {
    // Adding the first tab makes it current; with signals blocked, the page is activated
    // explicitly instead.
    QSignalBlocker quiet(m_tabs);
    m_tabs->addTab(QString::fromUtf8(page->GetCaption().GetString()));
  }
  if (m_pages.size() == 1) Activate(0, false);
}

void CPropertySheet::RemovePage(CPropertyPage* page) {
  int index = GetPageIndex(page);
  if (index >= 0) RemovePage(index);
}

void CPropertySheet::RemovePage(int index) {
  CPropertyPage* page = GetPage(index);
  if (!page) return;
  if (m_hWnd) {
    if (index == m_active) {
      // The active page gives way to the one before it, or to page 1 when it is page 0, and the
      // switch cannot be refused. With three pages and page 0 active, page 1 is activated, then
      // the index drops to 0 once tab 0 goes.
      if (GetPageCount() > 1) {
        Activate(index > 0 ? index - 1 : 1, false);
      } else {
        m_active = -1;
      }
    }
    // Only the page's window is destroyed; the page object stays with its caller.
    if (page->GetSafeHwnd()) page->DestroyWindow();
    if (m_tabs) {
      QSignalBlocker quiet(m_tabs);
      m_tabs->removeTab(index);
    }
    if (m_active > index) --m_active;
    if (m_tabs && m_active >= 0) {
      QSignalBlocker quiet(m_tabs);
      m_tabs->setCurrentIndex(m_active);
    }
  }
  // Erased last, so the activation above still saw the page at `index`.
  m_pages.erase(m_pages.begin() + index);
  page->m_pSheet = nullptr;
}

BOOL CPropertySheet::SetActivePage(int index) {
  if (index < 0 || index >= GetPageCount()) return FALSE;
  // Before the window exists, this only chooses the page Create will show.
  if (!m_hWnd) {
    m_nStartPage = static_cast<UINT>(index);
    return TRUE;
  }
  return Activate(index, true);
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }

BOOL CPropertySheet::Activate(int index, bool refusable) {
  CPropertyPage* page = GetPage(index);
  if (!page || !m_hWnd) return FALSE;
  CPropertyPage* current = GetPage(m_active);
  if (current && current->GetSafeHwnd()) {
    BOOL leave = current->OnKillActive();
    // A refusal keeps the current page unless the switch is forced, as after a removal, when a
    // first page is added, or at creation.
    if (!leave && refusable) return FALSE;
  }
  // Page windows are made on first activation, at the origin Create computed below the tabs.
  if (!page->GetSafeHwnd() && !page->CreatePage(m_hWnd.data(), m_pageOrigin)) return FALSE;
  m_active = index;
  if (m_tabs) {
    QSignalBlocker quiet(m_tabs);
    m_tabs->setCurrentIndex(index);
  }
  page->OnSetActive();
  // The page may have been removed or destroyed by its own activation.
  if (current && current != page && current->GetSafeHwnd()) current->GetSafeHwnd()->hide();
  if (QWidget* shown = page->GetSafeHwnd()) {
    shown->show();
    shown->raise();
  }
  return TRUE;
}

void CPropertySheet::OnTabChanged(int index) {
  if (index == m_active) return;
  // A refused switch puts the tab bar back on the active page.
  if (!Activate(index, true) && m_tabs) {
    QSignalBlocker quiet(m_tabs);
    m_tabs->setCurrentIndex(m_active);
  }
}

BOOL CPropertySheet::Create(CWnd* parent, DWORD style, DWORD exStyle) {
  if (m_hWnd) return FALSE;
  // -1 asks for the default popup dialog style.
  if (style == static_cast<DWORD>(-1)) style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE;
  // The argument's parent wins over the constructor's; a child sheet needs both WS_CHILD and a
  // parent.
  QWidget* parentWidget = parent ? parent->GetSafeHwnd() : (m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr);
  const bool child = (style & WS_CHILD) && parentWidget;

  const QFont font = DialogFont(8);
  const DialogBaseUnits units = BaseUnitsFor(font);
  QSize pageSize(1, 1);
  for (CPropertyPage* page : m_pages) {
    if (const qvl::ui::DialogTemplate* dialog = qvl::ui::FindDialogTemplate(page->GetTemplateId())) {
      const QRect du(0, 0, dialog->cx, dialog->cy);
      // The page area is the largest template, each converted from dialog units with its own font
      // size; pages without a template do not count, and the minimum is 1 x 1.
      pageSize = pageSize.expandedTo(DialogToPixels(du, BaseUnitsFor(DialogFont(dialog->pointSize))).size());
    }
  }

  QWidget* widget = nullptr;
  qvl::ui::WindowSurface* surface = nullptr;
  if (child) {
    auto* frame = new qvl::ui::ChildFrame(parentWidget);
    widget = frame;
    surface = frame;
  } else {
    auto* frame = new qvl::ui::DialogFrame(parentWidget ? parentWidget->window() : nullptr);
    frame->setWindowTitle(QString::fromUtf8(m_strCaption.GetString()));
    widget = frame;
    surface = frame;
  }
  widget->setFont(font);
  surface->SetUnits(units);
  // WS_VISIBLE is held back, so the sheet shows only after OnInitDialog.
  qvl::ui::SetWindowStyle(widget, style & ~WS_VISIBLE, exStyle);

  auto* tabs = new QTabBar(widget);
  tabs->setExpanding(false);
  tabs->setDrawBase(false);
  tabs->setFocusPolicy(Qt::TabFocus);
  for (CPropertyPage* page : m_pages) tabs->addTab(QString::fromUtf8(page->GetCaption().GetString()));
  const int tabHeight = tabs->sizeHint().height();
  // With a 24-pixel tab bar and a 200 x 150 page area, the origin is (6, 30) and the sheet 212 x
  // 186.
  m_pageOrigin = QPoint(kFrameWidth + kPageMargin, tabHeight + kFrameWidth + kPageMargin);
  const QSize sheetSize(m_pageOrigin.x() + pageSize.width() + kPageMargin + kFrameWidth,
                        m_pageOrigin.y() + pageSize.height() + kPageMargin + kFrameWidth);
  widget->resize(sheetSize);
  if (!child) static_cast<QDialog*>(widget)->setFixedSize(sheetSize);
  auto* frame = new TabFrame(widget, tabs);
  // The frame starts one pixel above the tabs' bottom so the tabs overlap its top edge, and the
  // tabs are raised to draw over it.
  frame->setGeometry(0, tabHeight - 1, sheetSize.width(), sheetSize.height() - tabHeight + 1);
  tabs->setGeometry(kFrameWidth, 0, sheetSize.width() - 2 * kFrameWidth, tabHeight);
  tabs->raise();
  m_tabs = tabs;
  // No page is active yet, so the first activation has no page to leave.
  m_active = -1;
  QObject::connect(tabs, &QTabBar::currentChanged, tabs, [this](int index) { OnTabChanged(index); });

  surface->SetOwner(this);
  OnInitDialog();
  // Without a window after OnInitDialog, the sheet reports failure.
  if (!m_hWnd) return FALSE;
  if (style & WS_VISIBLE) m_hWnd->show();
  // A start page out of range falls back to page 0.
  if (!m_pages.empty()) Activate(m_nStartPage < m_pages.size() ? static_cast<int>(m_nStartPage) : 0, false);
  return TRUE;
}

BOOL CPropertySheet::OnInitDialog() {
  // Tabs, frame and size are made by Create; a derived sheet adjusts its
  // window here before its first page shows.
  return TRUE;
}

// Called from a page's destructor: its tab and list entry go, and the active index becomes -1 if
// it was this page, with no other page activated.
void CPropertySheet::Forget(CPropertyPage* page) {
  int index = GetPageIndex(page);
  if (index < 0) return;
  if (m_tabs) {
    QSignalBlocker quiet(m_tabs);
    m_tabs->removeTab(index);
  }
  if (m_active == index) m_active = -1;
  if (m_active > index) --m_active;
  m_pages.erase(m_pages.begin() + index);
}
