/*
 * Implements CWnd over a Qt widget held in m_hWnd. The widget's WindowSurface, found with
 * SurfaceOf, records which CWnd owns the window, keeps its numbered controls and hands out wrapper
 * objects for them, so GetDlgItem and FromHandle both resolve through it. SendMessage runs
 * WindowProc at once, while PostMessage queues the same call on the widget's event loop. Commands
 * and notifications reach OnCmdMsg, which searches the class's message map and then each base map
 * in turn. CMenu is a plain item list used for the system menu.
 */
#include "platform/ui/wnd.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/ui/button_state.h"
#include "platform/ui/control_widgets.h"
#include "platform/ui/gdi.h"
#include "platform/ui/message_box.h"
#include "platform/ui/surface.h"

using qvl::ui::SurfaceOf;
using qvl::ui::WindowSurface;

namespace {

// Copies at most size-1 bytes and always terminates the buffer, returning the count written;
// "Hello" into a buffer of size 4 gives "Hel" and returns 3. A null buffer or a size of zero or
// less writes nothing and returns 0.
int CopyText(const std::string& text, LPSTR buffer, int size) {
  if (!buffer || size <= 0) return 0;
  int count = std::min(static_cast<int>(text.size()), size - 1);
  std::memcpy(buffer, text.data(), static_cast<size_t>(count));
  buffer[count] = '\0';
  return count;
}

}  // namespace

CWnd::CWnd() = default;

CWnd::~CWnd() {
  // A window outliving its object would call into a half-destroyed object:
  // it goes first, without notifications.
  if (WindowSurface* surface = Surface(); surface && surface->Owner() == this) {
    // Only the surface's owner deletes the window; an object that is not the owner, such as one
    // bound by Attach, leaves the window in place.
    surface->ReleaseOwner();
    delete m_hWnd.data();
  }
}

WindowSurface* CWnd::Surface() const { return SurfaceOf(m_hWnd.data()); }

// A window with its own surface maps to that surface's owner; a control maps to the wrapper its
// parent's surface keeps for it; any other widget gives null.
CWnd* CWnd::FromHandle(HWND hWnd) {
  if (!hWnd) return nullptr;
  if (WindowSurface* surface = SurfaceOf(hWnd)) return surface->Owner();
  if (WindowSurface* parent = SurfaceOf(hWnd->parentWidget())) return parent->Wrapper(hWnd);
  return nullptr;
}

// Only stores the handle, and fails on a null handle or when this object is already bound.
BOOL CWnd::Attach(HWND hWnd) {
  if (!hWnd || m_hWnd) return FALSE;
  m_hWnd = hWnd;
  return TRUE;
}

// The window stays alive; only the binding is dropped.
HWND CWnd::Detach() {
  HWND hWnd = m_hWnd.data();
  m_hWnd = nullptr;
  return hWnd;
}

// Fails when there is no parent, no control with that number, or this object is already bound.
BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  CWnd* control = parent ? parent->GetDlgItem(static_cast<int>(id)) : nullptr;
  return control ? Attach(control->GetSafeHwnd()) : FALSE;
}

// ---- controls by number

CWnd* CWnd::GetDlgItem(int id) const {
  // Looks the number up in this window's surface and returns the surface's wrapper for that
  // control; null when there is no surface or no such control.
  WindowSurface* surface = Surface();
  if (!surface) return nullptr;
  QWidget* control = surface->Control(id);
  return control ? surface->Wrapper(control) : nullptr;
}

int CWnd::GetDlgCtrlID() const { return qvl::ui::ControlId(m_hWnd.data()); }

void CWnd::SetDlgItemText(int id, LPCSTR text) {
  if (CWnd* control = GetDlgItem(id)) control->SetWindowText(text);
}

// A missing control yields an empty string and a length of 0.
int CWnd::GetDlgItemText(int id, CString& text) const {
  CWnd* control = GetDlgItem(id);
  text = control ? CString(qvl::ui::WidgetText(control->GetSafeHwnd())) : CString();
  return text.GetLength();
}

