// The settings store through the tool's and the driver's own operations on
// one hive: where each side's keys are, and how each reads what the other
// wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/kernel/registry.h"
#include "platform/win32/registry.h"
#include "settings/driver_store.h"
#include "settings/platform_kind.h"
#include "settings/tool_store.h"
#include "support/hive_fixture.h"
#include "tool/model/DeviceDetails.h"

namespace {

using qvl::test::MemoryHive;

// The NT root: globals live here and device keys sit below it as ScsiPort<n>.
constexpr char kNtRoot[] = "System\\CurrentControlSet\\Services\\QvlPwr";
// The Windows 95 root: device keys are named by adapter identifier here, not by port number.
constexpr char kWin95Root[] = "System\\CurrentControlSet\\Services\\Class\\SCSIAdapter\\QvlPwrMgmt";

// The records the scan would have made for one device.
struct Device {
  // At most sizeof identifier - 1 bytes are copied into a zeroed array, so the name always stays
  // terminated.
  Device(std::uint8_t adapterNumber, const char* identifier, std::uint8_t pathId, std::uint8_t target,
         std::uint8_t lun) {
    adapter.kind = kAdapterRecordKind;
    adapter.adapterNumber = adapterNumber;
    std::memcpy(adapter.identifier, identifier, strnlen(identifier, sizeof adapter.identifier - 1));
    adapter.pathId = pathId;
    record.kind = kDeviceRecordKind;
    record.adapter = &adapter;
    record.target = target;
    record.lun = lun;
  }
  // The device record points at its own adapter record: never copied.
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Builds the address the driver side receives, with the adapter number as port and the path id
  // as path.
  SCSI_ADDRESS Address() const {
    return SCSI_ADDRESS{sizeof(SCSI_ADDRESS), adapter.adapterNumber, adapter.pathId, record.target, record.lun};
  }
  // Both records start zeroed before the constructor body sets the fields it needs.
  AdapterRecord adapter{};
  DeviceRecord record{};
};

// A value as the registry holds it, read by path; -1 when it is not there.
long long Stored(const std::string& path, const char* name) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return -1;
  DWORD value = 0, size = 4, type = 0;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_DWORD && size == 4 ? static_cast<long long>(value) : -1;
}

bool KeyExists(const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Creates the key if needed. An ASSERT in a void helper only leaves the helper, not the test.
void SetRaw(const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // platformKind is global state shared by every test, so each one starts from the NT layout.
    platformKind = kPlatformNt;
    // The driver's service key exists once the driver is installed.
    std::u16string service = qvl::kernel::Widen("QvlPwr");
    // The driver-side reads expect the service key to exist, as it would after installation.
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, service.data()), STATUS_SUCCESS);
  }
  void TearDown() override {
    platformKind = kPlatformNt;
    // Every key opened during the test must have been closed again.
    EXPECT_EQ(qvl::win32::OpenRegistryKeyCount(), 0u);
  }
  MemoryHive hive_;
};

// Device keys are port\path\target-and-LUN, each number zero-padded and decimal. For example,
// adapter 12, path 123, target 10, LUN 0 gives ScsiPort12\0123\1000. kPlatformOther uses the NT
// layout; Windows 95 uses the adapter identifier in place of the port.
TEST_F(Store, DeviceKeysOfBothLayouts) {
  struct Case {
    int kind;
    Device device;
    std::string key;
  } cases[] = {
      {kPlatformNt, Device(0, "KSL-1650", 0, 0, 0), std::string(kNtRoot) + "\\ScsiPort0\\0000\\0000"},
      {kPlatformOther, Device(1, "KSL-1650", 0, 5, 0), std::string(kNtRoot) + "\\ScsiPort1\\0000\\0500"},
      {kPlatformNt, Device(12, "", 123, 10, 0), std::string(kNtRoot) + "\\ScsiPort12\\0123\\1000"},
      {kPlatformNt, Device(3, "", 0, 1, 10), std::string(kNtRoot) + "\\ScsiPort3\\0000\\0110"},
      {kPlatformWindows95, Device(0, "KSL-1650", 1, 2, 1), std::string(kWin95Root) + "\\KSL-1650\\0001\\0201"},
      {kPlatformWindows95, Device(0, "FULL SIXTEEN CHR", 0, 15, 7), std::string(kWin95Root) + "\\FULL SIXTEEN CHR\\0000\\1507"},
  };
  // Each case writes a new value, 101 up to 106, so a read cannot pass on a value left by an
  // earlier case; case 0 holds 101.
  DWORD n = 100;
  for (Case& c : cases) {
    SCOPED_TRACE(c.key);
    platformKind = c.kind;
    ASSERT_TRUE(WriteDeviceSetting(&c.device.adapter, &c.device.record, "SpinDown", ++n));
    EXPECT_EQ(Stored(c.key, "SpinDown"), n);
    DWORD read = 0;
    EXPECT_TRUE(ReadDeviceSetting(&c.device.adapter, &c.device.record, "SpinDown", &read));
    EXPECT_EQ(read, n);
  }
  // The driver's key of port 0, bus 0, target 0, LUN 0 is the tool's NT one.
  EXPECT_EQ(ReadSpinDownSetting(cases[0].device.Address()), 101u);
}

