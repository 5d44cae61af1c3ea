// The manual power commands of a disk, kept apart from the page so that the
// command line sends the very same ones: Power Down stops a disk that
// answers, Power Up starts one that reports it needs starting.
#pragma once

#include "tool/model/device_records.h"
#include "tool/scsi/ScsiCommands.h"

// An ATA disk that the system presents as a SCSI disk (INQUIRY vendor
// "ATA", as Linux's libata and SCSI/ATA translators name them) answers TEST
// UNIT READY GOOD even in standby: only ATA CHECK POWER MODE tells. What it
// says of the drive:
enum class AtaPowerMode {
  kStandby,   // count 00h or 01h
  kSpinning,  // idle (40h, 41h, 80h-83h) or active (FFh)
  kUnknown,   // not an ATA disk, or no registers came back (pass-through refused)
};
bool IsAtaDisk(const DeviceRecord* device);
// Sends CHECK POWER MODE only to an ATA disk; kUnknown for any other.
AtaPowerMode ReadAtaPowerMode(const DeviceRecord* device);

// What Power Down came to.
enum class PowerDownOutcome {
  kNotReady,        // no TEST UNIT READY of kReadyAttempts succeeded; nothing else sent
  kStopSent,        // a TEST UNIT READY succeeded and STOP UNIT completed
  kStopFailed,      // a TEST UNIT READY succeeded and STOP UNIT was sent but failed
  kStoppedAlready,  // an ATA disk in standby; nothing else sent
};

// Up to kReadyAttempts TEST UNIT READY, back to back; at the first success
// one START STOP UNIT with Start = 0. A disk already stopped answers NOT
// READY every time and gets no stop; an ATA disk is asked its power mode
// first and gets no stop in standby.
PowerDownOutcome PowerDownUnit(const DeviceRecord* device);

// What Power Up came to.
enum class PowerUpOutcome {
  kAlreadyRunning,   // the first TEST UNIT READY succeeded; nothing else sent
  kStarted,          // NOT READY 04h, START UNIT, then a TEST UNIT READY succeeded
  kStartedNotReady,  // NOT READY 04h, START UNIT, and no later TEST UNIT READY succeeded
  kNotStartable,     // any other failure (no medium among them); nothing else sent
};

// TEST UNIT READY; only on NOT READY with additional sense code 04h (sense
// byte 2 compared whole, so a flag bit beside the key is no match) START
// UNIT, whose own result is not looked at, then up to kReadyAttempts TEST
// UNIT READY until one succeeds. An ATA disk whose TEST UNIT READY succeeds
// is asked its power mode and, in standby, started the same way.
// `status` holds the last TEST UNIT READY's.
PowerUpOutcome PowerUpUnit(const DeviceRecord* device, CommandStatus* status);
