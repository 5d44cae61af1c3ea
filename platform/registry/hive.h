// A hive: a tree of keys, each holding named values (a type and bytes), kept
// in one SQLite database file. The registry calls of both the tool and the
// driver sit on it; it knows nothing about what they store.
//
// Names of keys and values are case-insensitive (ASCII letters) and keep the
// case they were created with. Paths are backslash-separated key names below
// a base key; one trailing backslash is allowed, empty names are not.
//
// Every read and every write is one transaction. A key found by path is
// remembered (KeyRef), so the next call on it needs no lookup of its own;
// whether the hive changed since is checked inside that call's transaction.
// A value read through a KeyRef is remembered too, and the next read of it
// is answered without a transaction as long as nothing can have changed:
// this connection wrote nothing since, and no connection committed to the
// file, which the header of the file's shared WAL index tells without a
// lock (every commit of every process rewrites it).
// Listing a key's values or subkeys reads them once and answers the
// following indices from that list while the hive stays unchanged, so a
// whole listing costs linear time. The file is in WAL mode with a busy
// timeout, so several processes can use one hive at once. A file that cannot
// be opened or is not a hive leaves the hive unusable: every operation then
// fails with kUnavailable, the file is never written, and the reason is
// reported once on stderr.
#pragma once

#include <array>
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

namespace qvl::registry {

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

// A moment of the hive as this connection sees it: the database's data
// version (commits of other connections) and this connection's own count of
// key deletions and rollbacks. Equal stamps mean every key still has the id
// it had.
struct HiveStamp {
  std::int64_t data = -1;
  std::uint64_t keys = 0;
  bool operator==(const HiveStamp&) const = default;
};

// A key held open by path from the root, as a registry handle holds it.
// `id` is what the path named when last checked; calls taking a KeyRef find
// it again when the hive may have changed since. Once a call has confirmed
// the key, the ref stays with that key: if it is deleted (even when a key of
// the same path comes back) calls fail with kKeyDeleted. A ref answered from
// the path cache is not confirmed yet; its first call looks at the path
// afresh, and a write through a ref made by CreateKey makes the key again
// when it was deleted meanwhile.
struct KeyRef {
  std::string path;  // below the root, without a trailing backslash
  std::int64_t id = 0;
  HiveStamp stamp;
  bool confirmed = false;
  bool create = false;
};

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

  // The same operations on a key held by a KeyRef, each one transaction (or
  // part of the open Transact). OpenKey and CreateKey of a path this
  // connection has already found need no transaction at all.
  HiveStatus OpenKey(std::string_view path, KeyRef* ref);
  HiveStatus CreateKey(std::string_view path, KeyRef* ref, bool* created = nullptr);
  HiveStatus QueryValue(KeyRef* ref, std::string_view name, HiveValue* value);
  HiveStatus SetValue(KeyRef* ref, std::string_view name, std::uint32_t type, const void* data,
                      std::size_t size);
  HiveStatus DeleteValue(KeyRef* ref, std::string_view name);
  HiveStatus EnumKey(KeyRef* ref, std::size_t index, std::string* name);
  HiveStatus EnumValue(KeyRef* ref, std::size_t index, HiveValue* value);
  // Confirms the key (for a Transact body that goes on with ref->id).
  HiveStatus CheckKey(KeyRef* ref);

  // Checks the database structure (tests and diagnostics).
  bool CheckIntegrity(std::string* report);

 private:
  class Statement;
  explicit Hive(std::string path);

  bool Initialise(const Options& options);
  void Fail(const std::string& message);
  HiveStatus DbError();
  sqlite3_stmt* Prepare(const char* sql);
  template <class Op>
  HiveStatus Write(Op&& op);
  template <class Op>
  HiveStatus Read(Op&& op);
  HiveStatus Resolve(KeyId base, const std::vector<std::string_view>& names, KeyId* key);
  HiveStatus FindChild(KeyId parent, std::string_view name, KeyId* child);
  HiveStatus ParentOf(KeyId key, KeyId* parent);
  HiveStatus ValueFromRow(Statement& row, int rc, KeyId key, HiveValue* value);
  bool Run(const char* sql);
  void RolledBack();
  HiveStatus ReadStamp(HiveStamp* stamp);
  HiveStatus Check(KeyRef* ref, bool write);
  HiveStatus CreatePath(KeyId base, const std::vector<std::string_view>& names, KeyId* key, bool* madeLast);
  void Remember(const std::string& path, KeyId key);
  struct Listing;
  HiveStatus List(KeyId key, bool values, const Listing** listing);
  HiveStatus EnumKeyIn(KeyId key, std::size_t index, std::string* name);
  HiveStatus EnumValueIn(KeyId key, std::size_t index, HiveValue* value);

  // The two copies of the WAL index header, as they were at one moment.
  using WalHeader = std::array<std::uint8_t, 96>;
  bool ReadWalHeader(WalHeader* header);
  struct CachedValue;
  const CachedValue* Cached(const KeyRef& ref, std::string_view name);
  void CacheValue(const WalHeader& before, std::uint64_t changesBefore, const KeyRef& ref,
                  std::string_view name, HiveStatus status, const HiveValue& value);

  std::string path_;
  sqlite3* db_ = nullptr;
  mutable std::recursive_mutex mutex_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  std::string error_;
  bool reported_ = false;
  int depth_ = 0;            // open Transact levels
  bool txFailed_ = false;    // a database error inside the open transaction
  bool txAborted_ = false;   // an inner transaction gave up

  // Paths found by this connection (folded to one case) and their keys, as
  // of cacheStamp_.
  std::unordered_map<std::string, KeyId> paths_;
  HiveStamp cacheStamp_;
  std::uint64_t keyChanges_ = 0;  // key deletions and rollbacks of this connection
  std::uint64_t changes_ = 0;     // every write and rollback of this connection
  std::unique_ptr<Listing> valueListing_, keyListing_;

  // Values read through KeyRefs (and values found missing), all as of one
  // moment: the WAL index header and this connection's count of changes
  // then, and the stamp the refs had.
  const volatile std::uint8_t* walIndex_ = nullptr;  // the file's shared WAL index, once mapped
  struct ValueCache;
  std::unique_ptr<ValueCache> values_;
};

// Splits a backslash-separated path into key names. False when a name is
// empty or too long, the path starts with a backslash, or it is too deep.
bool SplitKeyPath(std::string_view path, std::vector<std::string_view>* names);

}  // namespace qvl::registry
