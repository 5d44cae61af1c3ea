#include "tool/modepages/ModeData.h"

#include <algorithm>

std::optional<std::size_t> FindModePage(std::span<const std::uint8_t> data, std::uint8_t pageCode) {
  if (data.size() < 4) return std::nullopt;
  const std::size_t end = std::min<std::size_t>(data[0], data.size());
  std::size_t position = std::size_t{data[3]} + 4;
  while (position < end) {
    // Both the code and the length byte must have been read.
    if (position + 1 >= data.size()) return std::nullopt;
    const std::size_t next = position + 2 + data[position + 1];
    if ((data[position] & 0x7F) == pageCode) {
      if (next > data.size()) return std::nullopt;
      return position;
    }
    position = next;
  }
  return std::nullopt;
}
