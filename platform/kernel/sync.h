// Interrupt request levels per thread, spin locks, events and waits.
//
// Every thread starts at PASSIVE_LEVEL. Spin locks raise to DISPATCH_LEVEL;
// waits go through the installed clock (platform/win32/clock.h), so a
// VirtualClock bounds every time-out. All objects here are plain data that
// may live in zero-filled device extensions.
#pragma once

#include <atomic>

#include "platform/kernel/nt_types.h"

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL HIGH_LEVEL = 31;

using PKIRQL = KIRQL*;

namespace qvl::kernel::internal {
// This thread's IRQL, the spin locks it holds now, and a byte whose address
// names the thread in a lock it holds. Every driver routine reads them at
// its top and every spin lock round changes them, so they are used in place
// (the kernel library is always loaded with the program, never later).
extern thread_local constinit KIRQL t_irql [[gnu::tls_model("initial-exec")]];
extern thread_local constinit int t_locksHeld [[gnu::tls_model("initial-exec")]];
extern thread_local constinit char t_identity [[gnu::tls_model("initial-exec")]];
}  // namespace qvl::kernel::internal

KIRQL KeGetCurrentIrql();
// Raising to a level below the current one is a broken rule (the level is
// then left as it is).
KIRQL KfRaiseIrql(KIRQL newIrql);
// Lowering to a level above the current one is a broken rule.
void KfLowerIrql(KIRQL newIrql);
inline void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) { *oldIrql = KfRaiseIrql(newIrql); }
inline void KeLowerIrql(KIRQL newIrql) { KfLowerIrql(newIrql); }

// 0 when free, otherwise an identity of the holding thread.
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK lock);

// A lock round with nothing to report (a free lock taken at or below
// DISPATCH_LEVEL, a held one released to a level not above the current)
// runs inline, as on the platform; anything else goes through the checked
// calls, which wait or report.
namespace qvl::kernel::internal {
KIRQL AcquireSpinLockChecked(PKSPIN_LOCK lock);
void ReleaseSpinLockChecked(PKSPIN_LOCK lock, KIRQL newIrql);
inline ULONG_PTR ThisThread() { return reinterpret_cast<ULONG_PTR>(&t_identity); }
}  // namespace qvl::kernel::internal

// Raises to DISPATCH_LEVEL and takes the lock; returns the previous level.
// Taking a lock this thread already holds is a broken rule (the call then
// returns without taking it).
inline KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock) {
  using namespace qvl::kernel::internal;
  const KIRQL old = t_irql;
  ULONG_PTR expected = 0;
  if (old <= DISPATCH_LEVEL &&
      std::atomic_ref<ULONG_PTR>(*lock).compare_exchange_strong(expected, ThisThread(), std::memory_order_acquire,
                                                                std::memory_order_relaxed)) [[likely]] {
    t_irql = DISPATCH_LEVEL;
    ++t_locksHeld;
    return old;
  }
  return AcquireSpinLockChecked(lock);
}

// Releases the lock and lowers to `newIrql`. Releasing a lock this thread
// does not hold is a broken rule (the lock is then left alone).
inline void KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
  using namespace qvl::kernel::internal;
  std::atomic_ref<ULONG_PTR> word(*lock);
  if (word.load(std::memory_order_relaxed) == ThisThread() && newIrql <= t_irql) [[likely]] {
    word.store(0, std::memory_order_release);
    --t_locksHeld;
    t_irql = newIrql;
    return;
  }
  ReleaseSpinLockChecked(lock, newIrql);
}
inline void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) { *oldIrql = KfAcquireSpinLock(lock); }
inline void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) { KfReleaseSpinLock(lock, newIrql); }
// For callers already at DISPATCH_LEVEL: no level change.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

enum EVENT_TYPE : UCHAR { NotificationEvent = 0, SynchronizationEvent = 1 };

struct DISPATCHER_HEADER {
  UCHAR Type;          // EVENT_TYPE of an event
  UCHAR Initialized;   // set by KeInitializeEvent; a wait on anything else is refused
  USHORT Reserved;
  LONG SignalState;
};

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

using KPRIORITY = LONG;
constexpr KPRIORITY IO_NO_INCREMENT = 0;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous state. A notification event releases every waiter; a
// synchronization event releases one and clears itself.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

enum KWAIT_REASON : UCHAR { Executive = 0, UserRequest = 6 };

// Waits for an event. `timeout`: null = no bound; negative = relative, in
// 100-ns units; positive = absolute system time; zero = test only. Returns
// STATUS_SUCCESS or STATUS_TIMEOUT. A wait that may block (no time-out or a
// non-zero one) at DISPATCH_LEVEL or above is a broken rule; the call then
// returns STATUS_TIMEOUT without waiting.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);

// The calling context a driver routine states at its top, checked at run
// time as the platform's checked build asserts it:
//
//   BOOLEAN SendModeSense(...) {
//     PASSIVE_LEVEL_ONLY();
//
// IRQL_AT_MOST(level): the routine may run at `level` or below.
// PASSIVE_LEVEL_ONLY(): the routine may wait and call services that are
// passive-only. A caller above the stated level, or one that holds a spin
// lock when the stated level is below DISPATCH_LEVEL, breaks
// Rule::kRoutineAboveStatedIrql, named after the routine. Under a
// RuleRecorder the routine then runs on, as past an assertion that was
// waved through.
#define IRQL_AT_MOST(level) ::qvl::kernel::CheckCallerIrql((level), __func__)
#define PASSIVE_LEVEL_ONLY() ::qvl::kernel::CheckCallerIrql(PASSIVE_LEVEL, __func__)

namespace qvl::kernel {
// Reports the routine that runs above its stated level; returns false.
[[gnu::cold]] bool ReportCallerIrql(KIRQL highest, const char* routine);

// True when this thread may run a routine that states `highest`. Below
// DISPATCH_LEVEL a held spin lock counts as that level, whatever took it.
inline bool CheckCallerIrql(KIRQL highest, const char* routine) {
  const bool lockHeld = highest < DISPATCH_LEVEL && internal::t_locksHeld > 0;
  if (internal::t_irql <= highest && !lockHeld) [[likely]] return true;
  return ReportCallerIrql(highest, routine);
}
}  // namespace qvl::kernel
