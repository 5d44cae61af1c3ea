#include "tool/modepages/ModeData.h"

#include <algorithm>

namespace {

// The mode data actually returned: byte 0 counts the bytes after itself.
std::size_t ReturnedLength(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  return std::min<std::size_t>(data.size(), std::size_t{data[0]} + 1);
}

}  // namespace

std::vector<std::size_t> ModePagePositions(std::span<const std::uint8_t> data) {
  std::vector<std::size_t> positions;
  if (data.size() < 4) return positions;
  const std::size_t returned = ReturnedLength(data);
  std::size_t position = std::size_t{data[3]} + 4;
  while (position < data[0] && position < returned) {
    positions.push_back(position);
    if (position + 1 >= returned) break;
    position += std::size_t{data[position + 1]} + 2;
  }
  return positions;
}

std::optional<std::size_t> FindModePage(std::span<const std::uint8_t> data, std::uint8_t pageCode) {
  for (const std::size_t position : ModePagePositions(data)) {
    if ((data[position] & 0x7F) == pageCode) return position;
  }
  return std::nullopt;
}

std::span<const std::uint8_t> ModePageBytes(std::span<const std::uint8_t> data, std::size_t position) {
  const std::size_t returned = ReturnedLength(data);
  if (position >= returned) return {};
  if (position + 1 >= returned) return data.subspan(position, 1);
  const std::size_t end = std::min(position + 2 + data[position + 1], returned);
  return data.subspan(position, end - position);
}
