#include "platform/win32/events.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/win32/clock.h"

namespace {

// Events live in slots that are reused, so that a command's event costs no
// allocation once the table has grown to what the program keeps open. A
// handle carries its slot and the slot's generation, which changes when the
// event is closed: a closed or made-up handle is caught instead of reaching
// another event.
//
// Creating and closing an event take no lock in the common case: a slot is
// only ever reached through its handle, and whoever holds the handle got it
// from its creator, after the creation. `current`, the generation of the open
// event (0 while closed), is atomic so that a stale handle is told apart
// without a race; the rest of the slot is guarded by the clock's mutex while
// the event is open and shared. A thread that hands its event to another
// (SetEvent from a completion thread) must therefore be done with that thread
// before it closes the event: the pass-through library signals a request's
// event before it publishes the request's final status.
struct Event {
  bool manualReset = false;
  bool signalled = false;
  std::atomic<std::uint32_t> current{0};
  std::uint32_t generation = 0;  // the last one handed out; only the creator touches it
  std::condition_variable cv;
};

constexpr std::size_t kChunkSize = 256;
constexpr std::size_t kMaxChunks = 4096;  // a million events open at once

struct Table {
  std::array<Event*, kMaxChunks> chunks{};  // allocated once each, never freed
  // Slots in use so far. Grows under the lock; read without it, after the
  // chunk it covers has been stored.
  std::atomic<std::uint32_t> slots{0};
  std::vector<std::uint32_t> free;  // under the lock

  Event& Slot(std::uint32_t index) { return chunks[index / kChunkSize][index % kChunkSize]; }
};

Table& TheTable() {
  static auto* table = new Table;  // outlives threads that still wait at exit
  return *table;
}

std::atomic<int> g_failNext{0};

// The slot this thread closed last, taken again by its next CreateEventA
// without a lock: a command's event comes and goes on one thread. The
// library is loaded with the program, so the thread's slot is at a fixed
// offset rather than found through a call per access.
constexpr std::uint32_t kNoSpare = 0xFFFFFFFFu;
__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t t_spare = kNoSpare;

static_assert(sizeof(std::uintptr_t) == 8, "a handle holds a slot and a generation");

HANDLE HandleOf(std::uint32_t index, std::uint32_t generation) {
  return reinterpret_cast<HANDLE>(((std::uintptr_t{index} + 1) << 32) | generation);
}

std::uint32_t IndexOf(HANDLE h) {
  return static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(h) >> 32) - 1);
}

[[noreturn]] __attribute__((noinline, cold)) void InvalidHandle(HANDLE h, const char* call) {
  std::fprintf(stderr, "%s: invalid event handle %p\n", call, h);
  std::abort();
}

Event& LookUp(HANDLE h, const char* call) {
  Table& table = TheTable();
  const auto value = reinterpret_cast<std::uintptr_t>(h);
  const std::uintptr_t slot = value >> 32;
  const auto generation = static_cast<std::uint32_t>(value);
  if (slot != 0 && slot <= table.slots.load(std::memory_order_acquire)) {
    Event& e = table.Slot(static_cast<std::uint32_t>(slot - 1));
    if (generation != 0 && e.current.load(std::memory_order_acquire) == generation) return e;
  }
  InvalidHandle(h, call);
}

}  // namespace

extern "C" {

HANDLE CreateEventA(LPVOID, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (name != nullptr) return nullptr;  // named events are not part of this stand-in
  if (g_failNext.load(std::memory_order_relaxed) > 0) [[unlikely]] {
    for (int n = g_failNext.load(); n > 0;) {
      if (g_failNext.compare_exchange_weak(n, n - 1)) return nullptr;
    }
  }
  Table& table = TheTable();
  std::uint32_t index;
  if (t_spare != kNoSpare) {
    index = std::exchange(t_spare, kNoSpare);
  } else {
    std::lock_guard lock(qvl::CurrentClock().Mutex());
    if (!table.free.empty()) {
      index = table.free.back();
      table.free.pop_back();
    } else {
      index = table.slots.load(std::memory_order_relaxed);
      if (index == kChunkSize * kMaxChunks) return nullptr;  // out of handles
      if (index % kChunkSize == 0) table.chunks[index / kChunkSize] = new Event[kChunkSize];
      table.free.reserve(index + 1);  // so that closing never allocates
      table.slots.store(index + 1, std::memory_order_release);
    }
  }
  Event& e = table.Slot(index);
  e.manualReset = manualReset != FALSE;
  e.signalled = initialState != FALSE;
  e.generation = e.generation + 1 == 0 ? 1 : e.generation + 1;  // 0 never names an open event
  e.current.store(e.generation, std::memory_order_release);
  return HandleOf(index, e.generation);
}

BOOL SetEvent(HANDLE h) {
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  qvl::win32::SetEventWhileLocked(h);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  LookUp(h, "ResetEvent").signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  qvl::Clock& clock = qvl::CurrentClock();
  std::unique_lock lock(clock.Mutex());
  Event* e = &LookUp(h, "WaitForSingleObject");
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
  Event& e = LookUp(h, "CloseHandle");
  e.current.store(0, std::memory_order_release);
  const std::uint32_t index = IndexOf(h);
  if (t_spare == kNoSpare) {
    t_spare = index;
  } else {
    std::lock_guard lock(qvl::CurrentClock().Mutex());
    TheTable().free.push_back(index);
  }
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
  Event& e = LookUp(h, "SetEvent");
  e.signalled = true;
  qvl::CurrentClock().NotifyAll(e.cv);
}

void FailNextCreateEvents(int count) { g_failNext = count; }

int OpenEventCount() {
  Table& table = TheTable();
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  const std::uint32_t slots = table.slots.load(std::memory_order_acquire);
  int open = 0;
  for (std::uint32_t i = 0; i < slots; ++i) open += table.Slot(i).current.load(std::memory_order_acquire) != 0;
  return open;
}

}  // namespace qvl::win32
