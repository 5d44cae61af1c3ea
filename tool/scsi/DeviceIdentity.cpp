/*
 * Reads a device's identity from its VPD pages and, for a disk, its capacity. The parsers check
 * the page code and clip each page to both its stated length and the bytes received. A short or
 * mislabelled reply therefore yields nothing rather than a read past its end. ReadDeviceIdentity
 * reuses one zeroed 255-byte buffer for every page and asks for 80h and 83h only when 00h lists
 * them. For type 0 it reads the capacity only after TEST UNIT READY succeeds.
 */
#include "tool/scsi/DeviceIdentity.h"

#include <algorithm>
#include <cstdio>

#include "platform/text/quote.h"
#include "tool/scsi/ScsiCommands.h"

namespace {

// A serial number or a name is outside text: escaped and kept short.
constexpr std::size_t kTextLimit = 96;

// The page's bytes after its 4-byte header, as far as both its length and
// the reply reach; none when the reply is not `code`.
std::optional<std::span<const std::uint8_t>> VpdBody(std::span<const std::uint8_t> page, std::uint8_t code) {
  if (page.size() < 4 || page[1] != code) return std::nullopt;
  // Bytes 2 and 3 hold the page length big-endian. With a 255-byte buffer and a stated length of
  // 300, the body is clipped to the 251 bytes present.
  const std::size_t length = std::size_t{page[2]} << 8 | page[3];
  return page.subspan(4, std::min(length, page.size() - 4));
}

std::string Trimmed(std::span<const std::uint8_t> bytes) {
  std::size_t first = 0, last = bytes.size();
  // Spaces and NULs count as padding at both ends but are kept inside, so "  AB 12\0\0" becomes
  // "AB 12" before quoting.
  auto blank = [](std::uint8_t b) { return b == ' ' || b == 0; };
  while (first < last && blank(bytes[first])) ++first;
  while (last > first && blank(bytes[last - 1])) --last;
  return qvl::text::Quote(std::string(bytes.begin() + first, bytes.begin() + last), kTextLimit);
}

std::string HexDesignator(const char* prefix, std::span<const std::uint8_t> bytes) {
  std::string text = prefix;
  char two[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    text += two;
  }
  return text;
}

std::uint32_t Be32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

}  // namespace

std::vector<std::uint8_t> ParseSupportedVpdPages(std::span<const std::uint8_t> page) {
  const auto body = VpdBody(page, 0x00);
  if (!body) return {};
  return {body->begin(), body->end()};
}

std::optional<std::string> ParseUnitSerialNumber(std::span<const std::uint8_t> page) {
  const auto body = VpdBody(page, 0x80);
  if (!body) return std::nullopt;
  return Trimmed(*body);
}

std::vector<DeviceDesignator> ParseDeviceIdentification(std::span<const std::uint8_t> page) {
  std::vector<DeviceDesignator> found;
  const auto body = VpdBody(page, 0x83);
  if (!body) return found;
  std::size_t at = 0;
  // Each descriptor has a 4-byte header: the code set in the low nibble of byte 0, association and
  // type in byte 1, and the length in byte 3.
  while (at + 4 <= body->size()) {
    const std::uint8_t codeSet = (*body)[at] & 0x0F;
    const std::uint8_t association = ((*body)[at + 1] >> 4) & 0x03;
    const std::uint8_t type = (*body)[at + 1] & 0x0F;
    const std::size_t length = (*body)[at + 3];
    // A descriptor that runs past the body ends parsing, and the designators found before it are
    // kept.
    if (at + 4 + length > body->size()) break;
    const auto designator = body->subspan(at + 4, length);
    at += 4 + length;
    if (association != 0 || designator.empty()) continue;  // a port's or a target's, not the unit's
    // NAA and EUI-64 in the binary code set print as uppercase hex after a prefix; a SCSI name
    // string in the UTF-8 code set is trimmed and quoted. Other kinds are skipped.
    if (type == 0x03 && codeSet == 0x01) found.push_back({"NAA", HexDesignator("naa.", designator)});
    else if (type == 0x02 && codeSet == 0x01) found.push_back({"EUI-64", HexDesignator("eui.", designator)});
    else if (type == 0x08 && codeSet == 0x03) found.push_back({"SCSI name", Trimmed(designator)});
  }
  return found;
}

DeviceIdentity ReadDeviceIdentity(const DeviceRecord* device) {
  DeviceIdentity identity;
  CommandStatus status{};
  std::uint8_t page[255] = {};
  // When VPD 00h fails, no other VPD page is asked for; a disk still has its capacity read.
  if (ScsiInquiryVpd(&status, device, 0x00, page, sizeof page)) {
    const auto supported = ParseSupportedVpdPages(page);
    auto listed = [&](std::uint8_t code) {
      return std::find(supported.begin(), supported.end(), code) != supported.end();
    };
    if (listed(0x80)) {
      // Zeroed again so bytes left from the previous page cannot pass as part of this one.
      std::fill(std::begin(page), std::end(page), 0);
      if (ScsiInquiryVpd(&status, device, 0x80, page, sizeof page)) identity.serialNumber = ParseUnitSerialNumber(page);
    }
    if (listed(0x83)) {
      std::fill(std::begin(page), std::end(page), 0);
      if (ScsiInquiryVpd(&status, device, 0x83, page, sizeof page))
        identity.designators = ParseDeviceIdentification(page);
    }
  }
  // Only peripheral type 0 goes on to capacity; every other type keeps NotADisk.
  if (device->deviceType != 0) return identity;

  // A stopped disk stays stopped: its capacity is read only while it runs.
  if (!ScsiTestUnitReady(&status, device)) {
    identity.capacityState = CapacityState::NotRunning;
    return identity;
  }
  std::uint8_t short_[8] = {};
  if (!ScsiReadCapacity10(&status, device, short_)) {
    identity.capacityState = CapacityState::Refused;
    return identity;
  }
  const std::uint32_t last = Be32(short_);
  // READ CAPACITY returns the last block address, so the count is one more: a last address of
  // 0x003FFFFF gives 4194304 blocks. Bytes 4 to 7 hold the block size.
  identity.capacity = {std::uint64_t{last} + 1, Be32(short_ + 4)};
  identity.capacityState = CapacityState::Read;
  // All ones means the last address does not fit in 32 bits. If the (16) command then fails, the
  // (10) figures stay and are still marked Read.
  if (last == 0xFFFFFFFF) {
    std::uint8_t long_[32] = {};
    if (ScsiReadCapacity16(&status, device, long_)) {
      const std::uint64_t last64 = std::uint64_t{Be32(long_)} << 32 | Be32(long_ + 4);
      identity.capacity = {last64 + 1, Be32(long_ + 8)};
    }
  }
  return identity;
}
