// The driver's side of the settings store: its global values in the QvlPwr
// service key and one key per disk, "QvlPwr\ScsiPort%d\%04d\%02d%02d" below
// the services root, made from the disk's SCSI address. Every routine runs
// during the driver's initialisation.
#pragma once

#include "platform/kernel/nt_types.h"

// Reads a value of the QvlPwr key. An absent value, and a query that fails,
// yield FFFFFFFFh; the result tells whether the query succeeded.
BOOLEAN ReadDriverSetting(PCSTR valueName, ULONG* value);
BOOLEAN WriteDriverSetting(PCSTR valueName, ULONG value);

// The disk's idle minutes before spin-down: "SpinDown" when bit 31 is clear,
// else 0 (off, absent). When the query fails (no key yet) the disk's key is
// created with "SpinDown" = 80000000h, and the result is 0.
ULONG ReadSpinDownSetting(const SCSI_ADDRESS& address);

// The quarter-hour of "PowerDownTime" (which = 0) or "PowerUpTime" (any
// other), or -1 when it is absent, switched off, or the key is missing.
LONG ReadTimeSetting(const SCSI_ADDRESS& address, ULONG which);

// Reads "WriteCacheEnable" and "ReadCacheDisable" together. True only when
// both are present; each output is then TRUE when its value is non-zero.
// Takes the disk's address until the filter extension carries it.
BOOLEAN ReadCacheSettings(const SCSI_ADDRESS& address, BOOLEAN* writeCacheEnable,
                          BOOLEAN* readCacheDisable);

// Creates the disk's key one level after another and stores "SpinDown".
BOOLEAN CreateDeviceSettingsKey(const SCSI_ADDRESS& address, ULONG value);

// Stores the start token in the disk's key.
BOOLEAN WriteDeviceToken(const SCSI_ADDRESS& address, ULONG token);
