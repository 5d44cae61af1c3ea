// A hive: a tree of keys, each holding named values (a type and bytes), kept
// in one SQLite database file. The registry calls of both the tool and the
// driver sit on it; it knows nothing about what they store.
//
// Names of keys and values are case-insensitive (ASCII letters) and keep the
// case they were created with. Paths are backslash-separated key names below
// a base key; one trailing backslash is allowed, empty names are not.
//
// Every write is one transaction. The file is in WAL mode with a busy
// timeout, so several processes can use one hive at once. A file that cannot
// be opened or is not a hive leaves the hive unusable: every operation then
// fails with kUnavailable, the file is never written, and the reason is
// reported once on stderr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qvl::settings {

enum class HiveStatus {
  kOk,
  kNotFound,     // no such key or value
  kInvalidName,  // a malformed path or name
  kHasSubkeys,   // a key that still has subkeys cannot be deleted alone
  kKeyDeleted,   // the key was deleted after it was opened
  kAborted,      // a transaction body asked to roll back
  kIoError,      // the database failed (locked past the timeout, corrupt, disk)
  kUnavailable,  // the hive could not be opened
};

const char* HiveStatusText(HiveStatus status);

struct HiveValue {
  std::string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

enum class TxKind { kRead, kWrite };

class Hive {
 public:
  using KeyId = std::int64_t;
  static constexpr KeyId kRootKey = 1;
  static constexpr std::size_t kMaxKeyNameLength = 255;
  static constexpr std::size_t kMaxValueNameLength = 16383;
  static constexpr std::size_t kMaxDepth = 512;

  struct Options {
    int busyTimeoutMs = 10000;
  };

  // Opens (creating when missing) the hive file at `path`. Never null; check
  // usable().
  static std::shared_ptr<Hive> Open(const std::string& path, Options options);
  static std::shared_ptr<Hive> Open(const std::string& path) { return Open(path, Options()); }
  // A hive that lives only as long as the object; same behaviour, no file.
  static std::shared_ptr<Hive> OpenInMemory();

  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  bool usable() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }
  // Why the hive is unusable, or the last database error.
  std::string lastError() const;

  // Keys. `base` is kRootKey or a key found earlier; an empty path names
  // `base` itself.
  HiveStatus OpenKey(KeyId base, std::string_view path, KeyId* key);
  // Creates every missing level; `created` tells whether the last one was new.
  HiveStatus CreateKey(KeyId base, std::string_view path, KeyId* key, bool* created = nullptr);
  // Deletes the key at `path` below `base`, with its values; with
  // `withSubkeys` the whole tree below it, otherwise only a key without
  // subkeys. The root cannot be deleted.
  HiveStatus DeleteKey(KeyId base, std::string_view path, bool withSubkeys);
  // Subkeys in name order (case-insensitive); kNotFound past the last.
  HiveStatus EnumKey(KeyId key, std::size_t index, std::string* name);
  bool KeyExists(KeyId key);

  // Values.
  HiveStatus QueryValue(KeyId key, std::string_view name, HiveValue* value);
  HiveStatus SetValue(KeyId key, std::string_view name, std::uint32_t type, const void* data,
                      std::size_t size);
  HiveStatus DeleteValue(KeyId key, std::string_view name);
  // Values in the order they were first set; kNotFound past the last.
  HiveStatus EnumValue(KeyId key, std::size_t index, HiveValue* value);

  // Runs `body` in one transaction: every write inside commits together when
  // it returns true, and none does when it returns false (kAborted) or a
  // write inside hit a database error. Other threads wait until it ends.
  // Transactions nest: an inner one is part of the outer, and an inner one
  // that gives up rolls the outer one back too.
  HiveStatus Transact(TxKind kind, const std::function<bool()>& body);

  // Checks the database structure (tests and diagnostics).
  bool CheckIntegrity(std::string* report);

 private:
  class Statement;
  explicit Hive(std::string path);

  bool Initialise(const Options& options);
  void Fail(const std::string& message);
  HiveStatus DbError();
  sqlite3_stmt* Prepare(const char* sql);
  bool Exec(const char* sql);
  template <class Op>
  HiveStatus Write(Op&& op);
  template <class Op>
  HiveStatus Read(Op&& op);
  HiveStatus Resolve(KeyId base, const std::vector<std::string_view>& names, KeyId* key);
  HiveStatus FindChild(KeyId parent, std::string_view name, KeyId* child);
  HiveStatus ParentOf(KeyId key, KeyId* parent);
  HiveStatus ValueFromRow(Statement& row, int rc, KeyId key, HiveValue* value);

  std::string path_;
  sqlite3* db_ = nullptr;
  mutable std::recursive_mutex mutex_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  std::string error_;
  bool reported_ = false;
  int depth_ = 0;            // open Transact levels
  bool txFailed_ = false;    // a database error inside the open transaction
  bool txAborted_ = false;   // an inner transaction gave up
};

// Splits a backslash-separated path into key names. False when a name is
// empty or too long, the path starts with a backslash, or it is too deep.
bool SplitKeyPath(std::string_view path, std::vector<std::string_view>* names);

}  // namespace qvl::settings
