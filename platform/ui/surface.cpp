/*
 * Implements the Qt side of framework windows: a surface widget builds a template's controls,
 * keeps each one's id, kind, style, widget and wrapper object, and passes paint, destroy, key,
 * close and menu events on to the window object that owns it. Control ids and styles are stored as
 * dynamic properties on the widgets, so anything holding a widget can read them back. Control
 * commands and notifications reach the owner through RouteCommand and RouteNotify, which take the
 * control's parent widget as its surface and go quiet once HandleDestroy has run.
 */
#include "platform/ui/surface.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <cstdlib>

#include "platform/ui/control_widgets.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi.h"
#include "platform/ui/paint_state.h"
#include "platform/ui/wnd.h"

namespace qvl::ui {
namespace {

constexpr const char* kIdProperty = "qvlId";
constexpr const char* kStyleProperty = "qvlStyle";
constexpr const char* kExStyleProperty = "qvlExStyle";

// Picks the wrapper class GetDlgItem hands out for a control kind; a kind the switch does not name
// gets a plain CWnd.
std::unique_ptr<CWnd> MakeWrapper(ControlKind kind) {
  switch (kind) {
    case ControlKind::PushButton:
    case ControlKind::CheckBox:
    case ControlKind::RadioButton:
    case ControlKind::GroupBox: return std::make_unique<CButton>();
    case ControlKind::Edit: return std::make_unique<CEdit>();
    case ControlKind::Static:
    case ControlKind::Icon: return std::make_unique<CStatic>();
    case ControlKind::TreeView: return std::make_unique<CTreeCtrl>();
    case ControlKind::ListView: return std::make_unique<CListCtrl>();
    case ControlKind::UpDown: return std::make_unique<CSpinButtonCtrl>();
  }
  return std::make_unique<CWnd>();
}

// Per thread, the widget whose OnPaint is running; PaintScope saves the previous value and puts it
// back, so nested paints unwind correctly.
thread_local QWidget* painting = nullptr;

}  // namespace

QWidget* PaintingWidget() { return painting; }
PaintScope::PaintScope(QWidget* widget) : m_previous(painting) { painting = widget; }
PaintScope::~PaintScope() { painting = m_previous; }

int ControlId(const QWidget* control) {
  QVariant id = control ? control->property(kIdProperty) : QVariant();
  // A null widget, or one without the property, reads as id 0.
  return id.isValid() ? id.toInt() : 0;
}

DWORD WindowStyle(const QWidget* window) {
  QVariant style = window ? window->property(kStyleProperty) : QVariant();
  return style.isValid() ? static_cast<DWORD>(style.toUInt()) : 0;
}

DWORD WindowExStyle(const QWidget* window) {
  QVariant style = window ? window->property(kExStyleProperty) : QVariant();
  return style.isValid() ? static_cast<DWORD>(style.toUInt()) : 0;
}

void SetWindowStyle(QWidget* window, DWORD style, DWORD exStyle) {
  window->setProperty(kStyleProperty, static_cast<uint>(style));
  window->setProperty(kExStyleProperty, static_cast<uint>(exStyle));
}

WindowSurface* SurfaceOf(const QWidget* widget) {
  // Null for a widget that is not a surface, such as an ordinary control, because the dynamic_cast
  // fails.
  return widget ? dynamic_cast<WindowSurface*>(const_cast<QWidget*>(widget)) : nullptr;
}

WindowSurface::WindowSurface(QWidget* self) : m_self(self) {}

WindowSurface::~WindowSurface() = default;

void WindowSurface::SetOwner(CWnd* owner) {
  m_owner = owner;
  if (owner) owner->m_hWnd = m_self;
}

void WindowSurface::ReleaseOwner() { m_owner = nullptr; }

void WindowSurface::BuildControls(const DialogTemplate& dialog) {
  for (const ControlTemplate& c : dialog.controls) {
    QWidget* widget = CreateControlWidget(c, m_self);
    // Template geometry is in dialog units, converted with the surface's base units, so SetUnits
    // must come before this call or the default 6 by 13 is used.
    widget->setGeometry(DialogToPixels(QRect(c.x, c.y, c.cx, c.cy), m_units));
    widget->setProperty(kIdProperty, c.id);
    SetWindowStyle(widget, c.style, c.exStyle);
    if (auto* button = dynamic_cast<QAbstractButton*>(widget)) {
      // The connection is tied to the button's lifetime; each click sends BN_CLICKED with the
      // button's id to the owner.
      QObject::connect(button, &QAbstractButton::clicked, button, [button] { RouteCommand(button, BN_CLICKED); });
    }
    ControlEntry entry{c.id, c.kind, c.style, widget, MakeWrapper(c.kind)};
    entry.wrapper->m_hWnd = widget;
    if (c.kind == ControlKind::Icon) {
      // An icon control's template text holds its icon resource number as decimal text; text that
      // is not a number gives 0 through atoi.
      static_cast<IconLabel*>(widget)->SetIcon(LoadIconResource(static_cast<UINT>(std::atoi(c.text))));
    }
    m_controls.push_back(std::move(entry));
  }
  // Automatic radio buttons are exclusive within their group: from a
  // control marked WS_GROUP up to the next one.
  QButtonGroup* group = nullptr;
  for (const ControlEntry& entry : m_controls) {
    // A WS_GROUP control ends the current radio group even when it is not a radio button. For
    // example, radios A (WS_GROUP) and B, then a static with WS_GROUP, then radio C: A and B share
    // a group, and C starts a new one.
    if (entry.style & WS_GROUP) group = nullptr;
    if (entry.kind != ControlKind::RadioButton || (entry.style & BS_TYPEMASK) != BS_AUTORADIOBUTTON) continue;
    if (!group) {
      // Parented to the surface widget, so the group is deleted along with it.
      group = new QButtonGroup(m_self);
      group->setExclusive(true);
    }
    group->addButton(static_cast<QAbstractButton*>(entry.widget.data()));
  }
}

QWidget* WindowSurface::Control(int id) const {
  for (const ControlEntry& entry : m_controls) {
    // Entries whose widget Qt has already deleted read as null through the QPointer and are
    // skipped; with duplicate ids, the first live one wins.
    if (entry.id == id && entry.widget) return entry.widget;
  }
  return nullptr;
}

CWnd* WindowSurface::Wrapper(const QWidget* control) const {
  for (const ControlEntry& entry : m_controls) {
    if (entry.widget == control) return entry.wrapper.get();
  }
  return nullptr;
}

std::vector<QWidget*> WindowSurface::GroupFrom(int firstId) const {
  std::vector<QWidget*> group;
  for (size_t i = 0; i < m_controls.size(); ++i) {
    if (m_controls[i].id != firstId) continue;
    group.push_back(m_controls[i].widget);
    // Runs from the first control with that id up to, but not including, the next control carrying
    // WS_GROUP; an unknown id gives an empty list.
    for (size_t j = i + 1; j < m_controls.size() && !(m_controls[j].style & WS_GROUP); ++j) {
      group.push_back(m_controls[j].widget);
    }
    break;
  }
  return group;
}

void WindowSurface::PopupSystemMenu(QPoint globalPos) {
  if (!m_owner) return;
  CMenu* menu = m_owner->GetSystemMenu(FALSE);
  if (!menu) return;
  QMenu popup;
  for (const CMenu::Item& item : menu->Items()) {
    if (item.flags & MF_SEPARATOR) {
      popup.addSeparator();
    } else {
      QAction* action = popup.addAction(QString::fromUtf8(item.text.c_str()));
      action->setData(item.id);
    }
  }
  QAction* chosen = popup.exec(globalPos);
  // The owner is checked again after exec, because the menu's own event loop can let the window be
  // destroyed, which clears m_owner.
  if (chosen && m_owner) m_owner->SendMessage(WM_SYSCOMMAND, chosen->data().toUInt(), 0);
}

void WindowSurface::HandlePaint() {
  PaintScope scope(m_self);
  if (m_owner && !m_destroyed) m_owner->OnPaint();
}

void WindowSurface::HandleDestroy() {
  // Both frame destructors call this; the flag makes any later call return at once.
  if (m_destroyed) return;
  if (CWnd* owner = m_owner) {
    owner->OnDestroy();
    m_owner = nullptr;
    // m_hWnd is cleared only while it still points at this widget, so an owner already bound to
    // another window keeps that binding.
    if (owner->m_hWnd == m_self) owner->m_hWnd = nullptr;
  }
  m_destroyed = true;
  for (ControlEntry& entry : m_controls) {
    // Blocking signals keeps controls torn down with the widget from sending commands into the
    // owner, and each wrapper loses its window.
    if (entry.widget) entry.widget->blockSignals(true);
    entry.wrapper->m_hWnd = nullptr;
  }
}

ChildFrame::ChildFrame(QWidget* parent) : QWidget(parent), WindowSurface(this) { setAutoFillBackground(true); }

// This runs before QWidget's destructor deletes the child controls, so the owner's OnDestroy still
// finds them.
ChildFrame::~ChildFrame() { HandleDestroy(); }

void ChildFrame::paintEvent(QPaintEvent*) { HandlePaint(); }

DialogFrame::DialogFrame(QWidget* parent) : QDialog(parent), WindowSurface(this) {}

DialogFrame::~DialogFrame() { HandleDestroy(); }

void DialogFrame::paintEvent(QPaintEvent*) { HandlePaint(); }

// Escape, the close box and Alt+F4 are the Cancel command, as on the
// platform; the dialog object decides whether the window closes.
void DialogFrame::reject() {
  if (Owner()) {
    Owner()->OnCommand(IDCANCEL, BN_CLICKED);
  } else {
    QDialog::reject();
  }
}

void DialogFrame::closeEvent(QCloseEvent* event) {
  // The close is always refused here; the owner's handling of WM_CLOSE decides whether the window
  // goes.
  event->ignore();
  if (Owner()) Owner()->SendMessage(WM_CLOSE);
}

void DialogFrame::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space && (event->modifiers() & Qt::AltModifier)) {
    PopupSystemMenu(mapToGlobal(QPoint(0, 0)));
    return;
  }
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && Owner()) {
    // Enter presses the focused push button, else the default one, else OK.
    if (auto* focused = dynamic_cast<QPushButton*>(focusWidget()); focused && !focused->isCheckable()) {
      focused->click();
      return;
    }
    // With several default push buttons, the last one in template order wins; with none, the
    // command is IDOK.
    int command = IDOK;
    for (const ControlEntry& entry : Controls()) {
      if (entry.kind == ControlKind::PushButton && (entry.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
        command = entry.id;
      }
    }
    Owner()->OnCommand(command, BN_CLICKED);
    return;
  }
  QDialog::keyPressEvent(event);
}

void DialogFrame::contextMenuEvent(QContextMenuEvent* event) {
  // A right-click over a child control is left to that control; only the dialog's bare background
  // opens the system menu.
  if (childAt(event->pos())) {
    event->ignore();
    return;
  }
  PopupSystemMenu(event->globalPos());
}

void RouteCommand(QWidget* control, UINT code) {
  WindowSurface* surface = control ? SurfaceOf(control->parentWidget()) : nullptr;
  if (!surface || surface->IsDestroying() || !surface->Owner()) return;
  surface->Owner()->OnCommand(ControlId(control), code);
}

LRESULT RouteNotify(QWidget* control, NMHDR* header) {
  WindowSurface* surface = control ? SurfaceOf(control->parentWidget()) : nullptr;
  if (!surface || surface->IsDestroying() || !surface->Owner()) return 0;
  // The result starts at 0, so an owner that never sets it answers 0.
  LRESULT result = 0;
  surface->Owner()->OnNotify(ControlId(control), header, &result);
  return result;
}

}  // namespace qvl::ui
