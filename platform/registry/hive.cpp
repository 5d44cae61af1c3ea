#include "platform/registry/hive.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/text/quote.h"

namespace qvl::registry {
namespace {

// Marks a database as a hive, so that another program's database is never
// taken for one (and never changed).
constexpr int kApplicationId = 0x51564C48;  // "QVLH"
constexpr int kSchemaVersion = 2;

constexpr char kSchema[] =
    "CREATE TABLE keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE(parent, name));"
    "INSERT INTO keys(id, parent, name) VALUES(1, NULL, '');"
    "CREATE TABLE vals("
    "  id INTEGER PRIMARY KEY,"
    "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key, name));"
    "CREATE TABLE key_ids(next INTEGER NOT NULL);"
    "INSERT INTO key_ids VALUES(2);"
    "PRAGMA application_id = 1364610120;"
    "PRAGMA user_version = 2;";

// Format 1 let a new key take the id of a deleted one, so a handle of the
// deleted key would have reached the new one. Key ids now only grow.
constexpr char kUpgradeFrom1[] =
    "CREATE TABLE key_ids(next INTEGER NOT NULL);"
    "INSERT INTO key_ids SELECT max(id) + 1 FROM keys;"
    "PRAGMA user_version = 2;";
static_assert(kApplicationId == 1364610120);

constexpr char kFindChild[] = "SELECT id FROM keys WHERE parent = ?1 AND name = ?2";
constexpr char kKeyExists[] = "SELECT 1 FROM keys WHERE id = ?1";
constexpr char kParentOf[] = "SELECT parent FROM keys WHERE id = ?1";
constexpr char kInsertKey[] = "INSERT INTO keys(id, parent, name) SELECT next, ?1, ?2 FROM key_ids";
constexpr char kNextKeyId[] = "UPDATE key_ids SET next = next + 1";
constexpr char kDeleteKey[] = "DELETE FROM keys WHERE id = ?1";
constexpr char kHasSubkeys[] = "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1";
constexpr char kQueryValue[] = "SELECT name, type, data FROM vals WHERE key = ?1 AND name = ?2";
constexpr char kSetValue[] =
    "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
    "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data";
constexpr char kDeleteValue[] = "DELETE FROM vals WHERE key = ?1 AND name = ?2";
constexpr char kListKeys[] = "SELECT name FROM keys WHERE parent = ?1 ORDER BY name COLLATE NOCASE, id";
constexpr char kListValues[] = "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id";
constexpr char kDataVersion[] = "PRAGMA data_version";
constexpr char kBegin[] = "BEGIN";
constexpr char kBeginWrite[] = "BEGIN IMMEDIATE";
constexpr char kCommit[] = "COMMIT";
constexpr char kRollback[] = "ROLLBACK";
constexpr char kSavepoint[] = "SAVEPOINT hive_write";
constexpr char kRelease[] = "RELEASE hive_write";
constexpr char kRollbackTo[] = "ROLLBACK TO hive_write";

// Paths this many apart are more than any user of the cache keeps open.
constexpr std::size_t kMaxCachedPaths = 4096;
// Settings are a few bytes each; big values are read afresh every time.
constexpr std::size_t kMaxCachedValues = 1024;
constexpr std::size_t kMaxCachedValueSize = 4096;
// The size SQLite maps the WAL index in, region by region; the header is at
// the start of the first.
constexpr int kWalIndexRegion = 32768;
constexpr std::size_t kWalHeaderCopy = 48;
constexpr std::size_t kWalHeaderInitFlag = 12;

bool ValidValueName(std::string_view name) { return name.size() <= Hive::kMaxValueNameLength; }

// The names joined again: the path as a KeyRef keeps it.
std::string JoinNames(const std::vector<std::string_view>& names) {
  std::string path;
  for (std::string_view name : names) {
    if (!path.empty()) path += '\\';
    path.append(name);
  }
  return path;
}

// A path in one case, as the database compares names (ASCII only).
std::string Fold(std::string_view path) {
  std::string folded(path);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace

// A cached statement, reset and unbound when the scope ends.
class Hive::Statement {
 public:
  Statement(Hive& hive, const char* sql) : stmt_(hive.Prepare(sql)) {}
  ~Statement() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& Bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int index, const void* data, std::size_t size) {
    // A zero-length blob must still be a blob, not NULL.
    static const std::uint8_t kEmpty = 0;
    sqlite3_bind_blob(stmt_, index, size ? data : &kEmpty, static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return sqlite3_step(stmt_); }
  std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string Text(int column) {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
  }
  std::vector<std::uint8_t> Blob(int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
  }

 private:
  sqlite3_stmt* stmt_;
};

// A key's values or subkeys in enumeration order, as read at one moment.
struct Hive::Listing {
  KeyId key = 0;
  std::int64_t data = -1;
  std::uint64_t changes = 0;
  std::vector<HiveValue> values;
  std::vector<std::string> names;
};

// A value as read, or the note that there was none.
struct Hive::CachedValue {
  bool found = false;
  HiveValue value;
};

struct Hive::ValueCache {
  struct Entry {
    KeyId key;
    std::string name;  // folded
    bool operator==(const Entry&) const = default;
  };
  struct EntryHash {
    std::size_t operator()(const Entry& entry) const {
      return std::hash<std::string>()(entry.name) ^ std::hash<KeyId>()(entry.key) * 0x9E3779B97F4A7C15ull;
    }
  };
  WalHeader wal{};
  std::uint64_t changes = 0;
  HiveStamp stamp;
  std::unordered_map<Entry, CachedValue, EntryHash> entries;
};

const char* HiveStatusText(HiveStatus status) {
  switch (status) {
    case HiveStatus::kOk: return "success";
    case HiveStatus::kNotFound: return "not found";
    case HiveStatus::kInvalidName: return "invalid name";
    case HiveStatus::kHasSubkeys: return "key has subkeys";
    case HiveStatus::kKeyDeleted: return "key was deleted";
    case HiveStatus::kAborted: return "transaction rolled back";
    case HiveStatus::kIoError: return "registry hive error";
    case HiveStatus::kUnavailable: return "registry hive unavailable";
  }
  return "unknown";
}

bool SplitKeyPath(std::string_view path, std::vector<std::string_view>* names) {
  names->clear();
  if (path.empty()) return true;
  if (path.front() == '\\') return false;
  if (path.back() == '\\') path.remove_suffix(1);
  while (true) {
    std::size_t end = path.find('\\');
    std::string_view name = path.substr(0, end);
    if (name.empty() || name.size() > Hive::kMaxKeyNameLength) return false;
    names->push_back(name);
    if (names->size() > Hive::kMaxDepth) return false;
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

Hive::Hive(std::string path) : path_(std::move(path)) {}

Hive::~Hive() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (db_ != nullptr) sqlite3_close(db_);
}

std::shared_ptr<Hive> Hive::Open(const std::string& path, Options options) {
  std::shared_ptr<Hive> hive(new Hive(path));
  hive->Initialise(options);
  return hive;
}

std::shared_ptr<Hive> Hive::OpenInMemory() { return Open(":memory:"); }

void Hive::Fail(const std::string& message) {
  error_ = message;
  if (!reported_) {
    reported_ = true;
    std::fprintf(stderr, "registry hive %s: %s\n", text::Quote(path_).c_str(), message.c_str());
  }
}

HiveStatus Hive::DbError() {
  Fail(sqlite3_errmsg(db_));
  if (depth_ > 0) txFailed_ = true;
  return HiveStatus::kIoError;
}

std::string Hive::lastError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool Hive::Initialise(const Options& options) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Fail(std::string("cannot open: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, options.busyTimeoutMs);

  auto query_int = [db](const char* sql, int* out) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        *out = sqlite3_column_int(stmt, 0);
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(stmt);
    return rc;
  };
  auto reject = [&](const std::string& why) {
    Fail(why);
    sqlite3_close(db);
    return false;
  };

  // Look before writing anything: a file that is not a hive stays as it is.
  int application_id = 0, objects = 0, version = 0;
  if (query_int("SELECT count(*) FROM sqlite_master", &objects) != SQLITE_OK ||
      query_int("PRAGMA application_id", &application_id) != SQLITE_OK ||
      query_int("PRAGMA user_version", &version) != SQLITE_OK) {
    return reject(std::string("not a valid registry hive: ") + sqlite3_errmsg(db));
  }
  if (application_id != kApplicationId && !(application_id == 0 && objects == 0)) {
    return reject("not a registry hive (a database of another kind)");
  }
  if (application_id == kApplicationId && version > kSchemaVersion) {
    return reject("written by a newer version (format " + std::to_string(version) + ")");
  }

  if (application_id == 0) {
    // New file. Check again under the write lock: another process may be
    // creating the same hive right now.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return reject(std::string("cannot create: ") + sqlite3_errmsg(db));
    }
    query_int("PRAGMA application_id", &application_id);
    query_int("SELECT count(*) FROM sqlite_master", &objects);
    if (application_id == 0 && objects == 0) {
      if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string why = sqlite3_errmsg(db);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return reject("cannot create: " + why);
      }
    } else if (application_id != kApplicationId) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return reject("not a registry hive (a database of another kind)");
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string why = sqlite3_errmsg(db);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return reject("cannot create: " + why);
    }
  } else if (version < kSchemaVersion) {
    // Upgrade under the write lock, checking again: another process may be
    // upgrading the same file right now.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return reject(std::string("cannot upgrade format ") + std::to_string(version) + ": " + sqlite3_errmsg(db));
    }
    query_int("PRAGMA user_version", &version);
    if ((version == 1 && sqlite3_exec(db, kUpgradeFrom1, nullptr, nullptr, nullptr) != SQLITE_OK) ||
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string why = sqlite3_errmsg(db);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return reject("cannot upgrade format 1: " + why);
    }
  }