int CWnd::GetDlgItemText(int id, LPSTR buffer, int size) const {
  CWnd* control = GetDlgItem(id);
  return CopyText(control ? qvl::ui::WidgetText(control->GetSafeHwnd()) : std::string(), buffer, size);
}

// In signed mode the bits are read as an int, so 0xFFFFFFFF shows as "-1"; unsigned mode shows
// "4294967295".
void CWnd::SetDlgItemInt(int id, UINT value, BOOL isSigned) {
  std::string text = isSigned ? std::to_string(static_cast<int>(value)) : std::to_string(value);
  SetDlgItemText(id, text.c_str());
}

UINT CWnd::GetDlgItemInt(int id, BOOL* translated, BOOL isSigned) const {
  CString text;
  GetDlgItemText(id, text);
  const std::string& all = text.str();
  // Blanks around the number are skipped; anything else but the digits and
  // one sign in front fails, and so does a number outside the type's range.
  const size_t first = all.find_first_not_of(' ');
  const size_t last = all.find_last_not_of(' ');
  // Only spaces are trimmed. An all-blank or empty text leaves number empty, and the parse fails.
  std::string_view number = first == std::string::npos ? std::string_view() : std::string_view(all).substr(first, last - first + 1);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  // Digits only: from_chars would take a second sign.
  bool ok = !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
  unsigned long long magnitude = 0;
  if (ok) {
    // More digits than unsigned long long can hold make from_chars report out of range, which
    // fails the parse too.
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
    ok = error == std::errc() && end == number.data() + number.size();
  }
  UINT value = 0;
  if (ok && isSigned) {
    // A negative number may reach one past INT32_MAX, so "-2147483648" parses and "2147483648"
    // fails.
    const unsigned long long limit = negative ? 1ull + INT32_MAX : INT32_MAX;
    ok = magnitude <= limit;
    // 0 - magnitude wraps to the two's-complement pattern; "-12" becomes 4294967284, which reads
    // back as -12 when cast to int.
    if (ok) value = static_cast<UINT>(negative ? 0ull - magnitude : magnitude);
  } else if (ok) {
    ok = !negative && magnitude <= UINT32_MAX;  // no minus, not even on zero
    if (ok) value = static_cast<UINT>(magnitude);
  }
  // translated is written on success and on failure alike; a failed parse returns 0.
  if (translated) *translated = ok;
  return ok ? value : 0;
}

void CWnd::CheckDlgButton(int id, UINT check) {
  CWnd* control = GetDlgItem(id);
  // Any nonzero check value checks the button. A control that is not a QAbstractButton passes null
  // to SetButtonChecked.
  qvl::ui::SetButtonChecked(control ? dynamic_cast<QAbstractButton*>(control->GetSafeHwnd()) : nullptr, check != 0);
}

