// The power pages inside the main dialog, reached as a user reaches them,
// with the store calls the pages make on the way and the values in the hive
// set up and read back directly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "page_host_fixture.h"
#include "platform/registry/reg_types.h"
#include "store_calls.h"

namespace qvl::test {

class PowerPageTest : public PageHostTest {
 protected:
  static constexpr char kRoot[] = "System\\CurrentControlSet\\Services\\QvlPwr";

  // The disk's key in the layout the tool uses away from Windows 95.
  static std::string KeyOf(const DeviceRecord* device) {
    char tail[64];
    std::snprintf(tail, sizeof tail, "\\ScsiPort%d\\%04d\\%02d%02d", device->adapter->adapterNumber,
                  device->adapter->pathId, device->target, device->lun);
    return kRoot + std::string(tail);
  }

  void Put(const std::string& key, const char* name, std::uint32_t value) {
    registry::Hive::KeyId id = 0;
    ASSERT_EQ(hive_.hive().CreateKey(registry::Hive::kRootKey, key, &id), registry::HiveStatus::kOk);
    const std::uint8_t bytes[4] = {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                                   std::uint8_t(value >> 24)};
    ASSERT_EQ(hive_.hive().SetValue(id, name, REG_DWORD, bytes, sizeof bytes), registry::HiveStatus::kOk);
  }

  // Nothing when the key or the value is not there.
  std::optional<std::uint32_t> Get(const std::string& key, const char* name) {
    registry::Hive::KeyId id = 0;
    if (hive_.hive().OpenKey(registry::Hive::kRootKey, key, &id) != registry::HiveStatus::kOk) return {};
    registry::HiveValue value;
    if (hive_.hive().QueryValue(id, name, &value) != registry::HiveStatus::kOk) return {};
    EXPECT_EQ(value.type, REG_DWORD);
    EXPECT_EQ(value.data.size(), 4u);
    if (value.data.size() != 4) return {};
    return std::uint32_t(value.data[0]) | std::uint32_t(value.data[1]) << 8 |
           std::uint32_t(value.data[2]) << 16 | std::uint32_t(value.data[3]) << 24;
  }

  // Forgets every power setting, global and per device.
  void ClearStore() { hive_.hive().DeleteKey(registry::Hive::kRootKey, kRoot, true); }

  void PutGlobal(std::uint32_t value) { Put(kRoot, "GlobalPowerEnable", value); }
  std::optional<std::uint32_t> Global() { return Get(kRoot, "GlobalPowerEnable"); }

  // The calls since the last look, and a fresh start for the next.
  static std::vector<std::string> TakeCalls() {
    std::vector<std::string> calls;
    calls.swap(StoreCalls());
    return calls;
  }
};

}  // namespace qvl::test