  // WAL lets the tool and the daemon read while the other writes. Only a
  // process-local database has no WAL; another process switching the same
  // file at the same moment is fine too.
  if (path_ != ":memory:") {
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* mode = sqlite3_column_text(stmt, 0);
      wal = mode != nullptr && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
    }
    sqlite3_finalize(stmt);
    if (!wal) return reject(std::string("cannot switch to WAL mode: ") + sqlite3_errmsg(db));
  }
  // NORMAL in WAL mode: a crashed or killed process loses nothing it
  // committed; only a power loss can drop the last commits, as a lazily
  // flushed registry would.
  if (sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    return reject(sqlite3_errmsg(db));
  }
  db_ = db;
  return true;
}

sqlite3_stmt* Hive::Prepare(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

// Transaction control, prepared once like every other statement.
bool Hive::Run(const char* sql) {
  Statement statement(*this, sql);
  if (!statement.ok()) return false;
  int rc = statement.Step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// Whatever this connection wrote in the rolled-back part is gone again,
// keys included: nothing remembered from it may be used.
void Hive::RolledBack() {
  ++keyChanges_;
  ++changes_;
  paths_.clear();
}

// One write: its own transaction, or a savepoint inside an open Transact, so
// that a failing write never leaves half of itself behind.
template <class Op>
HiveStatus Hive::Write(Op&& op) {
  if (!usable()) return HiveStatus::kUnavailable;
  const bool outer = depth_ == 0;
  ++changes_;
  if (!Run(outer ? kBeginWrite : kSavepoint)) return DbError();
  HiveStatus status = op();
  if (status == HiveStatus::kOk) {
    if (Run(outer ? kCommit : kRelease)) return status;
    status = DbError();
  }
  if (outer) {
    if (!sqlite3_get_autocommit(db_)) Run(kRollback);
  } else {
    Run(kRollbackTo);
    Run(kRelease);
  }
  RolledBack();
  return status;
}

// Several reads as one: a path resolves against one state of the file, and
// takes the file's read lock once rather than once per level.
template <class Op>
HiveStatus Hive::Read(Op&& op) {
  if (depth_ > 0) return op();
  if (!Run(kBegin)) return DbError();
  HiveStatus status = op();
  if (!Run(kCommit)) {
    Run(kRollback);
    if (status == HiveStatus::kOk) status = DbError();
  }
  return status;
}

// Inside a transaction: the moment it sees. Paths remembered at another
// moment are forgotten, since another connection may have moved keys.
HiveStatus Hive::ReadStamp(HiveStamp* stamp) {
  Statement version(*this, kDataVersion);
  if (!version.ok() || version.Step() != SQLITE_ROW) return DbError();
  stamp->data = version.Int(0);
  stamp->keys = keyChanges_;
  if (!(cacheStamp_ == *stamp)) {
    paths_.clear();
    cacheStamp_ = *stamp;
  }
  return HiveStatus::kOk;
}

void Hive::Remember(const std::string& path, KeyId key) {
  if (paths_.size() >= kMaxCachedPaths) paths_.clear();
  paths_[Fold(path)] = key;
}

HiveStatus Hive::FindChild(KeyId parent, std::string_view name, KeyId* child) {
  Statement find(*this, kFindChild);
  if (!find.ok()) return DbError();
  find.Bind(1, parent).Bind(2, name);
  int rc = find.Step();
  if (rc == SQLITE_ROW) {
    *child = find.Int(0);
    return HiveStatus::kOk;
  }
  return rc == SQLITE_DONE ? HiveStatus::kNotFound : DbError();
}

bool Hive::KeyExists(KeyId key) {
  std::lock_guard lock(mutex_);
  if (!usable()) return false;
  Statement exists(*this, kKeyExists);
  if (!exists.ok()) return false;
  return exists.Bind(1, key).Step() == SQLITE_ROW;
}

HiveStatus Hive::ParentOf(KeyId key, KeyId* parent) {
  Statement query(*this, kParentOf);
  if (!query.ok()) return DbError();
  int rc = query.Bind(1, key).Step();
  if (rc == SQLITE_DONE) return HiveStatus::kKeyDeleted;
  if (rc != SQLITE_ROW) return DbError();
  *parent = query.IsNull(0) ? 0 : query.Int(0);
  return HiveStatus::kOk;
}

HiveStatus Hive::Resolve(KeyId base, const std::vector<std::string_view>& names, KeyId* key) {
  if (names.empty()) {
    KeyId parent;
    HiveStatus status = ParentOf(base, &parent);
    if (status != HiveStatus::kOk) return status;
    *key = base;
    return HiveStatus::kOk;
  }
  KeyId current = base;
  for (std::string_view name : names) {
    HiveStatus status = FindChild(current, name, &current);
    if (status != HiveStatus::kOk) return status;
  }
  *key = current;
  return HiveStatus::kOk;
}

HiveStatus Hive::OpenKey(KeyId base, std::string_view path, KeyId* key) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  std::vector<std::string_view> names;
  if (!SplitKeyPath(path, &names)) return HiveStatus::kInvalidName;
  return Read([&] { return Resolve(base, names, key); });
}

HiveStatus Hive::CreateKey(KeyId base, std::string_view path, KeyId* key, bool* created) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  std::vector<std::string_view> names;
  if (!SplitKeyPath(path, &names)) return HiveStatus::kInvalidName;
  if (created) *created = false;
  // Most calls find the key already there and need no write lock.
  KeyId found;
  HiveStatus status = Read([&] { return Resolve(base, names, &found); });
  if (status == HiveStatus::kOk) {
    *key = found;
    return status;
  }
  if (status != HiveStatus::kNotFound) return status;

  bool made_last = false;
  status = Write([&] { return CreatePath(base, names, &found, &made_last); });
  if (status == HiveStatus::kOk) {
    *key = found;
    if (created) *created = made_last;
  }
  return status;
}