// A device the transport names by its kernel address H:C:T:L is keyed by
// that host and channel, whatever its adapter number and path id, so that
// the driver, which knows its disks by the same numbers, reads what the tool
// wrote: a host numbered 1 with none below it, a disk on channel 2.
TEST_F(Store, ADiskNamedByTheKernelIsKeyedByItsHostAndChannel) {
  // The host and channel, not the adapter number and path id, pick the port and path. For example,
  // host 4, channel 2 gives ScsiPort4\0002 with path id 0.
  const struct {
    unsigned host, channel;
    std::uint8_t adapterNumber, pathId, target, lun;
    const char* key;
  } cases[] = {
      {1, 0, 0, 0, 0, 0, "\\ScsiPort1\\0000\\0000"},
      {4, 2, 4, 0, 3, 1, "\\ScsiPort4\\0002\\0301"},
      {7, 0, 7, 0, 15, 7, "\\ScsiPort7\\0000\\1507"},
  };
  DWORD n = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Device device(c.adapterNumber, "", c.pathId, c.target, c.lun);
    DeviceDetails details;
    details.names = KernelNames{c.host, c.channel, c.target, c.lun, "/dev/sg0", "/dev/sda"};
    // The details are remembered under the adapter number, target and LUN the tool knows, which is
    // how the write finds the kernel numbers.
    RememberDeviceDetails(c.adapterNumber, c.target, c.lun, details);
    ASSERT_TRUE(WriteDeviceSetting(&device.adapter, &device.record, "SpinDown", ++n));
    EXPECT_EQ(Stored(std::string(kNtRoot) + c.key, "SpinDown"), n);
    const SCSI_ADDRESS driverSees{sizeof(SCSI_ADDRESS), UCHAR(c.host), UCHAR(c.channel), c.target, c.lun};
    EXPECT_EQ(ReadSpinDownSetting(driverSees), n);
  }
  // Clears the remembered details so later tests key devices by adapter number again.
  ForgetDeviceDetails();
}

// Each layout keeps its globals in its own root; switching the platform does not touch the other
// root's copy.
TEST_F(Store, GlobalValuesLiveInTheRootOfEachLayout) {
  platformKind = kPlatformWindows95;
  ASSERT_TRUE(WriteGlobalSetting("GlobalPowerEnable", 1));
  EXPECT_EQ(Stored(kWin95Root, "GlobalPowerEnable"), 1);
  EXPECT_EQ(Stored(kNtRoot, "GlobalPowerEnable"), -1);
  platformKind = kPlatformNt;
  ASSERT_TRUE(WriteGlobalSetting("GlobalPowerEnable", 0));
  EXPECT_EQ(Stored(kNtRoot, "GlobalPowerEnable"), 0);
  EXPECT_EQ(Stored(kWin95Root, "GlobalPowerEnable"), 1);
}

TEST_F(Store, AnAdapterNameWithABackslashStaysOneLevel) {
  platformKind = kPlatformWindows95;
  Device device(0, "Bus\\0000\\0000", 0, 0, 0);
  ASSERT_TRUE(WriteDeviceSetting(&device.adapter, &device.record, "SpinDown", 5));
  // Each backslash in the identifier becomes a slash, so "Bus\0000\0000" stays one key level and
  // no "Bus" key appears.
  EXPECT_EQ(Stored(std::string(kWin95Root) + "\\Bus/0000/0000\\0000\\0000", "SpinDown"), 5);
  EXPECT_FALSE(KeyExists(std::string(kWin95Root) + "\\Bus"));
  DWORD read = 0;
  EXPECT_TRUE(ReadDeviceSetting(&device.adapter, &device.record, "SpinDown", &read));
  EXPECT_EQ(read, 5u);

  // An adapter without a name has no key of its own: nothing is written.
  Device unnamed(0, "", 0, 0, 0);
  // The Windows 95 layout needs the identifier as a key name; with an empty one, writes, cache
  // writes and reads all fail.
  EXPECT_FALSE(WriteDeviceSetting(&unnamed.adapter, &unnamed.record, "SpinDown", 5));
  EXPECT_FALSE(WriteCacheSettings(&unnamed.record));
  EXPECT_FALSE(ReadDeviceSetting(&unnamed.adapter, &unnamed.record, "SpinDown", &read));
  EXPECT_FALSE(KeyExists(std::string(kWin95Root) + "\\0000"));
}

