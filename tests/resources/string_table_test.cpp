/*
 * Checks the numbered string table against a fixed list. Each listed id must come back from
 * FindString with exactly its text. The table must hold as many entries as the list, with no id
 * twice, and ids outside it must give null. A string added to the table without a line in
 * kExpected therefore fails the count check.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "resources/string_table.h"

namespace {

// One expected entry: the id passed to FindString and the text it must return, compared with
// EXPECT_STREQ, so case and spacing count.
struct NumberedString {
  UINT id;
  const char* text;
};

// Every numbered string the tool loads, with its exact text.
constexpr NumberedString kExpected[] = {
    {101, "&About Quorvel SCSI Tools..."},
    {103, "Device Information"},
    {104, "Read/Write Cache"},
    {106, "Mode Pages"},
    {137, "Information"},
    {157, "Quorvel SCSI Tools"},
    {159, "Global Power Management Policy"},
    {165, "Time Settings"},
    {172, "Manual Power Controls"},
    {180, "Automatic Power Management"},
    {182, "Removable Media"},
    {186, "Power Management"},
    {187, "Disk R/W Cache"},
    // The device information rows, spelling as shipped.
    {300, "Maximum transfer length"},
    {301, "Maximum number of targets"},
    {302, "Residual byte count reporting supported"},
    {303, "Alignment boundary"},
    {304, "Media type"},
    {305, "Standards compliance"},
    {306, "ISO version"},
    {307, "ECMA version"},
    {308, "ANSI version"},
    {309, "Device Capabilities"},
    {310, "Relative addressing mode"},
    {311, "Bus width"},
    {312, "Synchronous data transfer"},
    {313, "Linked commands"},
    {314, "Tagged command queing"},
    {315, "Soft reset alternative"},
};

TEST(StringTable, HoldsEveryNumberedStringWithItsExactText) {
  for (const NumberedString& expected : kExpected) {
    const char* text = qvl::res::FindString(expected.id);
    // ASSERT rather than EXPECT: comparing a null pointer as a string would be meaningless, so the
    // test stops at the first id that is missing.
    ASSERT_NE(text, nullptr) << "string " << expected.id;
    EXPECT_STREQ(text, expected.text) << "string " << expected.id;
  }
  // The loop only proves the listed ids are present; this count catches any extra entry, given
  // that the next test rules out duplicate ids.
  EXPECT_EQ(qvl::res::AllStrings().size(), std::size(kExpected));
}

TEST(StringTable, NumbersAreUniqueAndUnknownNumbersFindNothing) {
  std::set<UINT> seen;
  for (const qvl::res::StringEntry& entry : qvl::res::AllStrings()) {
    // std::set::insert returns false in .second when the id was already inserted, which flags a
    // repeated number.
    EXPECT_TRUE(seen.insert(entry.id).second) << "string " << entry.id << " twice";
  }
  // The probes sit around the listed ids: 0, 100 below the first, 102 and 105 in gaps between
  // listed ids, 188 just past 187, and 65535, the largest 16-bit id.
  for (UINT missing : {0u, 100u, 102u, 105u, 188u, 65535u}) EXPECT_EQ(qvl::res::FindString(missing), nullptr);
}

}  // namespace
