#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/modepages/ModeData.h"
#include "tool/modepages/ModePageNames.h"

namespace {

TEST(ModePageName, FollowsTheTableAndTheRanges) {
  struct Case {
    std::uint32_t code;
    const char* name;
  };
  const Case cases[] = {
      {0x00, "Vendor specific"},       {0x01, "Read-write error recovery"},
      {0x08, "Caching"},               {0x0E, "CD-ROM audio control"},
      {0x0F, "Unknown page"},          {0x10, "Device configuration"},
      {0x15, "Unknown page"},          {0x1C, "Unknown page"},
      {0x1F, "Device capabilities"},   {0x20, "Vendor specific"},
      {0x3F, "Vendor specific"},       {0x40, "Unknown page"},
      {0x7F, "Unknown page"},          {0x100, "Unknown page"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ModePageName(c.code), c.name) << std::hex << c.code;
}

// Header (length, medium type, flags, block descriptor length), one 8-byte
// block descriptor, then a caching page (08h, 18 bytes) with PS set and a
// control page (0Ah, 10 bytes).
std::vector<std::uint8_t> TwoPages() {
  std::vector<std::uint8_t> data(44, 0x00);
  data[0] = 43;     // mode data length
  data[3] = 0x08;   // block descriptor length; the descriptor is bytes 4-11
  data[10] = 2;     // block length 200h
  data[12] = 0x88;  // PS, caching page
  data[13] = 18;
  std::fill(data.begin() + 14, data.begin() + 32, 0x11);
  data[32] = 0x0A;  // control mode page
  data[33] = 10;
  std::fill(data.begin() + 34, data.end(), 0x22);
  return data;
}

TEST(FindModePage, WalksPastDescriptorsAndOtherPages) {
  const auto data = TwoPages();
  EXPECT_EQ(FindModePage(data, 0x08), std::optional<std::size_t>(12));
  EXPECT_EQ(FindModePage(data, 0x0A), std::optional<std::size_t>(32));
  EXPECT_EQ(FindModePage(data, 0x01), std::nullopt);
}

// A copy of exactly the bytes read, so that AddressSanitizer sees any read past them.
std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> data, std::size_t keep, std::uint8_t claimedLength) {
  data.resize(keep);
  data[0] = claimedLength;
  data.shrink_to_fit();
  return data;
}

// A page cut short is still found (its decoder shows what was returned); the
// walk never reads a length byte that was not returned, nor goes past the
// length the header gives.
TEST(ModeDataWalk, NeverLooksPastWhatWasRead) {
  using Positions = std::vector<std::size_t>;
  struct Case {
    const char* what;
    std::size_t keep;              // bytes of TwoPages() that were read
    std::uint8_t claimedLength;    // byte 0 as the device sent it
    Positions positions;           // the walk
    std::size_t firstPageBytes;    // of the caching page at 12, as returned
  };
  const Case cases[] = {
      {"all read", 44, 43, {12, 32}, 20},
      {"header only", 4, 0xFF, {}, 0},
      {"shorter than a header", 3, 0xFF, {}, 0},
      {"header says header only", 44, 3, {}, 0},
      {"cut after the first page's code", 13, 0xFF, {12}, 1},
      {"cut inside the first page", 20, 0xFF, {12}, 8},
      {"cut before the second page's length", 33, 0xFF, {12, 32}, 20},
      {"cut inside the second page", 38, 0xFF, {12, 32}, 20},
      {"length claims more than was read", 44, 0xFF, {12, 32}, 20},
      {"length ends inside the first page", 44, 25, {12}, 14},
      {"length ends before the second page", 44, 31, {12}, 20},
  };
  for (const auto& c : cases) {
    const auto data = Cut(TwoPages(), c.keep, c.claimedLength);
    EXPECT_EQ(ModePagePositions(data), c.positions) << c.what;
    const auto caching = FindModePage(data, 0x08);
    EXPECT_EQ(caching.has_value(), !c.positions.empty()) << c.what;
    const auto control = FindModePage(data, 0x0A);
    EXPECT_EQ(control, c.positions.size() == 2 ? std::optional<std::size_t>(32) : std::nullopt) << c.what;
    if (caching) {
      EXPECT_EQ(ModePageBytes(data, *caching).size(), c.firstPageBytes) << c.what;
    }
  }
}

TEST(ModeDataWalk, ListsEveryPageInOrderRepeatsIncluded) {
  const std::vector<std::uint8_t> data = {
      0x0B, 0x00, 0x00, 0x00,  // header: 11 bytes follow byte 0, no block descriptors
      0x08, 0x00,              // caching page, length 0
      0x8A, 0x01, 0x00,        // control mode page with PS, length 1
      0x08, 0x01, 0x00,        // caching page again
  };
  EXPECT_EQ(ModePagePositions(data), (std::vector<std::size_t>{4, 6, 9}));
  EXPECT_EQ(FindModePage(data, 0x08), std::optional<std::size_t>(4));
  EXPECT_EQ(FindModePage(data, 0x0A), std::optional<std::size_t>(6));
}

TEST(FindModePage, BlockDescriptorLengthPastTheDataFindsNothing) {
  auto data = TwoPages();
  data[3] = 0xF0;
  EXPECT_EQ(FindModePage(data, 0x08), std::nullopt);
}

}  // namespace