// Inside a write transaction: finds or makes every level below `base`.
HiveStatus Hive::CreatePath(KeyId base, const std::vector<std::string_view>& names, KeyId* key,
                            bool* madeLast) {
  KeyId parent;
  HiveStatus s = ParentOf(base, &parent);
  if (s != HiveStatus::kOk) return s;
  KeyId current = base;
  *madeLast = false;
  for (std::string_view name : names) {
    KeyId child;
    s = FindChild(current, name, &child);
    *madeLast = false;
    if (s == HiveStatus::kNotFound) {
      Statement insert(*this, kInsertKey);
      if (!insert.ok() || insert.Bind(1, current).Bind(2, name).Step() != SQLITE_DONE) {
        return DbError();
      }
      Statement next(*this, kNextKeyId);
      if (!next.ok() || next.Step() != SQLITE_DONE) return DbError();
      child = sqlite3_last_insert_rowid(db_);
      *madeLast = true;
    } else if (s != HiveStatus::kOk) {
      return s;
    }
    current = child;
  }
  *key = current;
  return HiveStatus::kOk;
}

HiveStatus Hive::DeleteKey(KeyId base, std::string_view path, bool withSubkeys) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  std::vector<std::string_view> names;
  if (!SplitKeyPath(path, &names)) return HiveStatus::kInvalidName;
  return Write([&] {
    KeyId key;
    HiveStatus s = Resolve(base, names, &key);
    if (s != HiveStatus::kOk) return s;
    if (key == kRootKey) return HiveStatus::kInvalidName;
    if (!withSubkeys) {
      Statement has(*this, kHasSubkeys);
      if (!has.ok()) return DbError();
      int rc = has.Bind(1, key).Step();
      if (rc == SQLITE_ROW) return HiveStatus::kHasSubkeys;
      if (rc != SQLITE_DONE) return DbError();
    }
    // Subkeys and values go with it (ON DELETE CASCADE).
    Statement remove(*this, kDeleteKey);
    if (!remove.ok() || remove.Bind(1, key).Step() != SQLITE_DONE) return DbError();
    // Remembered paths may lead into what went.
    ++keyChanges_;
    paths_.clear();
    return HiveStatus::kOk;
  });
}

