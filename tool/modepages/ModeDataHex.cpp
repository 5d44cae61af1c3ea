#include "tool/modepages/ModeDataHex.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// Longest excerpt of a bad word a message shows.
constexpr std::size_t kExcerpt = 24;

// A word of the input as a message quotes it: printable ASCII as it is,
// every other byte as \xNN, at most `limit` characters, and when cut the
// whole word's length after it.
std::string Excerpt(std::string_view word, std::size_t limit) {
  std::string text;
  for (const char byte : word) {
    const auto c = static_cast<unsigned char>(byte);
    char piece[5] = {static_cast<char>(c), '\0'};
    if (c < 0x20 || c >= 0x7F) std::snprintf(piece, sizeof piece, "\\x%02x", c);
    if (text.size() + std::strlen(piece) > limit) return text + "...(" + std::to_string(word.size()) + " bytes)";
    text += piece;
  }
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == ','; }
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

struct Word {
  std::string_view text;
  std::size_t gapBefore;  // blanks before it
};

std::vector<Word> Words(std::string_view line) {
  std::vector<Word> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = at;
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at == line.size()) break;
    const std::size_t begin = at;
    while (at < line.size() && !IsBlank(line[at])) ++at;
    words.push_back({line.substr(begin, at - begin), begin - start});
  }
  return words;
}

std::optional<std::size_t> HexNumber(std::string_view word, std::size_t maxDigits) {
  if (word.empty() || word.size() > maxDigits) return std::nullopt;
  std::size_t value = 0;
  for (char c : word) {
    if (!IsHexDigit(c)) return std::nullopt;
    value = value * 16 + HexValue(c);
  }
  return value;
}

// A dump line: an address equal to the bytes read so far, a gap of two
// blanks or more, then bytes.
bool IsDumpLine(const std::vector<Word>& words, std::size_t bytesSoFar) {
  if (words.size() < 2 || words[1].gapBefore < 2 || words[0].text.size() < 2) return false;
  const auto address = HexNumber(words[0].text, 8);
  return address && *address == bytesSoFar && HexNumber(words[1].text, 2).has_value();
}

}  // namespace

bool ParseModeDataHex(std::string_view text, std::vector<std::uint8_t>& bytes, std::string& error) {
  bytes.clear();
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    const std::vector<Word> words = Words(line);
    std::size_t first = 0, last = words.size();
    if (IsDumpLine(words, bytes.size())) {
      // The bytes end at the sixteenth or at the wide gap before the ASCII
      // column, whose characters are not read.
      first = 1;
      last = first;
      while (last < words.size() && last - first < 16 && (last == first || words[last].gapBefore < 3) &&
             HexNumber(words[last].text, 2))
        ++last;
    }
    for (std::size_t i = first; i < last; ++i) {
      const std::string_view word = words[i].text;
      const auto value = HexNumber(word, 2);
      if (!value) {
        error = "line " + std::to_string(number) + ": '" + Excerpt(word, kExcerpt) + "' is not a hex byte";
        return false;
      }
      if (bytes.size() == kMaxModeDataBytes) {
        error = "more than the " + std::to_string(kMaxModeDataBytes) + " bytes MODE SENSE(6) returns";
        return false;
      }
      bytes.push_back(static_cast<std::uint8_t>(*value));
    }
  }
  return true;
}
