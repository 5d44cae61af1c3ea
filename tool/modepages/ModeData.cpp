/*
 * Walks MODE SENSE(6) parameter data page by page. ModePagePositions starts past the block
 * descriptors and steps over each page by its own header length, and the finders and ModePageBytes
 * build on those positions. Every read is bounded by ReturnedLength, the lesser of the span size
 * and the length byte plus one.
 */
#include "tool/modepages/ModeData.h"

#include <algorithm>

namespace {

// The mode data actually returned: byte 0 counts the bytes after itself.
std::size_t ReturnedLength(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  return std::min<std::size_t>(data.size(), std::size_t{data[0]} + 1);
}

}  // namespace

std::optional<std::size_t> ModePageSize(std::span<const std::uint8_t> page) {
  if (page.empty()) return std::nullopt;
  if ((page[0] & kSubpageFormat) != 0) {
    if (page.size() < 4) return std::nullopt;
    // Example: a subpage header 0A 01 00 1C gives 0x001C + 4 = 32 bytes, and a plain header 08 12
    // gives 0x12 + 2 = 20 bytes.
    return (std::size_t{page[2]} << 8 | page[3]) + 4;
  }
  if (page.size() < 2) return std::nullopt;
  return std::size_t{page[1]} + 2;
}

std::vector<std::size_t> ModePagePositions(std::span<const std::uint8_t> data) {
  std::vector<std::size_t> positions;
  if (data.size() < 4) return positions;
  const std::size_t returned = ReturnedLength(data);
  // With one 8-byte block descriptor, byte 3 is 8, so the first page starts at 12.
  std::size_t position = std::size_t{data[3]} + 4;
  while (position < data[0] && position < returned) {
    positions.push_back(position);
    const auto size = ModePageSize(data.subspan(position, returned - position));
    if (!size) break;
    position += *size;
  }
  return positions;
}

std::uint32_t ModePageKeyAt(std::span<const std::uint8_t> data, std::size_t position) {
  const std::uint8_t code = data[position];
  if ((code & kSubpageFormat) == 0) return code & 0x3F;
  // A subpage code byte that lies past the returned data reads as 0.
  const std::uint8_t subpage = position + 1 < ReturnedLength(data) ? data[position + 1] : 0;
  return SubpageKey(code, subpage);
}

std::optional<std::size_t> FindModePageByKey(std::span<const std::uint8_t> data, std::uint32_t key) {
  for (const std::size_t position : ModePagePositions(data)) {
    if (ModePageKeyAt(data, position) == key) return position;
  }
  return std::nullopt;
}

std::optional<std::size_t> FindModePage(std::span<const std::uint8_t> data, std::uint8_t pageCode) {
  if (pageCode > 0x3F) return std::nullopt;
  return FindModePageByKey(data, pageCode);
}

std::span<const std::uint8_t> ModePageBytes(std::span<const std::uint8_t> data, std::size_t position) {
  const std::size_t returned = ReturnedLength(data);
  if (position >= returned) return {};
  const auto rest = data.subspan(position, returned - position);
  const auto size = ModePageSize(rest);
  // For a page whose length bytes were cut off, everything that is left is returned, at least its
  // code byte.
  if (!size) return rest;
  return rest.first(std::min(*size, rest.size()));
}
