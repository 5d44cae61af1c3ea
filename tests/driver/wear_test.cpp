// The start-stop cycle counter page as disks return it, and the years its
// rating lasts at a rate of spin-ups.
#include <gtest/gtest.h>

#include <vector>

#include "driver/qvlpwrd/wear.h"

namespace qvl::qvlpwrd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One page with the expected result. The counters are compared only when decoding is expected to
// succeed.
struct PageCase {
  const char* name;
  Bytes page;
  bool decoded;
  StartStopCounters counters;
};

TEST(StartStopPageTest, DecodesTheCountersAndRefusesWhatIsNotThePage) {
  // Each parameter is a 2-byte code, a control byte, a length byte and a big-endian value. Codes 3
  // and 4 are the start-stop rating and count, and 5 and 6 are load-unload. A parameter cut off by
  // the end of the data leaves its counter empty. One that runs past the stated page length
  // refuses the whole page.
  const PageCase cases[] = {
      {"Whole",
       {0x0E, 0x00, 0x00, 0x34,                                   // page 0Eh, 52 bytes follow
        0x00, 0x01, 0x01, 0x06, '2', '0', '2', '5', '1', '0',     // date of manufacture
        0x00, 0x02, 0x01, 0x06, ' ', ' ', ' ', ' ', ' ', ' ',     // accounting date
        0x00, 0x03, 0x03, 0x04, 0x00, 0x00, 0xC3, 0x50,           // specified start-stop: 50000
        0x00, 0x04, 0x03, 0x04, 0x00, 0x00, 0x04, 0xD2,           // accumulated: 1234
        0x00, 0x05, 0x03, 0x04, 0x00, 0x04, 0x93, 0xE0,           // specified load-unload: 300000
        0x00, 0x06, 0x03, 0x04, 0x00, 0x00, 0x00, 0x4D},          // accumulated: 77
       true,
       {50000, 1234, 300000, 77}},
      {"StartStopOnlyWithSubpageFlags",
       {0x4E, 0x00, 0x00, 0x10,                                   // SPF set: still page 0Eh
        0x00, 0x03, 0x03, 0x04, 0x00, 0x00, 0x00, 0x64,           // 100
        0x00, 0x04, 0x03, 0x04, 0x00, 0x00, 0x00, 0x63},          // 99
       true,
       {100, 99, std::nullopt, std::nullopt}},
      {"CutShortByTheAllocationLength",
       {0x0E, 0x00, 0x00, 0x34,                                   // says 52 bytes, 12 came
        0x00, 0x03, 0x03, 0x04, 0x00, 0x00, 0x00, 0x64,
        0x00, 0x04, 0x03, 0x04},
       true,
       {100, std::nullopt, std::nullopt, std::nullopt}},
      {"AParameterPastThePageLength",
       {0x0E, 0x00, 0x00, 0x06,                                   // says 6 bytes
        0x00, 0x03, 0x03, 0x04, 0x00, 0x00, 0x00, 0x64},
       false,
       {}},
      {"AParameterOfAnotherLengthIsSkipped",
       {0x0E, 0x00, 0x00, 0x0E,
        0x00, 0x03, 0x03, 0x02, 0x00, 0x64,                       // two bytes: not a count
        0x00, 0x04, 0x03, 0x04, 0x00, 0x00, 0x00, 0x05},
       true,
       {std::nullopt, 5, std::nullopt, std::nullopt}},
      {"AnotherPage", {0x0D, 0x00, 0x00, 0x00}, false, {}},
      {"NoHeader", {0x0E, 0x00}, false, {}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    StartStopCounters counters;
    // The counters are left unchecked when decoding is expected to fail.
    EXPECT_EQ(DecodeStartStopPage(c.page, counters), c.decoded);
    if (c.decoded) {
      EXPECT_EQ(counters, c.counters);
    }
  }
}

// Years left is the remaining cycles divided by the daily rate and by 365.25. For example, 50000 -
// 1475 = 48525 cycles at 24 a day is about 5.5 years. A count at or past the rating gives 0. A
// rate of 0, or a missing or zero rating, gives no answer.
TEST(StartStopPageTest, YearsLeftAtARate) {
  struct Case {
    StartStopCounters counters;
    double perDay;
    std::optional<double> years;
  };
  for (const Case& c : {Case{{50000, 1475, {}, {}}, 24, 48525.0 / 24 / 365.25},
                        Case{{50000, 50000, {}, {}}, 1, 0.0},
                        Case{{50000, 60000, {}, {}}, 1, 0.0},
                        Case{{50000, 10, {}, {}}, 0, std::nullopt},
                        Case{{std::nullopt, 10, {}, {}}, 5, std::nullopt},
                        Case{{0, 10, {}, {}}, 5, std::nullopt}}) {
    const std::optional<double> years = YearsOfCyclesLeft(c.counters, c.perDay);
    // An ASSERT, so that a missing value is never dereferenced below.
    ASSERT_EQ(years.has_value(), c.years.has_value());
    if (years) {
      // EXPECT_DOUBLE_EQ allows a difference of a few units in the last place, since the division
      // order can differ.
      EXPECT_DOUBLE_EQ(*years, *c.years);
    }
  }
}

}  // namespace
}  // namespace qvl::qvlpwrd
