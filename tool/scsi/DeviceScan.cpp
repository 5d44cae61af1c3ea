/*
 * Walks every host adapter ASPI reports, every target the adapter inquiry allows and up to eight
 * LUNs per target, and turns each INQUIRY that answers into a DeviceRecord linked under its
 * AdapterRecord. EnumerateDevices drives the loops. BuildDeviceRecord fills and names each record
 * and, for direct-access devices only, calls ProbeCacheState to read the caching page. When the
 * caches are left unread, it keeps a reason in the device's details. The ASPI entry points must be
 * bound before a scan; a null support-info pointer makes it return 0 at once.
 */
#include "tool/scsi/DeviceScan.h"

#include <cstdio>
#include <string>

#include "tool/model/AdapterList.h"
#include "tool/model/DeviceClassification.h"
#include "tool/model/DeviceDetails.h"
#include "tool/scsi/AspiBinding.h"
#include "tool/scsi/DeviceAddress.h"
#include "tool/scsi/ScsiCommands.h"
#include "tool/scsi/UnitSequences.h"

namespace {

// Peripheral qualifier 3 with device type 1Fh in INQUIRY byte 0: the target has no unit at this
// LUN.
constexpr std::uint8_t kNoDeviceAtLun = 0x7F;
constexpr std::uint8_t kAscLogicalUnitNotReady = 0x04;
constexpr std::uint8_t kAscNoMedium = 0x3A;

}  // namespace

// Default options start stopped disks and report no progress.
int EnumerateDevices() { return EnumerateDevices(ScanOptions{}); }

int EnumerateDevices(const ScanOptions& options) {
  if (pfnGetASPI32SupportInfo == nullptr) return 0;
  // The low byte of the support info is the adapter count; a count of 0 ends the scan with 0
  // before any record is made.
  std::uint8_t count = static_cast<std::uint8_t>(pfnGetASPI32SupportInfo() & 0xFF);
  if (count == 0) return 0;

  for (std::uint8_t ha = 0; ha < count; ++ha) {
    // When the inquiry succeeds it appends this record to the adapter list, which then holds it;
    // only a rejected adapter is deleted here.
    auto* adapter = new AdapterRecord();
    if (!AspiHostAdapterInquiry(ha, adapter)) {
      delete adapter;
      continue;
    }
    // Byte 3 of the adapter's unique data is its target count, which the inquiry has already
    // checked to be 8 or 16.
    std::uint8_t maxTargets = adapter->adapterUnique[3];
    for (std::uint8_t target = 0; target < maxTargets; ++target) {
      if (options.progress) options.progress(ha, target);
      for (std::uint8_t lun = 0; lun < 8; ++lun) {
        std::uint8_t inquiry[36] = {};
        // The first LUN that does not answer, or that reports no unit, ends the LUN scan of this
        // target; with LUN 0 absent, LUNs 1 to 7 are never asked.
        if (!ScsiInquiry(ha, target, lun, inquiry, sizeof inquiry)) break;
        if (inquiry[0] == kNoDeviceAtLun) break;
        // BuildDeviceRecord links this record into the adapter's device list, which then holds it.
        auto* record = new DeviceRecord();
        BuildDeviceRecord(adapter, target, lun, inquiry, record, options.wake);
      }
    }
  }
  // Returns 1 even when every adapter inquiry failed and nothing was recorded.
  return 1;
}

void BuildDeviceRecord(AdapterRecord* adapter, std::uint8_t target, std::uint8_t lun,
                       const std::uint8_t inquiry[36], DeviceRecord* record, bool wake) {
  // Names are remembered before the probe so that a reason stored afterwards can be merged with
  // them.
  FillDeviceRecord(adapter, target, lun, inquiry, record);
  RememberNames(record);
  if (record->deviceType == 0) {
    const std::string why = ProbeCacheState(record, wake);
    if (!why.empty()) {
      // Starts from the details already kept for this address, if any, so the names stored by
      // RememberNames are stored again together with the reason.
      DeviceDetails details = DetailsOf(*record) ? *DetailsOf(*record) : DeviceDetails{};
      details.cacheNotRead = why;
      RememberDeviceDetails(adapter->adapterNumber, target, lun, details);
    }
  }
  // The record is linked only once it is filled, named and probed.
  AppendDeviceRecord(adapter, record);
}

void RememberNames(const DeviceRecord* device) {
  // A record not tied to an adapter has no address to look up, so nothing is kept for it.
  if (device == nullptr || device->adapter == nullptr) return;
  const AspiAddress at{device->adapter->adapterNumber, device->target, device->lun};
  DeviceDetails details;
  details.names = DescribeAspiDevice(at);
  RememberDeviceDetails(at.adapter, at.target, at.lun, details);
}

std::string ProbeCacheState(DeviceRecord* device, bool wake) {
  // Both states start as not read, so every early return below leaves them that way.
  device->writeCacheState = kCacheNotRead;
  device->readCacheState = kCacheNotRead;

  // The readiness sequence and the caching page reading are the ones the
  // device pages run; a page too short to hold the flags byte tells nothing
  // about the caches.
  CommandStatus status{};
  if (wake) {
    // A unit that cannot be made ready ends the probe without a reason being kept.
    if (!PrepareUnit(device, &status)) return {};
  } else if (!ScsiTestUnitReady(&status, device)) {
    // TEST UNIT READY never starts a unit, not even through the kernel's
    // error handling; whatever else it answers, nothing more is sent.
    if (IsNotReady(status, kAscLogicalUnitNotReady)) {
      // Enough for the message with its two hex bytes, such as "04h/02h" for ASC 04h with ASCQ
      // 02h.
      char why[96];
      std::snprintf(why, sizeof why, "stopped (not ready, %02Xh/%02Xh); --wake starts it to read the caches",
                    status.sense[12], status.sense[13]);
      return why;
    }
    // Anything else ends the probe as the readiness sequence would.
    if (!IsNotReady(status, kAscNoMedium)) return {};
  }
  std::uint8_t reply[kCachingReplySize];
  // A failed or too short page read leaves both states not read and keeps no reason.
  if (!ReadCachingPage(device, 0, reply, &status)) return {};
  // Byte 6 is the caching page's flags byte: a 4-byte mode header, no block descriptors, then page
  // code, length and flags. Bit 2 is WCE, set when the write cache is enabled.
  device->writeCacheState = (reply[6] & 0x04) ? kWriteCacheEnabled : kWriteCacheDisabled;
  // Bit 0 is RCD, set when the read cache is disabled, so its meaning runs opposite to bit 2.
  device->readCacheState = (reply[6] & 0x01) ? kReadCacheDisabled : kReadCacheEnabled;
  return {};
}
