/*
 * Logs each settings-store read and write into one shared list, then forwards the call to the real
 * operation with the same arguments and returns its result. Each entry is logged before the real
 * call runs, so a call is recorded even when the store then fails it. Device reads and writes are
 * logged by setting name only, in the same form as global ones, so the log cannot tell them apart.
 * Values are written in uppercase hexadecimal without leading zeros.
 */
#include "store_calls.h"

#include <cstdio>

#include "settings/tool_store.h"

namespace qvl::test {

// As a function-local static, the list is built on first use, so a wrapper called before any test
// still finds it. Nothing here clears it.
std::vector<std::string>& StoreCalls() {
  static std::vector<std::string> calls;
  return calls;
}

namespace {

void Read(LPCSTR name) { StoreCalls().push_back(std::string("read ") + name); }

// A DWORD takes at most eight hex digits plus the terminator, which fits in 16 bytes. For example,
// 26 is logged as "write NAME=1A".
void Write(LPCSTR name, DWORD value) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", unsigned(value));
  StoreCalls().push_back(std::string("write ") + name + "=" + hex);
}

}  // namespace
}  // namespace qvl::test

// The linker sends the calls of other objects to __wrap_X and makes the
// original reachable as __real_X; the names are the operations' C++ names.
extern "C" {
// These are declared only so that the linker can bind them to the real operations. Their parameter
// types must match the mangled names.
BOOL __real__Z17ReadGlobalSettingPKcPj(LPCSTR, DWORD*);
BOOL __real__Z18WriteGlobalSettingPKcj(LPCSTR, DWORD);
BOOL __real__Z17ReadDeviceSettingPK13AdapterRecordPK12DeviceRecordPKcPj(const AdapterRecord*,
                                                                         const DeviceRecord*, LPCSTR, DWORD*);
BOOL __real__Z18WriteDeviceSettingPK13AdapterRecordPK12DeviceRecordPKcj(const AdapterRecord*,
                                                                          const DeviceRecord*, LPCSTR, DWORD);

// A read logs just its name; the value it returns is not recorded.
BOOL __wrap__Z17ReadGlobalSettingPKcPj(LPCSTR name, DWORD* value) {
  qvl::test::Read(name);
  return __real__Z17ReadGlobalSettingPKcPj(name, value);
}

BOOL __wrap__Z18WriteGlobalSettingPKcj(LPCSTR name, DWORD value) {
  qvl::test::Write(name, value);
  return __real__Z18WriteGlobalSettingPKcj(name, value);
}

BOOL __wrap__Z17ReadDeviceSettingPK13AdapterRecordPK12DeviceRecordPKcPj(const AdapterRecord* adapter,
                                                                         const DeviceRecord* device,
                                                                         LPCSTR name, DWORD* value) {
  qvl::test::Read(name);
  return __real__Z17ReadDeviceSettingPK13AdapterRecordPK12DeviceRecordPKcPj(adapter, device, name, value);
}

BOOL __wrap__Z18WriteDeviceSettingPK13AdapterRecordPK12DeviceRecordPKcj(const AdapterRecord* adapter,
                                                                          const DeviceRecord* device,
                                                                          LPCSTR name, DWORD value) {
  qvl::test::Write(name, value);
  return __real__Z18WriteDeviceSettingPK13AdapterRecordPK12DeviceRecordPKcj(adapter, device, name, value);
}
}
