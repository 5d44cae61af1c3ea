#include "platform/win32/events.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/win32/clock.h"

namespace {

constexpr std::uint32_t kEventMagic = 0x45564E54;  // "EVNT"

struct Event {
  std::uint32_t magic = kEventMagic;
  bool manualReset;
  bool signalled;
  std::condition_variable cv;
};

std::atomic<int> g_failNext{0};
std::atomic<int> g_open{0};

Event* AsEvent(HANDLE h, const char* call) {
  auto* e = static_cast<Event*>(h);
  if (e == nullptr || e->magic != kEventMagic) {
    std::fprintf(stderr, "%s: invalid event handle %p\n", call, h);
    std::abort();
  }
  return e;
}

}  // namespace

extern "C" {

HANDLE CreateEventA(LPVOID, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (name != nullptr) return nullptr;  // named events are not part of this stand-in
  for (int n = g_failNext.load(); n > 0;) {
    if (g_failNext.compare_exchange_weak(n, n - 1)) return nullptr;
  }
  auto* e = new Event;
  e->manualReset = manualReset != FALSE;
  e->signalled = initialState != FALSE;
  ++g_open;
  return e;
}

BOOL SetEvent(HANDLE h) {
  Event* e = AsEvent(h, "SetEvent");
  qvl::Clock& clock = qvl::CurrentClock();
  std::lock_guard lock(clock.Mutex());
  e->signalled = true;
  clock.NotifyAll(e->cv);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  Event* e = AsEvent(h, "ResetEvent");
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  e->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  Event* e = AsEvent(h, "WaitForSingleObject");
  qvl::Clock& clock = qvl::CurrentClock();
  std::unique_lock lock(clock.Mutex());
  std::optional<qvl::TimePoint> deadline;
  if (milliseconds != INFINITE) deadline = clock.NowLocked() + std::chrono::milliseconds(milliseconds);
  while (!e->signalled) {
    if (deadline && clock.NowLocked() >= *deadline) return WAIT_TIMEOUT;
    clock.WaitUntil(lock, e->cv, deadline);
  }
  if (!e->manualReset) e->signalled = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE h) {
  Event* e = AsEvent(h, "CloseHandle");
  {
    std::lock_guard lock(qvl::CurrentClock().Mutex());
    e->magic = 0;
  }
  delete e;
  --g_open;
  return TRUE;
}

DWORD GetTickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(qvl::CurrentClock().Now());
  return static_cast<DWORD>(ms.count());
}

void Sleep(DWORD milliseconds) {
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  WaitForSingleObject(never, milliseconds);
  CloseHandle(never);
}

}  // extern "C"

namespace qvl::win32 {
void FailNextCreateEvents(int count) { g_failNext = count; }
int OpenEventCount() { return g_open.load(); }
}  // namespace qvl::win32
