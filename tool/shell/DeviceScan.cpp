/*
 * Walks every host adapter that ASPI reports, each target the adapter claims, and LUNs 0 to 7, and
 * turns each INQUIRY answer into a device record linked under its adapter. Direct-access devices
 * also get their caching page read here, through the same readiness and reading sequence the
 * device pages use. Each record therefore starts with a write and read cache state, or with "not
 * read" when the unit could not be prepared or the page could not be read.
 */
#include "tool/shell/DeviceScan.h"

#include "tool/scsi/AspiBinding.h"
#include "tool/scsi/ScsiCommands.h"
#include "tool/scsi/UnitSequences.h"
#include "tool/model/AdapterList.h"
#include "tool/model/DeviceClassification.h"

namespace {

// INQUIRY byte 0 of 7Fh means nothing is at this LUN.
constexpr std::uint8_t kNoDeviceAtLun = 0x7F;

}  // namespace

int EnumerateDevices() {
  if (pfnGetASPI32SupportInfo == nullptr) return 0;
  // The low byte of the support information is the adapter count, so a count of 0 ends the scan as
  // "no adapters".
  std::uint8_t count = static_cast<std::uint8_t>(pfnGetASPI32SupportInfo() & 0xFF);
  if (count == 0) return 0;

  for (std::uint8_t ha = 0; ha < count; ++ha) {
    auto* adapter = new AdapterRecord();
    if (!AspiHostAdapterInquiry(ha, adapter)) {
      delete adapter;
      continue;
    }
    // Byte 3 of the adapter's unique parameters bounds the target loop: 8 scans targets 0 to 7,
    // and 0 scans none.
    std::uint8_t maxTargets = adapter->adapterUnique[3];
    for (std::uint8_t target = 0; target < maxTargets; ++target) {
      for (std::uint8_t lun = 0; lun < 8; ++lun) {
        std::uint8_t inquiry[36] = {};
        // A failed INQUIRY or an empty LUN ends the LUN loop for this target, so no higher LUN of
        // it is tried.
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
  // Only device type 0 (direct access) is probed.
  if (record->deviceType == 0) ProbeCacheState(record);
  AppendDeviceRecord(adapter, record);
}

void ProbeCacheState(DeviceRecord* device) {
  // Set first, so every early return below leaves both states at "not read".
  device->writeCacheState = kCacheNotRead;
  device->readCacheState = kCacheNotRead;

  // The readiness sequence and the caching page reading are the ones the
  // device pages run; a page too short to hold the flags byte tells nothing
  // about the caches.
  CommandStatus status{};
  if (!PrepareUnit(device, &status)) return;
  std::uint8_t reply[kCachingReplySize];
  if (!ReadCachingPage(device, 0, reply, &status)) return;
  // Example: flags 05h give write cache enabled (WCE set) and read cache disabled (RCD set); flags
  // 00h give write disabled and read enabled.
  device->writeCacheState = (reply[6] & 0x04) ? kWriteCacheEnabled : kWriteCacheDisabled;
  device->readCacheState = (reply[6] & 0x01) ? kReadCacheDisabled : kReadCacheEnabled;
}
