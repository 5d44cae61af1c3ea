// Windows of a class found from elsewhere: the sender runs on a thread of its
// own, as another process would, while this thread answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/window_class.h"

namespace {

struct Seen {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool operator==(const Seen&) const = default;
};
std::vector<Seen> seen;

LRESULT RecordingProc(CClassWindow* window, UINT message, WPARAM wParam, LPARAM lParam) {
  seen.push_back({message, wParam, lParam});
  if (message == WM_USER + 1) return static_cast<LRESULT>(wParam * 2);
  return DefWindowProcA(window, message, wParam, lParam);
}

// A class name no other test process uses.
std::string UniqueClass(const char* base) { return std::string(base) + "-" + std::to_string(getpid()); }

class WindowClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    const WNDCLASSA windowClass{CS_HREDRAW | CS_VREDRAW, &RecordingProc, className.c_str()};
    ASSERT_NE(RegisterClassA(&windowClass), 0);
  }
  void TearDown() override { UnregisterClassA(className.c_str()); }

  // Sends from another thread and answers here until the sender is done.
  BOOL SendFromElsewhere(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    std::atomic<bool> done{false};
    BOOL sent = FALSE;
    std::thread sender([&] {
      sent = SendMessageToClassWindow(className.c_str(), message, wParam, lParam, result);
      done = true;
      QCoreApplication::instance()->thread()->eventDispatcher()->wakeUp();
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    sender.join();
    return sent;
  }

  std::string className = UniqueClass("QvlTestClass");
};

TEST_F(WindowClassTest, AMessageFromElsewhereIsAnsweredByTheClassProcedure) {
  CClassWindow window;
  ASSERT_TRUE(window.Create(className.c_str(), "", WS_OVERLAPPED, 110, 110, 110, 110));
  EXPECT_TRUE(window.IsWindow());
  LRESULT result = 0;
  ASSERT_TRUE(SendFromElsewhere(WM_USER + 1, 21, -3, &result));
  EXPECT_EQ(result, 42);
  EXPECT_EQ(seen, (std::vector<Seen>{{WM_USER + 1, 21, -3}}));

  // Closed from elsewhere: the procedure hears of the destruction, and the
  // window is not found any more.
  seen.clear();
  ASSERT_TRUE(SendFromElsewhere(WM_CLOSE, 0, 0, &result));
  EXPECT_EQ(seen, (std::vector<Seen>{{WM_CLOSE, 0, 0}, {WM_DESTROY, 0, 0}}));
  EXPECT_FALSE(window.IsWindow());
  EXPECT_FALSE(SendMessageToClassWindow(className.c_str(), WM_USER + 1, 1, 0));
}

TEST_F(WindowClassTest, OneWindowOfAClassAtATime) {
  CClassWindow first;
  ASSERT_TRUE(first.Create(className.c_str(), "first", WS_OVERLAPPED, 0, 0, 10, 10));
  EXPECT_EQ(first.GetWindowText(), "first");
  CClassWindow second;
  EXPECT_FALSE(second.Create(className.c_str(), "second", WS_OVERLAPPED, 0, 0, 10, 10));
  EXPECT_FALSE(first.Create(className.c_str(), "again", WS_OVERLAPPED, 0, 0, 10, 10));

  // Once the first has gone, the class is free again.
  EXPECT_TRUE(first.DestroyWindow());
  EXPECT_FALSE(first.DestroyWindow());
  EXPECT_EQ(seen, (std::vector<Seen>{{WM_DESTROY, 0, 0}}));
  EXPECT_TRUE(second.Create(className.c_str(), "second", WS_OVERLAPPED, 0, 0, 10, 10));
  EXPECT_EQ(second.SendMessage(WM_USER + 1, 5), 10);  // from this process, straight to the procedure
}

TEST_F(WindowClassTest, ClassesAreRegisteredOncePerNameAndNeededForAWindow) {
  const WNDCLASSA again{0, &RecordingProc, className.c_str()};
  EXPECT_EQ(RegisterClassA(&again), 0);
  const WNDCLASSA withoutProcedure{0, nullptr, "QvlTestNoProcedure"};
  EXPECT_EQ(RegisterClassA(&withoutProcedure), 0);
  const WNDCLASSA withoutName{0, &RecordingProc, ""};
  EXPECT_EQ(RegisterClassA(&withoutName), 0);

  CClassWindow window;
  const std::string unknown = UniqueClass("QvlTestUnregistered");
  EXPECT_FALSE(window.Create(unknown.c_str(), "", WS_OVERLAPPED, 0, 0, 10, 10));
  EXPECT_FALSE(SendMessageToClassWindow(unknown.c_str(), WM_USER + 1, 1, 0));
  EXPECT_TRUE(UnregisterClassA(className.c_str()));
  EXPECT_FALSE(window.Create(className.c_str(), "", WS_OVERLAPPED, 0, 0, 10, 10));
}

}  // namespace
