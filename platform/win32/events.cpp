#include "platform/win32/events.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "platform/win32/clock.h"

namespace {

struct Event {
  bool manualReset;
  bool signalled;
  std::condition_variable cv;
};

// Handles are numbers that are never reused, so a closed or made-up handle
// is caught instead of touching freed memory. Guarded by the clock's mutex.
std::map<std::uintptr_t, std::shared_ptr<Event>>& Table() {
  static auto* table = new std::map<std::uintptr_t, std::shared_ptr<Event>>;
  return *table;
}
std::uintptr_t g_nextHandle = 0x100;
std::atomic<int> g_failNext{0};

std::shared_ptr<Event> LookUpLocked(HANDLE h, const char* call) {
  auto it = Table().find(reinterpret_cast<std::uintptr_t>(h));
  if (it == Table().end()) {
    std::fprintf(stderr, "%s: invalid event handle %p\n", call, h);
    std::abort();
  }
  return it->second;
}

}  // namespace

extern "C" {

HANDLE CreateEventA(LPVOID, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (name != nullptr) return nullptr;  // named events are not part of this stand-in
  for (int n = g_failNext.load(); n > 0;) {
    if (g_failNext.compare_exchange_weak(n, n - 1)) return nullptr;
  }
  auto e = std::make_shared<Event>();
  e->manualReset = manualReset != FALSE;
  e->signalled = initialState != FALSE;
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  std::uintptr_t h = g_nextHandle;
  g_nextHandle += 4;
  Table().emplace(h, std::move(e));
  return reinterpret_cast<HANDLE>(h);
}

BOOL SetEvent(HANDLE h) {
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  qvl::win32::SetEventWhileLocked(h);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  LookUpLocked(h, "ResetEvent")->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  qvl::Clock& clock = qvl::CurrentClock();
  std::unique_lock lock(clock.Mutex());
  std::shared_ptr<Event> e = LookUpLocked(h, "WaitForSingleObject");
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
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  LookUpLocked(h, "CloseHandle");
  Table().erase(reinterpret_cast<std::uintptr_t>(h));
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

void SetEventWhileLocked(HANDLE h) {
  std::shared_ptr<Event> e = LookUpLocked(h, "SetEvent");
  e->signalled = true;
  qvl::CurrentClock().NotifyAll(e->cv);
}

void FailNextCreateEvents(int count) { g_failNext = count; }

int OpenEventCount() {
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  return static_cast<int>(Table().size());
}

}  // namespace qvl::win32