HiveStatus Hive::EnumKey(KeyId key, std::size_t index, std::string* name) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  return Read([&] { return EnumKeyIn(key, index, name); });
}

// Inside a transaction: the listing of `key`, read anew only when this
// connection wrote or another one committed since it was read. Enumerating
// by index thus reads each key once, not once per index.
HiveStatus Hive::List(KeyId key, bool values, const Listing** listing) {
  HiveStamp stamp;
  HiveStatus s = ReadStamp(&stamp);
  if (s != HiveStatus::kOk) return s;
  std::unique_ptr<Listing>& slot = values ? valueListing_ : keyListing_;
  if (slot && slot->key == key && slot->data == stamp.data && slot->changes == changes_) {
    *listing = slot.get();
    return HiveStatus::kOk;
  }
  slot.reset();
  auto fresh = std::make_unique<Listing>();
  fresh->key = key;
  fresh->data = stamp.data;
  fresh->changes = changes_;
  Statement list(*this, values ? kListValues : kListKeys);
  if (!list.ok()) return DbError();
  list.Bind(1, key);
  int rc;
  while ((rc = list.Step()) == SQLITE_ROW) {
    if (values) {
      fresh->values.push_back({list.Text(0), static_cast<std::uint32_t>(list.Int(1)), list.Blob(2)});
    } else {
      fresh->names.push_back(list.Text(0));
    }
  }
  if (rc != SQLITE_DONE) return DbError();
  if (fresh->values.empty() && fresh->names.empty()) {
    KeyId parent;
    s = ParentOf(key, &parent);  // an empty listing of a key that is gone
    if (s != HiveStatus::kOk) return s;
  }
  slot = std::move(fresh);
  *listing = slot.get();
  return HiveStatus::kOk;
}

