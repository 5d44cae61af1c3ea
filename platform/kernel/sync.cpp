/*
 * Simulates kernel interrupt levels, spin locks and events for code under test. Each thread keeps
 * its own IRQL and held-lock count in thread-locals, and a spin lock word holds the address of its
 * owner's t_identity byte. The header's inline lock calls handle the common case and fall back
 * here, where the checked paths wait, or report the broken rule and then carry on. Event state is
 * read and written only under the installed clock's mutex, and waits go through that clock, so a
 * virtual clock can bound every time-out. CheckRoutineReturn lets callers of driver routines
 * confirm that each one gave back the level and locks it got.
 */
#include "platform/kernel/sync.h"

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>

#include "platform/kernel/internal.h"
#include "platform/win32/clock.h"

using qvl::kernel::ReportRule;
using qvl::kernel::Rule;
using qvl::kernel::internal::Describe;

namespace qvl::kernel::internal {
// constinit makes every thread start at PASSIVE_LEVEL holding no locks, with no dynamic
// initialiser. Of t_identity only the address is used, as the owner value in a lock word.
thread_local constinit KIRQL t_irql = PASSIVE_LEVEL;
thread_local constinit int t_locksHeld = 0;
thread_local constinit char t_identity = 0;
}  // namespace qvl::kernel::internal

using qvl::kernel::internal::t_irql;
using qvl::kernel::internal::t_locksHeld;

namespace {

// Every event shares one condition variable: waiters re-check their own
// event after each wake, and events are few.
std::condition_variable g_eventCv;

// The reports are built out of line, so that the checks that pass (all of
// them, on a sound driver) cost a few instructions.
[[gnu::cold, gnu::noinline]] void ReportLock(Rule rule, const char* call, PKSPIN_LOCK lock) {
  ReportRule(rule, std::string(call) + " on " + Describe(lock));
}

// Taking a lock this thread already holds is reported and refused without spinning, because
// spinning on one's own lock would never end.
bool TakeLock(PKSPIN_LOCK lock, const char* call) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  const ULONG_PTR me = qvl::kernel::internal::ThisThread();
  if (word.load(std::memory_order_relaxed) == me) {
    ReportLock(Rule::kSpinLockAcquiredTwice, call, lock);
    return false;
  }
  ULONG_PTR expected = 0;
  // The acquire ordering here pairs with the release store in DropLock, so the new holder sees the
  // previous holder's writes.
  while (!word.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    // A failed compare_exchange writes the value it saw into expected, so it must go back to 0
    // before the next try.
    expected = 0;
    std::this_thread::yield();
  }
  // The count rises only once the lock is really held. A refused double acquire leaves it
  // unchanged.
  ++t_locksHeld;
  return true;
}

// Only the holder may release. Otherwise the word and the count are left untouched, so a stray
// release cannot free another thread's lock.
bool DropLock(PKSPIN_LOCK lock, const char* call) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  if (word.load(std::memory_order_relaxed) != qvl::kernel::internal::ThisThread()) {
    ReportLock(Rule::kSpinLockNotHeld, call, lock);
    return false;
  }
  word.store(0, std::memory_order_release);
  --t_locksHeld;
  return true;
}

// Initialized must be exactly 1, which only KeInitializeEvent sets. A zero-filled event that was
// never initialised fails here.
bool CheckEvent(PRKEVENT event, const char* call) {
  if (event != nullptr && event->Header.Initialized == 1) return true;
  ReportRule(Rule::kBadArgument, std::string(call) + " on an uninitialised event " + Describe(event));
  return false;
}

}  // namespace

