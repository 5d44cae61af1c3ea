// The application object: one per program, with a start-up hook. A start-up
// hook that returns false ends the program once it returns.
#pragma once

#include "platform/ui/cstring.h"
#include "platform/ui/wnd.h"

class CWinApp {
 public:
  explicit CWinApp(LPCSTR appName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual BOOL InitInstance();
  virtual int ExitInstance();
  // The message loop, for an application whose start-up hook returned true.
  virtual int Run();

  HICON LoadIcon(UINT id) const;

  CWnd* m_pMainWnd = nullptr;
  CString m_pszAppName;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();

// Ends the running message loop with `exitCode`; outside a loop it does
// nothing.
void PostQuitMessage(int exitCode);

// The platform's classic control look: etched group boxes, dotted tree lines
// with expand buttons, sunken pressed buttons. AfxWinMain applies it.
void UseClassicControlStyle();

// Makes the toolkit's application object, runs the start-up hook, and the
// message loop if the hook returned true; the result is the exit code.
int AfxWinMain(int argc, char** argv);
