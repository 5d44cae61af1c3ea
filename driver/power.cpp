// The disk's one-second timer and its power worker. The timer only counts
// and decides; the start or stop command, which waits for the disk, is sent
// by PowerWorker from the disk's work item.
#include "driver/filter.h"
#include "driver/power_events.h"

namespace {

constexpr ULONG kTicksPerQuarterHour = 900;
constexpr LONG kNoQuarter = -1;
// How often a disk whose state no request and no idle limit confirms (a
// stopped disk, a running one without an idle limit) is asked whether it
// spins: a disk started or stopped by someone else is seen within this time.
constexpr ULONG kStateCheckSeconds = 60;

// The quarter hour of the day by the local clock, 0 to 95. Read only at the
// quarter-hour checks.
LONG CurrentQuarter(PFILTER_EXTENSION disk) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  TIME_FIELDS fields;
  KeQuerySystemTime(&disk->SystemTimeScratch);
  ExSystemTimeToLocalTime(&disk->SystemTimeScratch, &disk->LocalTimeScratch);
  RtlTimeToTimeFields(&disk->LocalTimeScratch, &fields);
  return fields.Hour * 4 + fields.Minute / 15;
}

// Moves the disk into `state` and has the work item sent, unless it is
// queued already and its routine not yet started: that routine will read
// the state it finds. Caller holds the disk's StateLock; true when the
// caller is to queue the item once the lock is released.
bool SetStateForWorker(PFILTER_EXTENSION disk, LONG state) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  disk->State = state;
  if (disk->WorkQueued) return false;
  disk->WorkQueued = 1;
  return true;
}

}  // namespace

void IdleTimer(PDEVICE_OBJECT /*DeviceObject*/, PVOID Context) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  auto* disk = static_cast<PFILTER_EXTENSION>(Context);
  if (++disk->QuarterTick >= kTicksPerQuarterHour) disk->QuarterTick = 0;

  bool queue = false;
  // What was decided, told once the lock is released.
  ULONG idleFor = 0;
  LONG scheduledDown = kNoQuarter;
  LONG scheduledUp = kNoQuarter;
  const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  if (disk->State == PWR_ACTIVE && disk->IdleLimit > 0) {
    if (++disk->IdleSeconds > disk->IdleLimit) {
      idleFor = disk->IdleLimit;
      disk->IdleSeconds = 0;
      queue = SetStateForWorker(disk, PWR_STOPPING);
    }
  }
  // A stopped disk, or a running one that its idle limit never asks, is
  // asked now and then whether it spins; the work item asks it.
  const bool unconfirmed = disk->State == PWR_STOPPED || (disk->State == PWR_ACTIVE && disk->IdleLimit == 0);
  if (!unconfirmed) {
    disk->CheckSeconds = 0;
  } else if (++disk->CheckSeconds >= kStateCheckSeconds) {
    disk->CheckSeconds = 0;
    if (!disk->WorkQueued) {
      disk->WorkQueued = 1;
      queue = true;
    }
  }
  if (disk->QuarterTick == 0) {
    // The power-down check runs first; when both times name this quarter
    // the power-up check then finds the disk stopping, not stopped.
    if (disk->PowerDownQuarter != kNoQuarter && disk->State == PWR_ACTIVE &&
        CurrentQuarter(disk) == disk->PowerDownQuarter) {
      queue = SetStateForWorker(disk, PWR_STOPPING) || queue;
      scheduledDown = disk->PowerDownQuarter;
    }
    if (disk->PowerUpQuarter != kNoQuarter && disk->State == PWR_STOPPED &&
        CurrentQuarter(disk) == disk->PowerUpQuarter) {
      queue = SetStateForWorker(disk, PWR_STARTING) || queue;
      scheduledUp = disk->PowerUpQuarter;
    }
  }
  KfReleaseSpinLock(&disk->StateLock, irql);

  if (idleFor != 0) {
    PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "idle spin-down: no request for more than %u s, the idle limit", idleFor);
    PwrNoteEvent(disk, PwrStopDecided, PwrCauseIdle);
  }
  if (scheduledDown != kNoQuarter) {
    PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "timed spin-down: power-down time %02d:%02d", scheduledDown / 4,
              scheduledDown % 4 * 15);
    PwrNoteEvent(disk, PwrStopDecided, PwrCauseSchedule);
  }
  if (scheduledUp != kNoQuarter) {
    PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "timed spin-up: power-up time %02d:%02d", scheduledUp / 4,
              scheduledUp % 4 * 15);
    PwrNoteEvent(disk, PwrStartDecided, PwrCauseSchedule);
  }

  if (queue) {
    ExInitializeWorkItem(&disk->WorkItem, PowerWorker, disk);
    ExQueueWorkItem(&disk->WorkItem, DelayedWorkQueue);
  }
}

