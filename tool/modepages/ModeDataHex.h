// Mode data written as hex text, as users save it and send it: pairs of hex
// digits apart by blanks or commas, '#' to the end of a line a comment; or
// the dump another SCSI tool prints, each line an address, up to 16 bytes
// and an ASCII column:
//
//    00     61 00 10 00 00 00 02 0e  80 80 00 0a 00 00 00 00    a...............
//
// The text is outside input: every message quotes at most a short, escaped
// excerpt of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The largest MODE SENSE(6) reply.
constexpr std::size_t kMaxModeDataBytes = 256;

// The most text that can hold it: a dump line is under 80 characters for 16
// bytes, and comments are allowed; anything longer is not mode data.
constexpr std::size_t kMaxModeDataHexText = 64 * 1024;

// The bytes of `text`. False with `error` set ("line 3: '0x' is not a hex
// byte", "more than the 256 bytes MODE SENSE(6) returns") otherwise.
bool ParseModeDataHex(std::string_view text, std::vector<std::uint8_t>& bytes, std::string& error);
