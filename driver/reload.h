// The store read again while the driver runs, as its start reads it: the
// global policy, and each disk's idle limit and power-down and power-up
// times. Nothing is sent to any disk; a disk's state, idle count and held
// requests stay as they are, except that a disk the store now takes in is
// managed from now on and a running disk it lets go is no longer managed.
#pragma once

#include "driver/filter.h"

// A disk the caller keeps out of management whatever the store says.
using PPWR_RELOAD_EXCLUDED = BOOLEAN (*)(ULONG DiskNumber, PVOID Context);

// Each disk whose settings changed is reported on the debug output with what
// changed. Returns the number of those disks.
ULONG ReloadSettings(PDRIVER_OBJECT DriverObject, PPWR_RELOAD_EXCLUDED Excluded, PVOID Context);
