// The hive itself: names, paths, deletion, transactions, persistence, and
// files that are not usable hives.
#include "platform/registry/hive.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/registry/machine_hive.h"
#include "platform/registry/reg_types.h"
#include "support/hive_fixture.h"

namespace qvl::registry {
namespace {

using test::TempDir;
using test::TempHive;

// Tests drive the registry hive only through its public calls and check the status codes, key ids
// and stored bytes they give back. A fixture gives each in-memory test a fresh hive, while the
// file tests open hives at temporary paths and use sqlite directly to build hives in an older
// layout or to damage them. The byte helpers let a test snapshot a file and compare it afterwards,
// and the enumeration helpers turn index-based EnumKey and EnumValue into plain lists. The last
// test changes process-wide state, the QVL_REGISTRY variable and the cached machine hive, and
// restores both before it returns.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncating replaces the whole file, and binary mode keeps newline bytes as written, so a damaged
// image is written back exactly.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Asks for index 0, 1, 2 and so on until a call returns anything other than kOk, so an error
// status ends the list just as quietly as running past the last subkey.
std::vector<std::string> Subkeys(Hive& hive, Hive::KeyId key) {
  std::vector<std::string> names;
  std::string name;
  for (std::size_t i = 0; hive.EnumKey(key, i, &name) == HiveStatus::kOk; ++i) names.push_back(name);
  return names;
}

// Reuses one HiveValue for every index and keeps only its name, which is enough for the order
// checks.
std::vector<std::string> ValueNames(Hive& hive, Hive::KeyId key) {
  std::vector<std::string> names;
  HiveValue value;
  for (std::size_t i = 0; hive.EnumValue(key, i, &value) == HiveStatus::kOk; ++i) names.push_back(value.name);
  return names;
}

// Members are initialized in declaration order, so hive_ exists before h binds to it, and h stays
// valid for as long as the fixture holds hive_.
class HiveTest : public ::testing::Test {
 protected:
  std::shared_ptr<Hive> hive_ = Hive::OpenInMemory();
  Hive& h = *hive_;
};

TEST_F(HiveTest, NamesIgnoreCaseAndKeepTheCaseTheyWereCreatedWith) {
  Hive::KeyId key, again;
  bool created = false;
  ASSERT_EQ(h.CreateKey(Hive::kRootKey, "System\\CurrentControlSet", &key, &created), HiveStatus::kOk);
  EXPECT_TRUE(created);
  // Asking again with different case finds the same key, so created comes back false and the id
  // matches the first call.
  ASSERT_EQ(h.CreateKey(Hive::kRootKey, "SYSTEM\\currentcontrolset", &again, &created), HiveStatus::kOk);
  EXPECT_FALSE(created);
  EXPECT_EQ(again, key);
  EXPECT_EQ(Subkeys(h, Hive::kRootKey), std::vector<std::string>{"System"});

  const std::uint8_t one[] = {1}, two[] = {2, 2};
  ASSERT_EQ(h.SetValue(key, "SpinDown", REG_BINARY, one, 1), HiveStatus::kOk);
  // Setting the value again under a different case replaces its type and data but keeps the
  // spelling it was first stored under.
  ASSERT_EQ(h.SetValue(key, "SPINDOWN", REG_DWORD, two, 2), HiveStatus::kOk);
  HiveValue value;
  ASSERT_EQ(h.QueryValue(key, "spindown", &value), HiveStatus::kOk);
  EXPECT_EQ(value.name, "SpinDown");
  EXPECT_EQ(value.type, REG_DWORD);
  EXPECT_EQ(value.data, (std::vector<std::uint8_t>{2, 2}));
  EXPECT_EQ(ValueNames(h, key), std::vector<std::string>{"SpinDown"});
}

TEST_F(HiveTest, PathsAreBackslashSeparatedNamesWithOneTrailingBackslashAllowed) {
  struct Case {
    std::string path;
    HiveStatus expected;
  } cases[] = {
      {"A\\B\\C", HiveStatus::kOk},
      {"A\\B\\", HiveStatus::kOk},
      {"\\A", HiveStatus::kInvalidName},
      {"A\\\\B", HiveStatus::kInvalidName},
      {"A\\B\\\\", HiveStatus::kInvalidName},
      {"\\", HiveStatus::kInvalidName},
      {std::string(255, 'k'), HiveStatus::kOk},
      {std::string(256, 'k'), HiveStatus::kInvalidName},
      {"A/B\\C.D", HiveStatus::kOk},  // only the backslash separates
  };
  // The 255 and 256 cases mark the length limit on one name; a single trailing backslash is
  // accepted, but an empty component anywhere is rejected.
  for (const Case& c : cases) {
    Hive::KeyId key;
    EXPECT_EQ(h.CreateKey(Hive::kRootKey, c.path, &key), c.expected) << c.path;
  }
  Hive::KeyId a, b;
  ASSERT_EQ(h.OpenKey(Hive::kRootKey, "A\\B", &a), HiveStatus::kOk);
  ASSERT_EQ(h.OpenKey(Hive::kRootKey, "a\\b\\", &b), HiveStatus::kOk);
  EXPECT_EQ(a, b);
  // Name order puts "A" before "A/B", and "A/B" is a single key because only the backslash splits
  // a path.
  EXPECT_EQ(Subkeys(h, Hive::kRootKey), (std::vector<std::string>{"A", "A/B", std::string(255, 'k')}));
  EXPECT_EQ(h.OpenKey(Hive::kRootKey, "A\\Missing", &a), HiveStatus::kNotFound);
}

TEST_F(HiveTest, SubkeysComeInNameOrderAndValuesInTheOrderTheyWereFirstSet) {
  Hive::KeyId key, sub;
  ASSERT_EQ(h.CreateKey(Hive::kRootKey, "K", &key), HiveStatus::kOk);
  for (const char* name : {"b", "C", "a"}) ASSERT_EQ(h.CreateKey(key, name, &sub), HiveStatus::kOk);
  // Setting "z" a second time leaves it in the first position, so value order is the order of
  // first setting, not of the latest write.
  for (const char* name : {"z", "Y", "x", "z"}) ASSERT_EQ(h.SetValue(key, name, REG_SZ, "", 0), HiveStatus::kOk);
  // Subkey order ignores case, so "C" sorts after "b".
  EXPECT_EQ(Subkeys(h, key), (std::vector<std::string>{"a", "b", "C"}));
  EXPECT_EQ(ValueNames(h, key), (std::vector<std::string>{"z", "Y", "x"}));
}

TEST_F(HiveTest, DeletingAKeyTakesItsValuesAndOnlyWithSubkeysWhenAsked) {
  Hive::KeyId parent, child;
  ASSERT_EQ(h.CreateKey(Hive::kRootKey, "P\\C", &child), HiveStatus::kOk);
  std::string deep = "P\\D";
  // A chain of 40 levels below P\D checks that a recursive delete reaches keys far below the one
  // it is given.
  for (int i = 0; i < 40; ++i) deep += "\\L" + std::to_string(i);
  Hive::KeyId deepest;
  ASSERT_EQ(h.CreateKey(Hive::kRootKey, deep, &deepest), HiveStatus::kOk);
  // Four bytes holding 1 in little-endian order, the size a REG_DWORD takes.
  ASSERT_EQ(h.SetValue(deepest, "v", REG_DWORD, "\1\0\0\0", 4), HiveStatus::kOk);
  ASSERT_EQ(h.OpenKey(Hive::kRootKey, "P", &parent), HiveStatus::kOk);
  ASSERT_EQ(h.SetValue(child, "v", REG_DWORD, "\1\0\0\0", 4), HiveStatus::kOk);

  // Without the recursive flag the delete is refused while P still has subkeys, and nothing is
  // removed.
  EXPECT_EQ(h.DeleteKey(Hive::kRootKey, "P", false), HiveStatus::kHasSubkeys);
  EXPECT_TRUE(h.KeyExists(child));
  // An empty path names the root itself, which DeleteKey refuses even when the delete is
  // recursive.
  EXPECT_EQ(h.DeleteKey(Hive::kRootKey, "", true), HiveStatus::kInvalidName);  // never the root
  EXPECT_EQ(h.DeleteKey(Hive::kRootKey, "P", true), HiveStatus::kOk);
  EXPECT_FALSE(h.KeyExists(parent));
  EXPECT_FALSE(h.KeyExists(child));
  EXPECT_FALSE(h.KeyExists(deepest));
  EXPECT_EQ(h.DeleteKey(Hive::kRootKey, "P", true), HiveStatus::kNotFound);

  // A key found before it was deleted is gone for good, even when a key of
  // the same name comes back.
  HiveValue value;
  EXPECT_EQ(h.QueryValue(child, "v", &value), HiveStatus::kKeyDeleted);
  EXPECT_EQ(h.SetValue(child, "v", REG_DWORD, "\1\0\0\0", 4), HiveStatus::kKeyDeleted);
  Hive::KeyId sub;
  EXPECT_EQ(h.CreateKey(child, "Sub", &sub), HiveStatus::kKeyDeleted);
  // Creating P\C again gives a new key with no values, and the old id still reports kKeyDeleted.
  ASSERT_EQ(h.CreateKey(Hive::kRootKey, "P\\C", &sub), HiveStatus::kOk);
  EXPECT_EQ(h.QueryValue(sub, "v", &value), HiveStatus::kNotFound);
  EXPECT_EQ(h.QueryValue(child, "v", &value), HiveStatus::kKeyDeleted);

  std::string report;
  EXPECT_TRUE(h.CheckIntegrity(&report)) << report;
}

TEST_F(HiveTest, ATransactionCommitsAllItsWritesOrNone) {
  Hive::KeyId root = Hive::kRootKey, key;
  EXPECT_EQ(h.Transact(TxKind::kWrite,
                       [&] {
                         EXPECT_EQ(h.CreateKey(root, "T\\One", &key), HiveStatus::kOk);
                         EXPECT_EQ(h.SetValue(key, "v", REG_SZ, "x", 2), HiveStatus::kOk);
                         // Returning false rolls back both writes, and Transact reports kAborted.
                         return false;
                       }),
            HiveStatus::kAborted);
  EXPECT_EQ(h.OpenKey(root, "T", &key), HiveStatus::kNotFound);

  // A write that fails inside leaves the others to the body's choice; here
  // it goes on and commits them.
  EXPECT_EQ(h.Transact(TxKind::kWrite,
                       [&] {
                         EXPECT_EQ(h.CreateKey(root, "T\\Two", &key), HiveStatus::kOk);
                         // A 20000-character value name is rejected with kInvalidName, yet the
                         // transaction stays open and the body decides what happens to the other
                         // writes.
                         EXPECT_EQ(h.SetValue(key, std::string(20000, 'n'), REG_SZ, "", 0), HiveStatus::kInvalidName);
                         EXPECT_EQ(h.SetValue(key, "v", REG_SZ, "y", 2), HiveStatus::kOk);
                         return true;
                       }),
            HiveStatus::kOk);
  HiveValue value;
  ASSERT_EQ(h.OpenKey(root, "T\\Two", &key), HiveStatus::kOk);
  EXPECT_EQ(h.QueryValue(key, "v", &value), HiveStatus::kOk);

  // An inner transaction that gives up takes the outer one with it.
  EXPECT_EQ(h.Transact(TxKind::kWrite,
                       [&] {
                         EXPECT_EQ(h.DeleteKey(root, "T", true), HiveStatus::kOk);
                         // The inner abort marks the outer transaction as failed, so it returns
                         // kAborted even though its body returns true, and the recursive delete of
                         // T is undone.
                         EXPECT_EQ(h.Transact(TxKind::kWrite, [] { return false; }), HiveStatus::kAborted);
                         return true;
                       }),
            HiveStatus::kAborted);
  EXPECT_EQ(h.OpenKey(root, "T\\Two", &key), HiveStatus::kOk);
}

TEST(HiveFile, KeepsWhatWasWrittenAcrossOpens) {
  TempDir dir;
  const std::string path = dir.File("hive.db");
  {
    // This hive lives only inside the braces, so it is closed before the same file is opened a
    // second time.
    auto hive = Hive::Open(path);
    ASSERT_TRUE(hive->usable()) << hive->lastError();
    Hive::KeyId key;
    ASSERT_EQ(hive->CreateKey(Hive::kRootKey, "Kept\\Here", &key), HiveStatus::kOk);
    ASSERT_EQ(hive->SetValue(key, "Token", REG_DWORD, "\x78\x56\x34\x12", 4), HiveStatus::kOk);
  }
  auto hive = Hive::Open(path);
  ASSERT_TRUE(hive->usable());
  Hive::KeyId key;
  HiveValue value;
  // The lowercase path still finds the key after the reopen, so case-insensitive lookup survives
  // in the file.
  ASSERT_EQ(hive->OpenKey(Hive::kRootKey, "kept\\here", &key), HiveStatus::kOk);
  ASSERT_EQ(hive->QueryValue(key, "Token", &value), HiveStatus::kOk);
  // The bytes come back in the order they were stored; nothing reorders them by the DWORD type.
  EXPECT_EQ(value.data, (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));
}

TEST(HiveFile, AFormatOneHiveIsUpgradedAndItsKeysKeep) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The file is built by hand with the keys and vals tables, the application id and user_version
  // 1, with no hive code involved, so Open has to recognise this layout on its own.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE keys(id INTEGER PRIMARY KEY,"
                         "  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
                         "  name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));"
                         "INSERT INTO keys VALUES(1, NULL, ''), (2, 1, 'Old'), (3, 2, 'Dev');"
                         "CREATE TABLE vals(id INTEGER PRIMARY KEY,"
                         "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
                         "  name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL,"
                         "  UNIQUE(key, name));"
                         "INSERT INTO vals VALUES(1, 3, 'SpinDown', 4, x'0a000000');"
                         "PRAGMA application_id = 1364610120; PRAGMA user_version = 1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto hive = Hive::Open(path);
  ASSERT_TRUE(hive->usable()) << hive->lastError();
  Hive::KeyId dev, again;
  HiveValue value;
  ASSERT_EQ(hive->OpenKey(Hive::kRootKey, "Old\\Dev", &dev), HiveStatus::kOk);
  ASSERT_EQ(hive->QueryValue(dev, "SpinDown", &value), HiveStatus::kOk);
  EXPECT_EQ(value.data, (std::vector<std::uint8_t>{10, 0, 0, 0}));
  // The deleted key's id is not given to the next one.
  ASSERT_EQ(hive->DeleteKey(Hive::kRootKey, "Old", true), HiveStatus::kOk);
  // Recreating Old\Dev after the delete must give a new id, so the old dev id below reports
  // kKeyDeleted rather than reaching the new key.
  ASSERT_EQ(hive->CreateKey(Hive::kRootKey, "Old\\Dev", &again), HiveStatus::kOk);
  EXPECT_EQ(hive->QueryValue(dev, "SpinDown", &value), HiveStatus::kKeyDeleted);
  std::string report;
  // The integrity check runs after the delete and recreate to confirm the opened file is
  // consistent.
  EXPECT_TRUE(hive->CheckIntegrity(&report)) << report;
}

// A hive file with the keys table spread over several pages, so that a
// damaged page is one the first look at the file does not read.
std::string MakeHiveWithManyKeys(const TempDir& dir) {
  const std::string path = dir.File("big.db");
  auto hive = Hive::Open(path);
  Hive::KeyId key;
  hive->Transact(TxKind::kWrite, [&] {
    // All 400 creates happen in one write transaction; each name is padded with 40 x's so the keys
    // table runs over several pages, and return values are not checked.
    for (int i = 0; i < 400; ++i) hive->CreateKey(Hive::kRootKey, "Key" + std::to_string(i) + std::string(40, 'x'), &key);
    return true;
  });
  return path;  // closing the last connection folds the WAL into the file
}

struct BadFile {
  // A readable label, used in the test name and in failure output.
  const char* what;
  std::function<std::string(const TempDir&)> make;  // returns the path
  const char* message;                             // part of the one stderr line
};

void PrintTo(const BadFile& file, std::ostream* os) { *os << file.what; }

class UnusableHive : public ::testing::TestWithParam<BadFile> {};

TEST_P(UnusableHive, FailsEveryOperationReportsOnceAndWritesNothing) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  // A snapshot taken before Open so the test can prove the file was never written.
  const std::string before = ReadFile(path);