UINT CWnd::IsDlgButtonChecked(int id) const {
  CWnd* control = GetDlgItem(id);
  auto* button = control ? dynamic_cast<QAbstractButton*>(control->GetSafeHwnd()) : nullptr;
  // A missing or non-button control reports BST_UNCHECKED.
  return button && button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void CWnd::CheckRadioButton(int firstId, int lastId, int checkId) {
  WindowSurface* surface = Surface();
  if (!surface) return;
  // Clear the others first, so an exclusive group never holds two.
  for (const qvl::ui::ControlEntry& entry : surface->Controls()) {
    // Only controls registered in this window's surface are visited, whatever their type.
    if (entry.id >= firstId && entry.id <= lastId && entry.id != checkId) {
      qvl::ui::SetButtonChecked(dynamic_cast<QAbstractButton*>(entry.widget.data()), false);
    }
  }
  // A checkId outside the range clears every button in the range and checks none.
  if (checkId >= firstId && checkId <= lastId) CheckDlgButton(checkId, BST_CHECKED);
}

int CWnd::GetCheckedRadioButton(int firstId, int lastId) const {
  // Returns the lowest checked number in the range, or 0 when none is checked.
  for (int id = firstId; id <= lastId; ++id) {
    if (IsDlgButtonChecked(id)) return id;
  }
  return 0;
}

// ---- the window itself

void CWnd::SetWindowText(LPCSTR text) { qvl::ui::SetWidgetText(m_hWnd.data(), text ? text : ""); }

int CWnd::GetWindowText(LPSTR buffer, int size) const {
  return CopyText(qvl::ui::WidgetText(m_hWnd.data()), buffer, size);
}

void CWnd::GetWindowText(CString& text) const { text = CString(qvl::ui::WidgetText(m_hWnd.data())); }

// Length of the text string in bytes.
int CWnd::GetWindowTextLength() const { return static_cast<int>(qvl::ui::WidgetText(m_hWnd.data()).size()); }

BOOL CWnd::EnableWindow(BOOL enable) {
  if (!m_hWnd) return FALSE;
  // The return value is the previous disabled state, not success; a window without a widget
  // returns FALSE.
  BOOL wasDisabled = !m_hWnd->isEnabled();
  m_hWnd->setEnabled(enable);
  return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const { return m_hWnd && m_hWnd->isEnabled(); }

// Returns whether the widget was visible before the call. Minimizing applies only to top-level
// windows and is ignored for children, and any command not listed simply shows the widget.
BOOL CWnd::ShowWindow(int cmdShow) {
  QWidget* widget = m_hWnd.data();
  if (!widget) return FALSE;
  BOOL wasVisible = widget->isVisible();
  switch (cmdShow) {
    case SW_HIDE: widget->hide(); break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
      if (widget->isWindow()) widget->showMinimized();
      break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
      if (widget->isWindow()) {
        widget->showNormal();
      } else {
        widget->show();
      }
      break;
    default: widget->show(); break;
  }
  return wasVisible;
}

BOOL CWnd::IsWindowVisible() const { return m_hWnd && m_hWnd->isVisible(); }

BOOL CWnd::IsIconic() const { return m_hWnd && m_hWnd->isWindow() && m_hWnd->isMinimized(); }

CWnd* CWnd::GetParent() const {
  if (!m_hWnd) return nullptr;
  if (m_hWnd->isWindow()) {
    QWidget* owner = m_hWnd->parentWidget();
    return owner ? FromHandle(owner) : nullptr;
  }
  // Both branches resolve the parent widget through FromHandle, which gives null when there is no
  // parent or no object stands for it.
  return FromHandle(m_hWnd->parentWidget());
}

CWnd* CWnd::SetFocus() {
  // Returns the object for the widget that had focus before, which may be null.
  CWnd* previous = FromHandle(QApplication::focusWidget());
  if (m_hWnd) m_hWnd->setFocus(Qt::OtherFocusReason);
  return previous;
}

DWORD CWnd::GetStyle() const {
  DWORD style = qvl::ui::WindowStyle(m_hWnd.data());
  if (m_hWnd) {
    // The visible and disabled bits come from the widget's live state, not from the stored style.
    style = m_hWnd->isVisible() ? (style | WS_VISIBLE) : (style & ~WS_VISIBLE);
    style = m_hWnd->isEnabled() ? (style & ~WS_DISABLED) : (style | WS_DISABLED);
  }
  return style;
}

DWORD CWnd::GetExStyle() const { return qvl::ui::WindowExStyle(m_hWnd.data()); }

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags) {
  (void)flags;
  QWidget* widget = m_hWnd.data();
  if (!widget) return FALSE;
  // Starts from GetStyle, so the live visible and disabled bits are included. Removing WS_DISABLED
  // from a disabled window changes the style, stores it and enables the widget, while a request
  // that changes no bit returns FALSE and touches nothing.
  DWORD before = GetStyle();
  DWORD after = (before & ~remove) | add;
  if (after == before) return FALSE;
  qvl::ui::SetWindowStyle(widget, after, GetExStyle());
  if ((after ^ before) & WS_DISABLED) widget->setEnabled(!(after & WS_DISABLED));
  if ((after ^ before) & WS_VISIBLE) widget->setVisible(after & WS_VISIBLE);
  return TRUE;
}

BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT flags) {
  (void)flags;
  QWidget* widget = m_hWnd.data();
  if (!widget) return FALSE;
  DWORD before = GetExStyle();
  DWORD after = (before & ~remove) | add;
  if (after == before) return FALSE;
  // Passes the stored plain style unchanged, without the live bits GetStyle would add.
  qvl::ui::SetWindowStyle(widget, qvl::ui::WindowStyle(widget), after);
  return TRUE;
}

