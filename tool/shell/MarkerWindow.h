// The marker of a running copy of the tool. On the desktop it stands for a
// hidden window of class "QuorvelClass": a local socket named after that
// class, the user and the display, on which the running copy answers the
// messages a later copy sends it, one at a time, each after it was handled.
#pragma once

#include <QPointer>
#include <QString>

#include "platform/ui/afx_types.h"

class QLocalServer;
class QLocalSocket;

// Asks a later copy's predecessor to show itself again.
constexpr UINT WM_RESTOREAPP = WM_USER + 1000;

constexpr const char* kMarkerClassName = "QuorvelClass";

class CMarkerWindow {
 public:
  using Procedure = LRESULT (*)(CMarkerWindow* marker, UINT message, WPARAM wParam, LPARAM lParam);

  CMarkerWindow();
  ~CMarkerWindow();
  CMarkerWindow(const CMarkerWindow&) = delete;
  CMarkerWindow& operator=(const CMarkerWindow&) = delete;

  // The socket's name: the class name, the user and the display.
  static QString MarkerName(LPCSTR className);

  // Sends `message` to the marker of a running copy and waits until that copy
  // has handled it. False when no copy answers: no marker, or one left behind
  // by a copy that died.
  static bool SendToRunningCopy(LPCSTR className, UINT message, WPARAM wParam, LPARAM lParam,
                                LRESULT* result = nullptr);

  // Starts answering as the marker of this copy; messages go to `procedure`.
  // A socket left behind by a copy that died is replaced. False when the
  // marker could not be made (another copy took the name first, or the
  // socket could not be bound).
  BOOL Create(LPCSTR className, Procedure procedure);
  BOOL IsCreated() const;

  // Runs the procedure for `message`; WM_CLOSE takes the marker down
  // (WM_DESTROY reaches the procedure first).
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  BOOL DestroyWindow();

 private:
  void OnConnection();
  void OnReadable(QLocalSocket* socket);

  QPointer<QLocalServer> m_server;
  Procedure m_procedure = nullptr;
  int m_answering = 0;  // inside a message from another copy
};

// Default processing of a message the marker does not handle.
LRESULT DefMarkerProc(CMarkerWindow* marker, UINT message, WPARAM wParam, LPARAM lParam);
