/*
 * Expands a format whose only conversions are %0Nx and %0NX (N from 1 to 9), each printing the
 * next argument as hex zero-padded to N digits; other characters, and conversions past the last
 * argument, are copied literally.
 */
#include "tool/modepages/ModePageFields.h"

std::string FormatModeValue(const char* format, std::span<const unsigned> arguments) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string text;
  std::size_t next = 0;
  for (const char* at = format; *at != '\0'; ++at) {
    const bool conversion =
        at[0] == '%' && at[1] == '0' && at[2] >= '1' && at[2] <= '9' && (at[3] == 'x' || at[3] == 'X');
    if (!conversion || next == arguments.size()) {
      text += *at;
      continue;
    }
    const char* digits = at[3] == 'X' ? kUpper : kLower;
    const std::size_t width = static_cast<std::size_t>(at[2] - '0');
    unsigned value = arguments[next++];
    std::string hex;
    do {
      hex.insert(hex.begin(), digits[value & 0xF]);
      value >>= 4;
    } while (value != 0);
    // N is only a minimum: with %02X, 0x5 gives 05 and 0x1234 gives 1234 in full.
    if (hex.size() < width) text.append(width - hex.size(), '0');
    text += hex;
    at += 3;
  }
  return text;
}
