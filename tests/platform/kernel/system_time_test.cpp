/*
 * Checks conversion in both directions between TIME_FIELDS and system times, counted in 100 ns
 * units from 1601. It also checks that impossible dates are refused, and that KeQuerySystemTime
 * and the local-time helpers follow the fixture's virtual clock and bias. Calendar cases go
 * through one body that splits a time into fields and joins them back.
 */
#include "tests/platform/kernel/kernel_test_support.h"

namespace qvl::kernel::testing {
namespace {

using namespace std::chrono_literals;

// 100 ns units per second.
constexpr std::int64_t kSecond = 10'000'000;

struct CalendarCase {
  const char* name;
  std::int64_t time;  // 100 ns since 1601-01-01
  // In TIME_FIELDS order: year, month, day, hour, minute, second, milliseconds, weekday. The cases
  // count Monday as 1.
  TIME_FIELDS fields;
};

class KernelCalendarTest : public KernelTest, public ::testing::WithParamInterface<CalendarCase> {};

TEST_P(KernelCalendarTest, SplitsAndJoinsTheSameInstant) {
  const CalendarCase& c = GetParam();
  LARGE_INTEGER time{.QuadPart = c.time};
  TIME_FIELDS f;
  RtlTimeToTimeFields(&time, &f);
  EXPECT_EQ(f.Year, c.fields.Year);
  EXPECT_EQ(f.Month, c.fields.Month);
  EXPECT_EQ(f.Day, c.fields.Day);
  EXPECT_EQ(f.Hour, c.fields.Hour);
  EXPECT_EQ(f.Minute, c.fields.Minute);
  EXPECT_EQ(f.Second, c.fields.Second);
  EXPECT_EQ(f.Milliseconds, c.fields.Milliseconds);
  EXPECT_EQ(f.Weekday, c.fields.Weekday);
  LARGE_INTEGER back{};
  ASSERT_TRUE(RtlTimeFieldsToTime(&f, &back));
  EXPECT_EQ(back.QuadPart, c.time - c.time % 10'000);  // below a millisecond is not kept
}

// seven_past_ten adds 460 s, which is 7 min 40 s, and 5000 units, which is half a millisecond, to
// the ten o'clock instant. Milliseconds reads 0, and the round trip drops those 5000 units.
INSTANTIATE_TEST_SUITE_P(
    Dates, KernelCalendarTest,
    ::testing::Values(
        CalendarCase{"epoch_monday", 0, {1601, 1, 1, 0, 0, 0, 0, 1}},
        CalendarCase{"unix_epoch_thursday", 116444736000000000LL, {1970, 1, 1, 0, 0, 0, 0, 4}},
        CalendarCase{"monday_ten_oclock", 134120808000000000LL, {2026, 1, 5, 10, 0, 0, 0, 1}},
        CalendarCase{"leap_day_last_instant", 133537247999999999LL, {2024, 2, 29, 23, 59, 59, 999, 4}},
        CalendarCase{"century_leap_year", 125963424000000000LL, {2000, 3, 1, 0, 0, 0, 0, 3}},
        CalendarCase{"seven_past_ten", 134120808000000000LL + 460 * kSecond + 5000,
                     {2026, 1, 5, 10, 7, 40, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers Feb 29 in non-leap years, month 13, day 31 of a 30-day month, hour 24, minute 60, and a
// date before 1601.
TEST_F(KernelCalendarTest, RejectsFieldsOutsideTheCalendar) {
  struct Bad {
    TIME_FIELDS f;
  } cases[] = {
      {{2023, 2, 29, 0, 0, 0, 0, 0}},  // not a leap year
      {{1900, 2, 29, 0, 0, 0, 0, 0}},  // century, not leap
      {{2024, 13, 1, 0, 0, 0, 0, 0}},
      {{2024, 4, 31, 0, 0, 0, 0, 0}},
      {{2024, 1, 1, 24, 0, 0, 0, 0}},
      {{2024, 1, 1, 0, 60, 0, 0, 0}},
      {{1600, 12, 31, 0, 0, 0, 0, 0}},
  };
  for (Bad& c : cases) {
    // The sentinel 77 shows a refused conversion leaves the output untouched.
    LARGE_INTEGER t{.QuadPart = 77};
    EXPECT_FALSE(RtlTimeFieldsToTime(&c.f, &t)) << c.f.Year << "-" << c.f.Month << "-" << c.f.Day;
    EXPECT_EQ(t.QuadPart, 77);
  }
  // 2000 is divisible by 400, so its Feb 29 is accepted, unlike 1900's.
  TIME_FIELDS leap{2000, 2, 29, 0, 0, 0, 0, 0};
  LARGE_INTEGER t;
  EXPECT_TRUE(RtlTimeFieldsToTime(&leap, &t));
}

TEST_F(KernelCalendarTest, SystemAndLocalTimeFollowTheClock) {
  // Local 10:07:40 in a zone one hour ahead of UTC.
  clock_.SetSystemTimeAtZero(VirtualClock::kDefaultSystemTimeAtZero - 3600 * kSecond + 460 * kSecond);
  // The start was moved back an hour and on 460 s, so UTC reads 09:07:40, as the hour-9 check
  // expects. This one-hour bias then gives local 10:07:40.
  clock_.SetLocalBias(3600 * kSecond);
  LARGE_INTEGER system, local;
  TIME_FIELDS f;
  KeQuerySystemTime(&system);
  ExSystemTimeToLocalTime(&system, &local);
  RtlTimeToTimeFields(&local, &f);
  EXPECT_EQ(f.Hour, 10);
  EXPECT_EQ(f.Minute, 7);
  EXPECT_EQ(f.Second, 40);
  RtlTimeToTimeFields(&system, &f);
  EXPECT_EQ(f.Hour, 9);

  // 500 s after 10:07:40 is 10:16:00, and the packed check gives 10 * 4 + 16 / 15 = 41.
  clock_.Advance(500s);
  KeQuerySystemTime(&system);
  ExSystemTimeToLocalTime(&system, &local);
  RtlTimeToTimeFields(&local, &f);
  EXPECT_EQ(f.Hour * 4 + f.Minute / 15, 41);  // 10:16:00
  LARGE_INTEGER again;
  // Going back must take off the same bias and land on the system time exactly.
  ExLocalTimeToSystemTime(&local, &again);
  EXPECT_EQ(again.QuadPart, system.QuadPart);
}

TEST_F(KernelCalendarTest, NegativeTimeGivesEmptyFields) {
  LARGE_INTEGER t{.QuadPart = -1};
  TIME_FIELDS f;
  f.Year = 99;
  // A time before the epoch zeroes the fields, overwriting the 99 stored first.
  RtlTimeToTimeFields(&t, &f);
  EXPECT_EQ(f.Year, 0);
  EXPECT_EQ(f.Month, 0);
}

}  // namespace
}  // namespace qvl::kernel::testing
