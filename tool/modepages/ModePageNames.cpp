#include "tool/modepages/ModePageNames.h"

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
static_assert(sizeof ModePageNameTable / sizeof ModePageNameTable[0] == 23);

}  // namespace

const char* ModePageName(std::uint32_t pageCode) {
  if (pageCode >= 0x20 && pageCode <= 0x3F) return "Vendor specific";
  for (const auto& entry : ModePageNameTable) {
    if (entry.code == pageCode) return entry.name;
  }
  return "Unknown page";
}
