// Sense data from a device, in any format, through ToFixedSense. Descriptor
// format must always become 18 bytes of fixed sense whose header matches the
// input; anything else must come back unchanged.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/linux/sense_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto out = qvl::linux_scsi::ToFixedSense(in);
  const bool descriptor = !in.empty() && ((in[0] & 0x7F) == 0x72 || (in[0] & 0x7F) == 0x73);
  if (!descriptor) {
    FUZZ_CHECK(std::vector<std::uint8_t>(in.begin(), in.end()) == out);
    return 0;
  }
  FUZZ_CHECK(out.size() == 18);
  FUZZ_CHECK((out[0] & 0x7F) == ((in[0] & 0x7F) == 0x72 ? 0x70 : 0x71));
  FUZZ_CHECK(out[7] == 10);
  if (in.size() > 1) FUZZ_CHECK((out[2] & 0x0F) == (in[1] & 0x0F));
  if (in.size() > 3) FUZZ_CHECK(out[12] == in[2] && out[13] == in[3]);
  // VALID only with an information field that fits the four fixed bytes.
  if (in.size() <= 8) FUZZ_CHECK((out[0] & 0x80) == 0);
  return 0;
}
