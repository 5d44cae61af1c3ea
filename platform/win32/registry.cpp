#include "platform/win32/registry.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/registry/machine_hive.h"

using qvl::settings::Hive;
using qvl::settings::HiveStatus;
using qvl::settings::HiveValue;

struct HKEY__ {
  std::shared_ptr<Hive> hive;
  Hive::KeyId key;
  REGSAM access;
};

namespace {

std::mutex handles_mutex;
std::unordered_set<HKEY> live_handles;

// The hive and key behind a handle; false for a handle that is not open.
bool Lookup(HKEY handle, std::shared_ptr<Hive>* hive, Hive::KeyId* key, REGSAM* access) {
  if (handle == HKEY_LOCAL_MACHINE) {
    *hive = qvl::settings::MachineHive();
    *key = Hive::kRootKey;
    *access = KEY_ALL_ACCESS;
    return true;
  }
  std::lock_guard lock(handles_mutex);
  if (live_handles.count(handle) == 0) return false;
  *hive = handle->hive;
  *key = handle->key;
  *access = handle->access;
  return true;
}

LONG ToError(HiveStatus status) {
  switch (status) {
    case HiveStatus::kOk: return ERROR_SUCCESS;
    case HiveStatus::kNotFound: return ERROR_FILE_NOT_FOUND;
    case HiveStatus::kInvalidName: return ERROR_BAD_PATHNAME;
    case HiveStatus::kHasSubkeys: return ERROR_ACCESS_DENIED;
    case HiveStatus::kKeyDeleted: return ERROR_KEY_DELETED;
    case HiveStatus::kUnavailable: return ERROR_BADDB;
    case HiveStatus::kAborted:
    case HiveStatus::kIoError: return ERROR_REGISTRY_IO_FAILED;
  }
  return ERROR_REGISTRY_IO_FAILED;
}

HKEY NewHandle(std::shared_ptr<Hive> hive, Hive::KeyId key, REGSAM access) {
  HKEY handle = new HKEY__{std::move(hive), key, access};
  std::lock_guard lock(handles_mutex);
  live_handles.insert(handle);
  return handle;
}

// Copies a name into a caller's buffer of *size characters (terminator
// included); on return *size is the length without the terminator.
LONG CopyName(const std::string& name, LPSTR buffer, LPDWORD size) {
  if (buffer == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *size) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  if (phkResult == nullptr || ulOptions != 0) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Hive> hive;
  Hive::KeyId base, key;
  REGSAM access;
  if (!Lookup(hKey, &hive, &base, &access)) return ERROR_INVALID_HANDLE;
  HiveStatus status = hive->OpenKey(base, lpSubKey ? lpSubKey : "", &key);
  if (status != HiveStatus::kOk) return ToError(status);
  *phkResult = NewHandle(std::move(hive), key, samDesired);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR /*lpClass*/, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/,
                     PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (phkResult == nullptr || Reserved != 0 || lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  // Every key in the hive persists; a volatile key would silently outlive
  // the "boot" it was meant for.
  if (dwOptions != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Hive> hive;
  Hive::KeyId base, key;
  REGSAM access;
  if (!Lookup(hKey, &hive, &base, &access)) return ERROR_INVALID_HANDLE;
  bool created = false;
  HiveStatus status = hive->CreateKey(base, lpSubKey, &key, &created);
  if (status != HiveStatus::kOk) return ToError(status);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *phkResult = NewHandle(std::move(hive), key, samDesired);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  {
    std::lock_guard lock(handles_mutex);
    if (live_handles.erase(hKey) == 0) return ERROR_INVALID_HANDLE;
  }
  delete hKey;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Hive> hive;
  Hive::KeyId key;
  REGSAM access;
  if (!Lookup(hKey, &hive, &key, &access)) return ERROR_INVALID_HANDLE;
  if ((access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  HiveValue value;
  HiveStatus status = hive->QueryValue(key, lpValueName ? lpValueName : "", &value);
  if (status != HiveStatus::kOk) return ToError(status);
  if (lpType) *lpType = value.type;
  const auto size = static_cast<DWORD>(value.data.size());
  if (lpData != nullptr) {
    if (*lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, value.data.data(), size);
  }
  if (lpcbData) *lpcbData = size;
  return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  if (Reserved != 0 || (lpData == nullptr && cbData != 0)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Hive> hive;
  Hive::KeyId key;
  REGSAM access;
  if (!Lookup(hKey, &hive, &key, &access)) return ERROR_INVALID_HANDLE;
  if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return ToError(hive->SetValue(key, lpValueName ? lpValueName : "", dwType, lpData, cbData));
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  std::shared_ptr<Hive> hive;
  Hive::KeyId key;
  REGSAM access;
  if (!Lookup(hKey, &hive, &key, &access)) return ERROR_INVALID_HANDLE;
  if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return ToError(hive->DeleteValue(key, lpValueName ? lpValueName : ""));
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (lpSubKey == nullptr || *lpSubKey == '\0') return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Hive> hive;
  Hive::KeyId key;
  REGSAM access;
  if (!Lookup(hKey, &hive, &key, &access)) return ERROR_INVALID_HANDLE;
  return ToError(hive->DeleteKey(key, lpSubKey, /*withSubkeys=*/false));
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  std::shared_ptr<Hive> hive;
  Hive::KeyId key;
  REGSAM access;
  if (!Lookup(hKey, &hive, &key, &access)) return ERROR_INVALID_HANDLE;
  if (lpSubKey != nullptr && *lpSubKey != '\0') {
    return ToError(hive->DeleteKey(key, lpSubKey, /*withSubkeys=*/true));
  }
  // Empty the key but keep it: all subkeys, then all values, as one step.
  HiveStatus failure = HiveStatus::kOk;
  HiveStatus status = hive->Transact(qvl::settings::TxKind::kWrite, [&] {
    std::string name;
    HiveStatus s;
    while ((s = hive->EnumKey(key, 0, &name)) == HiveStatus::kOk) {
      if ((s = hive->DeleteKey(key, name, true)) != HiveStatus::kOk) break;
    }
    HiveValue value;
    if (s == HiveStatus::kNotFound) {
      while ((s = hive->EnumValue(key, 0, &value)) == HiveStatus::kOk) {
        if ((s = hive->DeleteValue(key, value.name)) != HiveStatus::kOk) break;
      }
    }
    failure = s == HiveStatus::kNotFound ? HiveStatus::kOk : s;
    return failure == HiveStatus::kOk;
  });
  return ToError(failure != HiveStatus::kOk ? failure : status);
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Hive> hive;
  Hive::KeyId key;
  REGSAM access;
  if (!Lookup(hKey, &hive, &key, &access)) return ERROR_INVALID_HANDLE;
  if ((access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  std::string name;
  HiveStatus status = hive->EnumKey(key, dwIndex, &name);
  if (status == HiveStatus::kNotFound) return ERROR_NO_MORE_ITEMS;
  if (status != HiveStatus::kOk) return ToError(status);
  LONG rc = CopyName(name, lpName, lpcchName);
  if (rc != ERROR_SUCCESS) return rc;
  // Keys have no class here.
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) *lpClass = '\0';
  if (lpcchClass != nullptr) *lpcchClass = 0;
  if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                   LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Hive> hive;
  Hive::KeyId key;
  REGSAM access;
  if (!Lookup(hKey, &hive, &key, &access)) return ERROR_INVALID_HANDLE;
  if ((access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  HiveValue value;
  HiveStatus status = hive->EnumValue(key, dwIndex, &value);
  if (status == HiveStatus::kNotFound) return ERROR_NO_MORE_ITEMS;
  if (status != HiveStatus::kOk) return ToError(status);
  const auto size = static_cast<DWORD>(value.data.size());
  if (lpData != nullptr && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  LONG rc = CopyName(value.name, lpValueName, lpcchValueName);
  if (rc != ERROR_SUCCESS) return rc;
  if (lpType) *lpType = value.type;
  if (lpData != nullptr && size) std::memcpy(lpData, value.data.data(), size);
  if (lpcbData) *lpcbData = size;
  return ERROR_SUCCESS;
}

namespace qvl::win32 {
std::size_t OpenRegistryKeyCount() {
  std::lock_guard lock(handles_mutex);
  return live_handles.size();
}
}  // namespace qvl::win32
