// The disk's one-second timer.
#include "driver/filter.h"

namespace {
constexpr ULONG kTicksPerQuarterHour = 900;
}  // namespace

// At dispatch level, once per second per disk filter. It keeps the position
// in the quarter hour; idle counting and the quarter-hour checks are not
// here yet, so a disk is never spun down or up on time.
void IdleTimer(PDEVICE_OBJECT /*DeviceObject*/, PVOID Context) {
  auto* disk = static_cast<PFILTER_EXTENSION>(Context);
  if (++disk->QuarterTick >= kTicksPerQuarterHour) disk->QuarterTick = 0;
}
