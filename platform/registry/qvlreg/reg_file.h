// The REGEDIT4 text format of registry exports:
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\QvlPwr]
//   "GlobalPowerEnable"=dword:00000001
//   "Name"="text with \\ and \" escaped"
//   "Bytes"=hex:01,02,ff
//   "Other"=hex(7):61,00,00
//   @="the key's default value"
//   "Gone"=-
//   [-HKEY_LOCAL_MACHINE\Key\To\Delete]
//
// Lines starting with ';' are comments; a hex list may go on over several
// lines, each but the last ending with a backslash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::qvlreg {

constexpr char kRootName[] = "HKEY_LOCAL_MACHINE";

// One change of a .reg file, in file order. Key paths are below
// HKEY_LOCAL_MACHINE, without a trailing backslash.
struct RegEntry {
  enum Kind { kKey, kDeleteKey, kValue, kDeleteValue };
  Kind kind = kKey;
  int line = 0;
  std::string key;
  std::string name;  // "" is the key's default value
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

struct RegFileError {
  int line = 0;
  std::string message;
};

// Parses a whole file; on the first fault returns false with its line.
bool ParseRegFile(std::string_view text, std::vector<RegEntry>* entries, RegFileError* error);

// "HKLM\A\B", "HKEY_LOCAL_MACHINE\A\B\" or "HKLM" -> "A\B" or "". False for
// another root or a malformed path, with what is wrong in `why` when given.
bool ParseRootedKey(std::string_view text, std::string* path, std::string* why = nullptr);

// The text of a key's header line and of one value's line(s), each ending
// with a newline. False when a name cannot be written in this format (it
// holds a line break).
bool FormatKeyLine(const std::string& path, std::string* out);
bool FormatValueLine(const std::string& name, std::uint32_t type, const std::vector<std::uint8_t>& data,
                     std::string* out);

}  // namespace qvl::qvlreg