// ---- geometry

void CWnd::GetWindowRect(LPRECT rect) const {
  if (!rect) return;
  QWidget* widget = m_hWnd.data();
  if (!widget) {
    *rect = RECT{0, 0, 0, 0};
    return;
  }
  // A top-level window reports its frame, decorations included; a child reports its own area
  // mapped to screen coordinates. Right and bottom are left+width and top+height.
  QRect r = widget->isWindow() ? widget->frameGeometry() : QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
  *rect = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void CWnd::GetClientRect(LPRECT rect) const {
  if (!rect) return;
  QWidget* widget = m_hWnd.data();
  *rect = widget ? RECT{0, 0, widget->width(), widget->height()} : RECT{0, 0, 0, 0};
}

void CWnd::ScreenToClient(LPPOINT point) const {
  if (!point || !m_hWnd) return;
  QPoint p = m_hWnd->mapFromGlobal(QPoint(point->x, point->y));
  *point = POINT{p.x(), p.y()};
}

// Each corner is converted separately; without a window, the rectangle is left as it was.
void CWnd::ScreenToClient(LPRECT rect) const {
  if (!rect) return;
  POINT topLeft{rect->left, rect->top}, bottomRight{rect->right, rect->bottom};
  ScreenToClient(&topLeft);
  ScreenToClient(&bottomRight);
  *rect = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
}

void CWnd::ClientToScreen(LPPOINT point) const {
  if (!point || !m_hWnd) return;
  QPoint p = m_hWnd->mapToGlobal(QPoint(point->x, point->y));
  *point = POINT{p.x(), p.y()};
}

void CWnd::ClientToScreen(LPRECT rect) const {
  if (!rect) return;
  POINT topLeft{rect->left, rect->top}, bottomRight{rect->right, rect->bottom};
  ClientToScreen(&topLeft);
  ClientToScreen(&bottomRight);
  *rect = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
}

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
  (void)repaint;  // the toolkit repaints what moved
  QWidget* widget = m_hWnd.data();
  if (!widget) return;
  // For a top-level window, move places the frame and resize sets the client size; a child is
  // placed relative to its parent.
  if (widget->isWindow()) {
    widget->move(x, y);
    widget->resize(width, height);
  } else {
    widget->setGeometry(x, y, width, height);
  }
}

void CWnd::MoveWindow(LPCRECT rect, BOOL repaint) {
  if (rect) MoveWindow(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, repaint);
}

BOOL CWnd::SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags) {
  (void)insertAfter;  // stacking order is left as created
  QWidget* widget = m_hWnd.data();
  if (!widget) return FALSE;
  // If both SWP_SHOWWINDOW and SWP_HIDEWINDOW are set, hiding wins because it runs last.
  if (!(flags & SWP_NOMOVE)) widget->move(x, y);
  if (!(flags & SWP_NOSIZE)) widget->resize(cx, cy);
  if (flags & SWP_SHOWWINDOW) widget->show();
  if (flags & SWP_HIDEWINDOW) widget->hide();
  return TRUE;
}

void CWnd::CenterWindow(CWnd* alternateOwner) {
  QWidget* widget = m_hWnd.data();
  if (!widget) return;
  QRect area;
  // A top-level window is centred on its owner's top-level frame, or else on the screen's
  // available area; a child is centred in its parent's client area. A 800x600 frame on a 1920x1040
  // area at 0,0 moves to (560, 220).
  QWidget* around = alternateOwner ? alternateOwner->GetSafeHwnd() : widget->parentWidget();
  if (widget->isWindow()) {
    if (around) {
      around = around->window();
      area = around->frameGeometry();
    } else {
      QScreen* screen = widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
      area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    }
  } else if (around) {
    area = QRect(QPoint(0, 0), around->size());
  }
  QSize size = widget->isWindow() ? widget->frameGeometry().size() : widget->size();
  widget->move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
}