namespace {

// The work item found the disk active or stopped: it was queued to ask
// whether the disk still spins as counted. Someone else may have started or
// stopped it (another program, the kernel on a read); the count follows the
// disk, unless the state changed meanwhile.
void CheckDiskState(PFILTER_EXTENSION disk, LONG counted) {
  PASSIVE_LEVEL_ONLY();
  const DISK_READINESS readiness = QueryDiskReadiness(disk);
  LONG found;
  if (readiness == DISK_READY) {
    found = PWR_ACTIVE;
  } else if (readiness == DISK_STOPPED) {
    found = PWR_STOPPED;
  } else {
    return;  // no answer about the spindle: the count stays
  }
  if (found == counted) return;
  KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  const bool changed = disk->State == counted;
  if (changed) {
    disk->State = found;
    disk->IdleSeconds = 0;
  }
  KfReleaseSpinLock(&disk->StateLock, irql);
  if (!changed) return;
  if (found == PWR_ACTIVE) {
    PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "found running (started by someone else): PWR_ACTIVE, idle count from 0");
  } else {
    PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "found stopped (NOT READY 04h/02h, stopped by someone else): PWR_STOPPED");
  }
}

// Before a stop: only a disk that answers ready gets the stop (and, below
// us, the flush before it). A disk that is stopped already counts as
// stopped and gets nothing more; any other answer leaves it running, its
// idle count from 0. False when the stop is not to be sent; the state is
// settled then.
bool ReadyForStop(PFILTER_EXTENSION disk) {
  PASSIVE_LEVEL_ONLY();
  const DISK_READINESS readiness = QueryDiskReadiness(disk);
  if (readiness == DISK_READY) return true;
  KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  if (readiness == DISK_STOPPED) {
    ReleaseHeldRequests(disk);
    disk->State = PWR_STOPPED;
  } else if (disk->State == PWR_STOPPING) {
    disk->State = PWR_ACTIVE;
    disk->IdleSeconds = 0;
  }
  KfReleaseSpinLock(&disk->StateLock, irql);
  if (readiness == DISK_STOPPED) {
    PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "stopped already (NOT READY 04h/02h): nothing sent, PWR_STOPPED");
  } else if (readiness == DISK_NOT_ASKED) {
    PWR_TRACE(DPFLTR_ERROR_LEVEL, disk, "TEST UNIT READY could not be sent; not stopped, stays PWR_ACTIVE");
  } else {
    PWR_TRACE(DPFLTR_ERROR_LEVEL, disk, "not ready (sense %X/%02X/%02X): not stopped, stays PWR_ACTIVE",
              disk->SenseBuffer[2] & 0x0F, disk->SenseBuffer[12], disk->SenseBuffer[13]);
  }
  return false;
}

}  // namespace

void PowerWorker(PVOID Parameter) {
  PASSIVE_LEVEL_ONLY();
  auto* disk = static_cast<PFILTER_EXTENSION>(Parameter);
  KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  disk->WorkQueued = 0;
  const LONG state = disk->State;
  const BOOLEAN start = state == PWR_STARTING ? TRUE : FALSE;
  KfReleaseSpinLock(&disk->StateLock, irql);

  if (state == PWR_ACTIVE || state == PWR_STOPPED) {
    CheckDiskState(disk, state);
    return;
  }
  if (!start && !ReadyForStop(disk)) return;

  BOOLEAN sent = FALSE;
  const UCHAR srbStatus = SendStartStopUnit(disk, start, &sent);
  // Steps:
  //  1. success: the disk runs if it was starting and is stopped otherwise,
  //     then the held requests go down;
  //  2. failure: a frozen queue is released first, then under the state
  //     lock the held requests go down and the disk counts as stopped (if
  //     the queue could not be released they fail instead of waiting);
  //  3. a command that could not be built is a failure without a queue.
  if (sent && srbStatus == SRB_STATUS_SUCCESS) {
    irql = KfAcquireSpinLock(&disk->StateLock);
    disk->State = disk->State == PWR_STARTING ? PWR_ACTIVE : PWR_STOPPED;
    const bool running = disk->State == PWR_ACTIVE;
    KfReleaseSpinLock(&disk->StateLock, irql);
    PWR_TRACE(DPFLTR_WARNING_LEVEL, disk, "%s", running ? "running (PWR_ACTIVE)" : "stopped (PWR_STOPPED)");
    PwrNoteEvent(disk, running ? PwrStarted : PwrStopped);
    ReleaseHeldRequests(disk);
    return;
  }
  if (!sent) {
    PWR_TRACE(DPFLTR_ERROR_LEVEL, disk, "START STOP UNIT (%s) could not be sent; counts as stopped",
              start ? "start" : "stop");
  } else if (srbStatus & SRB_STATUS_AUTOSENSE_VALID) {
    PWR_TRACE(DPFLTR_ERROR_LEVEL, disk, "START STOP UNIT (%s) failed, SrbStatus %02Xh, sense %X/%02X/%02X; "
              "counts as stopped", start ? "start" : "stop", srbStatus, disk->SenseBuffer[2] & 0x0F,
              disk->SenseBuffer[12], disk->SenseBuffer[13]);
  } else {
    PWR_TRACE(DPFLTR_ERROR_LEVEL, disk, "START STOP UNIT (%s) failed, SrbStatus %02Xh; counts as stopped",
              start ? "start" : "stop", srbStatus);
  }
  const bool queueStuck = sent && (srbStatus & SRB_STATUS_QUEUE_FROZEN) && !ReleaseQueue(disk->LowerDevice);
  irql = KfAcquireSpinLock(&disk->StateLock);
  if (queueStuck) {
    FailHeldRequests(disk);
  } else {
    ReleaseHeldRequests(disk);
  }
  disk->State = PWR_STOPPED;
  KfReleaseSpinLock(&disk->StateLock, irql);
}
