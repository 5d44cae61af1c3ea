// One-second I/O timers and the system work queue, with the controls tests
// use to run them step by step.
//
// By default a timer thread calls every started timer routine once per
// second of the installed clock, at DISPATCH_LEVEL, and a worker thread runs
// queued work items in order at PASSIVE_LEVEL. Both take part in a
// VirtualClock (VirtualClock::Participant) while they have something to do,
// so an auto-advancing clock only jumps when they wait too. A test that lets
// them run should make its own thread a participant as well, otherwise time
// runs on while it works.
//
// In manual scheduling no thread is started: TimerTick() and RunWorkItems()
// run them on the caller's thread, for exact orderings.
#pragma once

#include <cstddef>

#include "platform/kernel/io.h"

// Null until IoInitializeTimer; freed with its device.
struct IO_TIMER;

// Gives the device a timer calling `routine(deviceObject, context)` once
// per second while started. A second call replaces the routine. Fails with
// STATUS_INSUFFICIENT_RESOURCES when out of memory.
NTSTATUS IoInitializeTimer(PDEVICE_OBJECT deviceObject, PIO_TIMER_ROUTINE timerRoutine,
                           PVOID context);
// At most DISPATCH_LEVEL. Starting a started timer, or stopping a stopped
// one, does nothing; a device without timer is a broken rule. As on the real
// system, a routine already running when its timer stops still finishes;
// SetScheduling(kManual) and ResetForTest wait for it.
void IoStartTimer(PDEVICE_OBJECT deviceObject);
void IoStopTimer(PDEVICE_OBJECT deviceObject);

using WORKER_THREAD_ROUTINE = void(PVOID parameter);
using PWORKER_THREAD_ROUTINE = WORKER_THREAD_ROUTINE*;

struct WORK_QUEUE_ITEM {
  LIST_ENTRY List;
  PWORKER_THREAD_ROUTINE WorkerRoutine;
  PVOID Parameter;
};
using PWORK_QUEUE_ITEM = WORK_QUEUE_ITEM*;

enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };

inline void ExInitializeWorkItem(PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine,
                                 PVOID parameter) {
  item->WorkerRoutine = routine;
  item->Parameter = parameter;
  item->List.Flink = nullptr;
}
// At most DISPATCH_LEVEL. All queue types share one worker, in queue order.
// Queueing an item again before its routine has started is a broken rule
// (the second queueing is then dropped).
void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE queueType);

namespace qvl::kernel {

enum class Scheduling { kThreads, kManual };

// Threads by default and after ResetForTest. Switching to manual stops the
// threads (a routine that is running finishes first); items still queued
// stay queued for RunWorkItems.
void SetScheduling(Scheduling scheduling);
Scheduling CurrentScheduling();

// Manual scheduling only: one tick of every started timer, in the order the
// timers were initialised, on this thread at DISPATCH_LEVEL.
void TimerTick();
// Manual scheduling only: for each of `seconds`, advances the installed
// VirtualClock by one second, then ticks.
void RunTimerSeconds(int seconds);
// Manual scheduling only: runs queued work items on this thread at
// PASSIVE_LEVEL, including those they queue, until none is left. Returns
// how many ran.
int RunWorkItems();
std::size_t QueuedWorkItems();
std::size_t StartedTimers();

}  // namespace qvl::kernel