HiveStatus Hive::EnumKeyIn(KeyId key, std::size_t index, std::string* name) {
  const Listing* listing = nullptr;
  HiveStatus s = List(key, false, &listing);
  if (s != HiveStatus::kOk) return s;
  if (index >= listing->names.size()) return HiveStatus::kNotFound;
  *name = listing->names[index];
  return HiveStatus::kOk;
}

HiveStatus Hive::EnumValueIn(KeyId key, std::size_t index, HiveValue* value) {
  const Listing* listing = nullptr;
  HiveStatus s = List(key, true, &listing);
  if (s != HiveStatus::kOk) return s;
  if (index >= listing->values.size()) return HiveStatus::kNotFound;
  *value = listing->values[index];
  return HiveStatus::kOk;
}

HiveStatus Hive::QueryValue(KeyId key, std::string_view name, HiveValue* value) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  if (!ValidValueName(name)) return HiveStatus::kInvalidName;
  Statement query(*this, kQueryValue);
  if (!query.ok()) return DbError();
  return ValueFromRow(query, query.Bind(1, key).Bind(2, name).Step(), key, value);
}

HiveStatus Hive::SetValue(KeyId key, std::string_view name, std::uint32_t type, const void* data,
                          std::size_t size) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  if (!ValidValueName(name)) return HiveStatus::kInvalidName;
  return Write([&] {
    KeyId parent;
    HiveStatus s = ParentOf(key, &parent);
    if (s != HiveStatus::kOk) return s;
    Statement set(*this, kSetValue);
    if (!set.ok()) return DbError();
    set.Bind(1, key).Bind(2, name).Bind(3, static_cast<std::int64_t>(type)).BindBlob(4, data, size);
    return set.Step() == SQLITE_DONE ? HiveStatus::kOk : DbError();
  });
}

