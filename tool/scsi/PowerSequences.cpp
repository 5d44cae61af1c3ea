#include "tool/scsi/PowerSequences.h"

#include "tool/scsi/UnitSequences.h"

namespace {

constexpr std::uint8_t kAscNotReady = 0x04;

}  // namespace

PowerDownOutcome PowerDownUnit(const DeviceRecord* device) {
  for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
    CommandStatus status{};
    if (ScsiTestUnitReady(&status, device)) {
      return ScsiStopUnit(device) ? PowerDownOutcome::kStopSent : PowerDownOutcome::kStopFailed;
    }
  }
  return PowerDownOutcome::kNotReady;
}

PowerUpOutcome PowerUpUnit(const DeviceRecord* device, CommandStatus* status) {
  if (ScsiTestUnitReady(status, device)) return PowerUpOutcome::kAlreadyRunning;
  if (!IsNotReady(*status, kAscNotReady)) return PowerUpOutcome::kNotStartable;
  // The start's status is not kept: what counts is whether the unit answers
  // afterwards.
  CommandStatus startStatus{};
  ScsiStartUnit(&startStatus, device);
  for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
    if (ScsiTestUnitReady(status, device)) return PowerUpOutcome::kStarted;
  }
  return PowerUpOutcome::kStartedNotReady;
}
