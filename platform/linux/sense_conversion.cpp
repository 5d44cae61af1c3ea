#include "platform/linux/sense_conversion.h"

#include <algorithm>
#include <cstddef>

namespace qvl::linux_scsi {
namespace {

constexpr std::size_t kFixedLength = 18;
constexpr std::uint8_t kFixedAdditionalLength = kFixedLength - 8;
constexpr std::uint8_t kValid = 0x80;

enum DescriptorType : std::uint8_t {
  kInformation = 0x00,
  kCommandSpecific = 0x01,
  kSenseKeySpecific = 0x02,
  kFieldReplaceableUnit = 0x03,
  kStreamCommands = 0x04,
  kBlockCommands = 0x05,
  kAtaStatusReturn = 0x09,
};

// An eight-byte big-endian field (bytes 4-11 of the information and
// command-specific descriptors) copied into a four-byte fixed-format field,
// when its upper half is zero.
bool CopyIfFits32(std::span<const std::uint8_t> from8, std::uint8_t* to4) {
  if (std::any_of(from8.begin(), from8.begin() + 4, [](std::uint8_t b) { return b != 0; })) {
    return false;
  }
  std::copy(from8.begin() + 4, from8.end(), to4);
  return true;
}

}  // namespace

std::vector<std::uint8_t> ToFixedSense(std::span<const std::uint8_t> sense) {
  if (sense.empty()) return {};
  const std::uint8_t responseCode = sense[0] & 0x7F;
  if (responseCode != 0x72 && responseCode != 0x73) {
    return {sense.begin(), sense.end()};
  }

  std::vector<std::uint8_t> fixed(kFixedLength, 0);
  fixed[0] = responseCode == 0x72 ? 0x70 : 0x71;  // current or deferred, kept
  fixed[7] = kFixedAdditionalLength;
  // Some devices stop after the ASCQ; take the header bytes that came.
  if (sense.size() > 1) fixed[2] = sense[1] & 0x0F;
  if (sense.size() > 2) fixed[12] = sense[2];
  if (sense.size() > 3) fixed[13] = sense[3];
  if (sense.size() <= 8) return fixed;

  // Descriptors lie within both the additional length and the bytes we got.
  const std::size_t end = std::min<std::size_t>(sense.size(), 8 + std::size_t{sense[7]});
  bool seen[kAtaStatusReturn + 1] = {};
  std::size_t at = 8;
  while (at + 2 <= end) {
    const std::uint8_t type = sense[at];
    const std::size_t length = sense[at + 1];
    if (at + 2 + length > end) break;  // truncated: nothing after it can be trusted
    const auto d = sense.subspan(at, 2 + length);
    at += 2 + length;
    if ((type > kBlockCommands && type != kAtaStatusReturn) || seen[type]) continue;  // first of each type counts
    seen[type] = true;
    switch (type) {
      case kInformation:
        if (length >= 10 && (d[2] & kValid) != 0 && CopyIfFits32(d.subspan(4, 8), &fixed[3])) {
          fixed[0] |= kValid;
        }
        break;
      case kCommandSpecific:
        if (length >= 10) CopyIfFits32(d.subspan(4, 8), &fixed[8]);
        break;
      case kSenseKeySpecific:
        if (length >= 6) std::copy(d.begin() + 4, d.begin() + 7, fixed.begin() + 15);
        break;
      case kFieldReplaceableUnit:
        if (length >= 2) fixed[14] = d[3];
        break;
      case kStreamCommands:  // FILEMARK, EOM, ILI
        if (length >= 2) fixed[2] |= d[3] & 0xE0;
        break;
      case kBlockCommands:  // ILI
        if (length >= 2) fixed[2] |= d[3] & 0x20;
        break;
      case kAtaStatusReturn:
        // The ATA registers of an ATA PASS-THROUGH with CK_COND, where the
        // fixed format keeps them: ERROR, STATUS, DEVICE and COUNT(7:0) in the
        // information field, the low LBA bytes in the command-specific one.
        if (length >= 12) {
          fixed[3] = d[3];    // ERROR
          fixed[4] = d[13];   // STATUS
          fixed[5] = d[12];   // DEVICE
          fixed[6] = d[5];    // COUNT(7:0)
          fixed[8] = static_cast<std::uint8_t>(((d[2] & 0x01) << 7) | (d[4] != 0 ? 0x40 : 0) |
                                               (d[6] != 0 || d[8] != 0 || d[10] != 0 ? 0x20 : 0));
          fixed[9] = d[7];    // LBA(7:0)
          fixed[10] = d[9];   // LBA(15:8)
          fixed[11] = d[11];  // LBA(23:16)
        }
        break;
    }
  }
  return fixed;
}

}  // namespace qvl::linux_scsi
