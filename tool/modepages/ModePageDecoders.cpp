#include "tool/modepages/ModePageDecoders.h"

#include <algorithm>
#include <array>

#include "tool/modepages/ModeData.h"
#include "tool/modepages/ModePageFields.h"

namespace {

const char* FlagText(bool set) { return set ? "TRUE" : "FALSE"; }

// `base` moves a descriptor's fields to where the descriptor stands.
ModePageRow FieldRow(const ModeField& field, std::span<const std::uint8_t> page, std::size_t base = 0) {
  const std::size_t first = base + field.firstByte;
  const std::size_t last = base + field.lastByte;
  if (last >= page.size()) return {field.label, {}};
  if (field.format == nullptr) return {field.label, FlagText(((page[first] >> field.lowBit) & 1) != 0)};

  std::array<unsigned, kMaxModeFieldBytes> arguments{};
  std::size_t count = 0;
  if (IsWholeBytes(field)) {
    for (std::size_t at = first; at <= last; ++at) arguments[count++] = page[at];
  } else {
    const unsigned width = field.highBit - field.lowBit + 1u;
    arguments[count++] = (page[first] >> field.lowBit) & ((1u << width) - 1u);
  }
  return {field.label, FormatModeValue(field.format, std::span<const unsigned>(arguments.data(), count))};
}

// Codes without a line in the table of decoded pages are shown byte by byte.
bool IsDecodedPage(std::uint8_t pageCode) {
  const auto choices = ModePageChoices();
  return std::any_of(choices.begin(), choices.end(),
                     [pageCode](const ModePageChoice& choice) { return choice.pageCode == pageCode; });
}

// None when the page has no table for this device type: row 0 alone.
const ModePageLayout* LayoutFor(std::uint8_t pageCode, std::uint8_t deviceType) {
  for (const ModePageChoice& choice : ModePageChoices()) {
    if (choice.pageCode != pageCode) continue;
    const bool typeMatches = choice.deviceTypes == kEveryDeviceType ||
                             (deviceType < 32 && ((choice.deviceTypes >> deviceType) & 1u) != 0);
    if (typeMatches) return choice.layout;
  }
  return nullptr;
}

void AddDecodedRows(const ModePageLayout& layout, std::span<const std::uint8_t> page,
                    std::vector<ModePageRow>& rows) {
  for (const ModeField& field : layout.fields) rows.push_back(FieldRow(field, page));
  // Descriptors are counted from the page length; one that was not returned
  // keeps its rows, without values. Without the length byte there is no count.
  if (layout.repeated.empty() || page.size() < 2) return;
  const std::size_t pageEnd = std::size_t{page[1]} + 2;
  for (std::size_t base = layout.repeatStart; base + layout.repeatSize <= pageEnd; base += layout.repeatSize) {
    for (const ModeField& field : layout.repeated) rows.push_back(FieldRow(field, page, base));
  }
}

std::string ByteValue(std::span<const std::uint8_t> page, std::size_t at) {
  if (at >= page.size()) return {};
  const unsigned value = page[at];
  return FormatModeValue("0x%02X", std::span<const unsigned>(&value, 1));
}

// Every byte of the page as its length gives it, the code byte whole.
void AddBytewiseRows(std::span<const std::uint8_t> page, std::vector<ModePageRow>& rows) {
  rows.push_back({"Byte: 0x00 -- Page code", ByteValue(page, 0)});
  rows.push_back({"Byte: 0x01 -- Page length", ByteValue(page, 1)});
  if (page.size() < 2) return;
  const std::size_t pageEnd = std::size_t{page[1]} + 2;
  for (unsigned at = 2; at < pageEnd; ++at) {
    rows.push_back({FormatModeValue("Byte: 0x%02X", std::span<const unsigned>(&at, 1)), ByteValue(page, at)});
  }
}

// A subpage: its 4-byte header named, then every byte its 16-bit length
// gives, up to the most a MODE SENSE(6) reply can hold.
void AddSubpageRows(std::span<const std::uint8_t> page, std::vector<ModePageRow>& rows) {
  constexpr std::size_t kMostModeData = 256;
  rows.push_back({"Byte: 0x00 -- Page code", ByteValue(page, 0)});
  rows.push_back({"Byte: 0x01 -- Subpage code", ByteValue(page, 1)});
  rows.push_back({"Byte: 0x02 -- Page length (MSB)", ByteValue(page, 2)});
  rows.push_back({"Byte: 0x03 -- Page length (LSB)", ByteValue(page, 3)});
  const auto size = ModePageSize(page);
  if (!size) return;
  const std::size_t pageEnd = std::min(*size, kMostModeData);
  for (unsigned at = 4; at < pageEnd; ++at) {
    rows.push_back({FormatModeValue("Byte: 0x%02X", std::span<const unsigned>(&at, 1)), ByteValue(page, at)});
  }
}

}  // namespace

std::vector<ModePageRow> DecodeModePageByKey(std::span<const std::uint8_t> data, std::uint32_t key,
                                             std::uint8_t deviceType) {
  if (!IsSubpageKey(key)) return DecodeModePage(data, KeyPageCode(key), deviceType);
  std::vector<ModePageRow> rows;
  const auto position = FindModePageByKey(data, key);
  if (!position) return rows;
  AddSubpageRows(ModePageBytes(data, *position), rows);
  return rows;
}

std::vector<ModePageRow> DecodeModePage(std::span<const std::uint8_t> data, std::uint8_t pageCode,
                                        std::uint8_t deviceType) {
  std::vector<ModePageRow> rows;
  const auto position = FindModePage(data, pageCode);
  if (!position) return rows;
  const auto page = ModePageBytes(data, *position);

  if (!IsDecodedPage(pageCode)) {
    AddBytewiseRows(page, rows);
    return rows;
  }
  rows.push_back({"Page saveable", (page[0] & 0x80) != 0 ? "Yes" : "No"});
  if (const ModePageLayout* layout = LayoutFor(pageCode, deviceType)) AddDecodedRows(*layout, page, rows);
  return rows;
}
