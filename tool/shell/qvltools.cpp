#include "tool/shell/qvltools.h"

#include "resources/application_resources.h"
#include "tool/scsi/AspiBinding.h"
#include "tool/shell/qvltoolsDlg.h"

CQvltoolsDlg* mainDialog = nullptr;

namespace {

constexpr const char* kMissingLibraryText = "Required DLL not found: WNASPI32.DLL";

// A missing library ends the run with an error code, for scripts.
constexpr int kExitLibraryMissing = 1;

}  // namespace

LRESULT MarkerWindowProc(CClassWindow* marker, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_RESTOREAPP:
      // Only a minimised dialog comes back; an open one stays where it is.
      if (mainDialog && mainDialog->GetSafeHwnd() && mainDialog->IsIconic()) mainDialog->ShowWindow(SW_RESTORE);
      return 0;
    default: return DefWindowProcA(marker, message, wParam, lParam);
  }
}

CQvltoolsApp::CQvltoolsApp() : CWinApp("qvltools") {}

CQvltoolsApp::~CQvltoolsApp() = default;

BOOL CQvltoolsApp::InitInstance() {
  m_exitCode = 0;
  // The framework finds the dialogs, texts and pictures here from now on.
  AfxSetResourceProvider(&qvl::res::ApplicationResources());
  if (SendMessageToClassWindow(kMarkerClassName, WM_RESTOREAPP, 0, 0)) return FALSE;

  // Unchecked: without a marker the tool runs on, only later copies do not
  // find it.
  const WNDCLASSA markerClass{CS_HREDRAW | CS_VREDRAW, &MarkerWindowProc, kMarkerClassName};
  RegisterClassA(&markerClass);
  m_marker.Create(kMarkerClassName, "", WS_OVERLAPPED, 110, 110, 110, 110);

  m_hAspiLibrary = LoadLibraryA("wnaspi32.dll");
  // A library without both entry points could run no command: it counts as
  // missing.
  if (m_hAspiLibrary && !BindAspiEntryPoints(m_hAspiLibrary)) {
    FreeLibrary(m_hAspiLibrary);
    m_hAspiLibrary = nullptr;
  }
  if (!m_hAspiLibrary) {
    MessageBoxA(nullptr, kMissingLibraryText, nullptr, MB_OK | MB_ICONSTOP);
    m_marker.DestroyWindow();
    m_exitCode = kExitLibraryMissing;
    return FALSE;
  }

  {
    CQvltoolsDlg dlg;
    // Not part of every pass-through library: without it, nothing is said.
    if (auto fellBack = reinterpret_cast<int (*)()>(GetProcAddress(m_hAspiLibrary, "QvlAspiEmulatedFallback"))) {
      dlg.m_bEmulatedDevices = fellBack() != 0;
    }
    m_pMainWnd = &dlg;
    mainDialog = &dlg;
    dlg.DoModal();
    // The dialog's teardown has freed the records and the sheet; the
    // object itself goes at the end of this block.
    m_pMainWnd = nullptr;
    mainDialog = nullptr;
  }

  UnbindAspiEntryPoints();
  FreeLibrary(m_hAspiLibrary);
  m_hAspiLibrary = nullptr;
  m_marker.SendMessage(WM_CLOSE);
  return FALSE;
}

int CQvltoolsApp::ExitInstance() { return m_exitCode; }

CAboutDlg::CAboutDlg() : CDialog(IDD) {}

CAboutDlg::~CAboutDlg() = default;