TEST_F(Store, SpinDownSwitchedOffKeepsItsMinutesForTheToolAndMeansNoLimitForTheDriver) {
  Device device(1, "", 0, 5, 0);
  // Bit 31 set with 10 minutes: the tool gets all 32 bits back, while the driver treats the value
  // as no spin-down and returns 0.
  ASSERT_TRUE(WriteDeviceSetting(&device.adapter, &device.record, "SpinDown", 0x8000000Au));
  DWORD read = 0;
  ASSERT_TRUE(ReadDeviceSetting(&device.adapter, &device.record, "SpinDown", &read));
  EXPECT_EQ(read, 0x8000000Au);
  EXPECT_EQ(ReadSpinDownSetting(device.Address()), 0u);

  ASSERT_TRUE(WriteDeviceSetting(&device.adapter, &device.record, "SpinDown", 10));
  // With bit 31 clear, the same minutes reach the driver.
  EXPECT_EQ(ReadSpinDownSetting(device.Address()), 10u);
}

TEST_F(Store, DriverCreatesTheThreeLevelsOfAMissingKeyWithSpinDownOff) {
  Device device(1, "", 2, 3, 4);
  // The driver's read of a missing key creates all three levels, storing 0x80000000: bit 31 set,
  // zero minutes.
  EXPECT_EQ(ReadSpinDownSetting(device.Address()), 0u);
  EXPECT_TRUE(KeyExists(std::string(kNtRoot) + "\\ScsiPort1"));
  EXPECT_TRUE(KeyExists(std::string(kNtRoot) + "\\ScsiPort1\\0002"));
  EXPECT_EQ(Stored(std::string(kNtRoot) + "\\ScsiPort1\\0002\\0304", "SpinDown"), 0x80000000);
  DWORD read = 0;
  EXPECT_TRUE(ReadDeviceSetting(&device.adapter, &device.record, "SpinDown", &read));
  EXPECT_EQ(read, 0x80000000u);

  // A key without "SpinDown" is left as it is.
  Device other(1, "", 2, 9, 0);
  ASSERT_TRUE(WriteDeviceSetting(&other.adapter, &other.record, "PowerUpTime", 8));
  EXPECT_EQ(ReadSpinDownSetting(other.Address()), 0u);
  EXPECT_EQ(Stored(std::string(kNtRoot) + "\\ScsiPort1\\0002\\0900", "SpinDown"), -1);
}

TEST_F(Store, TimesAreQuarterHoursWithBit31Off) {
  Device device(0, "", 0, 1, 0);
  struct Case {
    long long stored;  // -1: absent
    LONG driver;
  } cases[] = {{0, 0}, {95, 95}, {0x80000000ll, -1}, {0x8000001Fll, -1}, {-1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Writing PowerUpTime makes sure the key exists; deleting PowerDownTime then gives each case a
    // fresh start.
    ASSERT_TRUE(WriteDeviceSetting(&device.adapter, &device.record, "PowerUpTime", 0));
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kNtRoot) + "\\ScsiPort0\\0000\\0100").c_str(), 0,
                            KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    RegDeleteValueA(key, "PowerDownTime");
    RegCloseKey(key);
    if (c.stored >= 0) {
      ASSERT_TRUE(WriteDeviceSetting(&device.adapter, &device.record, "PowerDownTime", static_cast<DWORD>(c.stored)));
      DWORD read = 0xDEAD;
      EXPECT_TRUE(ReadDeviceSetting(&device.adapter, &device.record, "PowerDownTime", &read));
      EXPECT_EQ(read, static_cast<DWORD>(c.stored));
    }
    // A second argument of 0 reads PowerDownTime; the lines below show that 1 and 7 both read
    // PowerUpTime.
    EXPECT_EQ(ReadTimeSetting(device.Address(), 0), c.driver);
  }
  ASSERT_TRUE(WriteDeviceSetting(&device.adapter, &device.record, "PowerUpTime", 40));
  EXPECT_EQ(ReadTimeSetting(device.Address(), 1), 40);
  EXPECT_EQ(ReadTimeSetting(device.Address(), 7), 40);  // any other than 0

  // No key at all: -1, and the time read creates nothing.
  Device missing(5, "", 0, 0, 0);
  EXPECT_EQ(ReadTimeSetting(missing.Address(), 0), -1);
  // Reading a time creates no key, unlike the spin-down read.
  EXPECT_FALSE(KeyExists(std::string(kNtRoot) + "\\ScsiPort5"));
}

