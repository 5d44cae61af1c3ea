#include "tool/shell/DeviceScan.h"

#include "tool/scsi/AspiBinding.h"
#include "tool/scsi/ScsiCommands.h"
#include "tool/model/AdapterList.h"
#include "tool/model/DeviceClassification.h"

namespace {

constexpr std::uint8_t kNoDeviceAtLun = 0x7F;
constexpr std::uint8_t kCachingPage = 0x08;
constexpr int kReadyRetries = 5;

// NOT READY as a whole byte, the way the readiness checks compare it.
bool IsNotReady(const CommandStatus& s, std::uint8_t asc) {
  return s.sense[2] == 0x02 && s.sense[12] == asc;
}

}  // namespace

int EnumerateDevices() {
  if (pfnGetASPI32SupportInfo == nullptr) return 0;
  std::uint8_t count = static_cast<std::uint8_t>(pfnGetASPI32SupportInfo() & 0xFF);
  if (count == 0) return 0;

  for (std::uint8_t ha = 0; ha < count; ++ha) {
    auto* adapter = new AdapterRecord();
    if (!AspiHostAdapterInquiry(ha, adapter)) {
      delete adapter;
      continue;
    }
    std::uint8_t maxTargets = adapter->adapterUnique[3];
    for (std::uint8_t target = 0; target < maxTargets; ++target) {
      for (std::uint8_t lun = 0; lun < 8; ++lun) {
        std::uint8_t inquiry[36] = {};
        if (!ScsiInquiry(ha, target, lun, inquiry, sizeof inquiry)) break;
        if (inquiry[0] == kNoDeviceAtLun) break;
        auto* record = new DeviceRecord();
        BuildDeviceRecord(adapter, target, lun, inquiry, record);
      }
    }
  }
  return 1;
}

void BuildDeviceRecord(AdapterRecord* adapter, std::uint8_t target, std::uint8_t lun,
                       const std::uint8_t inquiry[36], DeviceRecord* record) {
  FillDeviceRecord(adapter, target, lun, inquiry, record);
  if (record->deviceType == 0) ProbeCacheState(record);
  AppendDeviceRecord(adapter, record);
}

void ProbeCacheState(DeviceRecord* device) {
  device->writeCacheState = kCacheNotRead;
  device->readCacheState = kCacheNotRead;

  CommandStatus status{};
  if (!ScsiTestUnitReady(&status, device)) {
    if (IsNotReady(status, 0x04)) {
      ScsiStartUnit(&status, device);
      bool ready = false;
      for (int i = 0; i < kReadyRetries && !ready; ++i) ready = ScsiTestUnitReady(&status, device);
      if (!ready) return;
    } else if (!IsNotReady(status, 0x3A)) {
      return;  // no medium still lets the page be asked for; anything else ends here
    }
  }

  std::uint8_t reply[36] = {};
  if (!ScsiModeSense(&status, device, kCachingPage, 0, reply, 6)) return;
  std::uint8_t pageLength = reply[5];
  if (pageLength > sizeof reply) pageLength = sizeof reply;
  if (!ScsiModeSense(&status, device, kCachingPage, 0, reply, pageLength)) return;
  // The flags byte (reply byte 6) only arrives when the page length says at
  // least 7 bytes; a shorter reply tells nothing about the caches.
  if (pageLength < 7) return;
  device->writeCacheState = (reply[6] & 0x04) ? kWriteCacheEnabled : kWriteCacheDisabled;
  device->readCacheState = (reply[6] & 0x01) ? kReadCacheDisabled : kReadCacheEnabled;
}
