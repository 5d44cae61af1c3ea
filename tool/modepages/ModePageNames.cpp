/*
 * Turns page codes and page keys into the names and titles the mode page browser lists. A bare
 * code is looked up in a fixed name table, with 20h to 3Fh always vendor specific; a subpage key
 * is tried against a table of page and subpage pairs before falling back to its page's name, and a
 * title puts the code in hex before the name.
 */
#include "tool/modepages/ModePageNames.h"

#include <cstdio>

#include "tool/modepages/ModeData.h"

namespace {

struct ModePageNameEntry {
  std::uint32_t code;
  char name[35];
};

// Searched in this order; the first entry with the code wins.
constexpr ModePageNameEntry ModePageNameTable[] = {
    {0x00, "Vendor specific"},
    {0x01, "Read-write error recovery"},
    {0x02, "Disconnect-reconnect"},
    {0x03, "Format"},
    {0x04, "Rigid disk geometry"},
    {0x05, "Flexible disk"},
    {0x06, "Optical memory"},
    {0x07, "Verify error recovery"},
    {0x08, "Caching"},
    {0x09, "Peripheral device"},
    {0x0A, "Control mode"},
    {0x0B, "Medium types"},
    {0x0C, "Notch and partition"},
    {0x0D, "CD-ROM"},
    {0x0E, "CD-ROM audio control"},
    {0x10, "Device configuration"},
    {0x11, "Medium partition - 1"},
    {0x12, "Medium partition - 2"},
    {0x13, "Medium partition - 3"},
    {0x14, "Medium partition - 4"},
    {0x1D, "Element address assignment"},
    {0x1E, "Transport geometry parameters"},
    {0x1F, "Device capabilities"},
};
// Pins the entry count, so adding or removing a row means updating this number too.
static_assert(sizeof ModePageNameTable / sizeof ModePageNameTable[0] == 23);

// Subpages that the SCSI command sets name, as real targets return them.
struct SubpageNameEntry {
  std::uint8_t pageCode;
  std::uint8_t subpageCode;
  const char* name;
};
constexpr SubpageNameEntry SubpageNameTable[] = {
    {0x0A, 0x01, "Control extension"},
    {0x0A, 0x02, "Application tag"},
    {0x0A, 0x03, "Command duration limit A"},
    {0x0A, 0x04, "Command duration limit B"},
    {0x0A, 0x05, "IO advice hints grouping"},
    {0x0A, 0x06, "Background operation control"},
    {0x0A, 0xF0, "Control data protection"},
    {0x0A, 0xF1, "PATA control"},
    {0x1A, 0x01, "Power consumption"},
    {0x1C, 0x01, "Background control"},
    {0x1C, 0x02, "Logical block provisioning"},
};

}  // namespace

const char* ModePageName(std::uint32_t pageCode) {
  // Codes 20h to 3Fh are answered before the table, which stops at 1Fh; gaps such as 0Fh or 15h,
  // and codes above 3Fh, give "Unknown page".
  if (pageCode >= 0x20 && pageCode <= 0x3F) return "Vendor specific";
  for (const auto& entry : ModePageNameTable) {
    if (entry.code == pageCode) return entry.name;
  }
  return "Unknown page";
}

std::string ModePageKeyName(std::uint32_t key) {
  const std::uint8_t code = KeyPageCode(key);
  if (!IsSubpageKey(key)) return ModePageName(code);
  for (const auto& entry : SubpageNameTable) {
    if (entry.pageCode == code && entry.subpageCode == KeySubpageCode(key)) return entry.name;
  }
  // An unlisted subpage falls back to its page, e.g. page 08h with any subpage not in the table
  // gives "Caching subpage".
  return std::string(ModePageName(code)) + " subpage";
}

std::string ModePageTitle(std::uint32_t key) {
  // "0x0A/0x01" is 9 characters, so 16 leaves room; snprintf truncates rather than overruns if a
  // code printed wider.
  char code[16];
  if (IsSubpageKey(key)) {
    std::snprintf(code, sizeof code, "0x%02X/0x%02X", KeyPageCode(key), KeySubpageCode(key));
  } else {
    std::snprintf(code, sizeof code, "0x%02X", KeyPageCode(key));
  }
  return std::string(code) + " - " + ModePageKeyName(key);
}
