// One mode page as the rows of the browser's Name/Value list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ModePageRow {
  std::string label;
  std::string value;  // empty when the field's bytes were not returned

  bool operator==(const ModePageRow&) const = default;
};

// The rows of the first page with `pageCode` in the mode parameter data, no
// rows when there is none. A page this tool knows starts with "Page saveable"
// and goes on with the fields its device type has (none for other types);
// any other code is shown byte by byte. Only bytes that were returned are
// read: a field beyond them, or beyond the page's own length, keeps its row
// with an empty value.
std::vector<ModePageRow> DecodeModePage(std::span<const std::uint8_t> data, std::uint8_t pageCode,
                                        std::uint8_t deviceType);

// The rows of the first page with `key` (see ModeData.h): a plain page as
// DecodeModePage gives it; a subpage byte by byte, since no table decodes
// one. A subpage's rows stop where the mode data of MODE SENSE(6) must end,
// however long its 16-bit length says it is.
std::vector<ModePageRow> DecodeModePageByKey(std::span<const std::uint8_t> data, std::uint32_t key,
                                             std::uint8_t deviceType);