// ---- painting

void CWnd::Invalidate(BOOL erase) {
  (void)erase;  // every repaint starts from the erased background
  if (m_hWnd) m_hWnd->update();
}

void CWnd::InvalidateRect(LPCRECT rect, BOOL erase) {
  (void)erase;
  if (!m_hWnd) return;
  if (rect) {
    // The rectangle is taken in client coordinates, with its width and height derived from its
    // right and left edges.
    m_hWnd->update(QRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top));
  } else {
    m_hWnd->update();
  }
}

void CWnd::UpdateWindow() {
  // A hidden window is not painted.
  if (m_hWnd && m_hWnd->isVisible()) m_hWnd->repaint();
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
  // Returns the previous icon in the chosen slot. A top-level window shows the big icon when set,
  // otherwise the small one, otherwise none.
  HICON& slot = bigIcon ? m_bigIcon : m_smallIcon;
  HICON previous = slot;
  slot = icon;
  if (m_hWnd && m_hWnd->isWindow()) {
    HICON shown = m_bigIcon ? m_bigIcon : m_smallIcon;
    m_hWnd->setWindowIcon(shown ? shown->icon : QIcon());
  }
  return previous;
}

HICON CWnd::GetIcon(BOOL bigIcon) const { return bigIcon ? m_bigIcon : m_smallIcon; }

CMenu* CWnd::GetSystemMenu(BOOL revert) {
  // Built lazily, and rebuilt when revert is set, in which case the call returns null. Restore and
  // Minimize appear only when the style has WS_MINIMIZEBOX, the same bit as WS_GROUP.
  if (revert || !m_systemMenu) {
    m_systemMenu = std::make_unique<CMenu>();
    if (GetStyle() & WS_MINIMIZEBOX) {
      m_systemMenu->AppendMenu(MF_STRING, SC_RESTORE, "&Restore");
      m_systemMenu->AppendMenu(MF_STRING, SC_MINIMIZE, "Mi&nimize");
      m_systemMenu->AppendMenu(MF_SEPARATOR);
    }
    m_systemMenu->AppendMenu(MF_STRING, SC_CLOSE, "&Close");
    if (revert) return nullptr;
  }
  return m_systemMenu.get();
}

int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type) {
  // With no caption, the window's own text is used as the title.
  std::string title = caption ? caption : qvl::ui::WidgetText(m_hWnd.data());
  return MessageBoxA(m_hWnd.data(), text, title.c_str(), type);
}

// ---- messages

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) { return WindowProc(message, wParam, lParam); }

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  QWidget* widget = m_hWnd.data();
  if (!widget) return FALSE;
  QPointer<QWidget> guard(widget);
  // The callback runs later on the widget's event loop; the guard confirms the widget still exists
  // and that this object still owns it, or is still bound to it when there is no surface. TRUE
  // means only that the call was queued.
  QTimer::singleShot(0, widget, [guard, this, message, wParam, lParam] {
    // Delivered only while this object still owns the window.
    WindowSurface* surface = SurfaceOf(guard.data());
    if (guard && ((surface && surface->Owner() == this) || (!surface && m_hWnd == guard))) {
      WindowProc(message, wParam, lParam);
    }
  });
  return TRUE;
}

BOOL CWnd::DestroyWindow() {
  QWidget* widget = m_hWnd.data();
  if (!widget) return FALSE;
  // m_hWnd is cleared afterwards, so a second call returns FALSE.
  delete widget;  // the surface tells its owner (OnDestroy) before it goes
  m_hWnd = nullptr;
  return TRUE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // The low word of wParam carries the control number and the high word carries the notification
    // code.
    case WM_COMMAND: OnCommand(LOWORD(wParam), HIWORD(wParam)); return 0;
    case WM_SYSCOMMAND: OnSysCommand(static_cast<UINT>(wParam), lParam); return 0;
    case WM_CLOSE: OnClose(); return 0;
    default: return Default(message, wParam, lParam);
  }
}