HiveStatus Hive::DeleteValue(KeyId key, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  if (!ValidValueName(name)) return HiveStatus::kInvalidName;
  return Write([&] {
    KeyId parent;
    HiveStatus s = ParentOf(key, &parent);
    if (s != HiveStatus::kOk) return s;
    Statement remove(*this, kDeleteValue);
    if (!remove.ok() || remove.Bind(1, key).Bind(2, name).Step() != SQLITE_DONE) return DbError();
    return sqlite3_changes(db_) > 0 ? HiveStatus::kOk : HiveStatus::kNotFound;
  });
}

HiveStatus Hive::EnumValue(KeyId key, std::size_t index, HiveValue* value) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  return Read([&] { return EnumValueIn(key, index, value); });
}

// A value row fills `value`. No row means no such value, unless the key
// itself is gone, which the caller hears about instead.
HiveStatus Hive::ValueFromRow(Statement& row, int rc, KeyId key, HiveValue* value) {
  if (rc == SQLITE_ROW) {
    value->name = row.Text(0);
    value->type = static_cast<std::uint32_t>(row.Int(1));
    value->data = row.Blob(2);
    return HiveStatus::kOk;
  }
  if (rc != SQLITE_DONE) return DbError();
  KeyId parent;
  HiveStatus s = ParentOf(key, &parent);
  return s == HiveStatus::kOk ? HiveStatus::kNotFound : s;
}

HiveStatus Hive::Transact(TxKind kind, const std::function<bool()>& body) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  if (depth_ > 0) {
    ++depth_;
    bool ok = body();
    --depth_;
    if (!ok) txAborted_ = true;
    return ok ? HiveStatus::kOk : HiveStatus::kAborted;
  }
  if (kind == TxKind::kWrite) ++changes_;
  if (!Run(kind == TxKind::kWrite ? kBeginWrite : kBegin)) return DbError();
  depth_ = 1;
  txFailed_ = false;
  txAborted_ = false;
  bool ok = body();
  depth_ = 0;
  HiveStatus status = HiveStatus::kOk;
  if (txFailed_) {
    status = HiveStatus::kIoError;
  } else if (!ok || txAborted_) {
    status = HiveStatus::kAborted;
  } else if (!Run(kCommit)) {
    status = DbError();
  }
  if (status != HiveStatus::kOk) {
    if (!sqlite3_get_autocommit(db_)) Run(kRollback);
    RolledBack();
  }
  return status;
}

// Keys held by path. A path this connection found since its last key
// deletion or rollback is answered from paths_ without a transaction; the
// key's first call then checks it in its own transaction (Check).

HiveStatus Hive::OpenKey(std::string_view path, KeyRef* ref) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  std::vector<std::string_view> names;
  if (!SplitKeyPath(path, &names)) return HiveStatus::kInvalidName;
  std::string canonical = JoinNames(names);
  if (cacheStamp_.keys == keyChanges_) {
    auto it = paths_.find(Fold(canonical));
    if (it != paths_.end()) {
      *ref = KeyRef{std::move(canonical), it->second, cacheStamp_, false, false};
      return HiveStatus::kOk;
    }
  }
  KeyId key;
  HiveStamp stamp;
  HiveStatus status = Read([&] {
    HiveStatus s = ReadStamp(&stamp);
    if (s == HiveStatus::kOk) s = Resolve(kRootKey, names, &key);
    if (s == HiveStatus::kOk) Remember(canonical, key);
    return s;
  });
  if (status == HiveStatus::kOk) *ref = KeyRef{std::move(canonical), key, stamp, true, false};
  return status;
}

HiveStatus Hive::CreateKey(std::string_view path, KeyRef* ref, bool* created) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  std::vector<std::string_view> names;
  if (!SplitKeyPath(path, &names)) return HiveStatus::kInvalidName;
  std::string canonical = JoinNames(names);
  if (created) *created = false;
  if (cacheStamp_.keys == keyChanges_) {
    auto it = paths_.find(Fold(canonical));
    if (it != paths_.end()) {
      *ref = KeyRef{std::move(canonical), it->second, cacheStamp_, false, true};
      return HiveStatus::kOk;
    }
  }
  KeyId key;
  HiveStamp stamp;
  bool made = false;
  // Most calls find the key already there and need no write lock.
  HiveStatus status = Read([&] {
    HiveStatus s = ReadStamp(&stamp);
    if (s == HiveStatus::kOk) s = Resolve(kRootKey, names, &key);
    return s;
  });
  if (status == HiveStatus::kNotFound) {
    status = Write([&] {
      HiveStatus s = ReadStamp(&stamp);
      return s == HiveStatus::kOk ? CreatePath(kRootKey, names, &key, &made) : s;
    });
  }
  if (status != HiveStatus::kOk) return status;
  Remember(canonical, key);
  if (created) *created = made;
  *ref = KeyRef{std::move(canonical), key, stamp, true, true};
  return status;
}

