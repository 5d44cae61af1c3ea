#include "platform/registry/hive.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

namespace qvl::settings {
namespace {

// Marks a database as a hive, so that another program's database is never
// taken for one (and never changed).
constexpr int kApplicationId = 0x51564C48;  // "QVLH"
constexpr int kSchemaVersion = 1;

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
    "PRAGMA application_id = 1364610120;"
    "PRAGMA user_version = 1;";
static_assert(kApplicationId == 1364610120);

constexpr char kFindChild[] = "SELECT id FROM keys WHERE parent = ?1 AND name = ?2";
constexpr char kKeyExists[] = "SELECT 1 FROM keys WHERE id = ?1";
constexpr char kParentOf[] = "SELECT parent FROM keys WHERE id = ?1";
constexpr char kInsertKey[] = "INSERT INTO keys(parent, name) VALUES(?1, ?2)";
constexpr char kDeleteKey[] = "DELETE FROM keys WHERE id = ?1";
constexpr char kHasSubkeys[] = "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1";
constexpr char kEnumKey[] =
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY name COLLATE NOCASE, id LIMIT 1 OFFSET ?2";
constexpr char kQueryValue[] = "SELECT name, type, data FROM vals WHERE key = ?1 AND name = ?2";
constexpr char kSetValue[] =
    "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
    "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data";
constexpr char kDeleteValue[] = "DELETE FROM vals WHERE key = ?1 AND name = ?2";
constexpr char kEnumValue[] =
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2";

bool ValidValueName(std::string_view name) { return name.size() <= Hive::kMaxValueNameLength; }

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
    std::fprintf(stderr, "registry hive %s: %s\n", path_.c_str(), message.c_str());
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

bool Hive::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// One write: its own transaction, or a savepoint inside an open Transact, so
// that a failing write never leaves half of itself behind.
template <class Op>
HiveStatus Hive::Write(Op&& op) {
  if (!usable()) return HiveStatus::kUnavailable;
  const bool outer = depth_ == 0;
  if (!Exec(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT hive_write")) return DbError();
  HiveStatus status = op();
  if (status == HiveStatus::kOk) {
    if (Exec(outer ? "COMMIT" : "RELEASE hive_write")) return status;
    status = DbError();
  }
  if (outer) {
    if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
  } else {
    Exec("ROLLBACK TO hive_write");
    Exec("RELEASE hive_write");
  }
  return status;
}

// Several reads as one: a path resolves against one state of the file, and
// takes the file's read lock once rather than once per level.
template <class Op>
HiveStatus Hive::Read(Op&& op) {
  if (depth_ > 0) return op();
  if (!Exec("BEGIN")) return DbError();
  HiveStatus status = op();
  if (!Exec("COMMIT")) {
    Exec("ROLLBACK");
    if (status == HiveStatus::kOk) status = DbError();
  }
  return status;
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
  status = Write([&] {
    KeyId parent;
    HiveStatus s = ParentOf(base, &parent);
    if (s != HiveStatus::kOk) return s;
    KeyId current = base;
    for (std::string_view name : names) {
      KeyId child;
      s = FindChild(current, name, &child);
      made_last = false;
      if (s == HiveStatus::kNotFound) {
        Statement insert(*this, kInsertKey);
        if (!insert.ok() || insert.Bind(1, current).Bind(2, name).Step() != SQLITE_DONE) {
          return DbError();
        }
        child = sqlite3_last_insert_rowid(db_);
        made_last = true;
      } else if (s != HiveStatus::kOk) {
        return s;
      }
      current = child;
    }
    found = current;
    return HiveStatus::kOk;
  });
  if (status == HiveStatus::kOk) {
    *key = found;
    if (created) *created = made_last;
  }
  return status;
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
    return HiveStatus::kOk;
  });
}

HiveStatus Hive::EnumKey(KeyId key, std::size_t index, std::string* name) {
  std::lock_guard lock(mutex_);
  if (!usable()) return HiveStatus::kUnavailable;
  Statement list(*this, kEnumKey);
  if (!list.ok()) return DbError();
  int rc = list.Bind(1, key).Bind(2, static_cast<std::int64_t>(index)).Step();
  if (rc == SQLITE_ROW) {
    *name = list.Text(0);
    return HiveStatus::kOk;
  }
  if (rc != SQLITE_DONE) return DbError();
  KeyId parent;
  HiveStatus s = ParentOf(key, &parent);
  return s == HiveStatus::kOk ? HiveStatus::kNotFound : s;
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
  Statement list(*this, kEnumValue);
  if (!list.ok()) return DbError();
  return ValueFromRow(list, list.Bind(1, key).Bind(2, static_cast<std::int64_t>(index)).Step(), key,
                      value);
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
  if (!Exec(kind == TxKind::kWrite ? "BEGIN IMMEDIATE" : "BEGIN")) return DbError();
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
  } else if (!Exec("COMMIT")) {
    status = DbError();
  }
  if (status != HiveStatus::kOk && !sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
  return status;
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

}  // namespace qvl::settings
