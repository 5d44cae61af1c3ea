/*
 * Message boxes are shown with QMessageBox unless a process-wide hook takes the call instead.
 * MessageBoxA fills in defaults and picks between the two. The AfxMessageBox overloads add the
 * main window as owner and the application's name as caption.
 */
#include "platform/ui/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "platform/ui/app.h"
#include "platform/ui/cstring.h"

namespace {

MessageBoxHook& Hook() {
  static MessageBoxHook hook;
  return hook;
}

int ShowMessage(const MessageBoxCall& call) {
  // The owner's top-level window is the parent, so the box stays over the whole window.
  QMessageBox box(call.owner ? call.owner->window() : nullptr);
  box.setWindowTitle(QString::fromUtf8(call.caption.c_str()));
  box.setText(QString::fromUtf8(call.text.c_str()));
  // Only the four standard icons are mapped; other icon bits show none.
  switch (call.type & MB_ICONMASK) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  switch (call.type & MB_TYPEMASK) {
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNOCANCEL: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel); break;
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
  }
  switch (box.exec()) {
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    // Any other result, such as the Ok button, reads as IDOK for OK and OK/Cancel boxes, and as
    // IDCANCEL otherwise.
    default: return (call.type & MB_TYPEMASK) == MB_OKCANCEL || (call.type & MB_TYPEMASK) == MB_OK ? IDOK : IDCANCEL;
  }
}

}  // namespace

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
  // The old hook is moved out before the new one is stored, so it can be returned and reinstalled
  // later.
  MessageBoxHook previous = std::move(Hook());
  Hook() = std::move(hook);
  return previous;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  // Null text becomes empty and a null caption becomes "Error" before the hook sees the call.
  MessageBoxCall call{owner, text ? text : "", caption ? caption : "Error", type};
  if (Hook()) return Hook()(call);
  return ShowMessage(call);
}

int AfxMessageBox(LPCSTR text, UINT type, UINT helpId) {
  (void)helpId;  // no help file
  CWinApp* app = AfxGetApp();
  CWnd* main = AfxGetMainWnd();
  // Without a main window the box has no owner; without an application the caption falls back to
  // "Error".
  return MessageBoxA(main ? main->GetSafeHwnd() : nullptr, text, app ? app->m_pszAppName.GetString() : nullptr, type);
}

int AfxMessageBox(UINT promptId, UINT type, UINT helpId) {
  CString text;
  text.LoadString(promptId);
  return AfxMessageBox(text.GetString(), type, helpId);
}
