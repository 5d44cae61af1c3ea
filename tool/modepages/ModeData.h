// The walk over mode parameter data as MODE SENSE(6) returns it: a 4-byte
// header (byte 0 the mode data length, byte 3 the block descriptor length),
// the block descriptors, then the pages, each a code byte (PS in bit 7), a
// length byte and that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The position of the first page whose code (byte 0 AND 7Fh) is `pageCode`,
// or none. The walk ends at the mode data length or at the end of `data`,
// whichever comes first, so a header that claims more than was read never
// sends it past the buffer; a page found is whole inside both.
std::optional<std::size_t> FindModePage(std::span<const std::uint8_t> data, std::uint8_t pageCode);
