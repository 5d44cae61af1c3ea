// Hex text of mode data, as `qvl modes --inhex` reads it: any text either
// gives at most the bytes MODE SENSE(6) returns, or one error line that is
// short and holds no control character, whatever the text held.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tool/modepages/ModeDataHex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (ParseModeDataHex(text, bytes, error)) {
    FUZZ_CHECK(error.empty());
    FUZZ_CHECK(bytes.size() <= kMaxModeDataBytes);
    // Never more bytes than pairs of digits the text could hold.
    FUZZ_CHECK(bytes.size() <= size / 2 + 1);
    return 0;
  }
  FUZZ_CHECK(!error.empty() && error.size() < 160);
  for (const char c : error) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7F);
  }
  return 0;
}
