// The tool's start-up, run as a program of its own with what a person would
// see written to stdout, one line each: "window TITLE" for every top-level
// window shown, "message TYPE CAPTION|TEXT" for every message box (answered
// at once with OK), and "exit CODE" at the end. Lines on stdin steer the
// running main dialog: "state" prints "state iconic=0|1", "minimize" minimises
// it first, "quit" ends it as its close box would, and so does the end of
// stdin: a copy that should not have run never waits for anybody.
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cstdio>
#include <string>

#include "tool/shell/qvltools.h"
#include "tool/shell/qvltoolsDlg.h"

CQvltoolsApp theApp;

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class WindowWatcher : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget && widget->isWindow()) Say("window " + widget->windowTitle().toStdString());
    }
    return false;
  }
};

void SayState() {
  if (!mainDialog || !mainDialog->GetSafeHwnd()) {
    Say("state none");
    return;
  }
  Say(std::string("state iconic=") + (mainDialog->IsIconic() ? "1" : "0"));
}

void OnCommandLine(const std::string& command) {
  if (command == "state") {
    SayState();
  } else if (command == "minimize") {
    if (mainDialog) mainDialog->ShowWindow(SW_MINIMIZE);
    SayState();
  } else if (command == "quit") {
    if (mainDialog) mainDialog->SendMessage(WM_CLOSE);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  WindowWatcher watcher;
  application.installEventFilter(&watcher);
  SetMessageBoxHook([](const MessageBoxCall& call) {
    Say("message " + std::to_string(call.type) + " " + call.caption + "|" + call.text);
    return IDOK;
  });

  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
    char buffer[256];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      OnCommandLine("quit");
      return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      OnCommandLine(line);
    }
  });

  int code = AfxWinMain(argc, argv);
  Say("exit " + std::to_string(code));
  return code;
}
