// The tool's Reg* calls and the driver's Rtl* calls over one hive.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/registry.h"
#include "platform/kernel/rules.h"
#include "platform/kernel/sync.h"
#include "platform/win32/registry.h"
#include "support/child_process.h"
#include "support/hive_fixture.h"

namespace {

using qvl::test::MemoryHive;
using qvl::test::TempDir;

// Relative to HKEY_LOCAL_MACHINE, with no root in front.
constexpr char kServiceKey[] = "System\\CurrentControlSet\\Services\\QvlPwr";

// Every test runs on a MemoryHive; TearDown requires each HKEY a test opened to have been closed
// again.
class RegistryCalls : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(qvl::win32::OpenRegistryKeyCount(), 0u); }

  // Sets a value through the tool's calls, creating the key.
  void ToolSet(const char* path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
  }

  MemoryHive hive_;
};

// Value names match without regard to case ("long"). A null data buffer asks only for type and
// size. A buffer too small gives ERROR_MORE_DATA with the needed size written back and no bytes
// copied. A buffer with no size pointer is refused.
TEST_F(RegistryCalls, QueryReportsSizeTypeAndRefusesASmallBuffer) {
  const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ToolSet(kServiceKey, "Long", REG_BINARY, eight, 8);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "long", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 8u);

  BYTE buffer[8];
  // The 0xEE fill shows whether a refused query wrote any byte.
  std::memset(buffer, 0xEE, sizeof buffer);
  size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "Long", nullptr, nullptr, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  for (BYTE b : buffer) EXPECT_EQ(b, 0xEE);  // untouched

  size = 8;
  EXPECT_EQ(RegQueryValueExA(key, "Long", nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer, eight, 8), 0);

  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, buffer, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExA(key, "Long", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);

  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\Missing", 0, KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);
  // A path starting with a backslash is refused as a bad path rather than not found.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\System", 0, KEY_QUERY_VALUE, &key), ERROR_BAD_PATHNAME);
}

