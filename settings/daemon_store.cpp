/*
 * Reads the daemon's three limits from the driver's settings key, replacing any value outside its
 * range with its default.
 */
#include "settings/daemon_store.h"

#include "settings/driver_store.h"

namespace {

ULONG InRange(PCSTR name, ULONG low, ULONG high, ULONG fallback) {
  ULONG value = 0;
  ReadDriverSetting(name, &value);
  // An absent value reads as FFFFFFFFh, which lies above every upper bound here, so it falls back.
  return value >= low && value <= high ? value : fallback;
}

}  // namespace

DAEMON_SETTINGS ReadDaemonSettings() {
  return DAEMON_SETTINGS{InRange("ControlConnections", 1, 1024, DEFAULT_CONTROL_CONNECTIONS),
                         InRange("ControlIdleSeconds", 1, 3600, DEFAULT_CONTROL_IDLE_SECONDS),
                         InRange("WearWarningYears", 0, 100, DEFAULT_WEAR_WARNING_YEARS)};
}
