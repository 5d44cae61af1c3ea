/*
 * Converts between 100-ns ticks since 1601-01-01 and calendar fields. It counts whole days
 * relative to 1970-01-01 and shifts them by kDays1601To1970. System time comes from the installed
 * clock, and local time is system time plus that clock's bias.
 */
#include "platform/kernel/system_time.h"

#include "platform/win32/clock.h"

namespace {

constexpr std::int64_t kTicksPerMs = 10'000;
constexpr std::int64_t kTicksPerSecond = 1000 * kTicksPerMs;
constexpr std::int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
constexpr std::int64_t kDays1601To1970 = 134'774;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // The inverse of DaysFromCivil. It splits the day count into an era and a day of the era, then
  // into a March-based year and day, and maps the month back so January and February move into the
  // next calendar year.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
  currentTime->QuadPart = qvl::CurrentClock().SystemTime100ns();
}

void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime) {
  localTime->QuadPart = systemTime->QuadPart + qvl::CurrentClock().LocalBias100ns();
}

void ExLocalTimeToSystemTime(PLARGE_INTEGER localTime, PLARGE_INTEGER systemTime) {
  systemTime->QuadPart = localTime->QuadPart - qvl::CurrentClock().LocalBias100ns();
}

// Fields are zeroed first, so a negative time returns all zeros. For t = 0: days = 0,
// CivilFromDays(-134774) gives 1601-01-01, and Weekday = (0 + 1) % 7 = 1, Monday.
void RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS timeFields) {
  *timeFields = TIME_FIELDS{};
  const std::int64_t t = time->QuadPart;
  if (t < 0) return;
  const std::int64_t days = t / kTicksPerDay;
  std::int64_t rest = t % kTicksPerDay;
  std::int64_t year;
  unsigned month, day;
  CivilFromDays(days - kDays1601To1970, year, month, day);
  timeFields->Year = static_cast<CSHORT>(year);
  timeFields->Month = static_cast<CSHORT>(month);
  timeFields->Day = static_cast<CSHORT>(day);
  // The remaining ticks within the day are peeled off into hours, minutes, seconds and
  // milliseconds, largest first.
  timeFields->Hour = static_cast<CSHORT>(rest / (3600 * kTicksPerSecond));
  rest %= 3600 * kTicksPerSecond;
  timeFields->Minute = static_cast<CSHORT>(rest / (60 * kTicksPerSecond));
  rest %= 60 * kTicksPerSecond;
  timeFields->Second = static_cast<CSHORT>(rest / kTicksPerSecond);
  rest %= kTicksPerSecond;
  timeFields->Milliseconds = static_cast<CSHORT>(rest / kTicksPerMs);
  timeFields->Weekday = static_cast<CSHORT>((days + 1) % 7);  // 1601-01-01 was a Monday
}

// Every field is range-checked, the day against the month's length with leap years, so 1900-02-29
// is refused but 2000-02-29 is accepted. Years before 1601 give FALSE and leave the time unset.
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS f, PLARGE_INTEGER time) {
  if (f->Year < 1601 || f->Month < 1 || f->Month > 12 || f->Day < 1 ||
      static_cast<unsigned>(f->Day) > DaysInMonth(f->Year, static_cast<unsigned>(f->Month)) ||
      f->Hour < 0 || f->Hour > 23 || f->Minute < 0 || f->Minute > 59 || f->Second < 0 ||
      f->Second > 59 || f->Milliseconds < 0 || f->Milliseconds > 999) {
    return FALSE;
  }
  const std::int64_t days =
      DaysFromCivil(f->Year, static_cast<unsigned>(f->Month), static_cast<unsigned>(f->Day)) +
      kDays1601To1970;
  // Example: 1601-01-01 00:00:01.000 gives days = 0 and 10'000'000 ticks.
  time->QuadPart = days * kTicksPerDay + f->Hour * 3600 * kTicksPerSecond +
                   f->Minute * 60 * kTicksPerSecond + f->Second * kTicksPerSecond +
                   f->Milliseconds * kTicksPerMs;
  return TRUE;
}
