/*
 * Runs the work on a worker thread while the caller spins a local event loop, so windows keep
 * repainting. Reports go through a mutex-guarded string shared by both sides. A delayed timer
 * shows a modal window only if the work is still running, and a 100 ms timer then copies the
 * latest text into it. The worker ends the loop by posting a quit, and the caller joins it before
 * returning.
 */
#include "platform/ui/progress_window.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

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
  if (QApplication::instance() == nullptr) {
    work(report);
    return;
  }

  QEventLoop loop;
  std::thread worker([&] {
    work(report);
    shared->done = true;
    // Queued, so quit runs on the caller's thread; if the loop has not started yet, the request
    // waits in the event queue.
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
  // With the window as context, the callback is dropped if the function returns before the delay
  // passes.
  QTimer::singleShot(delay, &window, [&] {
    if (shared->done) return;
    refresh();
    window.show();
    poll.start();
  });
  if (!shared->done) loop.exec();
  worker.join();
}
