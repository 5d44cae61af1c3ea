/*
 * Builds fixed-format sense data: an 18-byte zeroed block with the response code, sense key,
 * additional length, ASC and ASCQ filled in, either from separate bytes or from a SenseCode.
 */
#include "emulation/sense.h"

namespace qvl::emulation {

std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  std::vector<std::uint8_t> sense(kFixedSenseLength, 0);
  sense[0] = 0x70;  // current error, fixed format
  // Only the low four bits hold the key, so the flag bits above it in byte 2 stay zero.
  sense[2] = key & 0x0F;
  // The additional length counts the bytes after byte 7, so 18 - 8 = 10.
  sense[7] = kFixedSenseLength - 8;  // additional sense length: 10
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

std::vector<std::uint8_t> FixedSense(SenseCode code) { return FixedSense(code.key, code.asc, code.ascq); }

}  // namespace qvl::emulation
