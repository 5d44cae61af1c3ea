/*
 * Every entry point holds the one mutex while it calls into the driver, so arrivals, removals and
 * control requests run one at a time. Control fills in a channel left as kAnyChannel by walking
 * the driver's device list, then passes the request on. RefusesStartStop finds the disk's
 * whole-disk filter by disk number and sends a set-state request to PWR_UNMANAGED.
 */
#include "driver/qvlpwrd/disk_attachment.h"

#include <cstring>

namespace qvl::qvlpwrd {

void DiskAttachment::Arrived(ULONG number) {
  std::lock_guard lock(mutex_);
  AddDisk(driver_, number);
}

void DiskAttachment::Leaving(ULONG number) {
  std::lock_guard lock(mutex_);
  BeginRemoveDisk(driver_, number);
}

bool DiskAttachment::Released(ULONG number, ULONG portRequests) {
  std::lock_guard lock(mutex_);
  return CompleteRemoveDisk(driver_, number, portRequests) != FALSE;
}

void DiskAttachment::RefusesStartStop(ULONG number) {
  std::lock_guard lock(mutex_);
  // The disk's address, from its disk filter.
  for (PDEVICE_OBJECT device = driver_->DeviceObject; device != nullptr; device = device->NextDevice) {
    auto* ext = static_cast<PFILTER_EXTENSION>(device->DeviceExtension);
    // Only a whole-disk filter (partition 0) is wanted. The control device is skipped before its
    // extension is read as a filter's.
    if (device == ControlDevice || ext->PartitionNumber != 0 || ext->DiskNumber != number) continue;
    PWR_CONTROL record{};
    record.NewState = PWR_UNMANAGED;
    record.PortNumber = ext->PortNumber;
    record.PathId = ext->PathId;
    record.TargetId = ext->TargetId;
    record.Lun = ext->Lun;
    std::vector<std::uint8_t> input(sizeof record);
    std::memcpy(input.data(), &record, sizeof record);
    // This calls DriverControl directly, not Control, because the mutex is already held here. If
    // no filter carries the number, nothing is sent.
    DriverControl(IOCTL_PWR_SET_STATE, input, 0);
    return;
  }
}

ControlReply DiskAttachment::Control(std::uint32_t code, const std::vector<std::uint8_t>& input,
                                     std::uint32_t outputLength) {
  std::lock_guard lock(mutex_);
  if (input.size() < sizeof(PWR_CONTROL)) return DriverControl(code, input, outputLength);
  // A client that named the disk by adapter:target:LUN may not know its
  // channel: the lowest channel of a disk at that port, target and LUN is
  // meant, as the pass-through library picks it.
  PWR_CONTROL record;
  std::memcpy(&record, input.data(), sizeof record);
  if (record.PathId != kAnyChannel) return DriverControl(code, input, outputLength);
  for (PDEVICE_OBJECT device = driver_->DeviceObject; device != nullptr; device = device->NextDevice) {
    auto* ext = static_cast<PFILTER_EXTENSION>(device->DeviceExtension);
    if (device == ControlDevice || ext->PartitionNumber != 0) continue;
    // The first match takes its channel, and later matches replace it only with a lower one.
    // Example: channels 2 then 0 at the same port, target and LUN give 0. With no match, the
    // driver still gets kAnyChannel.
    if (ext->PortNumber == record.PortNumber && ext->TargetId == record.TargetId && ext->Lun == record.Lun &&
        (record.PathId == kAnyChannel || ext->PathId < record.PathId)) {
      record.PathId = ext->PathId;
    }
  }
  // The copy keeps any input bytes past the record unchanged.
  std::vector<std::uint8_t> resolved = input;
  std::memcpy(resolved.data(), &record, sizeof record);
  return DriverControl(code, resolved, outputLength);
}

}  // namespace qvl::qvlpwrd