// A KEY_QUERY_VALUE handle cannot set, delete or enumerate subkeys, and a KEY_SET_VALUE handle
// cannot query. A handle closes once; after that it is invalid for every call.
TEST_F(RegistryCalls, HandlesDoOnlyWhatTheyWereOpenedForAndCloseOnce) {
  const DWORD one = 1;
  ToolSet(kServiceKey, "Value", REG_DWORD, &one, 4);
  HKEY reader, writer;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_QUERY_VALUE, &reader), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_SET_VALUE, &writer), ERROR_SUCCESS);
  DWORD value = 0, size = 4;
  EXPECT_EQ(RegSetValueExA(reader, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(reader, "Value"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegQueryValueExA(writer, "Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_ACCESS_DENIED);
  char name[16];
  DWORD name_size = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(reader, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);

  // Two handles: reader and writer, since ToolSet closed its own.
  EXPECT_EQ(qvl::win32::OpenRegistryKeyCount(), 2u);
  EXPECT_EQ(RegCloseKey(reader), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(reader), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExA(reader, "Value", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(writer), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // predefined: nothing to close
  // A root handle value other than HKEY_LOCAL_MACHINE is refused as an invalid handle.
  HKEY other_root = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
  EXPECT_EQ(RegOpenKeyExA(other_root, "Software", 0, KEY_READ, &reader), ERROR_INVALID_HANDLE);
}

// The first create reports REG_CREATED_NEW_KEY. "a\\b" then opens the existing A\B because key
// names match without regard to case. A create can also be relative to an open key (D ends up at
// A\B\D).
TEST_F(RegistryCalls, CreateMakesEveryLevelAndDeleteKeyNeedsNoSubkeys) {
  HKEY key;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A\\B\\C", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "a\\b", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // Relative to an open key, too.
  HKEY child;
  ASSERT_EQ(RegCreateKeyExA(key, "D", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &child, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(child);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A\\B\\D", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);

  // Volatile keys are refused.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "V", 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &key,
                            nullptr),
            ERROR_INVALID_PARAMETER);
  // A\B still has the subkeys C and D, so RegDeleteKeyA refuses it; RegDeleteTreeA removes A with
  // everything below.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A\\B"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A\\B\\C"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A\\B\\C"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "A"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// name[8] holds at most 7 characters and a NUL, so "LongSubkeyName" (14) and "AValueName" (10) get
// ERROR_MORE_DATA, while "Short" (5) fits. Past the last item the result is ERROR_NO_MORE_ITEMS.
TEST_F(RegistryCalls, EnumerationNeedsRoomForTheNameAndEndsWithNoMoreItems) {
  HKEY key;
  const DWORD v = 7;
  ToolSet("E\\LongSubkeyName", "x", REG_DWORD, &v, 4);
  ToolSet("E\\Short", "x", REG_DWORD, &v, 4);
  ToolSet("E", "AValueName", REG_DWORD, &v, 4);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "E", 0, KEY_READ, &key), ERROR_SUCCESS);

  char name[8];
  DWORD size = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  char big[32];
  size = sizeof big;
  ASSERT_EQ(RegEnumKeyExA(key, 0, big, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(big, "LongSubkeyName");
  // The size returned is the name length without its terminating NUL.
  EXPECT_EQ(size, 14u);
  size = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(key, 1, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Short");
  size = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(key, 2, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  DWORD type = 0, value = 0, data_size = sizeof value;
  size = sizeof name;
  EXPECT_EQ(RegEnumValueA(key, 0, name, &size, nullptr, &type, reinterpret_cast<BYTE*>(&value), &data_size),
            ERROR_MORE_DATA);
  size = sizeof big;
  ASSERT_EQ(RegEnumValueA(key, 0, big, &size, nullptr, &type, reinterpret_cast<BYTE*>(&value), &data_size),
            ERROR_SUCCESS);
  EXPECT_STREQ(big, "AValueName");
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 7u);
  size = sizeof big;
  EXPECT_EQ(RegEnumValueA(key, 1, big, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

// With a null subkey, RegDeleteTreeA removes every subkey and value of the open key, but the key
// itself stays and can still be opened.
TEST_F(RegistryCalls, DeleteTreeWithoutASubkeyEmptiesTheKeyButKeepsIt) {
  const DWORD v = 1;
  ToolSet("T\\Sub\\Deeper", "x", REG_DWORD, &v, 4);
  ToolSet("T", "y", REG_DWORD, &v, 4);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "T", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeA(key, nullptr), ERROR_SUCCESS);
  char name[32];
  DWORD size = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  size = sizeof name;
  EXPECT_EQ(RegEnumValueA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "T", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Handles whose key another connection to the same file changes: the other
// connection is another process as far as this one can tell.
class RegistryCallsSharedFile : public ::testing::Test {
 protected:
  // As in RegistryCalls, every handle a test opens must be closed by its end.
  void TearDown() override { EXPECT_EQ(qvl::win32::OpenRegistryKeyCount(), 0u); }

  // Opens or creates with KEY_ALL_ACCESS; a failure is only an EXPECT, so the caller may get a
  // null key back.
  HKEY Open(const char* path, bool create) {
    HKEY key = nullptr;
    LONG rc = create ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                       nullptr, &key, nullptr)
                     : RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key);
    EXPECT_EQ(rc, ERROR_SUCCESS) << path;
    return key;
  }
  // Reads a 4-byte value into `value` without asking for its type.
  LONG Query(HKEY key, const char* name, DWORD* value) {
    DWORD size = sizeof *value;
    return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
  }
  LONG Set(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  }
  // The other connection: deletes the tree at `path`, then makes `remake`
  // (when given) with one value.
  void Elsewhere(const char* path, const char* remake = nullptr) {
    // Opens a second connection on the same hive file; DeleteKey's `true` removes the whole tree
    // at `path`.
    auto other = qvl::registry::Hive::Open(hive_.path());
    ASSERT_TRUE(other->usable());
    ASSERT_EQ(other->DeleteKey(qvl::registry::Hive::kRootKey, path, true), qvl::registry::HiveStatus::kOk);
    if (remake != nullptr) {
      qvl::registry::Hive::KeyId key;
      ASSERT_EQ(other->CreateKey(qvl::registry::Hive::kRootKey, remake, &key), qvl::registry::HiveStatus::kOk);
      // The four bytes form the little-endian DWORD 5.
      ASSERT_EQ(other->SetValue(key, "Other", REG_DWORD, "\5\0\0\0", 4), qvl::registry::HiveStatus::kOk);
    }
  }

  qvl::test::TempHive hive_;
};

// A handle stays tied to the key it opened. Once another connection deletes and remakes that key,
// reads and writes through the handle give ERROR_KEY_DELETED, while a new open finds the new key
// with only the value Other = 5.
TEST_F(RegistryCallsSharedFile, AHandleStaysWithItsKeyAndANewOneFindsWhatIsThereNow) {
  DWORD value = 0;
  HKEY held = Open("S\\Dev", true);
  ASSERT_EQ(Set(held, "SpinDown", 10), ERROR_SUCCESS);

  // Deleted and made again elsewhere: the open handle's key is gone for
  // good; opening the path again (the process has found it before) finds
  // the new key, not the old one.
  Elsewhere("S", "S\\Dev");
  EXPECT_EQ(Query(held, "SpinDown", &value), ERROR_KEY_DELETED);
  EXPECT_EQ(Set(held, "SpinDown", 20), ERROR_KEY_DELETED);
  HKEY again = Open("S\\Dev", false);
  EXPECT_EQ(Query(again, "SpinDown", &value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Query(again, "Other", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 5u);
  RegCloseKey(again);
  RegCloseKey(held);

  // Deleted elsewhere and not made again: an open of the remembered path
  // fails at its first use; a creation makes the key again when it writes.
  Elsewhere("S");
  HKEY opened = Open("S\\Dev", false);
  EXPECT_EQ(Query(opened, "Other", &value), ERROR_KEY_DELETED);
  RegCloseKey(opened);
  HKEY created = Open("S\\Dev", true);
  EXPECT_EQ(Set(created, "SpinDown", 30), ERROR_SUCCESS);
  EXPECT_EQ(Query(created, "SpinDown", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 30u);
  RegCloseKey(created);
  // A separate connection confirms the re-created key reached the file.
  auto other = qvl::registry::Hive::Open(hive_.path());
  qvl::registry::Hive::KeyId key;
  EXPECT_EQ(other->OpenKey(qvl::registry::Hive::kRootKey, "S\\Dev", &key), qvl::registry::HiveStatus::kOk);
}

// Starting from v0..v4, each step reads index 0, makes its change, then reads one index. Deleting
// v0 leaves v1..v4, so index 1 is v2. Another connection deleting v1 leaves v2..v4, so index 1 is
// v3. The rolled-back delete of v2 leaves v2..v4, where index 3 is past the end.
TEST_F(RegistryCallsSharedFile, AnEnumerationSeesEveryChangeMadeBetweenItsCalls) {
  HKEY key = Open("L", true);
  for (DWORD i = 0; i < 5; ++i) ASSERT_EQ(Set(key, ("v" + std::to_string(i)).c_str(), i), ERROR_SUCCESS);
  // Returns the name at `index`, or "rc N" with the error code, so a mismatch shows what the call
  // returned.
  auto name_at = [&](DWORD index) {
    char name[16];
    DWORD size = sizeof name;
    LONG rc = RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    return rc == ERROR_SUCCESS ? std::string(name) : "rc " + std::to_string(rc);
  };
  // Each step starts a listing, changes the key, and reads on.
  struct Step {
    const char* what;
    std::string first;
    std::function<void()> change;
    DWORD index;
    std::string expected;
  } steps[] = {
      {"nothing changed", "v0", [] {}, 1, "v1"},
      {"a value of this process", "v0", [&] { EXPECT_EQ(RegDeleteValueA(key, "v0"), ERROR_SUCCESS); }, 1, "v2"},
      {"a value of another connection", "v1",
       [&] {
         auto other = qvl::registry::Hive::Open(hive_.path());
         qvl::registry::Hive::KeyId id;
         ASSERT_EQ(other->OpenKey(qvl::registry::Hive::kRootKey, "L", &id), qvl::registry::HiveStatus::kOk);
         ASSERT_EQ(other->DeleteValue(id, "v1"), qvl::registry::HiveStatus::kOk);
       },
       1, "v3"},
      {"a rolled-back write", "v2",
       [&] {
         // The lambda returns false, so the transaction is rolled back; inside it, the enumeration
         // already sees v2 gone and v3 first.
         qvl::registry::MachineHive()->Transact(qvl::registry::TxKind::kWrite, [&] {
           EXPECT_EQ(RegDeleteValueA(key, "v2"), ERROR_SUCCESS);
           EXPECT_EQ(name_at(0), "v3");
           return false;
         });
       },
       0, "v2"},
      {"past the end", "v2", [] {}, 3, "rc " + std::to_string(ERROR_NO_MORE_ITEMS)},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(name_at(0), step.first) << step.what;
    step.change();
    EXPECT_EQ(name_at(step.index), step.expected) << step.what;
  }
  RegCloseKey(key);
}

// A read may be answered from what this connection read before; it must
// still see every change made since, by this connection, by another one, or
// by another process, through the handle it read with and a new one alike.
TEST_F(RegistryCallsSharedFile, AReadSeesEveryChangeMadeSinceTheLastRead) {
  // Every step reads through `held` first, makes its change, then reads through `held` and through
  // a fresh handle. All the readers must see the change, including a rolled-back write leaving 50
  // and deletes giving ERROR_FILE_NOT_FOUND with the value left at 0.
  const std::string key_path = "C\\Dev";
  const std::string full_path = "HKLM\\" + key_path;
  HKEY held = Open(key_path.c_str(), true);
  ASSERT_EQ(Set(held, "SpinDown", 10), ERROR_SUCCESS);
  // Runs the built qvlreg as another process; /f keeps it from prompting.
  auto qvlreg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QVLREG_PATH);
    auto run = qvl::test::RunProgram(args, hive_.dir().File("err"));
    EXPECT_EQ(run.code, 0) << run.err;
  };
  // Another connection to the file sets the value (or deletes it).
  auto other = [&](std::optional<DWORD> value) {
    auto hive = qvl::registry::Hive::Open(hive_.path());
    qvl::registry::Hive::KeyId id;
    ASSERT_EQ(hive->OpenKey(qvl::registry::Hive::kRootKey, key_path, &id), qvl::registry::HiveStatus::kOk);
    EXPECT_EQ(value ? hive->SetValue(id, "SpinDown", REG_DWORD, &*value, 4) : hive->DeleteValue(id, "SpinDown"),
              qvl::registry::HiveStatus::kOk);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    LONG rc;
    DWORD value;
  } steps[] = {
      {"nothing", [] {}, ERROR_SUCCESS, 10},
      {"another connection sets it", [&] { other(20); }, ERROR_SUCCESS, 20},
      {"another process sets it",
       [&] { qvlreg({"add", full_path, "/v", "SpinDown", "/t", "REG_DWORD", "/d", "30", "/f"}); }, ERROR_SUCCESS, 30},
      {"this process sets it through another handle",
       [&] {
         HKEY key = Open(key_path.c_str(), false);
         // "spindown" names the same value without regard to case, so this sets SpinDown to 40.
         EXPECT_EQ(Set(key, "spindown", 40), ERROR_SUCCESS);
         RegCloseKey(key);
       },
       ERROR_SUCCESS, 40},
      {"another connection deletes it", [&] { other(std::nullopt); }, ERROR_FILE_NOT_FOUND, 0},
      {"another process sets it again",
       [&] { qvlreg({"add", full_path, "/v", "SpinDown", "/t", "REG_DWORD", "/d", "50", "/f"}); }, ERROR_SUCCESS, 50},
      {"this process writes it and rolls back",
       [&] {
         // The lambda returns false, so the write of 60 is rolled back and 50 remains.
         qvl::registry::MachineHive()->Transact(qvl::registry::TxKind::kWrite, [&] {
           DWORD inside = 0;
           EXPECT_EQ(Set(held, "SpinDown", 60), ERROR_SUCCESS);
           EXPECT_EQ(Query(held, "SpinDown", &inside), ERROR_SUCCESS);
           EXPECT_EQ(inside, 60u) << "a transaction sees its own writes";
           return false;
         });
       },
       ERROR_SUCCESS, 50},
      {"this process deletes it", [&] { EXPECT_EQ(RegDeleteValueA(held, "SpinDown"), ERROR_SUCCESS); },
       ERROR_FILE_NOT_FOUND, 0},
      {"another process sets it once more",
       [&] { qvlreg({"add", full_path, "/v", "SpinDown", "/t", "REG_DWORD", "/d", "70", "/f"}); }, ERROR_SUCCESS, 70},
  };
  for (const Step& step : steps) {
    DWORD value = 0;
    // This read is the one a later read could be answered from.
    Query(held, "SpinDown", &value);  // what the next read may come from
    step.change();
    for (bool fresh : {false, true}) {
      // The fresh handle is opened and closed each round, so the open count is zero again at
      // TearDown.
      HKEY key = fresh ? Open(key_path.c_str(), false) : held;
      value = 0;
      EXPECT_EQ(Query(key, "SpinDown", &value), step.rc) << step.what << (fresh ? ", new handle" : ", held handle");
      EXPECT_EQ(value, step.value) << step.what << (fresh ? ", new handle" : ", held handle");
      if (fresh) RegCloseKey(key);
    }
  }

  // The key itself deleted by another process: the held handle's key is gone.
  qvlreg({"delete", "HKLM\\C", "/f"});
  DWORD value = 0;
  // Deleting HKLM\C removed C\Dev with it: the held handle reports its key deleted, and opening
  // the path finds nothing.
  EXPECT_EQ(Query(held, "SpinDown", &value), ERROR_KEY_DELETED);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  RegCloseKey(held);
}

// Driver side.

std::u16string W(const char* text) { return qvl::kernel::Widen(text); }

// Builds a one-entry direct query table followed by a zeroed terminator. The default is 0xFFFFFFFF
// with length 4, or no default at all when defaultType is REG_NONE. The wide strings must outlive
// the call, since the table keeps only pointers into them.
NTSTATUS QueryOne(ULONG relativeTo, const char* path, const char* name, ULONG flags, ULONG* destination,
                  ULONG defaultType = REG_DWORD, ULONG defaultValue = 0xFFFFFFFFu) {
  std::u16string wide_path = W(path), wide_name = W(name);
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | flags, wide_name.data(), destination, defaultType, &defaultValue,
              defaultType == REG_NONE ? 0u : 4u};
  return RtlQueryRegistryValues(relativeTo, wide_path.c_str(), table, nullptr, nullptr);
}

// RTL_REGISTRY_SERVICES resolves under System\CurrentControlSet\Services and
// RTL_REGISTRY_DEVICEMAP under Hardware\DeviceMap, both under the tool's HKEY_LOCAL_MACHINE. An
// absolute path starts with \Registry\Machine.
TEST_F(RegistryCalls, ServicesAndDeviceMapRootsAreTheToolsKeysUnderTheMachineRoot) {
  const DWORD from_tool = 0x11223344;
  ToolSet(kServiceKey, "FromTool", REG_DWORD, &from_tool, 4);
  ToolSet("Hardware\\DeviceMap\\Scsi\\Scsi Port 2", "IOAddress", REG_DWORD, &from_tool, 4);

  ULONG value = 0;
  EXPECT_EQ(QueryOne(RTL_REGISTRY_SERVICES, "QvlPwr", "FromTool", 0, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x11223344u);
  value = 0;
  EXPECT_EQ(QueryOne(RTL_REGISTRY_DEVICEMAP, "Scsi\\Scsi Port 2", "IOAddress", 0, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x11223344u);
  value = 0;
  EXPECT_EQ(QueryOne(RTL_REGISTRY_ABSOLUTE, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QvlPwr",
                     "FromTool", 0, &value),
            STATUS_SUCCESS);
  EXPECT_EQ(value, 0x11223344u);

  ULONG from_driver = 0xCAFE;
  std::u16string path = W("QvlPwr"), name = W("FromDriver");
  // A value the driver writes is read back through the tool's calls with type and data unchanged.
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, path.c_str(), name.c_str(), REG_DWORD, &from_driver, 4),
            STATUS_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  DWORD read = 0, type = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "FromDriver", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(read, 0xCAFEu);
  RegCloseKey(key);
}

// A direct entry copies at most four bytes. The 2-byte binary 0x34,0x12 is zero-extended to
// 0x1234, while 8 bytes give STATUS_BUFFER_TOO_SMALL. A missing value takes the default
// 0xFFFFFFFF, stays untouched with REG_NONE, and fails with REQUIRED. REG_SZ gives a type
// mismatch.
TEST_F(RegistryCalls, DirectEntriesCopyAtMostFourBytesAndTakeTheirDefaultWhenAbsent) {
  const BYTE two[2] = {0x34, 0x12}, eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const DWORD dword = 0x80000000u;
  ToolSet(kServiceKey, "Dword", REG_DWORD, &dword, 4);
  ToolSet(kServiceKey, "Short", REG_BINARY, two, 2);
  ToolSet(kServiceKey, "Long", REG_BINARY, eight, 8);
  // Three bytes: "10" and its terminating NUL.
  ToolSet(kServiceKey, "Text", REG_SZ, "10", 3);

  struct Case {
    const char* name;
    ULONG flags;
    ULONG defaultType;
    NTSTATUS status;
    ULONG result;  // the destination starts as 0xA5A5A5A5
  } cases[] = {
      {"Dword", 0, REG_DWORD, STATUS_SUCCESS, 0x80000000u},
      {"Short", 0, REG_DWORD, STATUS_SUCCESS, 0x1234u},  // zero-extended
      {"Missing", 0, REG_DWORD, STATUS_SUCCESS, 0xFFFFFFFFu},
      {"Missing", 0, REG_NONE, STATUS_SUCCESS, 0xA5A5A5A5u},  // no default: left alone
      {"Missing", RTL_QUERY_REGISTRY_REQUIRED, REG_DWORD, STATUS_OBJECT_NAME_NOT_FOUND, 0xA5A5A5A5u},
      {"Long", 0, REG_DWORD, STATUS_BUFFER_TOO_SMALL, 0xA5A5A5A5u},
      {"Text", 0, REG_DWORD, STATUS_OBJECT_TYPE_MISMATCH, 0xA5A5A5A5u},
  };
  for (const Case& c : cases) {
    // The sentinel shows whether a failing query wrote the destination.
    ULONG value = 0xA5A5A5A5u;
    EXPECT_EQ(QueryOne(RTL_REGISTRY_SERVICES, "QvlPwr", c.name, c.flags, &value, c.defaultType), c.status) << c.name;
    EXPECT_EQ(value, c.result) << c.name;
  }
  ULONG value = 0xA5A5A5A5u;
  // With RTL_REGISTRY_OPTIONAL and a missing key, the call still fails with
  // STATUS_OBJECT_NAME_NOT_FOUND and leaves the destination alone.
  EXPECT_EQ(QueryOne(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, "QvlPwr\\NoSuchKey", "Dword", 0, &value),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(value, 0xA5A5A5A5u);
}

// A table with a query routine, with no value name, or with the SUBKEY flag is refused with
// STATUS_INVALID_PARAMETER before any read, so `value` keeps its sentinel. A value name with a
// non-ASCII character (é) gives STATUS_OBJECT_NAME_INVALID.
TEST_F(RegistryCalls, QueryTablesOfOtherKindsAreRefusedBeforeAnythingIsRead) {
  std::u16string path = W("QvlPwr"), name = W("Dword");
  ULONG value = 0xA5A5A5A5u, fallback = 1;
  auto routine = [](PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) -> NTSTATUS { return STATUS_SUCCESS; };
  RTL_QUERY_REGISTRY_TABLE with_routine[2] = {{routine, 0, name.data(), nullptr, REG_NONE, nullptr, 0}, {}};
  RTL_QUERY_REGISTRY_TABLE no_name[2] = {{nullptr, RTL_QUERY_REGISTRY_DIRECT, nullptr, &value, REG_DWORD, &fallback, 4}, {}};
  RTL_QUERY_REGISTRY_TABLE subkey[2] = {
      {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_SUBKEY, name.data(), &value, REG_DWORD, &fallback, 4}, {}};
  for (RTL_QUERY_REGISTRY_TABLE* table : {with_routine, no_name, subkey}) {
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, path.c_str(), table, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(value, 0xA5A5A5A5u);
  std::u16string accented = u"Caf\u00e9";
  RTL_QUERY_REGISTRY_TABLE wide[2] = {{nullptr, RTL_QUERY_REGISTRY_DIRECT, accented.data(), &value, REG_DWORD, &fallback, 4}, {}};
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, path.c_str(), wide, nullptr, nullptr),
            STATUS_OBJECT_NAME_INVALID);
}

// RtlCreateRegistryKey creates only the last level: with QvlPwr missing, the deep create fails and
// makes nothing. Creating an existing key succeeds.
TEST_F(RegistryCalls, KernelCreatesOneLevelAtATime) {
  std::u16string deep = W("QvlPwr\\ScsiPort0\\0000"), port = W("QvlPwr\\ScsiPort0"), service = W("QvlPwr");
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, deep.data()), STATUS_OBJECT_NAME_NOT_FOUND);
  HKEY key;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, service.data()), STATUS_SUCCESS);
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, port.data()), STATUS_SUCCESS);
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, port.data()), STATUS_SUCCESS);  // exists: fine

  // A value write creates its key only when the parent is there.
  ULONG v = 1;
  std::u16string name = W("SpinDown"), too_deep = W("QvlPwr\\ScsiPort0\\0000\\0000");
  // The parent of the last level (QvlPwr\ScsiPort0\0000) does not exist, so the write fails. The
  // next write succeeds because ScsiPort0 exists, and it creates 0000.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, too_deep.c_str(), name.c_str(), REG_DWORD, &v, 4),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, deep.c_str(), name.c_str(), REG_DWORD, &v, 4),
            STATUS_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\QvlPwr\\ScsiPort0\\0000", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// At DISPATCH_LEVEL both the query and the create fail, the destination keeps its sentinel, and
// the RuleRecorder counts two kIrqlTooHigh records. The IRQL is lowered before the checks.
TEST_F(RegistryCalls, KernelRegistryCallsAbovePassiveLevelBreakARule) {
  qvl::kernel::RuleRecorder rules;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ULONG value = 0xA5A5A5A5u;
  NTSTATUS status = QueryOne(RTL_REGISTRY_SERVICES, "QvlPwr", "Any", 0, &value);
  std::u16string service = W("QvlPwr");
  NTSTATUS created = RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, service.data());
  KeLowerIrql(old);
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_FALSE(NT_SUCCESS(created));
  EXPECT_EQ(value, 0xA5A5A5A5u);
  EXPECT_EQ(rules.Count(qvl::kernel::Rule::kIrqlTooHigh), 2);
}

// The machine hive is set to a file of plain text. The tool's calls fail with ERROR_BADDB and the
// driver's with STATUS_REGISTRY_CORRUPT. Standard error, captured around these calls, names the
// file.
TEST(RegistryCallsOnAnUnusableHive, FailWithTheirPlatformsErrors) {
  TempDir dir;
  std::ofstream(dir.File("bad.db")) << "not a hive at all, just some text that is long enough" << std::string(200, '.');
  testing::internal::CaptureStderr();
  qvl::registry::SetMachineHive(qvl::registry::Hive::Open(dir.File("bad.db")));
  HKEY key;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_BADDB);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key), ERROR_BADDB);
  ULONG value = 0;
  EXPECT_EQ(QueryOne(RTL_REGISTRY_SERVICES, "QvlPwr", "Any", 0, &value), STATUS_REGISTRY_CORRUPT);
  std::u16string service = W("QvlPwr");
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, service.data()), STATUS_REGISTRY_CORRUPT);
  // Clears the machine hive before the stderr capture ends.
  qvl::registry::SetMachineHive(nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bad.db"), std::string::npos) << err;
}

}  // namespace
