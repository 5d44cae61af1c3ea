// The walk over mode parameter data as MODE SENSE(6) returns it: a 4-byte
// header (byte 0 the mode data length, byte 3 the block descriptor length),
// the block descriptors, then the pages, each a code byte (PS in bit 7), a
// length byte and that many bytes.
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

// The positions of the pages in the order they stand, each as often as it
// occurs. The walk starts past the header and the block descriptors and goes
// on while the position is below the mode data length and inside what was
// returned; a page whose length byte was not returned ends it.
std::vector<std::size_t> ModePagePositions(std::span<const std::uint8_t> data);

// The position of the first page whose code (byte 0 AND 7Fh) is `pageCode`,
// or none.
std::optional<std::size_t> FindModePage(std::span<const std::uint8_t> data, std::uint8_t pageCode);

// The bytes of the page at `position` that were returned: from its code byte
// to the end its length gives, cut at the end of the returned data. Holds at
// least the code byte for a position the walk gave; fewer than two bytes means
// the length byte itself is missing.
std::span<const std::uint8_t> ModePageBytes(std::span<const std::uint8_t> data, std::size_t position);
