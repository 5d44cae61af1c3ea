// One function per SCSI command of the tool. Each builds one ASPI request,
// submits it, waits for it at most once for 15000 ms and returns true when
// the request ended with SS_COMP.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool/model/device_records.h"

#pragma pack(push, 1)
// What a command came back with; sense bytes are fixed format.
struct CommandStatus {
  std::uint8_t aspiStatus;         // SRB_Status: 0 pending (timed out), 1 done, 4 error
  std::uint8_t hostAdapterStatus;  // SRB_HaStat
  std::uint8_t targetStatus;       // SRB_TargStat (02h CHECK CONDITION)
  std::uint8_t sense[14];          // key in byte 2, ASC in 12, ASCQ in 13
};
#pragma pack(pop)
static_assert(sizeof(CommandStatus) == 17);
static_assert(offsetof(CommandStatus, sense) == 3);

// The single bound on a command's duration.
constexpr unsigned kCommandTimeoutMs = 15000;

bool AspiHostAdapterInquiry(std::uint8_t adapterNumber, AdapterRecord* record);
bool ScsiInquiry(std::uint8_t adapterNumber, std::uint8_t target, std::uint8_t lun,
                 std::uint8_t* buffer, std::uint8_t allocationLength);
bool ScsiModeSense(CommandStatus* status, const DeviceRecord* device, std::uint8_t pageCode,
                   std::uint8_t pageControl, std::uint8_t* buffer, std::uint8_t allocationLength);
bool ScsiStartUnit(CommandStatus* status, const DeviceRecord* device);
bool ScsiStopUnit(const DeviceRecord* device);
bool ScsiEjectMedia(const DeviceRecord* device);
bool ScsiPreventAllowRemoval(const DeviceRecord* device, bool prevent);
bool ScsiTestUnitReady(CommandStatus* status, const DeviceRecord* device);

// What tells devices apart (qvl info): an INQUIRY of one vital product data
// page (EVPD set) and the capacity of a disk. Each reads only; none starts a
// unit.
bool ScsiInquiryVpd(CommandStatus* status, const DeviceRecord* device, std::uint8_t page, std::uint8_t* buffer,
                    std::uint8_t allocationLength);
bool ScsiReadCapacity10(CommandStatus* status, const DeviceRecord* device, std::uint8_t (&buffer)[8]);
bool ScsiReadCapacity16(CommandStatus* status, const DeviceRecord* device, std::uint8_t (&buffer)[32]);

// ATA CHECK POWER MODE through ATA PASS-THROUGH(16) with CK_COND: the drive's
// registers come back as sense data (RECOVERED ERROR, 00h/1Dh), the count
// register, which tells the power mode, in sense byte 6. The request itself
// ends with an error then; what counts is the sense.
bool ScsiAtaCheckPowerMode(CommandStatus* status, const DeviceRecord* device);
