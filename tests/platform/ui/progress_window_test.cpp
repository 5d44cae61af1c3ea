// Work run with a progress window: the window shows the work's latest words
// once its delay has passed, and goes away with the work; quick work shows
// none. The work here waits until the test has seen the window, so nothing
// depends on how fast the machine is.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <future>
#include <optional>
#include <string>

#include "platform/ui/progress_window.h"

namespace {

// The progress window's text while it is shown, or nullopt.
std::optional<std::string> ShownProgress() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() != "progressWindow" || !w->isVisible()) continue;
    if (auto* label = w->findChild<QLabel*>("progressText")) return label->text().toStdString();
  }
  return std::nullopt;
}

TEST(ProgressWindow, ShowsTheLatestWordsOfWorkThatTakesLong) {
  std::promise<void> seen;
  std::string shownText, shownTitle;
  // Looks for the window from the event loop the work keeps running.
  QTimer look;
  look.setInterval(5);
  QObject::connect(&look, &QTimer::timeout, [&] {
    const auto text = ShownProgress();
    if (!text || *text != "target 3") return;
    shownText = *text;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "progressWindow") shownTitle = w->windowTitle().toStdString();
    look.stop();
    seen.set_value();
  });
  look.start();
  RunWithProgress("Scanning", std::chrono::milliseconds(0), [&](const ProgressReport& report) {
    report("target 2");
    report("target 3");
    seen.get_future().wait();
  });
  EXPECT_EQ(shownText, "target 3");
  EXPECT_EQ(shownTitle, "Scanning");
  EXPECT_FALSE(ShownProgress()) << "the window goes with the work";
}

TEST(ProgressWindow, QuickWorkShowsNoWindow) {
  bool ran = false;
  // A delay no test run reaches: the work is over long before it.
  RunWithProgress("Scanning", std::chrono::hours(1), [&](const ProgressReport& report) {
    report("target 0");
    ran = true;
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ShownProgress());
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_NE(w->objectName(), "progressWindow");
}

}  // namespace
