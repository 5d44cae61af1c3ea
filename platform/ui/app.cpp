/*
 * Keeps a pointer to the one application object, set by its constructor and cleared by its
 * destructor, and runs it from AfxWinMain. AfxWinMain makes the toolkit application if none
 * exists, applies the classic style, calls InitInstance, then Run, which runs the message loop and
 * then ExitInstance.
 */
#include "platform/ui/app.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <memory>

#include "platform/ui/gdi.h"

namespace {
CWinApp* theApp = nullptr;
}

CWinApp::CWinApp(LPCSTR appName) : m_pszAppName(appName ? appName : "") { theApp = this; }

CWinApp::~CWinApp() {
  if (theApp == this) theApp = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

int CWinApp::Run() {
  int code = QApplication::exec();
  int exitCode = ExitInstance();
  // A non-zero code from the loop, such as one passed to PostQuitMessage, wins over ExitInstance's
  // result.
  return code != 0 ? code : exitCode;
}

HICON CWinApp::LoadIcon(UINT id) const { return LoadIconResource(id); }

CWinApp* AfxGetApp() { return theApp; }

CWnd* AfxGetMainWnd() { return theApp ? theApp->m_pMainWnd : nullptr; }

void PostQuitMessage(int exitCode) { QCoreApplication::exit(exitCode); }

void UseClassicControlStyle() {
  if (QStyle* classic = QStyleFactory::create(QStringLiteral("Windows"))) QApplication::setStyle(classic);
}

int AfxWinMain(int argc, char** argv) {
  std::unique_ptr<QApplication> application;
  if (!QApplication::instance()) application = std::make_unique<QApplication>(argc, argv);
  UseClassicControlStyle();
  CWinApp* app = AfxGetApp();
  if (!app) return 1;
  if (app->m_pszAppName.IsEmpty() && argc > 0) app->m_pszAppName = QApplication::applicationName().toStdString();
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}
