// The tool's side of the settings store: power and cache settings as 32-bit
// values below HKEY_LOCAL_MACHINE, in the root chosen by platformKind and in
// one key per device. Every operation builds its key path anew and returns 1
// on success, 0 on failure; a failed read leaves its output untouched.
#pragma once

#include "platform/win32/windows_types.h"
#include "tool/model/device_records.h"

// Values directly in the root key.
BOOL ReadGlobalSetting(LPCSTR valueName, DWORD* value);
BOOL WriteGlobalSetting(LPCSTR valueName, DWORD value);

// The global power-management policy: on only when "GlobalPowerEnable" is
// stored and is exactly 1 (absent, unreadable or 2 is off). Inline, so that
// the read is the caller's own call of ReadGlobalSetting.
inline BOOL GlobalPowerEnabled() {
  DWORD value = 0;
  return ReadGlobalSetting("GlobalPowerEnable", &value) && value == 1 ? TRUE : FALSE;
}

// Values in a device's key; a write creates every missing level of it.
BOOL ReadDeviceSetting(const AdapterRecord* adapter, const DeviceRecord* device, LPCSTR valueName,
                       DWORD* value);
BOOL WriteDeviceSetting(const AdapterRecord* adapter, const DeviceRecord* device, LPCSTR valueName,
                        DWORD value);

// Stores the cache state the driver is to set at its next start:
// "WriteCacheEnable" (1 when writeCacheState is 1) and "ReadCacheDisable"
// (1 when readCacheState is 3), both on every call. 0 when the device key
// could not be created (nothing is written then) or a value was not set.
BOOL WriteCacheSettings(const DeviceRecord* device);
