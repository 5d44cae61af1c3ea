// The application: one running copy per user and display, the pass-through
// library bound for the whole run, and the main dialog as the whole user
// interface. Also the About box.
#pragma once

#include "platform/ui/afxwin.h"
#include "platform/ui/window_class.h"
#include "platform/win32/loader.h"
#include "resources/resource.h"

class CQvltoolsDlg;

// Asks a later copy's predecessor to show itself again.
constexpr UINT WM_RESTOREAPP = WM_USER + 1000;

// The class of the hidden window whose existence marks a running copy.
constexpr const char* kMarkerClassName = "QuorvelClass";

class CQvltoolsApp : public CWinApp {
 public:
  CQvltoolsApp();
  ~CQvltoolsApp() override;

  // Runs the tool from start to end; always false, so that the program ends
  // as soon as it returns.
  BOOL InitInstance() override;
  int ExitInstance() override;

 private:
  CClassWindow m_marker;
  HMODULE m_hAspiLibrary = nullptr;
  int m_exitCode = 0;
};

// The running main dialog, for the marker to restore it; set before the
// dialog runs.
extern CQvltoolsDlg* mainDialog;

// The marker's procedure: restores a minimised main dialog when a later copy
// asks; ends the event loop when the marker goes.
LRESULT MarkerWindowProc(CClassWindow* marker, UINT message, WPARAM wParam, LPARAM lParam);

class CAboutDlg : public CDialog {
 public:
  enum { IDD = IDD_ABOUTBOX };
  CAboutDlg();
  ~CAboutDlg() override;
};
