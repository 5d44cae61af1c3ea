#include "platform/text/quote.h"

#include <cstdint>

namespace qvl::text {
namespace {

// The length of the valid UTF-8 sequence at the start of `s` that is safe to
// show as it is, or 0 when its first byte must be escaped.
std::size_t ShowableSequence(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 >= 0x20 && b0 < 0x7F) return 1;
  if (b0 < 0xC2 || b0 > 0xF4) return 0;  // controls, DEL, stray or overlong leads
  const std::size_t length = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<std::uint8_t>(s[i]) & 0xC0) != 0x80) return 0;
  }
  const auto b1 = static_cast<std::uint8_t>(s[1]);
  if (b0 == 0xC2 && b1 < 0xA0) return 0;                 // C1 controls, U+0080 to U+009F
  if (b0 == 0xE0 && b1 < 0xA0) return 0;                 // overlong
  if (b0 == 0xED && b1 >= 0xA0) return 0;                // surrogates
  if (b0 == 0xF0 && b1 < 0x90) return 0;                 // overlong
  if (b0 == 0xF4 && b1 >= 0x90) return 0;                // past U+10FFFF
  return length;
}

}  // namespace

std::string Quote(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = ShowableSequence(text.substr(i));
    if (out.size() + (length == 0 ? 4 : length) > limit) break;
    if (length == 0) {
      const auto byte = static_cast<std::uint8_t>(text[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  if (i < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace qvl::text
