// What the fuzz entries share: a check that stops the run with a message
// (the driver then saves the input), and a reader that takes structured
// values from the input bytes, giving zeros once they run out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define FUZZ_CHECK(condition)                                                                       \
  do {                                                                                              \
    if (!(condition)) {                                                                             \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition);    \
      std::abort();                                                                                 \
    }                                                                                               \
  } while (false)

namespace qvl::fuzz {

class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ >= size_; }
  std::size_t Left() const { return size_ - at_; }

  std::uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
  bool Bit() { return (Byte() & 1) != 0; }

  // Little-endian, `n` bytes (at most 8).
  std::uint64_t Number(int n) {
    std::uint64_t value = 0;
    for (int i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(Byte()) << (8 * i);
    return value;
  }

  // A length byte, then that many bytes (fewer when the input ends).
  std::vector<std::uint8_t> Bytes(std::size_t maxLength) {
    const std::size_t n = std::min<std::size_t>({Byte(), maxLength, Left()});
    std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }

  std::string Text(std::size_t maxLength) {
    const auto bytes = Bytes(maxLength);
    return std::string(bytes.begin(), bytes.end());
  }

  // Exactly `n` bytes, zero-filled past the end of the input.
  std::vector<std::uint8_t> Fixed(std::size_t n) {
    std::vector<std::uint8_t> out(n, 0);
    for (auto& b : out) b = Byte();
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace qvl::fuzz
