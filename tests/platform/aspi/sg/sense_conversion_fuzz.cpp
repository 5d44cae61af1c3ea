// Feeds random sense buffers to ToFixedSense and checks what it promises:
// descriptor format always becomes 18 bytes of fixed sense whose header
// matches the input, anything else comes back unchanged. Built with the
// sanitizers, it also catches reads past the buffer.
//   sense_conversion_fuzz [seed] [iterations]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/aspi/sense_conversion.h"

namespace {

[[noreturn]] void Fail(const char* what, unsigned long iteration) {
  std::fprintf(stderr, "sense_conversion_fuzz: %s at iteration %lu\n", what, iteration);
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long seed = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : std::random_device{}();
  const unsigned long iterations = argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 200000;
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 96);

  for (unsigned long i = 0; i < iterations; ++i) {
    std::vector<std::uint8_t> in(static_cast<std::size_t>(length(rng)));
    for (auto& b : in) b = static_cast<std::uint8_t>(byte(rng));
    // Half the inputs start like descriptor sense, so the descriptor walk gets exercised.
    if (!in.empty() && (i & 1) != 0) in[0] = static_cast<std::uint8_t>(0x72 | (byte(rng) & 0x81));
    if (in.size() > 7 && (i & 2) != 0) in[7] = static_cast<std::uint8_t>(in.size() - 8);

    const auto out = qvl::aspi::ToFixedSense(in);
    const bool descriptor = !in.empty() && ((in[0] & 0x7F) == 0x72 || (in[0] & 0x7F) == 0x73);
    if (!descriptor) {
      if (out != in) Fail("non-descriptor sense changed", i);
      continue;
    }
    if (out.size() != 18) Fail("converted sense is not 18 bytes", i);
    if ((out[0] & 0x7F) != ((in[0] & 0x7F) == 0x72 ? 0x70 : 0x71)) Fail("wrong response code", i);
    if (out[7] != 10) Fail("wrong additional length", i);
    if (in.size() > 1 && (out[2] & 0x0F) != (in[1] & 0x0F)) Fail("sense key lost", i);
    if (in.size() > 3 && (out[12] != in[2] || out[13] != in[3])) Fail("ASC/ASCQ lost", i);
  }
  std::printf("sense_conversion_fuzz: seed %lu, %lu inputs, no fault\n", seed, iterations);
  return 0;
}
