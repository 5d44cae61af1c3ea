// Reads a disk's start-stop cycle counters with LOG SENSE, through the disk
// class device below the driver's filter (so the read is no activity of the
// disk's), with request blocks of its own: the driver's own commands to the
// disk may be under way at the same time.
#pragma once

#include "driver/filter.h"
#include "driver/qvlpwrd/wear.h"

namespace qvl::qvlpwrd {

enum class WearRead {
  kRead,         // the page came back
  kNotReported,  // the disk refuses the page (ILLEGAL REQUEST) or answers another
  kNotReady,     // TEST UNIT READY found the disk not ready: it was not asked
  kFailed,       // no answer (a transport failure, the disk gone)
};

// With `onlyIfReady`, TEST UNIT READY goes first (a disk stopped is never
// asked for the page: some start on it). Called at passive level, with the
// disk's filters kept from going away.
WearRead ReadStartStopCounters(PFILTER_EXTENSION disk, bool onlyIfReady, StartStopCounters& counters);

}  // namespace qvl::qvlpwrd
