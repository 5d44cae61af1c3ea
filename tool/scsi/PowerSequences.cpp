#include "tool/scsi/PowerSequences.h"

#include "tool/scsi/UnitSequences.h"

#include <cstring>

namespace {

constexpr std::uint8_t kAscNotReady = 0x04;
constexpr std::uint8_t kSenseRecoveredError = 0x01;
constexpr std::uint8_t kAscqAtaInformationAvailable = 0x1D;  // with ASC 00h
constexpr std::uint8_t kAtaStatusErr = 0x01;

}  // namespace

bool IsAtaDisk(const DeviceRecord* device) {
  return device->deviceType == 0 && std::memcmp(device->vendor, "ATA     ", 8) == 0;
}

AtaPowerMode ReadAtaPowerMode(const DeviceRecord* device) {
  if (!IsAtaDisk(device)) return AtaPowerMode::kUnknown;
  CommandStatus status{};
  ScsiAtaCheckPowerMode(&status, device);
  // The registers come back with CK_COND as RECOVERED ERROR 00h/1Dh, in
  // fixed format: STATUS in byte 4, COUNT in byte 6.
  const bool registers = status.targetStatus == 0x02 && (status.sense[2] & 0x0F) == kSenseRecoveredError &&
                         status.sense[12] == 0x00 && status.sense[13] == kAscqAtaInformationAvailable;
  if (!registers || (status.sense[4] & kAtaStatusErr)) return AtaPowerMode::kUnknown;
  return status.sense[6] <= 0x01 ? AtaPowerMode::kStandby : AtaPowerMode::kSpinning;
}

PowerDownOutcome PowerDownUnit(const DeviceRecord* device) {
  for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
    CommandStatus status{};
    if (ScsiTestUnitReady(&status, device)) {
      if (ReadAtaPowerMode(device) == AtaPowerMode::kStandby) return PowerDownOutcome::kStoppedAlready;
      return ScsiStopUnit(device) ? PowerDownOutcome::kStopSent : PowerDownOutcome::kStopFailed;
    }
  }
  return PowerDownOutcome::kNotReady;
}

PowerUpOutcome PowerUpUnit(const DeviceRecord* device, CommandStatus* status) {
  if (ScsiTestUnitReady(status, device)) {
    if (ReadAtaPowerMode(device) != AtaPowerMode::kStandby) return PowerUpOutcome::kAlreadyRunning;
    // A sleeping ATA disk: START UNIT spins it up (libata sends it a
    // verify); its TEST UNIT READY below succeeds at once.
  } else if (!IsNotReady(*status, kAscNotReady)) {
    return PowerUpOutcome::kNotStartable;
  }
  // The start's status is not kept: what counts is whether the unit answers
  // afterwards.
  CommandStatus startStatus{};
  ScsiStartUnit(&startStatus, device);
  for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
    if (ScsiTestUnitReady(status, device)) return PowerUpOutcome::kStarted;
  }
  return PowerUpOutcome::kStartedNotReady;
}
