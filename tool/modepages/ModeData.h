// The walk over mode parameter data as MODE SENSE(6) returns it: a 4-byte
// header (byte 0 the mode data length, byte 3 the block descriptor length),
// the block descriptors, then the pages. A page is either
//  - page_0 format: a code byte (PS in bit 7, SPF in bit 6 clear), a length
//    byte and that many bytes, or
//  - sub_page format (SPF set): the code byte, a subpage code byte, a 16-bit
//    length in bytes 2 and 3 and that many bytes.
// Real targets mix both (an SPC-3 disk returns its control extension 0Ah/01h
// among the plain pages), so the walk steps over each by its own header.
//
// Everything here reads only the bytes that were returned: the lesser of the
// span given and what the mode data length covers. A header or a page length
// that claims more never sends a read past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Byte 0 bit 6: the page is in sub_page format.
constexpr std::uint8_t kSubpageFormat = 0x40;

// One key per kind of page, for lists and tree items: a plain page's code
// (0 to 3Fh) as it is, a subpage as kSubpageKey | code << 8 | subpage code.
// The two ranges never meet, so a plain page never matches a subpage.
constexpr std::uint32_t kSubpageKey = 0x10000;
constexpr std::uint32_t SubpageKey(std::uint8_t pageCode, std::uint8_t subpageCode) {
  return kSubpageKey | std::uint32_t{static_cast<std::uint8_t>(pageCode & 0x3F)} << 8 | subpageCode;
}
constexpr bool IsSubpageKey(std::uint32_t key) { return (key & kSubpageKey) != 0; }
constexpr std::uint8_t KeyPageCode(std::uint32_t key) {
  return static_cast<std::uint8_t>(IsSubpageKey(key) ? (key >> 8) & 0x3F : key & 0x3F);
}
constexpr std::uint8_t KeySubpageCode(std::uint32_t key) { return static_cast<std::uint8_t>(key & 0xFF); }

// The positions of the pages in the order they stand, each as often as it
// occurs. The walk starts past the header and the block descriptors and goes
// on while the position is below the mode data length and inside what was
// returned; a page whose length bytes were not returned ends it.
std::vector<std::size_t> ModePagePositions(std::span<const std::uint8_t> data);

// The key of the page at `position` (a position the walk gave).
std::uint32_t ModePageKeyAt(std::span<const std::uint8_t> data, std::size_t position);

// The position of the first plain page whose code is `pageCode` (subpages
// never match), or none.
std::optional<std::size_t> FindModePage(std::span<const std::uint8_t> data, std::uint8_t pageCode);

// The position of the first page with `key`, or none.
std::optional<std::size_t> FindModePageByKey(std::span<const std::uint8_t> data, std::uint32_t key);

// The bytes of the page at `position` that were returned: from its code byte
// to the end its length gives, cut at the end of the returned data. Holds at
// least the code byte for a position the walk gave; fewer header bytes than
// its format has (2, or 4 for a subpage) means its length was not returned.
std::span<const std::uint8_t> ModePageBytes(std::span<const std::uint8_t> data, std::size_t position);

// The length of the whole page as its header gives it (header included), or
// none when the header was not returned whole.
std::optional<std::size_t> ModePageSize(std::span<const std::uint8_t> page);
