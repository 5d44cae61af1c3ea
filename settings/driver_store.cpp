/*
 * Reads and writes the driver's settings through the kernel registry calls. Global values sit in
 * the QvlPwr service key, and per-disk values in a key below it named from the disk's SCSI
 * address. Each read asks for a REG_DWORD that defaults to FFFFFFFFh, so a missing value reads
 * back as that marker.
 */
#include "settings/driver_store.h"

#include <cstdio>
#include <string>

#include "platform/kernel/registry.h"
#include "settings/disk_key.h"

namespace {

constexpr ULONG kAbsent = 0xFFFFFFFFu;
// A per-disk value with the top bit set counts as off. kAbsent has that bit too, so a missing
// value reads as off.
constexpr ULONG kOff = 0x80000000u;
constexpr char kServiceKey[] = "QvlPwr";

// The disk's key levels below the services root, as counted wide text.
std::u16string Level(const SCSI_ADDRESS& a, int level) {
  // PathId serves as the bus level of the key.
  const DiskKey key{a.PortNumber, a.PathId, a.TargetId, a.Lun};
  return qvl::kernel::Widen((std::string(kServiceKey) + "\\" + DiskKeyLevels(key)[level]).c_str());
}
std::u16string DevicePath(const SCSI_ADDRESS& a) { return Level(a, 2); }

// Queries one REG_DWORD with the default FFFFFFFFh into *value.
NTSTATUS QueryDword(ULONG relativeTo, const std::u16string& path, const char* name, ULONG* value) {
  std::u16string wide_name = qvl::kernel::Widen(name);
  ULONG fallback = kAbsent;
  // Only the first entry is filled; the zeroed second one ends the table.
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = wide_name.data();
  // RTL_QUERY_REGISTRY_DIRECT stores the DWORD straight into *value.
  table[0].EntryContext = value;
  table[0].DefaultType = REG_DWORD;
  table[0].DefaultData = &fallback;
  table[0].DefaultLength = sizeof fallback;
  return RtlQueryRegistryValues(relativeTo, path.c_str(), table, nullptr, nullptr);
}

NTSTATUS WriteDword(const std::u16string& path, const char* name, ULONG value) {
  std::u16string wide_name = qvl::kernel::Widen(name);
  return RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, path.c_str(), wide_name.c_str(), REG_DWORD, &value,
                               sizeof value);
}

}  // namespace

BOOLEAN ReadDriverSetting(PCSTR valueName, ULONG* value) {
  ULONG read = kAbsent;
  NTSTATUS status = QueryDword(RTL_REGISTRY_SERVICES, qvl::kernel::Widen(kServiceKey), valueName, &read);
  // On failure the marker is forced, whatever the query may have left in read.
  if (!NT_SUCCESS(status)) read = kAbsent;
  *value = read;
  return NT_SUCCESS(status);
}

BOOLEAN WriteDriverSetting(PCSTR valueName, ULONG value) {
  return NT_SUCCESS(WriteDword(qvl::kernel::Widen(kServiceKey), valueName, value));
}

ULONG ReadSpinDownSetting(const SCSI_ADDRESS& address) {
  ULONG minutes = kAbsent;
  NTSTATUS status =
      QueryDword(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, DevicePath(address), "SpinDown", &minutes);
  if (!NT_SUCCESS(status)) {
    // When the query fails, the disk's key is created with spin-down off (kOff), and the caller is
    // told 0.
    CreateDeviceSettingsKey(address, kOff);
    return 0;
  }
  // Off, and a missing value (whose top bit is set), both report 0 minutes.
  return (minutes & kOff) ? 0 : minutes;
}

LONG ReadTimeSetting(const SCSI_ADDRESS& address, ULONG which) {
  ULONG quarter = kAbsent;
  NTSTATUS status = QueryDword(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, DevicePath(address),
                               which == 0 ? "PowerDownTime" : "PowerUpTime", &quarter);
  // Gives -1 for a failed query, a missing value or an off value. A which of 0 reads the
  // power-down time; any other value reads the power-up time.
  if (!NT_SUCCESS(status) || (quarter & kOff)) return -1;
  return static_cast<LONG>(quarter);
}

BOOLEAN ReadCacheSettings(const SCSI_ADDRESS& address, BOOLEAN* writeCacheEnable,
                          BOOLEAN* readCacheDisable) {
  std::u16string write_name = qvl::kernel::Widen("WriteCacheEnable");
  std::u16string read_name = qvl::kernel::Widen("ReadCacheDisable");
  ULONG fallback = kAbsent, write_cache = kAbsent, read_cache = kAbsent;
  RTL_QUERY_REGISTRY_TABLE table[3] = {};
  // Both values come back from one query. The third, zeroed entry ends the table.
  table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, write_name.data(), &write_cache, REG_DWORD, &fallback,
              sizeof fallback};
  table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, read_name.data(), &read_cache, REG_DWORD, &fallback,
              sizeof fallback};
  std::u16string path = DevicePath(address);
  NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, path.c_str(), table, nullptr, nullptr);
  // Returns FALSE when either value is missing, and leaves both outputs unwritten.
  if (!NT_SUCCESS(status) || write_cache == kAbsent || read_cache == kAbsent) return FALSE;
  *writeCacheEnable = write_cache != 0;
  *readCacheDisable = read_cache != 0;
  return TRUE;
}

BOOLEAN CreateDeviceSettingsKey(const SCSI_ADDRESS& address, ULONG value) {
  std::u16string levels[] = {Level(address, 0), Level(address, 1), Level(address, 2)};
  bool created = true;
  for (std::u16string& level : levels) {
    // The call comes before && created, so every level is tried even after a failure. The array
    // runs port, bus, disk, so parents exist before their children.
    created = NT_SUCCESS(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, level.data())) && created;
  }
  // TRUE only when every level and the SpinDown write succeeded.
  return NT_SUCCESS(WriteDword(DevicePath(address), "SpinDown", value)) && created;
}

BOOLEAN WriteDeviceToken(const SCSI_ADDRESS& address, ULONG token) {
  // Stores the token in the disk's own key beside its other values.
  return NT_SUCCESS(WriteDword(DevicePath(address), "Token", token));
}
