/*
 * Implements the driver's registry routines over the shared machine hive. Each call checks for
 * PASSIVE_LEVEL, narrows its wide ASCII names, and turns RelativeTo and Path into a path below the
 * machine root with KeyPath. Queries then run in one read transaction and value writes in one
 * write transaction, while key creation calls the hive directly. ToStatus maps each HiveStatus to
 * an NTSTATUS, and each outcome is described as a RegistryCall handed to an optional observer. The
 * observer is held in a global under its own mutex and is called outside that mutex.
 */
#include "platform/kernel/registry.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/registry/machine_hive.h"

using qvl::registry::Hive;
using qvl::registry::HiveStatus;
using qvl::registry::HiveValue;
using qvl::registry::TxKind;

namespace {

// kNotFound and kKeyDeleted read alike, as do kAborted and kIoError; the return after the switch
// covers a value outside the listed cases.
NTSTATUS ToStatus(HiveStatus status) {
  switch (status) {
    case HiveStatus::kOk: return STATUS_SUCCESS;
    case HiveStatus::kNotFound:
    case HiveStatus::kKeyDeleted: return STATUS_OBJECT_NAME_NOT_FOUND;
    case HiveStatus::kInvalidName: return STATUS_OBJECT_NAME_INVALID;
    case HiveStatus::kHasSubkeys: return STATUS_UNSUCCESSFUL;
    case HiveStatus::kUnavailable: return STATUS_REGISTRY_CORRUPT;
    case HiveStatus::kAborted:
    case HiveStatus::kIoError: return STATUS_REGISTRY_IO_FAILED;
  }
  return STATUS_UNSUCCESSFUL;
}

// Wide ASCII text to narrow; false for anything outside ASCII.
bool ToNarrow(PCWSTR wide, std::string* narrow) {
  narrow->clear();
  // A null path narrows to empty, which KeyPath turns into the root's own key.
  if (wide == nullptr) return true;
  for (PCWSTR p = wide; *p != 0; ++p) {
    if (*p >= 0x80) return false;
    narrow->push_back(static_cast<char>(*p));
  }
  return true;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  // Checks the length first, then compares only the first n bytes, ignoring case.
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// The hive path (below the machine root) that RelativeTo and Path name.
NTSTATUS KeyPath(ULONG relativeTo, PCWSTR path, std::string* out) {
  std::string relative;
  if (!ToNarrow(path, &relative)) return STATUS_OBJECT_NAME_INVALID;
  // The optional bit is masked off, so RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL resolves
  // exactly like RTL_REGISTRY_SERVICES.
  ULONG root = relativeTo & ~RTL_REGISTRY_OPTIONAL;
  // A path that starts at the registry's top is absolute whatever the root.
  if (root == RTL_REGISTRY_ABSOLUTE || (!relative.empty() && relative[0] == '\\')) {
    constexpr char kMachine[] = "\\Registry\\Machine";
    if (!StartsWithNoCase(relative, kMachine)) return STATUS_OBJECT_NAME_NOT_FOUND;
    // sizeof counts the terminator, hence the minus one. "\Registry\Machine\Software\X" gives
    // "Software\X", "\Registry\Machine" alone gives the empty root path, and "\Registry\MachineX"
    // fails the separator check below.
    std::string rest = relative.substr(sizeof(kMachine) - 1);
    if (!rest.empty() && rest[0] != '\\') return STATUS_OBJECT_NAME_NOT_FOUND;
    *out = rest.empty() ? rest : rest.substr(1);
    return STATUS_SUCCESS;
  }
  const char* base = nullptr;
  // With RTL_REGISTRY_SERVICES, "QvlPwr" becomes "System\CurrentControlSet\Services\QvlPwr" and an
  // empty path names the base itself; any other root is an invalid parameter.
  switch (root) {
    case RTL_REGISTRY_SERVICES: base = "System\\CurrentControlSet\\Services"; break;
    case RTL_REGISTRY_CONTROL: base = "System\\CurrentControlSet\\Control"; break;
    case RTL_REGISTRY_DEVICEMAP: base = "Hardware\\DeviceMap"; break;
    default: return STATUS_INVALID_PARAMETER;
  }
  *out = relative.empty() ? std::string(base) : std::string(base) + "\\" + relative;
  return STATUS_SUCCESS;
}

// Opens the key at `path`, creating it when only its last level is missing,
// as the kernel's key creation does.
HiveStatus CreateLastLevel(Hive& hive, const std::string& path, Hive::KeyId* key) {
  std::vector<std::string_view> names;
  if (!qvl::registry::SplitKeyPath(path, &names) || names.empty()) return HiveStatus::kInvalidName;
  std::string_view leaf = names.back();
  std::string_view parent_path = std::string_view(path).substr(0, leaf.data() - path.data());
  Hive::KeyId parent;
  HiveStatus status = hive.OpenKey(Hive::kRootKey, parent_path, &parent);
  if (status != HiveStatus::kOk) return status;
  return hive.CreateKey(parent, leaf, key);
}

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Copies one direct entry's data into its 4-byte destination.
NTSTATUS StoreDirect(ULONG type, const void* data, std::size_t size, PVOID destination) {
  if (IsStringType(type)) return STATUS_OBJECT_TYPE_MISMATCH;
  if (size > sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  std::uint8_t bytes[sizeof(ULONG)] = {};
  if (size) std::memcpy(bytes, data, size);
  std::memcpy(destination, bytes, sizeof bytes);
  return STATUS_SUCCESS;
}

// An entry carrying any of these flags makes the whole table invalid.
constexpr ULONG kUnsupportedFlags = RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY |
                                    RTL_QUERY_REGISTRY_NOVALUE | RTL_QUERY_REGISTRY_DELETE;

// The registry is paged: every call runs at PASSIVE_LEVEL.
bool AtPassiveLevel(const char* call) { return qvl::kernel::internal::RequireIrqlAtMost(PASSIVE_LEVEL, call); }

std::mutex g_observerMutex;
// Observe copies this under the mutex before calling it, so an observer may itself call
// SetRegistryObserver without deadlocking.
std::function<void(const qvl::kernel::RegistryCall&)> g_observer;

void Observe(const qvl::kernel::RegistryCall& call) {
  std::function<void(const qvl::kernel::RegistryCall&)> observer;
  {
    std::lock_guard lock(g_observerMutex);
    observer = g_observer;
  }
  if (observer) observer(call);
}

// Lets RtlQueryRegistryValues skip building its failure records when nothing is installed.
bool Observed() {
  std::lock_guard lock(g_observerMutex);
  return static_cast<bool>(g_observer);
}

// The first up to four bytes as a ULONG, zero-padded; null data gives zero.
ULONG FirstDword(const void* data, std::size_t size) {
  ULONG value = 0;
  if (data != nullptr) std::memcpy(&value, data, std::min(size, sizeof value));
  return value;
}

// Only the routine and the SUBKEY and DIRECT flags decide the end; the entry's other fields are
// not looked at.
bool IsTableEnd(const RTL_QUERY_REGISTRY_TABLE& entry) {
  return entry.QueryRoutine == nullptr &&
         (entry.Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT)) == 0;
}

}  // namespace

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID /*Context*/, PVOID /*Environment*/) {
  if (!AtPassiveLevel("RtlQueryRegistryValues")) return STATUS_UNSUCCESSFUL;
  if (QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
  // Check the whole table before reading anything.
  std::vector<std::string> names;
  // Validation pass: every entry must be DIRECT, carry none of the unsupported flags, and have a
  // Name and an EntryContext. A default with null data is allowed only with REG_NONE or a zero
  // length. Names are kept in table order, so the read loop can step entry along with names.
  for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable; !IsTableEnd(*entry); ++entry) {
    if ((entry->Flags & RTL_QUERY_REGISTRY_DIRECT) == 0 || (entry->Flags & kUnsupportedFlags) != 0 ||
        entry->Name == nullptr || entry->EntryContext == nullptr ||
        (entry->DefaultData == nullptr && entry->DefaultType != REG_NONE && entry->DefaultLength != 0)) {
      return STATUS_INVALID_PARAMETER;
    }
    names.emplace_back();
    if (!ToNarrow(entry->Name, &names.back())) return STATUS_OBJECT_NAME_INVALID;
  }
  std::string path;
  NTSTATUS status = KeyPath(RelativeTo, Path, &path);
  if (!NT_SUCCESS(status)) return status;

  std::shared_ptr<Hive> hive = qvl::registry::MachineHive();
  // The lambda writes status; when every entry succeeds it stays STATUS_SUCCESS.
  status = STATUS_SUCCESS;
  std::vector<qvl::kernel::RegistryCall> calls;
  // One read transaction: the values come from one moment, even while the
  // tool writes.
  HiveStatus tx = hive->Transact(TxKind::kRead, [&] {
    Hive::KeyId key;
    HiveStatus found = hive->OpenKey(Hive::kRootKey, path, &key);
    if (found != HiveStatus::kOk) {
      status = ToStatus(found);
      // Returning false ends the transaction's work with status already set from the hive's
      // answer.
      return false;
    }
    PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
    for (const std::string& name : names) {
      HiveValue value;
      HiveStatus s = hive->QueryValue(key, name, &value);
      // One record is made per entry read, including the one that fails and ends the loop.
      qvl::kernel::RegistryCall call{qvl::kernel::RegistryCall::Kind::kQuery, path, name};
      if (s == HiveStatus::kOk) {
        status = StoreDirect(value.type, value.data.data(), value.data.size(), entry->EntryContext);
        call.present = true;
        call.type = value.type;
        call.value = FirstDword(value.data.data(), value.data.size());
      } else if (s != HiveStatus::kNotFound) {
        status = ToStatus(s);
      } else if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
      } else if (entry->DefaultType != REG_NONE) {
        status = StoreDirect(entry->DefaultType, entry->DefaultData, entry->DefaultLength, entry->EntryContext);
        call.type = entry->DefaultType;
        call.value = FirstDword(entry->DefaultData, entry->DefaultLength);
      }
      call.status = status;
      calls.push_back(std::move(call));
      // status can only be success when a new entry starts, because the first failure leaves the
      // loop.
      if (!NT_SUCCESS(status)) return false;
      ++entry;
    }
    return true;
  });
  // The transaction's own failure replaces status only when no entry failed, so an entry's error
  // takes precedence.
  if (tx != HiveStatus::kOk && NT_SUCCESS(status)) status = ToStatus(tx);
  if (Observed()) {
    // A key that could not be opened reads nothing: every entry reports the failure.
    if (calls.empty() && !NT_SUCCESS(status)) {
      for (const std::string& name : names) {
        // No type, no value and not present; every record carries the shared failure status.
        calls.push_back({qvl::kernel::RegistryCall::Kind::kQuery, path, name, 0, 0, false, status});
      }
    }
    for (const auto& call : calls) Observe(call);
  }
  return status;
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength) {
  if (!AtPassiveLevel("RtlWriteRegistryValue")) return STATUS_UNSUCCESSFUL;
  // Null data is accepted only with a zero length.
  if (ValueData == nullptr && ValueLength != 0) return STATUS_INVALID_PARAMETER;
  std::string path, name;
  NTSTATUS status = KeyPath(RelativeTo, Path, &path);
  if (!NT_SUCCESS(status)) return status;
  if (!ToNarrow(ValueName, &name)) return STATUS_OBJECT_NAME_INVALID;
  std::shared_ptr<Hive> hive = qvl::registry::MachineHive();
  HiveStatus failure = HiveStatus::kOk;
  HiveStatus tx = hive->Transact(TxKind::kWrite, [&] {
    Hive::KeyId key;
    failure = CreateLastLevel(*hive, path, &key);
    if (failure == HiveStatus::kOk) failure = hive->SetValue(key, name, ValueType, ValueData, ValueLength);
    return failure == HiveStatus::kOk;
  });
  // A hive error from creation or SetValue wins; otherwise the transaction's result decides.
  status = ToStatus(failure != HiveStatus::kOk ? failure : tx);
  // The observer sees failed writes too; value is the first four bytes of what was written.
  Observe({qvl::kernel::RegistryCall::Kind::kWrite, path, name, ValueType, FirstDword(ValueData, ValueLength),
           false, status});
  return status;
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  if (!AtPassiveLevel("RtlCreateRegistryKey")) return STATUS_UNSUCCESSFUL;
  std::string path;
  NTSTATUS status = KeyPath(RelativeTo, Path, &path);
  if (!NT_SUCCESS(status)) return status;
  // The machine root itself has no last level to create.
  if (path.empty()) return STATUS_OBJECT_NAME_INVALID;
  Hive::KeyId key;
  status = ToStatus(CreateLastLevel(*qvl::registry::MachineHive(), path, &key));
  Observe({qvl::kernel::RegistryCall::Kind::kCreateKey, path, "", 0, 0, false, status});
  return status;
}

namespace qvl::kernel {
// An empty function removes the observer; a call already inside Observe still finishes with the
// copy it took.
void SetRegistryObserver(std::function<void(const RegistryCall&)> observer) {
  std::lock_guard lock(g_observerMutex);
  g_observer = std::move(observer);
}
}  // namespace qvl::kernel
