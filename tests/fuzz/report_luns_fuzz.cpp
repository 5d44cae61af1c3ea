// REPORT LUNS parameter data from a target, through ParseReportLuns: never
// more entries than the data holds or the list length says, each entry's
// bytes as they stood, and a number only for single-level addresses.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/fuzz_input.h"
#include "platform/aspi/iscsi_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto luns = qvl::aspi::ParseReportLuns(in);
  if (size < 8) {
    FUZZ_CHECK(luns.empty());
    return 0;
  }
  const std::uint32_t listLength =
      (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) | data[3];
  FUZZ_CHECK(luns.size() == std::min<std::size_t>(listLength, size - 8) / 8);
  for (std::size_t i = 0; i < luns.size(); ++i) {
    const auto& lun = luns[i];
    FUZZ_CHECK(std::memcmp(lun.address.data(), data + 8 + 8 * i, 8) == 0);
    const bool singleLevel = std::all_of(lun.address.begin() + 2, lun.address.end(), [](auto b) { return b == 0; });
    if (lun.number) FUZZ_CHECK(singleLevel && *lun.number < 0x4000);
    FUZZ_CHECK(!lun.Text().empty());
  }
  return 0;
}