// Inside a transaction: makes sure ref->id is the key the ref stands for.
// Nothing is looked up while the hive is as it was when the id was known.
HiveStatus Hive::Check(KeyRef* ref, bool write) {
  HiveStamp stamp;
  HiveStatus s = ReadStamp(&stamp);
  if (s != HiveStatus::kOk) return s;
  if (ref->id != 0 && ref->stamp == stamp) {
    ref->confirmed = true;
    return HiveStatus::kOk;
  }
  std::vector<std::string_view> names;
  if (!SplitKeyPath(ref->path, &names)) return HiveStatus::kInvalidName;
  KeyId key;
  s = Resolve(kRootKey, names, &key);
  if (s == HiveStatus::kNotFound) {
    // The key went after it was found. A ref from the cache that stands for
    // a creation makes it again, as the creation would have done now.
    if (ref->confirmed || !ref->create || !write) return HiveStatus::kKeyDeleted;
    bool made = false;
    s = CreatePath(kRootKey, names, &key, &made);
  }
  if (s != HiveStatus::kOk) return s;
  if (ref->confirmed && key != ref->id) return HiveStatus::kKeyDeleted;
  ref->id = key;
  ref->stamp = stamp;
  ref->confirmed = true;
  Remember(ref->path, key);
  return HiveStatus::kOk;
}

HiveStatus Hive::CheckKey(KeyRef* ref) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  return Read([&] { return Check(ref, false); });
}

HiveStatus Hive::QueryValue(KeyRef* ref, std::string_view name, HiveValue* value) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  if (!ValidValueName(name)) return HiveStatus::kInvalidName;
  if (const CachedValue* cached = Cached(*ref, name)) {
    // Nothing changed since the ref's stamp: Check would confirm it as is.
    ref->confirmed = true;
    if (!cached->found) return HiveStatus::kNotFound;
    *value = cached->value;
    return HiveStatus::kOk;
  }
  // The header is read before the transaction starts, so that what the
  // transaction sees is at least as new as the moment the cache records.
  WalHeader before;
  const std::uint64_t changes_before = changes_;
  const bool cacheable = depth_ == 0 && ReadWalHeader(&before);
  HiveStatus status = Read([&] {
    HiveStatus s = Check(ref, false);
    if (s != HiveStatus::kOk) return s;
    Statement query(*this, kQueryValue);
    if (!query.ok()) return DbError();
    int rc = query.Bind(1, ref->id).Bind(2, name).Step();
    if (rc == SQLITE_DONE) return HiveStatus::kNotFound;
    return ValueFromRow(query, rc, ref->id, value);
  });
  if (cacheable) CacheValue(before, changes_before, *ref, name, status, *value);
  return status;
}

// The WAL index is shared memory that SQLite maps for every connection to
// the file; its first 96 bytes are two copies of a header that a committing
// writer rewrites, the second copy first, before it lets go of the write
// lock. Reading them takes no lock and cannot go wrong in a harmful way: a
// writer caught in the middle leaves copies that differ from each other or
// from the ones remembered, and then the value is read from the file. The
// mapping lasts as long as the connection, whose journal mode never changes
// after opening. An in-memory hive has no other connection, and its header
// never changes.
__attribute__((no_sanitize("thread"))) bool Hive::ReadWalHeader(WalHeader* header) {
  if (path_ == ":memory:") {
    header->fill(0);
    return true;
  }
  if (walIndex_ == nullptr) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
      return false;
    }
    // Without extending: a file whose WAL index is not set up yet has no
    // region to map, and the next read tries again.
    volatile void* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, kWalIndexRegion, 0, &region) != SQLITE_OK || region == nullptr) {
      return false;
    }
    walIndex_ = static_cast<const volatile std::uint8_t*>(region);
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < header->size(); ++i) (*header)[i] = walIndex_[i];
  return (*header)[kWalHeaderInitFlag] == 1 &&
         std::equal(header->begin(), header->begin() + kWalHeaderCopy, header->begin() + kWalHeaderCopy);
}

