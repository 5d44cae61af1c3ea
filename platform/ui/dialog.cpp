/*
 * Implements dialog data exchange and the dialog object's life cycle on Qt widgets. A CDialog
 * builds its window from a DialogTemplate, scaling dialog units to pixels by the template's font,
 * then runs OnInitDialog, whose default loads members into controls through UpdateData(FALSE) and
 * DoDataExchange. DoModal runs the frame's exec loop until EndDialog calls done; outside that loop
 * EndDialog only hides the window. OnOK saves members through UpdateData(TRUE) and ends the dialog
 * only when no DDX_ function called Fail.
 */
#include "platform/ui/dialog.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QScreen>

#include "platform/ui/app.h"
#include "platform/ui/button_state.h"
#include "platform/ui/dialog_units.h"
#include "platform/ui/message_box.h"
#include "platform/ui/surface.h"
#include "platform/ui/resource_provider.h"

using qvl::ui::SurfaceOf;
using qvl::ui::WindowSurface;

namespace {

// The framework's own prompt for text that is not an integer of the
// member's type.
constexpr const char* kParseIntPrompt = "Please enter an integer.";

}  // namespace

// ---- data exchange

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
  // A control bound by an earlier exchange is left alone; a missing dialog item fails the exchange
  // instead of binding.
  if (control.GetSafeHwnd()) return;
  CWnd* item = pDX->m_pDlgWnd->GetDlgItem(id);
  if (!item) {
    pDX->Fail();
    return;
  }
  control.Attach(item->GetSafeHwnd());
}

void DDX_Radio(CDataExchange* pDX, int firstId, int& value) {
  WindowSurface* surface = SurfaceOf(pDX->m_pDlgWnd->GetSafeHwnd());
  if (!surface) {
    pDX->Fail();
    return;
  }
  // Only checkable buttons of the group count, in the order GroupFrom gives them; a button's
  // position is its value.
  std::vector<QAbstractButton*> radios;
  for (QWidget* widget : surface->GroupFrom(firstId)) {
    if (auto* button = dynamic_cast<QAbstractButton*>(widget); button && button->isCheckable()) radios.push_back(button);
  }
  if (pDX->m_bSaveAndValidate) {
    // The value stays -1 when no button is checked.
    value = -1;
    for (size_t i = 0; i < radios.size(); ++i) {
      if (radios[i]->isChecked()) {
        value = static_cast<int>(i);
        break;
      }
    }
    return;
  }
  // Every button but the chosen one is unchecked first, so a value of -1 or out of range leaves
  // the whole group clear.
  for (size_t i = 0; i < radios.size(); ++i) {
    if (static_cast<int>(i) != value) qvl::ui::SetButtonChecked(radios[i], false);
  }
  if (value >= 0 && value < static_cast<int>(radios.size())) {
    qvl::ui::SetButtonChecked(radios[static_cast<size_t>(value)], true);
  }
}

void DDX_Check(CDataExchange* pDX, int id, int& value) {
  if (pDX->m_bSaveAndValidate) {
    value = static_cast<int>(pDX->m_pDlgWnd->IsDlgButtonChecked(id));
  } else {
    pDX->m_pDlgWnd->CheckDlgButton(id, static_cast<UINT>(value));
  }
}

void DDX_Text(CDataExchange* pDX, int id, CString& value) {
  if (pDX->m_bSaveAndValidate) {
    pDX->m_pDlgWnd->GetDlgItemText(id, value);
  } else {
    pDX->m_pDlgWnd->SetDlgItemText(id, value);
  }
}

void DDX_Text(CDataExchange* pDX, int id, int& value) {
  if (pDX->m_bSaveAndValidate) {
    BOOL ok = FALSE;
    // TRUE asks for a signed read; the UINT result is cast back to int.
    const UINT read = pDX->m_pDlgWnd->GetDlgItemInt(id, &ok, TRUE);
    if (!ok) {
      // The member keeps its value; the person is told, as the framework
      // tells them, and the exchange fails.
      AfxMessageBox(kParseIntPrompt, MB_OK | MB_ICONEXCLAMATION);
      pDX->Fail();
      return;
    }
    value = static_cast<int>(read);
  } else {
    pDX->m_pDlgWnd->SetDlgItemInt(id, static_cast<UINT>(value), TRUE);
  }
}

// ---- dialogs

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() = default;

