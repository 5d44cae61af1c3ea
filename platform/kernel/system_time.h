// System and local time over the installed clock, and their split into
// calendar fields.
#pragma once

#include "platform/kernel/nt_types.h"

struct TIME_FIELDS {
  CSHORT Year;          // 1601...
  CSHORT Month;         // 1..12
  CSHORT Day;           // 1..31
  CSHORT Hour;          // 0..23
  CSHORT Minute;        // 0..59
  CSHORT Second;        // 0..59
  CSHORT Milliseconds;  // 0..999
  CSHORT Weekday;       // 0 = Sunday .. 6
};
using PTIME_FIELDS = TIME_FIELDS*;

// 100-ns units since 1601-01-01 UTC.
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
// Adds the clock's local bias.
void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime);
void ExLocalTimeToSystemTime(PLARGE_INTEGER localTime, PLARGE_INTEGER systemTime);
// Negative times are outside the calendar; the fields are then zero.
void RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS timeFields);
// FALSE when a field is out of range (Weekday is ignored).
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS timeFields, PLARGE_INTEGER time);