  ::testing::internal::CaptureStderr();
  // Stderr is captured from Open through reset, so anything written while opening or closing
  // counts toward the single line allowed.
  auto hive = Hive::Open(path);
  Hive::KeyId key = Hive::kRootKey;
  HiveValue value;
  std::string name;
  // Every kind of operation, twice over.
  for (int round = 0; round < 2; ++round) {
    EXPECT_NE(hive->CreateKey(Hive::kRootKey, "System\\New", &key), HiveStatus::kOk);
    // Key7 with its padding exists in a healthy many-keys hive, so only the damage can make this
    // lookup fail.
    EXPECT_NE(hive->OpenKey(Hive::kRootKey, "Key7" + std::string(40, 'x'), &key), HiveStatus::kOk);
    EXPECT_NE(hive->SetValue(Hive::kRootKey, "v", REG_DWORD, "\0\0\0\0", 4), HiveStatus::kOk);
    EXPECT_NE(hive->QueryValue(Hive::kRootKey, "v", &value), HiveStatus::kOk);
    // Index 300 is below the 400 keys a healthy hive would hold, so success would be possible
    // there.
    EXPECT_NE(hive->EnumKey(Hive::kRootKey, 300, &name), HiveStatus::kOk);
    EXPECT_NE(hive->DeleteKey(Hive::kRootKey, "Key1" + std::string(40, 'x'), true), HiveStatus::kOk);
  }
  EXPECT_NE(EnsureMachineKeys(*hive), HiveStatus::kOk);
  // Damaged pages are found only when read; a file that did not open at all
  // refuses even an empty transaction.
  if (!hive->usable()) {
    EXPECT_EQ(hive->Transact(TxKind::kWrite, [] { return true; }), HiveStatus::kUnavailable);
  }
  // Destroys the hive before stderr is read, so any message written on close is included.
  hive.reset();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find(path), std::string::npos) << err;
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
  // Exactly one newline across two rounds of every operation, EnsureMachineKeys and the close
  // means the problem is reported once.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(ReadFile(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableHive,
    ::testing::Values(
        BadFile{"text", [](const TempDir& d) {
                  // Plain text rather than a database file.
                  WriteFile(d.File("text.db"), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System]\n" + std::string(2000, 'x'));
                  return d.File("text.db");
                },
                "not a valid registry hive"},
        BadFile{"another program's database", [](const TempDir& d) {
                  sqlite3* db = nullptr;
                  // A well-formed sqlite database that has a table of its own and none of the hive
                  // markers.
                  sqlite3_open(d.File("other.db").c_str(), &db);
                  sqlite3_exec(db, "CREATE TABLE contacts(name TEXT); INSERT INTO contacts VALUES('x')", nullptr,
                               nullptr, nullptr);
                  sqlite3_close(db);
                  return d.File("other.db");
                },
                "another kind"},
        BadFile{"damaged schema page", [](const TempDir& d) {
                  std::string path = MakeHiveWithManyKeys(d);
                  std::string bytes = ReadFile(path);
                  // Overwrites bytes 100 to 4095: the 100-byte database header stays intact and
                  // the rest of the first page, where the schema lives, is garbage.
                  for (std::size_t i = 100; i < 4096 && i < bytes.size(); ++i) bytes[i] = '\xA5';
                  WriteFile(path, bytes);
                  return path;
                },
                "not a valid registry hive"},
        BadFile{"damaged key pages", [](const TempDir& d) {
                  std::string path = MakeHiveWithManyKeys(d);
                  std::string bytes = ReadFile(path);
                  // Only pages after the first are overwritten, so the file can still open and the
                  // damage shows up only when key pages are read.
                  for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
                  WriteFile(path, bytes);
                  return path;
                },
                "malformed"},
        BadFile{"a folder", [](const TempDir& d) { return d.path(); }, "cannot open"}),
    [](const ::testing::TestParamInfo<BadFile>& info) {
      std::string name;
      // Test parameter names may hold only letters, digits and underscores, so every other
      // character becomes an underscore, for example "a folder" becomes "a_folder".
      for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(HiveLocation, RegistryVariableFirstThenSystemHiveThenTheUsersStateFolder) {
  TempDir dir;
  const std::string writable = dir.File("system/registry.db");
  // A folder that cannot be made, even by root: its parent is a file.
  WriteFile(dir.File("plain-file"), "x");
  const std::string unwritable = dir.File("plain-file/qvltools/registry.db");

  // A set registry variable wins even though the system location could not be used.
  EXPECT_EQ(ChooseHiveLocation("/elsewhere/r.db", nullptr, "/home/u", unwritable).path, "/elsewhere/r.db");

  // With no variable and a writable system location, the path is used as given, its folder is
  // created and no notice is given.
  HiveLocation system = ChooseHiveLocation(nullptr, nullptr, "/home/u", writable);
  EXPECT_EQ(system.path, writable);
  EXPECT_TRUE(system.notice.empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("system")));

  // An empty variable counts as unset; the system location fails, so the state folder is used and
  // the notice names both paths on a single line.
  HiveLocation xdg = ChooseHiveLocation("", dir.File("state").c_str(), "/home/u", unwritable);
  EXPECT_EQ(xdg.path, dir.File("state/qvltools/registry.db"));
  EXPECT_NE(xdg.notice.find(unwritable), std::string::npos);
  EXPECT_NE(xdg.notice.find(xdg.path), std::string::npos);
  EXPECT_EQ(std::count(xdg.notice.begin(), xdg.notice.end(), '\n'), 0);

  // Unset or relative XDG_STATE_HOME: the home folder's .local/state.
  for (const char* state : {static_cast<const char*>(nullptr), "relative/state"}) {
    HiveLocation home = ChooseHiveLocation(nullptr, state, dir.File("home").c_str(), unwritable);
    EXPECT_EQ(home.path, dir.File("home/.local/state/qvltools/registry.db"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("home/.local/state/qvltools")));
  }
}

TEST(MachineHiveTest, OpensTheHiveTheEnvironmentNamesWithTheMachineKeys) {
  TempDir dir;
  const std::string path = dir.File("machine.db");
  setenv("QVL_REGISTRY", path.c_str(), 1);
  // Clears any cached hive so that MachineHive opens from the variable just set.
  SetMachineHive(nullptr);
  std::shared_ptr<Hive> hive = MachineHive();
  EXPECT_EQ(hive->path(), path);
  EXPECT_EQ(MachineHive(), hive);  // opened once
  Hive::KeyId key;
  // Both machine keys exist right after the first open, with nothing else written.
  EXPECT_EQ(hive->OpenKey(Hive::kRootKey, "System\\CurrentControlSet\\Services", &key), HiveStatus::kOk);
  EXPECT_EQ(hive->OpenKey(Hive::kRootKey, "Hardware\\DeviceMap", &key), HiveStatus::kOk);
  // Clearing the cache and the variable afterwards keeps later tests from getting a hive stored in
  // this test's temp directory.
  SetMachineHive(nullptr);
  unsetenv("QVL_REGISTRY");
}

}  // namespace
}  // namespace qvl::registry
