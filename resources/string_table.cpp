/*
 * Keeps the user-visible texts as a constant table of number and text pairs. FindString searches
 * it linearly and AllStrings exposes it whole.
 */
#include "resources/string_table.h"

#include <algorithm>
#include <array>

#include "resources/resource.h"

namespace qvl::res {
namespace {

// Texts are the tool's own, spelling included ("queing" is kept as shipped).
constexpr std::array<StringEntry, 29> kStrings{{
    {IDS_ABOUTBOX, "&About Quorvel SCSI Tools..."},
    {IDS_DEVINFO, "Device Information"},
    {IDS_RWCACHE, "Read/Write Cache"},
    {IDS_MODEPAGES, "Mode Pages"},
    {IDS_VIEW_INFORMATION, "Information"},
    {IDS_QVLPLY, "Quorvel SCSI Tools"},
    {IDS_PWRGLOBAL, "Global Power Management Policy"},
    {IDS_PWRTIME, "Time Settings"},
    {IDS_PWRMANUAL, "Manual Power Controls"},
    {IDS_PWRAUTO, "Automatic Power Management"},
    {IDS_RMVMEDIA, "Removable Media"},
    {IDS_VIEW_POWER, "Power Management"},
    {IDS_VIEW_RWCACHE, "Disk R/W Cache"},
    {IDS_ROW_MAX_TRANSFER, "Maximum transfer length"},
    {IDS_ROW_MAX_TARGETS, "Maximum number of targets"},
    {IDS_ROW_RESIDUAL, "Residual byte count reporting supported"},
    {IDS_ROW_ALIGNMENT, "Alignment boundary"},
    {IDS_ROW_MEDIA_TYPE, "Media type"},
    {IDS_ROW_STANDARDS, "Standards compliance"},
    {IDS_ROW_ISO, "ISO version"},
    {IDS_ROW_ECMA, "ECMA version"},
    {IDS_ROW_ANSI, "ANSI version"},
    {IDS_ROW_CAPABILITIES, "Device Capabilities"},
    {IDS_ROW_RELADR, "Relative addressing mode"},
    {IDS_ROW_BUS_WIDTH, "Bus width"},
    {IDS_ROW_SYNC, "Synchronous data transfer"},
    {IDS_ROW_LINKED, "Linked commands"},
    {IDS_ROW_CMDQUE, "Tagged command queing"},
    {IDS_ROW_SOFT_RESET, "Soft reset alternative"},
}};

}  // namespace

// Returns a pointer to a string literal, valid for the program's life. Null, not an empty string,
// for an unknown number, so callers must check. With duplicate numbers the first entry would win.
const char* FindString(UINT id) {
  auto it = std::find_if(kStrings.begin(), kStrings.end(), [id](const StringEntry& e) { return e.id == id; });
  return it == kStrings.end() ? nullptr : it->text;
}

// A span over all 29 entries, in table order; it borrows the static array.
std::span<const StringEntry> AllStrings() { return kStrings; }

}  // namespace qvl::res
