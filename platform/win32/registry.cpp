/*
 * Implements the registry calls over a shared hive. Each call copies its handle's state into a
 * Held under handles_mutex, works on the hive without that lock, and then hands what it learnt
 * about the key back through Keep. HKEY_LOCAL_MACHINE is a fixed pseudo-handle for the hive's root
 * with full access and is never registered; every other handle is a heap object listed in
 * live_handles from NewHandle until RegCloseKey deletes it.
 */
#include "platform/win32/registry.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/registry/machine_hive.h"

using qvl::registry::Hive;
using qvl::registry::HiveStatus;
using qvl::registry::HiveValue;
using qvl::registry::KeyRef;

// A handle holds its key by path, so that a call on it is one transaction
// of the hive (see KeyRef).
struct HKEY__ {
  std::shared_ptr<Hive> hive;
  KeyRef ref;
  REGSAM access;
  // Assigned under handles_mutex from next_serial, so a handle that reuses a closed one's address
  // still differs from it.
  std::uint64_t serial;
};

namespace {

// Guards live_handles, next_serial and the fields of every registered handle.
std::mutex handles_mutex;
std::unordered_set<HKEY> live_handles;
std::uint64_t next_serial = 1;

// What one call works with: a copy of the handle's state, written back when
// the call has learnt something about the key.
struct Held {
  HKEY handle = nullptr;
  std::uint64_t serial = 0;
  std::shared_ptr<Hive> hive;
  KeyRef ref;
  REGSAM access = 0;
};

// The hive and key behind a handle; false for a handle that is not open.
bool Lookup(HKEY handle, Held* held) {
  held->handle = handle;
  // The root pseudo-handle gets a fresh, confirmed root reference each time; its serial stays 0,
  // and Keep ignores it.
  if (handle == HKEY_LOCAL_MACHINE) {
    held->hive = qvl::registry::MachineHive();
    held->ref = KeyRef{};
    held->ref.id = Hive::kRootKey;
    held->ref.confirmed = true;
    held->access = KEY_ALL_ACCESS;
    return true;
  }
  std::lock_guard lock(handles_mutex);
  // An address that is not registered is refused before anything is read through it.
  if (live_handles.count(handle) == 0) return false;
  held->serial = handle->serial;
  held->hive = handle->hive;
  held->ref = handle->ref;
  held->access = handle->access;
  return true;
}

// Keeps what the call found out about the key, unless the handle was closed
// meanwhile (its memory may hold another handle by now: the serial tells).
void Keep(const Held& held) {
  if (held.handle == HKEY_LOCAL_MACHINE) return;
  std::lock_guard lock(handles_mutex);
  if (live_handles.count(held.handle) != 0 && held.handle->serial == held.serial) {
    held.handle->ref = held.ref;
  }
}

// The path from the root of `sub` below the handle's key.
std::string Below(const KeyRef& ref, const char* sub) {
  // For example, a key path "Software\\Q" with sub "Drv" gives "Software\\Q\\Drv"; a null or empty
  // sub gives the key's own path, and an empty key path gets no separator.
  std::string path = ref.path;
  if (sub != nullptr && *sub != '\0') {
    if (!path.empty()) path += '\\';
    path += sub;
  }
  return path;
}

LONG ToError(HiveStatus status) {
  switch (status) {
    case HiveStatus::kOk: return ERROR_SUCCESS;
    case HiveStatus::kNotFound: return ERROR_FILE_NOT_FOUND;
    case HiveStatus::kInvalidName: return ERROR_BAD_PATHNAME;
    // Deleting a key that still has subkeys surfaces as access denied, as RegDeleteKeyA documents.
    case HiveStatus::kHasSubkeys: return ERROR_ACCESS_DENIED;
    case HiveStatus::kKeyDeleted: return ERROR_KEY_DELETED;
    case HiveStatus::kUnavailable: return ERROR_BADDB;
    case HiveStatus::kAborted:
    case HiveStatus::kIoError: return ERROR_REGISTRY_IO_FAILED;
  }
  return ERROR_REGISTRY_IO_FAILED;
}

HKEY NewHandle(std::shared_ptr<Hive> hive, KeyRef ref, REGSAM access) {
  // The serial is 0 until the handle is registered under the lock, right after allocation.
  HKEY handle = new HKEY__{std::move(hive), std::move(ref), access, 0};
  std::lock_guard lock(handles_mutex);
  handle->serial = next_serial++;
  live_handles.insert(handle);
  return handle;
}

// Copies a name into a caller's buffer of *size characters (terminator
// included); on return *size is the length without the terminator.
LONG CopyName(const std::string& name, LPSTR buffer, LPDWORD size) {
  if (buffer == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  // Name "abc" needs *size of at least 4 and leaves *size at 3; a short buffer leaves both buffer
  // and *size untouched.
  if (name.size() + 1 > *size) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  if (phkResult == nullptr || ulOptions != 0) return ERROR_INVALID_PARAMETER;
  Held base;
  if (!Lookup(hKey, &base)) return ERROR_INVALID_HANDLE;
  // Subkey paths are relative to the handle's key, so a leading backslash is refused.
  if (lpSubKey != nullptr && *lpSubKey == '\\') return ERROR_BAD_PATHNAME;
  KeyRef key;
  // The requested access is stored on the new handle as given and checked only by later value and
  // enumeration calls.
  HiveStatus status = base.hive->OpenKey(Below(base.ref, lpSubKey), &key);
  if (status != HiveStatus::kOk) return ToError(status);
  *phkResult = NewHandle(std::move(base.hive), std::move(key), samDesired);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR /*lpClass*/, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/,
                     PHKEY phkResult, LPDWORD lpdwDisposition) {
  // Unlike RegOpenKeyExA, a null subkey is refused here.
  if (phkResult == nullptr || Reserved != 0 || lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  // Every key in the hive persists; a volatile key would silently outlive
  // the "boot" it was meant for.
  if (dwOptions != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  Held base;
  if (!Lookup(hKey, &base)) return ERROR_INVALID_HANDLE;
  if (*lpSubKey == '\\') return ERROR_BAD_PATHNAME;
  KeyRef key;
  bool created = false;
  HiveStatus status = base.hive->CreateKey(Below(base.ref, lpSubKey), &key, &created);
  if (status != HiveStatus::kOk) return ToError(status);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *phkResult = NewHandle(std::move(base.hive), std::move(key), samDesired);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  {
    std::lock_guard lock(handles_mutex);
    // Unregistering under the lock before the delete means no later Lookup can copy from freed
    // memory, and a second close gives ERROR_INVALID_HANDLE.
    if (live_handles.erase(hKey) == 0) return ERROR_INVALID_HANDLE;
  }
  delete hKey;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
  Held held;
  if (!Lookup(hKey, &held)) return ERROR_INVALID_HANDLE;
  if ((held.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  HiveValue value;
  // The hive receives the reference and may update it; Keep runs whatever the outcome, so what was
  // learnt is stored even when the value is missing.
  HiveStatus status = held.hive->QueryValue(&held.ref, lpValueName ? lpValueName : "", &value);
  Keep(held);
  if (status != HiveStatus::kOk) return ToError(status);
  if (lpType) *lpType = value.type;
  const auto size = static_cast<DWORD>(value.data.size());
  if (lpData != nullptr) {
    // A 10-byte value with *lpcbData of 8 returns ERROR_MORE_DATA with *lpcbData set to 10.
    if (*lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, value.data.data(), size);
  }
  // With a null lpData the call only reports type and size.
  if (lpcbData) *lpcbData = size;
  return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  // Null data is accepted only with a zero size, which stores an empty value.
  if (Reserved != 0 || (lpData == nullptr && cbData != 0)) return ERROR_INVALID_PARAMETER;
  Held held;
  if (!Lookup(hKey, &held)) return ERROR_INVALID_HANDLE;
  if ((held.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  HiveStatus status = held.hive->SetValue(&held.ref, lpValueName ? lpValueName : "", dwType, lpData, cbData);
  Keep(held);
  return ToError(status);
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  Held held;
  if (!Lookup(hKey, &held)) return ERROR_INVALID_HANDLE;
  if ((held.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  HiveStatus status = held.hive->DeleteValue(&held.ref, lpValueName ? lpValueName : "");
  Keep(held);
  return ToError(status);
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (lpSubKey == nullptr || *lpSubKey == '\0') return ERROR_INVALID_PARAMETER;
  Held held;
  if (!Lookup(hKey, &held)) return ERROR_INVALID_HANDLE;
  if (*lpSubKey == '\\') return ERROR_BAD_PATHNAME;
  // The key is named by its full path from the root, so no access right is checked and no
  // reference needs keeping.
  return ToError(held.hive->DeleteKey(Hive::kRootKey, Below(held.ref, lpSubKey), /*withSubkeys=*/false));
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  Held held;
  if (!Lookup(hKey, &held)) return ERROR_INVALID_HANDLE;
  Hive& hive = *held.hive;
  if (lpSubKey != nullptr && *lpSubKey != '\0') {
    if (*lpSubKey == '\\') return ERROR_BAD_PATHNAME;
    // With a named subkey the whole subtree goes at once and the key itself is removed too.
    return ToError(hive.DeleteKey(Hive::kRootKey, Below(held.ref, lpSubKey), /*withSubkeys=*/true));
  }
  // Empty the key but keep it: all subkeys, then all values, as one step.
  // Each list is read whole before anything of it goes.
  HiveStatus failure = HiveStatus::kOk;
  // The lambda reports a failure by returning false with its reason in `failure`, which then takes
  // precedence over the status Transact returns.
  HiveStatus status = hive.Transact(qvl::registry::TxKind::kWrite, [&] {
    auto fail = [&](HiveStatus s) {
      failure = s;
      return false;
    };
    HiveStatus s = hive.CheckKey(&held.ref);
    if (s != HiveStatus::kOk) return fail(s);
    const Hive::KeyId key = held.ref.id;
    std::vector<std::string> subkeys, values;
    std::string name;
    HiveValue value;
    // kNotFound marks the end of enumeration; any other status aborts. Deleting while enumerating
    // by index would shift later entries down and skip them.
    for (std::size_t i = 0; (s = hive.EnumKey(key, i, &name)) == HiveStatus::kOk; ++i) subkeys.push_back(name);
    if (s != HiveStatus::kNotFound) return fail(s);
    for (std::size_t i = 0; (s = hive.EnumValue(key, i, &value)) == HiveStatus::kOk; ++i) values.push_back(value.name);
    if (s != HiveStatus::kNotFound) return fail(s);
    for (const std::string& subkey : subkeys) {
      // Each subkey is deleted by name relative to the key's id, together with everything below
      // it.
      if ((s = hive.DeleteKey(key, subkey, true)) != HiveStatus::kOk) return fail(s);
    }
    for (const std::string& gone : values) {
      if ((s = hive.DeleteValue(key, gone)) != HiveStatus::kOk) return fail(s);
    }
    return true;
  });
  return ToError(failure != HiveStatus::kOk ? failure : status);
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  Held held;
  if (!Lookup(hKey, &held)) return ERROR_INVALID_HANDLE;
  if ((held.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  std::string name;
  HiveStatus status = held.hive->EnumKey(&held.ref, dwIndex, &name);
  Keep(held);
  // Index 2 on a key with two subkeys is past the end and ends the caller's loop.
  if (status == HiveStatus::kNotFound) return ERROR_NO_MORE_ITEMS;
  if (status != HiveStatus::kOk) return ToError(status);
  // A name that does not fit returns before the class and time outputs are written.
  LONG rc = CopyName(name, lpName, lpcchName);
  if (rc != ERROR_SUCCESS) return rc;
  // Keys have no class here.
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) *lpClass = '\0';
  if (lpcchClass != nullptr) *lpcchClass = 0;
  // Last-write times are not kept, so a zero time is reported.
  if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                   LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
  Held held;
  if (!Lookup(hKey, &held)) return ERROR_INVALID_HANDLE;
  if ((held.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  HiveValue value;
  HiveStatus status = held.hive->EnumValue(&held.ref, dwIndex, &value);
  Keep(held);
  if (status == HiveStatus::kNotFound) return ERROR_NO_MORE_ITEMS;
  if (status != HiveStatus::kOk) return ToError(status);
  const auto size = static_cast<DWORD>(value.data.size());
  // The data size is checked before the name is copied, so on ERROR_MORE_DATA neither buffer is
  // touched.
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
// Counts registered handles only; the root pseudo-handle never appears.
std::size_t OpenRegistryKeyCount() {
  std::lock_guard lock(handles_mutex);
  return live_handles.size();
}
}  // namespace qvl::win32
