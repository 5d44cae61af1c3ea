#include <gtest/gtest.h>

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
  std::vector<std::uint8_t> data = {0x00, 0x00, 0x00, 0x08,  // header; length set below
                                    0, 0, 0, 0, 0, 0, 2, 0};  // block descriptor
  data.push_back(0x88);
  data.push_back(18);
  data.insert(data.end(), 18, 0x11);
  data.push_back(0x0A);
  data.push_back(10);
  data.insert(data.end(), 10, 0x22);
  data[0] = static_cast<std::uint8_t>(data.size() - 1);
  return data;
}

TEST(FindModePage, WalksPastDescriptorsAndOtherPages) {
  const auto data = TwoPages();
  EXPECT_EQ(FindModePage(data, 0x08), std::optional<std::size_t>(12));
  EXPECT_EQ(FindModePage(data, 0x0A), std::optional<std::size_t>(32));
  EXPECT_EQ(FindModePage(data, 0x01), std::nullopt);
}

TEST(FindModePage, NeverLooksPastWhatWasRead) {
  struct Case {
    const char* what;
    std::size_t keep;              // bytes of TwoPages() that were read
    std::uint8_t claimedLength;    // byte 0 as the device sent it
    std::uint8_t code;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"header only", 4, 0xFF, 0x08, std::nullopt},
      {"shorter than a header", 3, 0xFF, 0x08, std::nullopt},
      {"cut inside the first page", 20, 0xFF, 0x08, std::nullopt},
      {"cut before the second page's length", 33, 0xFF, 0x0A, std::nullopt},
      {"cut inside the second page", 38, 0xFF, 0x0A, std::nullopt},
      {"length claims more than was read", 44, 0xFF, 0x0A, std::optional<std::size_t>(32)},
      {"length ends before the second page", 44, 31, 0x0A, std::nullopt},
  };
  for (const auto& c : cases) {
    auto data = TwoPages();
    data.resize(c.keep);
    data[0] = c.claimedLength;
    // A copy of exactly the bytes read, so that AddressSanitizer sees any read past them.
    std::vector<std::uint8_t> exact(data.begin(), data.end());
    exact.shrink_to_fit();
    EXPECT_EQ(FindModePage(exact, c.code), c.expected) << c.what;
  }
}

TEST(FindModePage, BlockDescriptorLengthPastTheDataFindsNothing) {
  auto data = TwoPages();
  data[3] = 0xF0;
  EXPECT_EQ(FindModePage(data, 0x08), std::nullopt);
}

}  // namespace