LRESULT CWnd::Default(UINT message, WPARAM wParam, LPARAM lParam) {
  (void)message;
  (void)wParam;
  (void)lParam;
  return 0;  // nothing else has a default action here
}

// Returns whether a message map entry handled the command.
BOOL CWnd::OnCommand(int id, UINT code) { return OnCmdMsg(MessageMapEntry::Command, id, code, nullptr, nullptr); }

BOOL CWnd::OnNotify(int id, NMHDR* header, LRESULT* result) {
  if (!header) return FALSE;
  return OnCmdMsg(MessageMapEntry::Notify, id, header->code, header, result);
}

void CWnd::OnSysCommand(UINT id, LPARAM lParam) {
  (void)lParam;
  // The low four bits of the command are masked off before matching.
  switch (id & 0xFFF0) {
    case SC_CLOSE: SendMessage(WM_CLOSE); break;
    case SC_MINIMIZE: ShowWindow(SW_MINIMIZE); break;
    case SC_RESTORE: ShowWindow(SW_RESTORE); break;
    default: break;
  }
}

void CWnd::OnClose() {
  // A dialog closes through its Cancel command; any other window goes.
  if (dynamic_cast<qvl::ui::DialogFrame*>(m_hWnd.data())) {
    OnCommand(IDCANCEL, BN_CLICKED);
  } else {
    DestroyWindow();
  }
}

void CWnd::OnPaint() {
  // The toolkit has erased the background already; a window that draws
  // overrides this.
}

void CWnd::OnDestroy() {
  // Nothing to release by default; windows that own something override this.
}

const MessageMap* CWnd::GetThisMessageMap() {
  // A null base ends the walk in OnCmdMsg.
  static const MessageMapEntry entries[] = {{MessageMapEntry::End, 0, 0, nullptr}};
  static const MessageMap map = {nullptr, &entries[0]};
  return &map;
}

const MessageMap* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

BOOL CWnd::OnCmdMsg(MessageMapEntry::Kind kind, int id, UINT code, NMHDR* header, LRESULT* result) {
  LRESULT ignored = 0;
  // Kind, code and number must all match, and the first match in the most-derived map wins.
  // ON_COMMAND entries match only code 0. A null result is replaced by a local one so that
  // handlers can always write theirs.
  for (const MessageMap* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
    for (const MessageMapEntry* entry = map->entries; entry->kind != MessageMapEntry::End; ++entry) {
      if (entry->kind == kind && entry->code == code && entry->id == id) {
        entry->handler(this, header, result ? result : &ignored);
        return TRUE;
      }
    }
  }
  return FALSE;
}

// ---- menus

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, LPCSTR text) {
  // A null text is stored as an empty string.
  m_items.push_back(Item{flags, static_cast<UINT>(id), text ? text : ""});
  return TRUE;
}

UINT CMenu::GetMenuItemID(int position) const {
  // An out-of-range position gives 0xFFFFFFFF; a separator gives 0.
  if (position < 0 || position >= static_cast<int>(m_items.size())) return 0xFFFFFFFFu;
  const Item& item = m_items[static_cast<size_t>(position)];
  return (item.flags & MF_SEPARATOR) ? 0 : item.id;
}

int CMenu::GetMenuString(UINT id, CString& text, UINT flags) const {
  text.Empty();
  // By position, any item's text is returned, separators included; by command, the first
  // non-separator item with that number is used. No match leaves the text empty and returns 0.
  if (flags & MF_BYPOSITION) {
    if (id >= m_items.size()) return 0;
    text = m_items[id].text.c_str();
    return text.GetLength();
  }
  for (const Item& item : m_items) {
    if (!(item.flags & MF_SEPARATOR) && item.id == id) {
      text = item.text.c_str();
      return text.GetLength();
    }
  }
  return 0;
}