namespace qvl::kernel::internal {
void SetIrql(KIRQL irql) { t_irql = irql; }

int SpinLocksHeld() { return t_locksHeld; }

// Compares against the state at the call. Leaked locks are reported but stay held. A wrong level
// is reported and then put back to calledAt. Example: a routine called at 2 with no locks that
// returns at 0 holding one lock gives two reports, and the level becomes 2 again.
void CheckRoutineReturn(const char* what, KIRQL calledAt, int locksAtCall) {
  if (t_locksHeld > locksAtCall) {
    ReportRule(Rule::kSpinLockHeldOnReturn, std::string(what) + " returned holding " +
                                                std::to_string(t_locksHeld - locksAtCall) +
                                                " spin lock(s)");
  }
  if (t_irql != calledAt) {
    ReportRule(Rule::kIrqlNotRestored, std::string(what) + " returned at IRQL " +
                                           std::to_string(t_irql) + ", called at " +
                                           std::to_string(calledAt));
    t_irql = calledAt;
  }
}

// The interlocked list services use the same owner checks but leave the IRQL alone.
bool AcquireInterlockedListLock(PKSPIN_LOCK lock, const char* call) { return TakeLock(lock, call); }
void ReleaseInterlockedListLock(PKSPIN_LOCK lock, const char* call) { DropLock(lock, call); }
}  // namespace qvl::kernel::internal

namespace qvl::kernel {
// Produces, for example, "Foo called at IRQL 2 holding 1 spin lock(s), passive level only". Always
// returns false, and that becomes CheckCallerIrql's result.
bool ReportCallerIrql(KIRQL highest, const char* routine) {
  std::string detail = std::string(routine) + " called at IRQL " + std::to_string(t_irql);
  if (t_locksHeld > 0) detail += " holding " + std::to_string(t_locksHeld) + " spin lock(s)";
  detail += highest == PASSIVE_LEVEL ? ", passive level only" : ", allowed up to " + std::to_string(highest);
  ReportRule(Rule::kRoutineAboveStatedIrql, detail);
  return false;
}
}  // namespace qvl::kernel

namespace {

[[gnu::cold, gnu::noinline]] void ReportLevelChange(Rule rule, KIRQL from, KIRQL to) {
  ReportRule(rule, "from " + std::to_string(from) + " to " + std::to_string(to));
}

// The spin lock services change the level through these rather than
// through the exported calls.
KIRQL Raise(KIRQL newIrql) {
  // A request below the current level is reported and ignored, but the old level is still
  // returned, so the caller's later lower to it is a no-op.
  KIRQL old = t_irql;
  if (newIrql < old) {
    ReportLevelChange(Rule::kRaiseIrqlLowers, old, newIrql);
    return old;
  }
  t_irql = newIrql;
  return old;
}

// Raising through a lower call is reported and the level stays as it is.
void Lower(KIRQL newIrql) {
  if (newIrql > t_irql) {
    ReportLevelChange(Rule::kLowerIrqlRaises, t_irql, newIrql);
    return;
  }
  t_irql = newIrql;
}

}  // namespace

KIRQL KeGetCurrentIrql() { return t_irql; }

KIRQL KfRaiseIrql(KIRQL newIrql) { return Raise(newIrql); }

void KfLowerIrql(KIRQL newIrql) { Lower(newIrql); }

// A relaxed store is enough: initialisation comes before any thread may contend for the lock.
void KeInitializeSpinLock(PKSPIN_LOCK lock) {
  std::atomic_ref<ULONG_PTR>(*lock).store(0, std::memory_order_relaxed);
}

namespace qvl::kernel::internal {
// Reached when the inline path fails: the lock is busy, this thread holds it, or the level is
// above DISPATCH_LEVEL (Raise then reports and keeps it). Raise runs before TakeLock, so even a
// refused double acquire leaves the thread at DISPATCH_LEVEL or higher.
KIRQL AcquireSpinLockChecked(PKSPIN_LOCK lock) {
  KIRQL old = Raise(DISPATCH_LEVEL);
  TakeLock(lock, "KfAcquireSpinLock");
  return old;
}

// The level is lowered only when the release succeeded, so a bad release leaves both the lock and
// the IRQL as they were.
void ReleaseSpinLockChecked(PKSPIN_LOCK lock, KIRQL newIrql) {
  if (!DropLock(lock, "KfReleaseSpinLock")) return;
  Lower(newIrql);
}
}  // namespace qvl::kernel::internal