// The value `name` of the ref's key as remembered, when nothing can have
// changed since: no write or rollback of this connection, no commit of any
// connection to the file, and the ref stamped at that moment.
const Hive::CachedValue* Hive::Cached(const KeyRef& ref, std::string_view name) {
  if (!values_ || depth_ > 0 || ref.id == 0 || values_->changes != changes_ || !(values_->stamp == ref.stamp)) {
    return nullptr;
  }
  auto it = values_->entries.find(ValueCache::Entry{ref.id, Fold(name)});
  if (it == values_->entries.end()) return nullptr;
  WalHeader now;
  if (!ReadWalHeader(&now) || now != values_->wal) {
    values_.reset();
    return nullptr;
  }
  return &it->second;
}

// Remembers what a read outside any transaction found, as of the header
// read before it began.
void Hive::CacheValue(const WalHeader& before, std::uint64_t changesBefore, const KeyRef& ref,
                      std::string_view name, HiveStatus status, const HiveValue& value) {
  if (status != HiveStatus::kOk && status != HiveStatus::kNotFound) return;
  if (changesBefore != changes_ || ref.id == 0) return;
  if (status == HiveStatus::kOk && value.data.size() > kMaxCachedValueSize) return;
  if (!values_ || values_->wal != before || values_->changes != changes_ || !(values_->stamp == ref.stamp)) {
    values_ = std::make_unique<ValueCache>();
    values_->wal = before;
    values_->changes = changes_;
    values_->stamp = ref.stamp;
  }
  if (values_->entries.size() >= kMaxCachedValues) values_->entries.clear();
  CachedValue& entry = values_->entries[ValueCache::Entry{ref.id, Fold(name)}];
  entry.found = status == HiveStatus::kOk;
  entry.value = entry.found ? value : HiveValue();
}

HiveStatus Hive::SetValue(KeyRef* ref, std::string_view name, std::uint32_t type, const void* data,
                          std::size_t size) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  if (!ValidValueName(name)) return HiveStatus::kInvalidName;
  return Write([&] {
    HiveStatus s = Check(ref, true);
    if (s != HiveStatus::kOk) return s;
    Statement set(*this, kSetValue);
    if (!set.ok()) return DbError();
    set.Bind(1, ref->id).Bind(2, name).Bind(3, static_cast<std::int64_t>(type)).BindBlob(4, data, size);
    return set.Step() == SQLITE_DONE ? HiveStatus::kOk : DbError();
  });
}

HiveStatus Hive::DeleteValue(KeyRef* ref, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  if (!ValidValueName(name)) return HiveStatus::kInvalidName;
  return Write([&] {
    HiveStatus s = Check(ref, true);
    if (s != HiveStatus::kOk) return s;
    Statement remove(*this, kDeleteValue);
    if (!remove.ok() || remove.Bind(1, ref->id).Bind(2, name).Step() != SQLITE_DONE) return DbError();
    return sqlite3_changes(db_) > 0 ? HiveStatus::kOk : HiveStatus::kNotFound;
  });
}

HiveStatus Hive::EnumKey(KeyRef* ref, std::size_t index, std::string* name) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  return Read([&] {
    HiveStatus s = Check(ref, false);
    return s == HiveStatus::kOk ? EnumKeyIn(ref->id, index, name) : s;
  });
}

HiveStatus Hive::EnumValue(KeyRef* ref, std::size_t index, HiveValue* value) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  return Read([&] {
    HiveStatus s = Check(ref, false);
    return s == HiveStatus::kOk ? EnumValueIn(ref->id, index, value) : s;
  });
}

bool Hive::CheckIntegrity(std::string* report) {
  std::lock_guard lock(mutex_);
  if (!usable()) {
    *report = error_;
    return false;
  }
  report->clear();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
    *report = sqlite3_errmsg(db_);
    return false;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* line = sqlite3_column_text(stmt, 0);
    if (line) *report += reinterpret_cast<const char*>(line);
  }
  sqlite3_finalize(stmt);
  if (*report != "ok") return false;
  // Every value and every key but the root must hang off an existing key.
  if (sqlite3_prepare_v2(db_, "PRAGMA foreign_key_check", -1, &stmt, nullptr) != SQLITE_OK) {
    *report = sqlite3_errmsg(db_);
    return false;
  }
  bool orphans = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  if (orphans) *report = "orphaned keys or values";
  return !orphans;
}

}  // namespace qvl::registry
