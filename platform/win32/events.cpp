#include "platform/win32/events.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/win32/clock.h"

namespace {

// Events live in slots that are reused, so that a command's event costs no
// allocation once the table has grown to what the program keeps open. A
// handle carries its slot and the slot's generation, which changes when the
// event is closed: a closed or made-up handle is caught instead of reaching
// another event. Everything here is guarded by the clock's mutex.
struct Event {
  bool manualReset = false;
  bool signalled = false;
  bool open = false;
  std::uint32_t generation = 0;
  std::condition_variable cv;
};

constexpr std::size_t kChunkSize = 256;
constexpr std::size_t kMaxChunks = 4096;  // a million events open at once

struct Table {
  std::array<Event*, kMaxChunks> chunks{};  // allocated once each, never freed
  std::uint32_t slots = 0;
  std::vector<std::uint32_t> free;
  std::atomic<int> open{0};

  Event& Slot(std::uint32_t index) { return chunks[index / kChunkSize][index % kChunkSize]; }
};

Table& TheTable() {
  static auto* table = new Table;  // outlives threads that still wait at exit
  return *table;
}

std::atomic<int> g_failNext{0};

// The slot this thread closed last, taken again by its next CreateEventA
// without a lock: a command's event comes and goes on one thread. Nobody else
// may use a closed handle, and the close itself was ordered under the lock.
constexpr std::uint32_t kNoSpare = 0xFFFFFFFFu;
thread_local std::uint32_t t_spare = kNoSpare;

static_assert(sizeof(std::uintptr_t) == 8, "a handle holds a slot and a generation");

HANDLE HandleOf(std::uint32_t index, std::uint32_t generation) {
  return reinterpret_cast<HANDLE>(((std::uintptr_t{index} + 1) << 32) | generation);
}

Event& LookUpLocked(HANDLE h, const char* call) {
  Table& table = TheTable();
  const auto value = reinterpret_cast<std::uintptr_t>(h);
  const std::uintptr_t slot = value >> 32;
  if (slot != 0 && slot <= table.slots) {
    Event& e = table.Slot(static_cast<std::uint32_t>(slot - 1));
    if (e.open && e.generation == static_cast<std::uint32_t>(value)) return e;
  }
  std::fprintf(stderr, "%s: invalid event handle %p\n", call, h);
  std::abort();
}

}  // namespace

extern "C" {

HANDLE CreateEventA(LPVOID, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (name != nullptr) return nullptr;  // named events are not part of this stand-in
  for (int n = g_failNext.load(); n > 0;) {
    if (g_failNext.compare_exchange_weak(n, n - 1)) return nullptr;
  }
  Table& table = TheTable();
  std::uint32_t index;
  std::unique_lock lock(qvl::CurrentClock().Mutex(), std::defer_lock);
  if (t_spare != kNoSpare) {
    index = std::exchange(t_spare, kNoSpare);
  } else if (lock.lock(); !table.free.empty()) {
    index = table.free.back();
    table.free.pop_back();
  } else {
    if (table.slots == kChunkSize * kMaxChunks) return nullptr;  // out of handles
    index = table.slots;
    if (index % kChunkSize == 0) table.chunks[index / kChunkSize] = new Event[kChunkSize];
    ++table.slots;
    table.free.reserve(table.slots);  // so that closing never allocates
  }
  Event& e = table.Slot(index);
  e.manualReset = manualReset != FALSE;
  e.signalled = initialState != FALSE;
  e.open = true;
  e.generation = e.generation + 1 == 0 ? 1 : e.generation + 1;  // 0 never names an open event
  ++table.open;
  return HandleOf(index, e.generation);
}

BOOL SetEvent(HANDLE h) {
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  qvl::win32::SetEventWhileLocked(h);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  LookUpLocked(h, "ResetEvent").signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  qvl::Clock& clock = qvl::CurrentClock();
  std::unique_lock lock(clock.Mutex());
  Event* e = &LookUpLocked(h, "WaitForSingleObject");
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
  Event& e = LookUpLocked(h, "CloseHandle");
  e.open = false;
  Table& table = TheTable();
  const auto index = static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(h) >> 32) - 1);
  if (t_spare == kNoSpare) {
    t_spare = index;
  } else {
    table.free.push_back(index);
  }
  --table.open;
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
  Event& e = LookUpLocked(h, "SetEvent");
  e.signalled = true;
  qvl::CurrentClock().NotifyAll(e.cv);
}

void FailNextCreateEvents(int count) { g_failNext = count; }

int OpenEventCount() {
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  return TheTable().open;
}

}  // namespace qvl::win32
