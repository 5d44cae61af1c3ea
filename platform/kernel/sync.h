// Interrupt request levels per thread, spin locks, events and waits.
//
// Every thread starts at PASSIVE_LEVEL. Spin locks raise to DISPATCH_LEVEL;
// waits go through the installed clock (platform/win32/clock.h), so a
// VirtualClock bounds every time-out. All objects here are plain data that
// may live in zero-filled device extensions.
#pragma once

#include "platform/kernel/nt_types.h"

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL HIGH_LEVEL = 31;

using PKIRQL = KIRQL*;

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
// Raises to DISPATCH_LEVEL and takes the lock; returns the previous level.
// Taking a lock this thread already holds is a broken rule (the call then
// returns without taking it).
KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock);
// Releases the lock and lowers to `newIrql`. Releasing a lock this thread
// does not hold is a broken rule (the lock is then left alone).
void KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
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
// True when this thread may run a routine that states `highest`.
bool CheckCallerIrql(KIRQL highest, const char* routine);
}  // namespace qvl::kernel
