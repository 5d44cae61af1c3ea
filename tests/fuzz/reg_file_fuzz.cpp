// A .reg file as qvlreg import reads it. A refused file names a line of the
// file; an accepted one, written back out as qvlreg export writes it, must
// read back as the same changes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/registry/qvlreg/reg_file.h"

namespace {

using qvl::qvlreg::RegEntry;

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The entries as a file, or false when one of them cannot be written (a name
// with a line break in it, which the format has no way to say).
bool Write(const std::vector<RegEntry>& entries, std::string* out) {
  *out = "REGEDIT4\n\n";
  for (const RegEntry& entry : entries) {
    switch (entry.kind) {
      case RegEntry::kKey:
        if (!qvl::qvlreg::FormatKeyLine(entry.key, out)) return false;
        break;
      case RegEntry::kDeleteKey:
        if (HasLineBreak(entry.key)) return false;
        *out += std::string("[-") + qvl::qvlreg::kRootName + "\\" + entry.key + "]\n";
        break;
      case RegEntry::kValue:
        if (!qvl::qvlreg::FormatValueLine(entry.name, entry.type, entry.data, out)) return false;
        break;
      case RegEntry::kDeleteValue: {
        if (HasLineBreak(entry.name)) return false;
        // The name as FormatValueLine quotes it (its line for a zero dword,
        // less the data), then "-".
        const std::string data = "dword:00000000\n";
        std::string line;
        if (!qvl::qvlreg::FormatValueLine(entry.name, 4, {0, 0, 0, 0}, &line)) return false;
        FUZZ_CHECK(line.size() > data.size() && line.ends_with(data));
        *out += line.substr(0, line.size() - data.size()) + "-\n";
        break;
      }
    }
  }
  return true;
}

bool Same(const RegEntry& a, const RegEntry& b) {
  return a.kind == b.kind && a.key == b.key && a.name == b.name && a.type == b.type && a.data == b.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<RegEntry> entries;
  qvl::qvlreg::RegFileError error;
  if (!qvl::qvlreg::ParseRegFile(text, &entries, &error)) {
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    FUZZ_CHECK(error.line >= 1 && error.line <= lines);
    FUZZ_CHECK(!error.message.empty());
    return 0;
  }
  int previousLine = 0;
  for (const RegEntry& entry : entries) {
    FUZZ_CHECK(entry.line > previousLine);
    previousLine = entry.line;
  }

  std::string written;
  if (!Write(entries, &written)) return 0;
  std::vector<RegEntry> again;
  qvl::qvlreg::RegFileError againError;
  FUZZ_CHECK(qvl::qvlreg::ParseRegFile(written, &again, &againError));
  FUZZ_CHECK(again.size() == entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) FUZZ_CHECK(Same(entries[i], again[i]));
  return 0;
}
