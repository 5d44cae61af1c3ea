/*
 * Keeps the scanned adapters in one global singly linked list, and each adapter owns its own list
 * of device records. Records are filled and then added at the tail, so scan order is kept. Freeing
 * walks both levels and also forgets the device details.
 */
#include "tool/model/AdapterList.h"

#include "tool/model/DeviceDetails.h"

#include <cstring>

AdapterRecord* adapterListHead = nullptr;

namespace {
bool IsPrintable(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }
}  // namespace

void FillAdapterRecord(AdapterRecord* record, std::uint8_t adapterNumber, std::uint8_t scsiId,
                       const std::uint8_t identifier[16], const std::uint8_t unique[16]) {
  record->kind = kAdapterRecordKind;
  record->next = nullptr;
  record->adapterNumber = adapterNumber;
  record->adapterScsiId = scsiId;
  record->pathId = 0;
  int n = 0;
  for (; n < 16; ++n) {
    // The identifier is copied up to its first non-printable byte, which ends the text and is
    // stored as pathId. For example, 'A','B',0x01 gives "AB" and pathId 1. If all 16 bytes are
    // printable, n ends at 16 and pathId stays 0.
    if (!IsPrintable(identifier[n])) {
      record->pathId = identifier[n];
      break;
    }
    record->identifier[n] = static_cast<char>(identifier[n]);
  }
  record->identifier[n] = '\0';
  std::memcpy(record->adapterUnique, unique, 16);
  record->firstDevice = nullptr;
}

void AppendAdapterRecord(AdapterRecord* record) {
  if (adapterListHead == nullptr) {
    adapterListHead = record;
    return;
  }
  AdapterRecord* last = adapterListHead;
  while (last->next != nullptr) last = last->next;
  last->next = record;
}

void AppendDeviceRecord(AdapterRecord* adapter, DeviceRecord* record) {
  record->next = nullptr;
  if (adapter->firstDevice == nullptr) {
    adapter->firstDevice = record;
    return;
  }
  DeviceRecord* last = adapter->firstDevice;
  while (last->next != nullptr) last = last->next;
  last->next = record;
}

void FreeAdapterList() {
  AdapterRecord* adapter = adapterListHead;
  while (adapter != nullptr) {
    DeviceRecord* device = adapter->firstDevice;
    while (device != nullptr) {
      DeviceRecord* next = device->next;
      delete device;
      device = next;
    }
    AdapterRecord* next = adapter->next;
    delete adapter;
    adapter = next;
  }
  // Reset, so the next scan starts from an empty list.
  adapterListHead = nullptr;
  ForgetDeviceDetails();
}
