// What the driver tells whoever watches its disks' power: each decision to
// stop or start a disk, with its cause, and each stop or start the disk
// carried out. The daemon keeps its counts and times from these; the driver
// works the same with nobody watching. The watcher is called at dispatch
// level, with no lock of the disk held, and must not wait.
#pragma once

#include "driver/filter.h"

enum PWR_EVENT {
  PwrStopDecided,  // a stop is queued for the disk
  PwrStartDecided, // a start is queued or sent
  PwrStopped,      // START STOP UNIT (stop) succeeded
  PwrStarted,      // START STOP UNIT (start) succeeded
};

enum PWR_CAUSE {
  PwrCauseNone,      // with PwrStopped and PwrStarted: the decision before tells
  PwrCauseIdle,      // the idle limit ran out
  PwrCauseSchedule,  // the power-down or power-up time came
  PwrCauseDemand,    // a read or write reached the stopped disk
  PwrCauseControl,   // a control code
};

using PPWR_EVENT_WATCHER = void (*)(PFILTER_EXTENSION Disk, PWR_EVENT Event, PWR_CAUSE Cause);

// Installs the watcher (null: none). Set before the driver starts, cleared
// after it stopped.
void PwrSetEventWatcher(PPWR_EVENT_WATCHER Watcher);
void PwrNoteEvent(PFILTER_EXTENSION Disk, PWR_EVENT Event, PWR_CAUSE Cause = PwrCauseNone);