// A caller below DISPATCH_LEVEL is reported, but the lock is still taken and the level is left as
// it is.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (t_irql < DISPATCH_LEVEL) {
    ReportRule(Rule::kBadArgument, "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
  }
  TakeLock(lock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  DropLock(lock, "KeReleaseSpinLockFromDpcLevel");
}

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  // Taken under the clock's mutex, so a waiter on another thread never sees a half-written header.
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  event->Header.Type = type;
  event->Header.Initialized = 1;
  event->Header.Reserved = 0;
  event->Header.SignalState = state ? 1 : 0;
}

// Every waiter on g_eventCv wakes. For a synchronization event, the first waiter to get the lock
// back clears the state in KeWaitForSingleObject, and the rest see 0 and sleep again. Returns 0
// for an uninitialised event.
LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  qvl::Clock& clock = qvl::CurrentClock();
  std::lock_guard lock(clock.Mutex());
  if (!CheckEvent(event, "KeSetEvent")) return 0;
  LONG old = event->Header.SignalState;
  event->Header.SignalState = 1;
  clock.NotifyAll(g_eventCv);
  return old;
}

// Same effect as KeResetEvent; the previous state is discarded.
void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeResetEvent(PRKEVENT event) {
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  if (!CheckEvent(event, "KeResetEvent")) return 0;
  LONG old = event->Header.SignalState;
  event->Header.SignalState = 0;
  return old;
}

// Unlike the other event calls, this one skips CheckEvent and reads the header as it is.
LONG KeReadStateEvent(PRKEVENT event) {
  std::lock_guard lock(qvl::CurrentClock().Mutex());
  return event->Header.SignalState;
}

// The object is always treated as a KEVENT. The IRQL check comes before the clock's lock is taken,
// so a wait refused at DISPATCH_LEVEL never touches the clock.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
  auto* event = static_cast<PRKEVENT>(object);
  const bool mayBlock = timeout == nullptr || timeout->QuadPart != 0;
  if (mayBlock && t_irql >= DISPATCH_LEVEL) {
    ReportRule(Rule::kWaitAtDispatchLevel,
               "KeWaitForSingleObject at IRQL " + std::to_string(t_irql) + " on " + Describe(event));
    return STATUS_TIMEOUT;
  }
  qvl::Clock& clock = qvl::CurrentClock();
  // An absolute time-out is measured against system time, read before the
  // clock's lock is taken.
  const std::int64_t systemNow =
      timeout != nullptr && timeout->QuadPart > 0 ? clock.SystemTime100ns() : 0;
  std::unique_lock lock(clock.Mutex());
  if (!CheckEvent(event, "KeWaitForSingleObject")) return STATUS_INVALID_PARAMETER;
  std::optional<qvl::TimePoint> deadline;
  if (timeout != nullptr) {
    // Relative: -10'000'000 gives a one-second deadline. Absolute: the time left is the target
    // minus the system time, clamped at 0, so a deadline already past acts as a test only.
    std::int64_t wait100ns = timeout->QuadPart < 0 ? -timeout->QuadPart
                                                   : std::max<std::int64_t>(0, timeout->QuadPart - systemNow);
    if (timeout->QuadPart == 0) wait100ns = 0;
    deadline = clock.NowLocked() + std::chrono::nanoseconds(wait100ns * 100);
  }
  // Each wake re-checks this event, because g_eventCv is shared and a wake may come from another
  // event. A zero time-out returns STATUS_TIMEOUT at once when the event is not signalled.
  while (event->Header.SignalState == 0) {
    if (deadline && clock.NowLocked() >= *deadline) return STATUS_TIMEOUT;
    clock.WaitUntil(lock, g_eventCv, deadline);
  }
  // A synchronization event is used up by the waiter that returns; a notification event stays
  // signalled.
  if (event->Header.Type == SynchronizationEvent) event->Header.SignalState = 0;
  return STATUS_SUCCESS;
}