TEST_F(Store, GlobalPowerEnableTwoReachesBothSidesAsTwo) {
  DWORD tool = 0xDEAD;
  ULONG driver = 0;
  // Absent: the tool's read fails and leaves its output; the driver sees FFFFFFFFh.
  EXPECT_FALSE(ReadGlobalSetting("GlobalPowerEnable", &tool));
  // A failed tool read leaves its output untouched, as the 0xDEAD sentinel shows.
  EXPECT_EQ(tool, 0xDEADu);
  EXPECT_TRUE(ReadDriverSetting("GlobalPowerEnable", &driver));
  EXPECT_EQ(driver, 0xFFFFFFFFu);

  ASSERT_TRUE(WriteGlobalSetting("GlobalPowerEnable", 2));
  EXPECT_TRUE(ReadGlobalSetting("GlobalPowerEnable", &tool));
  EXPECT_EQ(tool, 2u);
  EXPECT_TRUE(ReadDriverSetting("GlobalPowerEnable", &driver));
  EXPECT_EQ(driver, 2u);
}

TEST_F(Store, DriverStatusValuesAreWhereTheToolLooks) {
  Device device(0, "", 0, 0, 0);
  // The spin-down read creates the device key, so the driver's per-device token has somewhere to
  // go.
  EXPECT_EQ(ReadSpinDownSetting(device.Address()), 0u);  // creates the key
  EXPECT_TRUE(WriteDriverSetting("DriverEnable", 1));
  EXPECT_TRUE(WriteDriverSetting("Token", 0x89ABCDEF));
  // The driver writes the global token and the device token; the tool must find each where it
  // reads globals and device values.
  EXPECT_TRUE(WriteDeviceToken(device.Address(), 0x89ABCDEF));
  DWORD read = 0;
  EXPECT_TRUE(ReadGlobalSetting("DriverEnable", &read));
  EXPECT_EQ(read, 1u);
  EXPECT_TRUE(ReadDeviceSetting(&device.adapter, &device.record, "Token", &read));
  EXPECT_EQ(read, 0x89ABCDEFu);
  EXPECT_EQ(Stored(kNtRoot, "Token"), 0x89ABCDEF);
}

TEST_F(Store, CacheSettingsFromTheToolReachTheDriverOnlyAsAPair) {
  struct Case {
    std::int32_t writeState, readState;
    long long writeEnable, readDisable;
  } cases[] = {{1, 3, 1, 1}, {2, 0, 0, 0}, {1, 4, 1, 0}, {0, 3, 0, 1}, {2, 4, 0, 0}};
  Device device(0, "", 0, 2, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.writeState) + "/" + std::to_string(c.readState));
    device.record.writeCacheState = c.writeState;
    device.record.readCacheState = c.readState;
    ASSERT_TRUE(WriteCacheSettings(&device.record));
    EXPECT_EQ(Stored(std::string(kNtRoot) + "\\ScsiPort0\\0000\\0200", "WriteCacheEnable"), c.writeEnable);
    EXPECT_EQ(Stored(std::string(kNtRoot) + "\\ScsiPort0\\0000\\0200", "ReadCacheDisable"), c.readDisable);
    // Both outputs start at 7, so each must really be set to TRUE or FALSE.
    BOOLEAN write_enable = 7, read_disable = 7;
    ASSERT_TRUE(ReadCacheSettings(device.Address(), &write_enable, &read_disable));
    EXPECT_EQ(write_enable, c.writeEnable ? TRUE : FALSE);
    EXPECT_EQ(read_disable, c.readDisable ? TRUE : FALSE);
  }

  // Any non-zero value counts as set.
  ASSERT_TRUE(WriteDeviceSetting(&device.adapter, &device.record, "WriteCacheEnable", 5));
  BOOLEAN write_enable = 0, read_disable = 7;
  ASSERT_TRUE(ReadCacheSettings(device.Address(), &write_enable, &read_disable));
  EXPECT_EQ(write_enable, TRUE);

  // "WriteCacheEnable" alone: no cache settings for this disk.
  Device half(0, "", 0, 3, 0);
  ASSERT_TRUE(WriteDeviceSetting(&half.adapter, &half.record, "WriteCacheEnable", 1));
  write_enable = 7;
  read_disable = 7;
  EXPECT_FALSE(ReadCacheSettings(half.Address(), &write_enable, &read_disable));
  EXPECT_EQ(write_enable, 7);
  EXPECT_EQ(read_disable, 7);
  Device none(0, "", 0, 4, 0);
  EXPECT_FALSE(ReadCacheSettings(none.Address(), &write_enable, &read_disable));
}

