// The disk's one-second timer and its power worker. The timer only counts
// and decides; the start or stop command, which waits for the disk, is sent
// by PowerWorker from the disk's work item.
#include "driver/filter.h"
#include "driver/power_events.h"

namespace {

constexpr ULONG kTicksPerQuarterHour = 900;
constexpr LONG kNoQuarter = -1;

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

void PowerWorker(PVOID Parameter) {
  PASSIVE_LEVEL_ONLY();
  auto* disk = static_cast<PFILTER_EXTENSION>(Parameter);
  KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  disk->WorkQueued = 0;
  const BOOLEAN start = disk->State == PWR_STARTING ? TRUE : FALSE;
  KfReleaseSpinLock(&disk->StateLock, irql);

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
