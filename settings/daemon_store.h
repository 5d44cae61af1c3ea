// The daemon's own values in the QvlPwr service key, beside the driver's:
// how many control clients it serves at once, how long one may stay silent,
// and over how many years a disk's rated start-stop cycles must last before
// it warns. Absent or out-of-range values give the defaults.
#pragma once

#include "platform/kernel/nt_types.h"

struct DAEMON_SETTINGS {
  ULONG ControlConnections;   // "ControlConnections", 1 to 1024, default 32
  ULONG ControlIdleSeconds;   // "ControlIdleSeconds", 1 to 3600, default 10
  ULONG WearWarningYears;     // "WearWarningYears", 0 (no warning) to 100, default 5
};

constexpr ULONG DEFAULT_CONTROL_CONNECTIONS = 32;
constexpr ULONG DEFAULT_CONTROL_IDLE_SECONDS = 10;
constexpr ULONG DEFAULT_WEAR_WARNING_YEARS = 5;

DAEMON_SETTINGS ReadDaemonSettings();
