// Window classes, hidden windows of a class, and finding the window of a
// class that another process owns: what a program needs to keep to a single
// running copy. On this desktop the window of a class is a local socket
// named after the class, the user and the display; another process finds it
// by that name, and a message it sends is answered once the owner's window
// procedure has handled it, one message at a time.
#pragma once

#include <QPointer>
#include <QString>

#include "platform/ui/afx_types.h"
#include "platform/ui/cstring.h"

class QLocalServer;
class QLocalSocket;
class CClassWindow;

using WNDPROC = LRESULT (*)(CClassWindow* window, UINT message, WPARAM wParam, LPARAM lParam);
using ATOM = WORD;

// Class styles.
constexpr UINT CS_VREDRAW = 0x0001u;
constexpr UINT CS_HREDRAW = 0x0002u;

// A class's cursor, brush and menu belong to windows that are shown; a
// window of a class never is, so only its style, procedure and name are
// kept.
struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  LPCSTR lpszClassName;
};

// Registers a class for this process; 0 when the name is empty, there is no
// procedure, or this process has registered the name already.
ATOM RegisterClassA(const WNDCLASSA* windowClass);
BOOL UnregisterClassA(LPCSTR className);

// Default processing: WM_CLOSE destroys the window, anything else is
// ignored.
LRESULT DefWindowProcA(CClassWindow* window, UINT message, WPARAM wParam, LPARAM lParam);

// FindWindowA and SendMessage in one step: sends `message` to the window of
// class `className` that a process of this user owns on this display, and
// waits until that process has handled it, however long that takes. False
// when there is no such window: none, or one left behind by a process that
// died.
BOOL SendMessageToClassWindow(LPCSTR className, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT* result = nullptr);

// A window of a registered class. It is never shown: it exists to be found
// and to take messages.
class CClassWindow {
 public:
  CClassWindow();
  ~CClassWindow();
  CClassWindow(const CClassWindow&) = delete;
  CClassWindow& operator=(const CClassWindow&) = delete;

  // Creates the window of `className` (registered by this process) with
  // `title`; style, place and size are taken as the platform takes them and
  // mean nothing for a window that is never shown. False when the class is
  // unknown, the window exists, or another live process owns a window of the
  // class already. A name left behind by a process that died is taken over.
  BOOL Create(LPCSTR className, LPCSTR title, DWORD style, int x, int y, int width, int height);
  BOOL IsWindow() const;
  CString GetWindowText() const;

  // Runs the class's procedure for `message`.
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  // WM_DESTROY reaches the procedure, then the window goes; other processes
  // no longer find it.
  BOOL DestroyWindow();

  // Where the window of `className` is found on this desktop: the class
  // name, the user and the display.
  static QString EndpointName(LPCSTR className);

 private:
  void OnConnection();
  void OnReadable(QLocalSocket* socket);

  QPointer<QLocalServer> m_server;
  WNDPROC m_procedure = nullptr;
  CString m_title;
  int m_answering = 0;  // inside a message from another process
};
