#include "settings/tool_store.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/registry.h"
#include "settings/disk_key.h"
#include "settings/platform_kind.h"
#include "tool/model/DeviceDetails.h"

namespace {

// Both roots end with a backslash; the global values live in the root key.
constexpr char kNtRoot[] = "System\\CurrentControlSet\\Services\\QvlPwr\\";
constexpr char kWindows95Root[] = "System\\CurrentControlSet\\Services\\Class\\SCSIAdapter\\QvlPwrMgmt\\";

std::string RootPath() { return platformKind == kPlatformWindows95 ? kWindows95Root : kNtRoot; }

// Root, then the adapter and the bus, then target and LUN. On NT the key is
// the disk's as the driver reads it: the kernel's host and channel where the
// transport names the device, else the adapter number and its path id.
std::string DevicePath(const AdapterRecord& adapter, const DeviceRecord& device) {
  std::string path = RootPath();
  if (platformKind == kPlatformWindows95) {
    // The identifier is the adapter's own text, so a backslash in it would
    // add a level to the path and could even reach another adapter's key.
    // It stands as '/' instead, which a key name may hold.
    std::string identifier(adapter.identifier, strnlen(adapter.identifier, sizeof adapter.identifier - 1));
    for (char& c : identifier) {
      if (c == '\\') c = '/';
    }
    char tail[32];
    std::snprintf(tail, sizeof tail, "\\%04d\\%02d%02d", adapter.pathId, device.target, device.lun);
    return path + identifier + tail;
  }
  DiskKey key{adapter.adapterNumber, adapter.pathId, device.target, device.lun};
  const DeviceDetails* details = DetailsOf(device);
  if (details != nullptr && details->names) key = {details->names->host, details->names->channel, device.target, device.lun};
  return path + DiskKeyPath(key);
}

BOOL ReadValue(const std::string& keyPath, LPCSTR valueName, DWORD* value) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return FALSE;
  }
  // A value longer than the buffer fails the read; the type is not looked at.
  BYTE buffer[4] = {};
  DWORD size = sizeof buffer;
  LONG rc = RegQueryValueExA(key, valueName, nullptr, nullptr, buffer, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return FALSE;
  *value = DWORD(buffer[0]) | DWORD(buffer[1]) << 8 | DWORD(buffer[2]) << 16 | DWORD(buffer[3]) << 24;
  return TRUE;
}

bool OpenForWriting(const std::string& keyPath, HKEY* key) {
  return RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, key, nullptr) == ERROR_SUCCESS;
}

bool SetDword(HKEY key, LPCSTR valueName, DWORD value) {
  const BYTE bytes[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
  return RegSetValueExA(key, valueName, 0, REG_DWORD, bytes, sizeof bytes) == ERROR_SUCCESS;
}

BOOL WriteValue(const std::string& keyPath, LPCSTR valueName, DWORD value) {
  HKEY key;
  if (!OpenForWriting(keyPath, &key)) return FALSE;
  bool set = SetDword(key, valueName, value);
  RegCloseKey(key);
  return set ? TRUE : FALSE;
}

}  // namespace

BOOL ReadGlobalSetting(LPCSTR valueName, DWORD* value) {
  if (value == nullptr) return FALSE;
  return ReadValue(RootPath(), valueName, value);
}

BOOL WriteGlobalSetting(LPCSTR valueName, DWORD value) { return WriteValue(RootPath(), valueName, value); }

BOOL ReadDeviceSetting(const AdapterRecord* adapter, const DeviceRecord* device, LPCSTR valueName,
                       DWORD* value) {
  if (adapter == nullptr || device == nullptr || value == nullptr) return FALSE;
  return ReadValue(DevicePath(*adapter, *device), valueName, value);
}

BOOL WriteDeviceSetting(const AdapterRecord* adapter, const DeviceRecord* device, LPCSTR valueName,
                        DWORD value) {
  if (adapter == nullptr || device == nullptr) return FALSE;
  return WriteValue(DevicePath(*adapter, *device), valueName, value);
}

BOOL WriteCacheSettings(const DeviceRecord* device) {
  if (device == nullptr || device->adapter == nullptr) return FALSE;
  HKEY key;
  if (!OpenForWriting(DevicePath(*device->adapter, *device), &key)) return FALSE;
  bool write_set = SetDword(key, "WriteCacheEnable", device->writeCacheState == kWriteCacheEnabled ? 1 : 0);
  bool read_set = SetDword(key, "ReadCacheDisable", device->readCacheState == kReadCacheDisabled ? 1 : 0);
  RegCloseKey(key);
  return write_set && read_set ? TRUE : FALSE;
}
