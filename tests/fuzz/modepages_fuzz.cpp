// Mode data from a device through the walk and the page decoders. The first
// input byte is the device type, the second the page asked for (bit 6 set: a
// subpage, whose code is the third byte); the rest is the mode data as
// returned. The walk must stay inside what was returned, step over each page
// by its own header, and find the first page with the key; the rows must be
// those of a page (decoded or byte by byte) with values of the forms the
// tables allow.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz/fuzz_input.h"
#include "tool/modepages/ModeData.h"
#include "tool/modepages/ModePageDecoders.h"

namespace {

bool IsHex(const std::string& text) {
  if (text.size() < 3 || text.compare(0, 2, "0x") != 0) return false;
  return std::all_of(text.begin() + 2, text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  });
}

bool IsValueText(const std::string& value) {
  return value.empty() || value == "TRUE" || value == "FALSE" || value == "Yes" || value == "No" || IsHex(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t deviceType = data[0];
  const std::uint32_t key = (data[1] & kSubpageFormat) != 0 ? SubpageKey(data[1], data[2]) : data[1] & 0x3Fu;
  const std::span<const std::uint8_t> modeData(data + 3, size - 3);

  const auto positions = ModePagePositions(modeData);
  const std::size_t limit = modeData.empty() ? 0 : std::min<std::size_t>(modeData.size(), modeData[0]);
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    FUZZ_CHECK(positions[i] < limit);
    const auto page = ModePageBytes(modeData, positions[i]);
    FUZZ_CHECK(!page.empty() && page.data() == modeData.data() + positions[i]);
    FUZZ_CHECK(positions[i] + page.size() <= modeData.size());
    // Each page starts where the one before it ends, by that page's format.
    if (i > 0) {
      const auto before = ModePageSize(ModePageBytes(modeData, positions[i - 1]));
      FUZZ_CHECK(before && positions[i] == positions[i - 1] + *before);
    }
    const bool subpage = (modeData[positions[i]] & kSubpageFormat) != 0;
    FUZZ_CHECK(IsSubpageKey(ModePageKeyAt(modeData, positions[i])) == subpage);
    if (!first && ModePageKeyAt(modeData, positions[i]) == key) first = positions[i];
  }
  FUZZ_CHECK(FindModePageByKey(modeData, key) == first);
  if (!IsSubpageKey(key)) FUZZ_CHECK(FindModePage(modeData, KeyPageCode(key)) == first);

  const auto rows = DecodeModePageByKey(modeData, key, deviceType);
  if (!first) {
    FUZZ_CHECK(rows.empty());
    return 0;
  }
  FUZZ_CHECK(!rows.empty() && rows.size() <= 2 + 255);
  const bool bytewise = rows[0].label == "Byte: 0x00 -- Page code";
  FUZZ_CHECK(bytewise || rows[0].label == "Page saveable");
  FUZZ_CHECK(!IsSubpageKey(key) || (bytewise && rows.size() >= 4 && rows[1].label == "Byte: 0x01 -- Subpage code"));
  if (!bytewise) FUZZ_CHECK(rows[0].value == ((modeData[*first] & 0x80) != 0 ? "Yes" : "No"));
  for (const auto& row : rows) {
    FUZZ_CHECK(!row.label.empty());
    FUZZ_CHECK(IsValueText(row.value));
  }
  return 0;
}
