/*
 * Turns sense bytes into words. The sense key indexes a sixteen-name table, and the additional
 * sense code and qualifier are matched against a short list of pairs; the raw numbers are always
 * shown. DescribeSense reads the key, ASC and ASCQ from fixed or descriptor format, whose offsets
 * differ, before formatting.
 */
#include "tool/scsi/SenseText.h"

#include <cstdio>

namespace {

// Indexed by the four-bit sense key, 0 to Fh.
constexpr const char* kKeyNames[16] = {
    "NO SENSE",        "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",   "HARDWARE ERROR", "ILLEGAL REQUEST",
    "UNIT ATTENTION",  "DATA PROTECT",    "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",  "ABORTED COMMAND",
    "RESERVED (Ch)",   "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED",
};

struct AdditionalSense {
  std::uint8_t asc;
  std::uint8_t ascq;
  const char* text;
};

// The codes the tool's own commands meet; others are shown as numbers only.
constexpr AdditionalSense kAdditionalSense[] = {
    {0x00, 0x00, "no additional sense information"},
    {0x04, 0x00, "logical unit not ready, cause not reportable"},
    {0x04, 0x01, "logical unit is in process of becoming ready"},
    {0x04, 0x02, "logical unit not ready, initializing command required"},
    {0x04, 0x03, "logical unit not ready, manual intervention required"},
    {0x20, 0x00, "invalid command operation code"},
    {0x24, 0x00, "invalid field in CDB"},
    {0x25, 0x00, "logical unit not supported"},
    {0x26, 0x00, "invalid field in parameter list"},
    {0x28, 0x00, "not ready to ready change, medium may have changed"},
    {0x29, 0x00, "power on, reset, or bus device reset occurred"},
    {0x3A, 0x00, "medium not present"},
    {0x3A, 0x01, "medium not present - tray closed"},
    {0x3A, 0x02, "medium not present - tray open"},
    {0x53, 0x02, "medium removal prevented"},
    {0x5E, 0x00, "low power condition on"},
};

}  // namespace

// Only the low four bits index the table, so every byte gets a name; 82h, for example, names NOT
// READY.
std::string SenseKeyName(std::uint8_t key) { return kKeyNames[key & 0x0F]; }

std::string DescribeSense(std::span<const std::uint8_t> sense) {
  if (sense.empty()) return "no sense data";
  // Bit 7, the valid bit of fixed format, is dropped before the response code is compared.
  const std::uint8_t code = sense[0] & 0x7F;
  std::uint8_t key = 0, asc = 0, ascq = 0;
  // Fixed format keeps the ASC and ASCQ in bytes 12 and 13, so fewer than 14 bytes count as no
  // sense data.
  if ((code == 0x70 || code == 0x71) && sense.size() >= 14) {
    key = sense[2] & 0x0F;
    asc = sense[12];
    ascq = sense[13];
  } else if ((code == 0x72 || code == 0x73) && sense.size() >= 4) {
    key = sense[1] & 0x0F;
    asc = sense[2];
    ascq = sense[3];
  } else {
    return "no sense data";
  }
  char text[160];
  std::snprintf(text, sizeof text, "sense key %s, ASC/ASCQ %02Xh/%02Xh", SenseKeyName(key).c_str(), asc, ascq);
  std::string described = text;
  // The first exact pair wins; a pair not in the list, 04h/07h for instance, stays numbers only.
  for (const auto& entry : kAdditionalSense) {
    if (entry.asc == asc && entry.ascq == ascq) return described + " (" + entry.text + ")";
  }
  return described;
}
