// The driver's registry calls, over the machine hive the tool's calls use:
// RTL_REGISTRY_SERVICES is "System\CurrentControlSet\Services" below the
// machine root, so the services-relative "QvlPwr" and the tool's
// HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\QvlPwr are one key.
//
// What is here is what the driver uses, checked as the kernel would check it:
// query tables of direct entries into 4-byte destinations, a value written
// into a key that is created when only its last level is missing, and keys
// created one level at a time. Names are ASCII; every call runs at
// PASSIVE_LEVEL (a call above it breaks a kernel rule and fails).
#pragma once

#include <functional>
#include <string>

#include "platform/kernel/nt_types.h"
#include "platform/registry/reg_types.h"

// Roots a path is relative to.
constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;   // "\Registry\Machine\..."
constexpr ULONG RTL_REGISTRY_SERVICES = 1;   // System\CurrentControlSet\Services
constexpr ULONG RTL_REGISTRY_CONTROL = 2;    // System\CurrentControlSet\Control
constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;  // Hardware\DeviceMap
// Accepted with any root. The key itself must still exist: a query of a
// missing key fails.
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000u;

// Query table entry flags. Only direct entries are supported: each copies
// one value into the ULONG that EntryContext points to.
constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;
constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;
constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x00000040;

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                 ULONG ValueLength, PVOID Context, PVOID EntryContext);

struct RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

// Reads the values of `QueryTable` (ended by an all-zero entry) from one key,
// all at one moment. For each direct entry: a stored value of at most 4
// bytes is copied into the destination, zero-extended; a missing value is
// replaced by the entry's default (none with REG_NONE, and the destination
// keeps what it held), or fails the query with RTL_QUERY_REGISTRY_REQUIRED.
// A stored or default value longer than 4 bytes gives
// STATUS_BUFFER_TOO_SMALL and a string-typed one STATUS_OBJECT_TYPE_MISMATCH,
// where the kernel would write past a ULONG destination.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment);

// Sets a value. The key is created when its parent exists.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength);

// Creates the last level of `Path`; its parent must exist. An existing key
// is success.
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);

namespace qvl::kernel {

// What one registry call of a kernel component did, for tools that trace a
// simulated boot. Queries report one call per table entry.
struct RegistryCall {
  enum class Kind { kQuery, kWrite, kCreateKey };
  Kind kind = Kind::kQuery;
  std::string path;       // the key below the machine root
  std::string valueName;  // queries and writes
  ULONG type = 0;         // the value's type (a query's default when absent)
  ULONG value = 0;        // a 32-bit value read, defaulted or written
  bool present = false;   // a query found the value stored
  NTSTATUS status = STATUS_SUCCESS;
};

// Called after each call while installed, on the calling thread; an empty
// function removes it.
void SetRegistryObserver(std::function<void(const RegistryCall&)> observer);

}  // namespace qvl::kernel
