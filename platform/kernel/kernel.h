// Everything the driver calls in the kernel, in one include.
#pragma once

#include "platform/kernel/debug_print.h"
#include "platform/kernel/disk_class.h"
#include "platform/kernel/io.h"
#include "platform/kernel/lists.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/rules.h"
#include "platform/kernel/scsi_port.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/system_time.h"
#include "platform/kernel/timers.h"
