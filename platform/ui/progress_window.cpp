#include "platform/ui/progress_window.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win32/clock.h"

namespace {

// What the worker reports and the window shows, shared between the two.
struct Shared {
  std::mutex mutex;
  std::string text;
  std::atomic<bool> done{false};
};

}  // namespace

void RunWithProgress(const std::string& title, std::chrono::milliseconds delay,
                     const std::function<void(const ProgressReport& report)>& work) {
  auto shared = std::make_shared<Shared>();
  const ProgressReport report = [shared](const std::string& text) {
    std::lock_guard lock(shared->mutex);
    shared->text = text;
  };
  // On virtual time the work runs in place: time moves only while every
  // thread that takes part waits on the clock, and an event loop keeps the
  // caller's thread busy, so the work would wait for ever.
  if (QApplication::instance() == nullptr || dynamic_cast<qvl::VirtualClock*>(&qvl::CurrentClock()) != nullptr) {
    work(report);
    return;
  }

  QEventLoop loop;
  std::thread worker([&] {
    work(report);
    shared->done = true;
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  });

  QWidget window(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
  window.setObjectName("progressWindow");
  window.setWindowTitle(QString::fromStdString(title));
  window.setWindowModality(Qt::ApplicationModal);
  auto* label = new QLabel(&window);
  label->setObjectName("progressText");
  label->setMinimumWidth(320);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(label);

  auto refresh = [&] {
    std::lock_guard lock(shared->mutex);
    label->setText(QString::fromStdString(shared->text));
  };
  QTimer poll;
  poll.setInterval(100);
  QObject::connect(&poll, &QTimer::timeout, refresh);
  QTimer::singleShot(delay, &window, [&] {
    if (shared->done) return;
    refresh();
    window.adjustSize();
    // Where the main window will come: the middle of the screen.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      window.move(screen->availableGeometry().center() - window.rect().center());
    }
    window.show();
    poll.start();
  });
  if (!shared->done) loop.exec();
  worker.join();
}