BOOL CDialog::CreateFromTemplate(const qvl::ui::DialogTemplate& dialog, QWidget* parent, bool child) {
  const QFont font = DialogFont(dialog.pointSize);
  const DialogBaseUnits units = BaseUnitsFor(font);
  // Only the size comes from the template's cx and cy; with units {7, 16}, 200 by 100 dialog units
  // become 350 by 200 pixels.
  const QSize size = DialogToPixels(QRect(0, 0, dialog.cx, dialog.cy), units).size();
  QWidget* widget = nullptr;
  WindowSurface* surface = nullptr;
  // A child frame is placed at the template's x, y inside its parent; a top-level frame is not
  // moved here.
  if (child) {
    auto* frame = new qvl::ui::ChildFrame(parent);
    frame->resize(size);
    frame->move(DialogToPixels(QRect(dialog.x, dialog.y, 0, 0), units).topLeft());
    widget = frame;
    surface = frame;
  } else {
    auto* frame = new qvl::ui::DialogFrame(parent);
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (dialog.style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (dialog.style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
    frame->setWindowFlags(flags);
    frame->setFixedSize(size);  // no sizing frame in any template
    widget = frame;
    surface = frame;
  }
  widget->setFont(font);
  widget->setWindowTitle(QString::fromUtf8(dialog.caption ? dialog.caption : ""));
  qvl::ui::SetWindowStyle(widget, dialog.style, dialog.exStyle);
  surface->SetUnits(units);
  surface->SetOwner(this);
  surface->BuildControls(dialog);
  return TRUE;
}

INT_PTR CDialog::DoModal() {
  const qvl::ui::DialogTemplate* dialog = qvl::ui::FindDialogTemplate(m_nIDTemplate);
  // A missing template, or a window that already exists, returns -1 without creating anything.
  if (!dialog || m_hWnd) return -1;
  CWnd* owner = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
  // When this dialog is itself the main window it would own itself, so it gets no owner instead.
  if (owner == this) owner = nullptr;
  QWidget* parent = owner && owner->GetSafeHwnd() ? owner->GetSafeHwnd()->window() : nullptr;
  CreateFromTemplate(*dialog, parent, false);
  auto* frame = static_cast<qvl::ui::DialogFrame*>(m_hWnd.data());
  frame->setModal(true);
  // These are reset before OnInitDialog so that an EndDialog from there is seen: the loop is
  // skipped and that result is returned.
  m_nModalResult = -1;
  m_endRequested = false;
  OnInitDialog();
  if (!m_endRequested && m_hWnd) {
    if (dialog->style & DS_CENTER) {
      frame->adjustSize();
      CenterWindow(owner);
    }
    // The flag makes EndDialog end exec through done() rather than hide the window.
    m_inModalLoop = true;
    frame->exec();
    m_inModalLoop = false;
  }
  // The window is destroyed on every path past creation, including when OnInitDialog ended the
  // dialog before the loop.
  DestroyWindow();
  return m_nModalResult;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
  m_nIDTemplate = templateId;
  const qvl::ui::DialogTemplate* dialog = qvl::ui::FindDialogTemplate(templateId);
  if (!dialog) return FALSE;
  return CreateIndirect(*dialog, parent);
}

BOOL CDialog::CreateIndirect(const qvl::ui::DialogTemplate& dialog, CWnd* parent) {
  if (m_hWnd) return FALSE;
  m_pParentWnd = parent;
  QWidget* parentWidget = parent ? parent->GetSafeHwnd() : nullptr;
  // A WS_CHILD template without a parent becomes a top-level window, owned by nothing; any other
  // parent's top window owns a top-level dialog.
  const bool child = (dialog.style & WS_CHILD) && parentWidget;
  CreateFromTemplate(dialog, child ? parentWidget : (parentWidget ? parentWidget->window() : nullptr), child);
  m_endRequested = false;
  OnInitDialog();
  if (m_hWnd && (dialog.style & WS_VISIBLE)) {
    // Only visible top-level dialogs are centred; a child keeps the template's place.
    if (!child && (dialog.style & DS_CENTER)) CenterWindow(parent);
    m_hWnd->show();
  }
  return m_hWnd != nullptr;
}

void CDialog::EndDialog(int result) {
  m_nModalResult = result;
  m_endRequested = true;
  // Outside the modal loop, for a modeless dialog or an EndDialog from a modal dialog's
  // OnInitDialog, the window is only hidden; DoModal then skips its loop on m_endRequested.
  if (m_inModalLoop) {
    if (auto* frame = dynamic_cast<qvl::ui::DialogFrame*>(m_hWnd.data())) frame->done(result);
  } else if (m_hWnd) {
    m_hWnd->hide();
  }
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  // A failed exchange leaves the dialog open and the result unchanged.
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
  // Without a window there is nothing to exchange, so FALSE is returned. A fresh CDataExchange
  // each call keeps one failure from carrying into the next.
  if (!m_hWnd) return FALSE;
  CDataExchange exchange(this, saveAndValidate);
  DoDataExchange(&exchange);
  return !exchange.Failed();
}

void CDialog::DoDataExchange(CDataExchange* pDX) {
  (void)pDX;  // a dialog without members to exchange
}

void CDialog::MapDialogRect(LPRECT rect) const {
  if (!rect) return;
  WindowSurface* surface = Surface();
  // Without a surface, the units of the default 8-point dialog font are used. With units {7, 16},
  // the rect 0, 0, 40, 14 becomes 0, 0, 70, 28.
  DialogBaseUnits units = surface ? surface->Units() : BaseUnitsFor(DialogFont());
  rect->left = MulDiv(rect->left, units.cx, 4);
  rect->right = MulDiv(rect->right, units.cx, 4);
  rect->top = MulDiv(rect->top, units.cy, 8);
  rect->bottom = MulDiv(rect->bottom, units.cy, 8);
}

BOOL CDialog::OnCommand(int id, UINT code) {
  // The base class handles a command first; only an unhandled BN_CLICKED from IDOK or IDCANCEL
  // reaches OnOK or OnCancel.
  if (CWnd::OnCommand(id, code)) return TRUE;
  if (code != BN_CLICKED) return FALSE;
  if (id == IDOK) {
    OnOK();
    return TRUE;
  }
  if (id == IDCANCEL) {
    OnCancel();
    return TRUE;
  }
  return FALSE;
}
