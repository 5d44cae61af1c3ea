// Pages in sub_page format among plain ones: the walk steps over each by its
// own header, lists every page a real target sent and no other, and decodes
// the plain pages next to a subpage exactly as without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tgt_mode_replies.h"
#include "tool/modepages/ModeData.h"
#include "tool/modepages/ModePageDecoders.h"
#include "tool/modepages/ModePageNames.h"

// PrintTo(ModePageRow) comes from the decoders' tests in the same program.
void PrintTo(const ModePageRow& row, std::ostream* out);

namespace {

std::vector<std::string> Titles(const std::vector<std::uint8_t>& data) {
  std::vector<std::string> titles;
  for (const std::size_t position : ModePagePositions(data)) titles.push_back(ModePageTitle(ModePageKeyAt(data, position)));
  return titles;
}

TEST(ModeSubpages, EveryPageTgtSendsIsListedAndNoOther) {
  const struct {
    const char* device;
    const std::vector<std::uint8_t>& data;
    std::vector<std::string> titles;
  } cases[] = {
      {"disk",
       qvl::test::kTgtDiskModeData,
       {"0x00 - Vendor specific", "0x02 - Disconnect-reconnect", "0x08 - Caching", "0x0A - Control mode",
        "0x0A/0x01 - Control extension", "0x1C - Unknown page"}},
      {"tape",
       qvl::test::kTgtTapeModeData,
       {"0x00 - Vendor specific", "0x01 - Read-write error recovery", "0x02 - Disconnect-reconnect",
        "0x0A - Control mode", "0x0A/0x01 - Control extension", "0x0F - Unknown page",
        "0x10 - Device configuration", "0x1C - Unknown page", "0x1D - Element address assignment"}},
      {"changer",
       qvl::test::kTgtChangerModeData,
       {"0x00 - Vendor specific", "0x0A - Control mode", "0x0A/0x01 - Control extension", "0x1A - Unknown page",
        "0x1C - Unknown page", "0x1D - Element address assignment", "0x1E - Transport geometry parameters",
        "0x1F - Device capabilities"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(Titles(c.data), c.titles);
    // The last page ends exactly where the mode data does.
    const auto positions = ModePagePositions(c.data);
    ASSERT_FALSE(positions.empty());
    const auto last = ModePageBytes(c.data, positions.back());
    EXPECT_EQ(positions.back() + last.size(), c.data.size());
  }
}

TEST(ModeSubpages, ChangerPagesAfterTheSubpageDecodeAsSent) {
  const auto& data = qvl::test::kTgtChangerModeData;
  constexpr std::uint8_t kChanger = 8;
  // Element address assignment: transport 10h (1), storage 20h (2), I/E 0 (0), drive 1 (1).
  const auto rows = DecodeModePage(data, 0x1D, kChanger);
  ASSERT_GE(rows.size(), 9u);
  EXPECT_EQ(rows[1], (ModePageRow{"Medium transport element address", "0x0010"}));
  EXPECT_EQ(rows[2], (ModePageRow{"Number of medium transport elements", "0x0001"}));
  EXPECT_EQ(rows[3], (ModePageRow{"First storage element address", "0x0020"}));
  EXPECT_EQ(rows[4], (ModePageRow{"Number of storage elements", "0x0002"}));
  EXPECT_FALSE(DecodeModePage(data, 0x1F, kChanger).empty());
  EXPECT_FALSE(DecodeModePage(data, 0x1E, kChanger).empty());
  // The subpage is found by its key only, never as page 0Ah or as 4Ah.
  EXPECT_EQ(FindModePage(data, 0x0A), std::optional<std::size_t>(6));
  EXPECT_EQ(FindModePageByKey(data, SubpageKey(0x0A, 0x01)), std::optional<std::size_t>(18));
  EXPECT_EQ(FindModePageByKey(data, SubpageKey(0x0A, 0x02)), std::nullopt);
  EXPECT_TRUE(DecodeModePage(data, 0x4A, kChanger).empty());
}

TEST(ModeSubpages, SubpageIsShownByteByByteAsFarAsItWasReturned) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> data;
    std::vector<ModePageRow> rows;
  } cases[] = {
      {"whole",
       {0x09, 0x00, 0x00, 0x00,   // header: 9 bytes follow
        0xCA, 0x01, 0x00, 0x02,   // PS, SPF, 0Ah/01h, 2 bytes follow
        0x04, 0x05},
       {{"Byte: 0x00 -- Page code", "0xCA"},
        {"Byte: 0x01 -- Subpage code", "0x01"},
        {"Byte: 0x02 -- Page length (MSB)", "0x00"},
        {"Byte: 0x03 -- Page length (LSB)", "0x02"},
        {"Byte: 0x04", "0x04"},
        {"Byte: 0x05", "0x05"}}},
      {"cut inside",
       {0x08, 0x00, 0x00, 0x00,   // header: 8 bytes follow
        0x5C, 0x02, 0x00, 0x03,   // SPF, 1Ch/02h, 3 bytes follow
        0x11},                    // the reply ends here
       {{"Byte: 0x00 -- Page code", "0x5C"},
        {"Byte: 0x01 -- Subpage code", "0x02"},
        {"Byte: 0x02 -- Page length (MSB)", "0x00"},
        {"Byte: 0x03 -- Page length (LSB)", "0x03"},
        {"Byte: 0x04", "0x11"},
        {"Byte: 0x05", ""},
        {"Byte: 0x06", ""}}},
      {"cut inside its header",
       {0x06, 0x00, 0x00, 0x00,   // header: 6 bytes follow
        0x5C, 0x02, 0x00},        // SPF, 1Ch/02h, the length's LSB missing
       {{"Byte: 0x00 -- Page code", "0x5C"},
        {"Byte: 0x01 -- Subpage code", "0x02"},
        {"Byte: 0x02 -- Page length (MSB)", "0x00"},
        {"Byte: 0x03 -- Page length (LSB)", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> exact(c.data);
    EXPECT_EQ(DecodeModePageByKey(exact, SubpageKey(exact[4], exact[5]), 0), c.rows);
  }
}

// A 16-bit length far past the data ends the walk and the rows at what
// MODE SENSE(6) can hold.
TEST(ModeSubpages, HugeSubpageLengthStaysInsideTheData) {
  std::vector<std::uint8_t> data = {0x0B, 0x00, 0x00, 0x00,  // header: 11 bytes follow
                                    0x08, 0x00,              // caching, empty
                                    0x40, 0x05, 0xFF, 0xFF,  // SPF, 00h/05h, 65535 bytes follow
                                    0x01, 0x02};
  EXPECT_EQ(ModePagePositions(data), (std::vector<std::size_t>{4, 6}));
  const auto rows = DecodeModePageByKey(data, SubpageKey(0x00, 0x05), 0);
  EXPECT_EQ(rows.size(), 256u);
  EXPECT_EQ(rows[4], (ModePageRow{"Byte: 0x04", "0x01"}));
  EXPECT_EQ(rows[6], (ModePageRow{"Byte: 0x06", ""}));
}

TEST(ModeSubpages, NamesOfSubpages) {
  EXPECT_EQ(ModePageTitle(SubpageKey(0x0A, 0x01)), "0x0A/0x01 - Control extension");
  EXPECT_EQ(ModePageTitle(SubpageKey(0x1C, 0x01)), "0x1C/0x01 - Background control");
  EXPECT_EQ(ModePageTitle(SubpageKey(0x08, 0x07)), "0x08/0x07 - Caching subpage");
  EXPECT_EQ(ModePageTitle(SubpageKey(0x30, 0xFE)), "0x30/0xFE - Vendor specific subpage");
  EXPECT_EQ(ModePageTitle(0x08), "0x08 - Caching");
}

}  // namespace