TEST_F(Store, AValueLongerThanFourBytesIsAFailedReadOnBothSides) {
  Device device(0, "", 0, 6, 0);
  const std::string key = std::string(kNtRoot) + "\\ScsiPort0\\0000\\0600";
  const BYTE eight[8] = {10, 0, 0, 0, 0, 0, 0, 0};
  // WriteCacheEnable is a proper 4-byte value, but ReadCacheDisable is 8 bytes, so the cache read
  // fails as a whole.
  SetRaw(key, "SpinDown", REG_BINARY, eight, 8);
  SetRaw(key, "PowerDownTime", REG_BINARY, eight, 8);
  SetRaw(key, "WriteCacheEnable", REG_DWORD, eight, 4);
  SetRaw(key, "ReadCacheDisable", REG_BINARY, eight, 8);

  DWORD read = 0xDEAD;
  EXPECT_FALSE(ReadDeviceSetting(&device.adapter, &device.record, "SpinDown", &read));
  EXPECT_EQ(read, 0xDEADu);
  EXPECT_EQ(ReadTimeSetting(device.Address(), 0), -1);
  BOOLEAN write_enable = 7, read_disable = 7;
  EXPECT_FALSE(ReadCacheSettings(device.Address(), &write_enable, &read_disable));
  EXPECT_EQ(write_enable, 7);
  // The driver cannot read "SpinDown", so it stores it anew as off.
  EXPECT_EQ(ReadSpinDownSetting(device.Address()), 0u);
  EXPECT_EQ(Stored(key, "SpinDown"), 0x80000000);

  // Shorter values read as their bytes, zero-extended; the type is not looked at.
  const BYTE two[2] = {0x2C, 0x01};
  SetRaw(key, "SpinDown", REG_BINARY, two, 2);
  EXPECT_TRUE(ReadDeviceSetting(&device.adapter, &device.record, "SpinDown", &read));
  EXPECT_EQ(read, 300u);
  EXPECT_EQ(ReadSpinDownSetting(device.Address()), 300u);
}

TEST(StoreOnAnUnusableHive, ReadsFailWritesFailAndTheDriverFallsBackToItsDefaults) {
  qvl::test::TempDir dir;
  // A 1024-byte file of 'z' cannot be opened as a hive, so every operation below runs against an
  // unusable one.
  std::ofstream(dir.File("bad.db")) << std::string(1024, 'z');
  testing::internal::CaptureStderr();
  qvl::registry::SetMachineHive(qvl::registry::Hive::Open(dir.File("bad.db")));
  Device device(0, "", 0, 0, 0);
  device.record.writeCacheState = 1;
  DWORD read = 0xDEAD;
  EXPECT_FALSE(ReadGlobalSetting("GlobalPowerEnable", &read));
  EXPECT_FALSE(ReadDeviceSetting(&device.adapter, &device.record, "SpinDown", &read));
  EXPECT_EQ(read, 0xDEADu);
  EXPECT_FALSE(WriteGlobalSetting("GlobalPowerEnable", 1));
  EXPECT_FALSE(WriteDeviceSetting(&device.adapter, &device.record, "SpinDown", 1));
  EXPECT_FALSE(WriteCacheSettings(&device.record));

  ULONG driver = 0;
  EXPECT_FALSE(ReadDriverSetting("GlobalRwCache", &driver));
  // The failed driver read still sets its output to FFFFFFFFh, as it does for an absent value.
  EXPECT_EQ(driver, 0xFFFFFFFFu);
  // The driver falls back to spin-down 0 and time -1 rather than failing outright.
  EXPECT_EQ(ReadSpinDownSetting(device.Address()), 0u);
  EXPECT_EQ(ReadTimeSetting(device.Address(), 1), -1);
  EXPECT_FALSE(WriteDriverSetting("DriverEnable", 0));
  EXPECT_FALSE(CreateDeviceSettingsKey(device.Address(), 0x80000000u));
  // Resets the machine hive so later tests do not inherit the bad one.
  qvl::registry::SetMachineHive(nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  // All the failures above must together write exactly one line to stderr.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(qvl::win32::OpenRegistryKeyCount(), 0u);
}

}  // namespace
