/*
 * Turns a 36-byte standard INQUIRY reply into a device record's identity. FillDeviceRecord copies
 * the type bits, the flag bytes and three text fields, then classifies the record from the copied
 * strings, so the classifier reads NUL-terminated text.
 */
#include "tool/model/DeviceClassification.h"

#include <cstring>

namespace {

constexpr std::uint8_t kProcessorDevice = 3;

// The destination needs n+1 bytes; vendor[9], product[17] and revision[5] each fit their copy.
void CopyField(char* to, const std::uint8_t* from, std::size_t n) {
  std::memcpy(to, from, n);
  to[n] = '\0';
}

}  // namespace

RemovableClass ClassifyRemovable(const char* vendor, const char* product, std::uint8_t deviceType) {
  // Case-sensitive prefix checks, product first: "ZIP 100" gives the ZIP class, while "zip" gives
  // none.
  if (std::strncmp(product, "ZIP", 3) == 0) return kRemovableZip;
  if (std::strncmp(product, "jaz", 3) == 0) return kRemovableJaz;
  if (std::strncmp(vendor, "HP", 2) == 0 && deviceType == kProcessorDevice) return kRemovableHp;
  return kRemovableNone;
}

void FillDeviceRecord(AdapterRecord* adapter, std::uint8_t target, std::uint8_t lun,
                      const std::uint8_t inquiry[kInquiryReplyLength], DeviceRecord* record) {
  record->kind = kDeviceRecordKind;
  record->adapter = adapter;
  record->target = target;
  record->lun = lun;
  record->deviceType = inquiry[0] & 0x1F;
  record->inquiryByte1 = inquiry[1];
  record->versions = inquiry[2];
  record->capabilities = inquiry[7];
  CopyField(record->vendor, inquiry + 8, 8);
  CopyField(record->product, inquiry + 16, 16);
  CopyField(record->revision, inquiry + 32, 4);
  record->removableClass = ClassifyRemovable(record->vendor, record->product, record->deviceType);
}
