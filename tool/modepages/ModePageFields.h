// The field tables behind DecodeModePage, kept as data: each row says where
// its bits lie in the page and how its value is written. Internal to the
// decoders; the browser and the command line see only the rows.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

struct ModeField {
  const char* label;
  std::uint8_t firstByte;  // counted from the page's code byte
  std::uint8_t lastByte;   // the same as firstByte unless the field spans bytes
  std::uint8_t highBit;    // 7 and 0 for whole bytes
  std::uint8_t lowBit;
  const char* format;      // none for a flag, shown "TRUE" or "FALSE"
};

// The widest field, "Pages notched", is 8 bytes; the tables are checked
// against this when they are compiled.
constexpr unsigned kMaxModeFieldBytes = 8;

constexpr ModeField Flag(const char* label, std::uint8_t byte, std::uint8_t bit) {
  return {label, byte, byte, bit, bit, nullptr};
}

// Bits highBit..lowBit of one byte, moved down to bit 0: one argument.
constexpr ModeField Bits(const char* label, std::uint8_t byte, std::uint8_t highBit, std::uint8_t lowBit,
                         const char* format) {
  return {label, byte, byte, highBit, lowBit, format};
}

// Whole bytes firstByte..lastByte, one argument each, in page order.
constexpr ModeField Bytes(const char* label, std::uint8_t firstByte, std::uint8_t lastByte, const char* format) {
  return {label, firstByte, lastByte, 7, 0, format};
}

constexpr bool IsWholeBytes(const ModeField& field) { return field.highBit == 7 && field.lowBit == 0; }

// How one page is shown for one set of device types: fixed rows, then, for
// pages made of repeated descriptors, `repeated` once per descriptor of
// `repeatSize` bytes from `repeatStart` to the end the page length gives
// (bytes of `repeated` counted from the descriptor's start).
struct ModePageLayout {
  std::span<const ModeField> fields;
  std::span<const ModeField> repeated;
  std::uint8_t repeatStart = 0;
  std::uint8_t repeatSize = 0;
};

constexpr ModePageLayout FixedRows(std::span<const ModeField> fields) { return {fields, {}, 0, 0}; }

constexpr ModePageLayout WithDescriptors(std::span<const ModeField> fields, std::span<const ModeField> repeated,
                                         std::uint8_t repeatStart, std::uint8_t repeatSize) {
  return {fields, repeated, repeatStart, repeatSize};
}

// Bit n set: device type n. Every type, FFh and the reserved ones included.
constexpr std::uint32_t kEveryDeviceType = 0xFFFFFFFF;

constexpr std::uint32_t DeviceTypes(std::initializer_list<unsigned> types) {
  std::uint32_t mask = 0;
  for (const unsigned type : types) mask |= std::uint32_t{1} << type;
  return mask;
}

// One line of the table of decoded pages. A code with lines is decoded (row 0
// "Page saveable" at least); the first line whose types hold the device's type
// gives the layout, none for row 0 alone. Codes without lines are shown byte by
// byte.
struct ModePageChoice {
  std::uint8_t pageCode;
  std::uint32_t deviceTypes;
  const ModePageLayout* layout;
};

std::span<const ModePageChoice> ModePageChoices();

// Fills a value format: "%0Nx" and "%0NX" take the next argument as at least
// N hexadecimal digits in lower or upper case; every other character is
// copied.
std::string FormatModeValue(const char* format, std::span<const unsigned> arguments);
