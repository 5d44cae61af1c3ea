// What persistence costs, and what listing a big key costs.
//
// The tool's device reads and writes run on a hive file (WAL, one
// transaction each) and on an in-memory hive, alternating batch by batch in
// one run so that both see the same machine; the ratio of their medians is
// the figure, with its goal beside it. A read repeated while nothing changed
// is answered from what the hive read before; a read right after a write
// goes to the database, and is measured too (untimed writes between timed
// reads). The system calls of one commit are timed on their own against
// the in-memory write, which bounds the write's ratio from below on this
// machine. Listing a key goes through the
// registry calls, for 10, 1000 and 10000 values, and `qvlreg query` of 2000
// and 8000 values runs side by side: time per value stays flat when the
// cost is linear.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/median.h"
#include "platform/registry/hive.h"
#include "platform/registry/machine_hive.h"
#include "platform/registry/qvlreg/commands.h"
#include "platform/registry/reg_types.h"
#include "platform/win32/registry.h"
#include "settings/tool_store.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Backing { kFile, kMemory };

// A hive, file-backed or in memory, that can be made the machine hive.
class BenchHive {
 public:
  explicit BenchHive(Backing backing) {
    if (backing == Backing::kFile) {
      std::string dir = (std::filesystem::temp_directory_path() / "qvl-bench-XXXXXX").string();
      if (mkdtemp(dir.data()) != nullptr) dir_ = dir;
      hive_ = qvl::registry::Hive::Open(dir_ + "/registry.db");
    } else {
      hive_ = qvl::registry::Hive::OpenInMemory();
    }
  }
  ~BenchHive() {
    qvl::registry::SetMachineHive(nullptr);
    hive_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool usable() const { return hive_->usable(); }
  void Install() const { qvl::registry::SetMachineHive(hive_); }

 private:
  std::string dir_;
  std::shared_ptr<qvl::registry::Hive> hive_;
};

struct Device {
  AdapterRecord adapter{};
  DeviceRecord device{};
  explicit Device(int adapterNumber) {
    adapter.kind = kAdapterRecordKind;
    adapter.adapterNumber = static_cast<BYTE>(adapterNumber);
    device.kind = kDeviceRecordKind;
    device.adapter = &adapter;
    device.target = 5;
  }
};

// Nanoseconds per call of `op` over a batch; false when a call failed. With
// `before`, it runs untimed ahead of every call, and each call is timed alone.
bool TimeBatch(int calls, const std::function<bool(int)>& op, double* ns,
               const std::function<bool(int)>& before = nullptr) {
  if (before) {
    double total = 0;
    for (int i = 0; i < calls; ++i) {
      if (!before(i)) return false;
      auto start = Clock::now();
      if (!op(i)) return false;
      total += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    *ns = total / calls;
    return true;
  }
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!op(i)) return false;
  }
  *ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
  return true;
}

// Runs `op` on the file side and on the memory side (`use` switches between
// them) in alternating batches, and reports both medians and their ratio
// against `goal`.
void Alternate(benchmark::State& state, int batch, double goal, const std::function<void(bool file)>& use,
               const std::function<bool(int)>& op, const std::function<bool(int)>& before) {
  std::vector<double> on_file, in_memory;
  int round = 0;
  for (auto _ : state) {
    double ns = 0;
    // Each round gives both the same calls, so a key-creating op makes new
    // keys in both.
    for (bool file : {true, false}) {
      use(file);
      std::function<bool(int)> untimed;
      if (before) untimed = [&](int i) { return before(round * batch + i); };
      if (!TimeBatch(batch, [&](int i) { return op(round * batch + i); }, &ns, untimed)) {
        return state.SkipWithError("a call failed");
      }
      (file ? on_file : in_memory).push_back(ns);
    }
    ++round;
  }
  const double file_ns = Median(on_file), memory_ns = Median(in_memory);
  state.counters["file_ns"] = file_ns;
  state.counters["memory_ns"] = memory_ns;
  state.counters["ratio"] = memory_ns > 0 ? file_ns / memory_ns : 0;
  if (goal > 0) state.counters["goal_at_most"] = goal;  // 0: measured, no goal
}

// The tool's calls on the file hive against the memory hive.
void FileAgainstMemory(benchmark::State& state, int batch, double goal,
                       const std::function<bool(int)>& prepare, const std::function<bool(int)>& op,
                       const std::function<bool(int)>& before = nullptr) {
  BenchHive file(Backing::kFile), memory(Backing::kMemory);
  if (!file.usable() || !memory.usable()) return state.SkipWithError("no hive");
  for (const BenchHive* hive : {&file, &memory}) {
    hive->Install();
    if (!prepare(0)) return state.SkipWithError("could not prepare the hive");
  }
  Alternate(state, batch, goal, [&](bool on_file) { (on_file ? file : memory).Install(); }, op, before);
}

// One table of values in a bare SQLite database, with the hive's settings
// for a file (WAL, synchronous NORMAL), written by one prepared UPSERT in
// autocommit: the least a committed write of one value can cost.
class BareTable {
 public:
  explicit BareTable(Backing backing) {
    std::string path = ":memory:";
    if (backing == Backing::kFile) {
      std::string dir = (std::filesystem::temp_directory_path() / "qvl-bench-XXXXXX").string();
      if (mkdtemp(dir.data()) == nullptr) return;
      dir_ = dir;
      path = dir_ + "/bare.db";
    }
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     "CREATE TABLE vals(key INTEGER, name TEXT COLLATE NOCASE, data BLOB, UNIQUE(key, name));",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "INSERT INTO vals VALUES(1, 'SpinDown', ?1) "
                           "ON CONFLICT(key, name) DO UPDATE SET data = excluded.data",
                           -1, &set_, nullptr) != SQLITE_OK) {
      set_ = nullptr;
    }
  }
  ~BareTable() {
    sqlite3_finalize(set_);
    sqlite3_close(db_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return set_ != nullptr; }
  bool Set(int value) {
    sqlite3_bind_blob(set_, 1, &value, sizeof value, SQLITE_TRANSIENT);
    const bool done = sqlite3_step(set_) == SQLITE_DONE;
    sqlite3_reset(set_);
    return done;
  }

 private:
  std::string dir_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
};

void ReadDeviceValue(benchmark::State& state) {
  Device d(1);
  DWORD value = 0;
  FileAgainstMemory(
      state, 200, 1.5, [&](int) { return WriteDeviceSetting(&d.adapter, &d.device, "SpinDown", 10) != 0; },
      [&](int) { return ReadDeviceSetting(&d.adapter, &d.device, "SpinDown", &value) != 0 && value == 10; });
}

// A read that nothing remembered can answer: another value of the key was
// written just before it. Measured, no goal.
void ReadDeviceValueAfterAWrite(benchmark::State& state) {
  Device d(1);
  DWORD value = 0;
  FileAgainstMemory(
      state, 200, 0, [&](int) { return WriteDeviceSetting(&d.adapter, &d.device, "SpinDown", 10) != 0; },
      [&](int) { return ReadDeviceSetting(&d.adapter, &d.device, "SpinDown", &value) != 0 && value == 10; },
      [&](int i) { return WriteDeviceSetting(&d.adapter, &d.device, "Standby", static_cast<DWORD>(i)) != 0; });
}

void WriteDeviceValue(benchmark::State& state) {
  Device d(1);
  FileAgainstMemory(
      state, 200, 3.0, [&](int) { return WriteDeviceSetting(&d.adapter, &d.device, "SpinDown", 10) != 0; },
      [&](int i) { return WriteDeviceSetting(&d.adapter, &d.device, "SpinDown", static_cast<DWORD>(i % 241)) != 0; });
}

// What SQLite's own commit of one value costs on a file against in memory,
// under the same load as the hive's writes: the file side of a hive write
// cannot be cheaper than this. Measured, no goal.
void BareCommitOfOneValue(benchmark::State& state) {
  BareTable file(Backing::kFile), memory(Backing::kMemory);
  if (!file.ok() || !memory.ok()) return state.SkipWithError("no database");
  BareTable* table = &file;
  Alternate(
      state, 200, 0, [&](bool on_file) { table = on_file ? &file : &memory; },
      [&](int i) { return table->Set(i % 241); }, nullptr);
}

// The system calls SQLite makes for every commit of one page to a WAL
// database shared between processes: the read lock taken (its mark moved
// first, since the last commit moved the log's end), the write lock, the
// frame header and the page written, both locks dropped. Timed against the
// in-memory hive's write of one value: on a machine where a system call is
// dear, `floor_ratio` (these calls plus that write, over that write) is the
// least a persistent write's ratio can be, whatever the hive does.
void CommitSystemCalls(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "qvl-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return state.SkipWithError("no scratch folder");
  struct Cleanup {
    std::string dir;
    int fd = -1;
    ~Cleanup() {
      if (fd >= 0) close(fd);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  cleanup.fd = open((dir + "/log").c_str(), O_RDWR | O_CREAT, 0600);
  if (cleanup.fd < 0) return state.SkipWithError("no scratch file");
  const int fd = cleanup.fd;
  auto lock = [fd](short type, off_t byte) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    return fcntl(fd, F_SETLK, &range) == 0;
  };
  static const std::vector<char> page(4096 + 24);
  auto commit = [&](int i) {
    const off_t at = static_cast<off_t>(i % 64) * 4120;
    return lock(F_WRLCK, 124) && lock(F_UNLCK, 124) && lock(F_RDLCK, 124) && lock(F_WRLCK, 120) &&
           pwrite(fd, page.data(), 24, at) == 24 && pwrite(fd, page.data() + 24, 4096, at + 24) == 4096 &&
           lock(F_UNLCK, 120) && lock(F_UNLCK, 124);
  };
  BenchHive memory(Backing::kMemory);
  memory.Install();
  Device d(1);
  if (WriteDeviceSetting(&d.adapter, &d.device, "SpinDown", 10) == 0) return state.SkipWithError("no hive");
  bool on_calls = true;
  Alternate(
      state, 200, 0, [&](bool calls) { on_calls = calls; },
      [&](int i) {
        return on_calls ? commit(i)
                        : WriteDeviceSetting(&d.adapter, &d.device, "SpinDown", static_cast<DWORD>(i % 241)) != 0;
      },
      nullptr);
  const double calls_ns = state.counters["file_ns"], memory_ns = state.counters["memory_ns"];
  state.counters.erase("file_ns");
  state.counters.erase("ratio");
  state.counters["calls_ns"] = calls_ns;
  state.counters["floor_ratio"] = memory_ns > 0 ? (calls_ns + memory_ns) / memory_ns : 0;
}

// Every call makes a device key that was not there: three levels below the
// root, one adapter per call.
void FirstWriteOfADevice(benchmark::State& state) {
  FileAgainstMemory(
      state, 20, 0, [](int) { return true; },
      [&](int i) {
        AdapterRecord adapter{};
        adapter.kind = kAdapterRecordKind;
        adapter.pathId = static_cast<BYTE>(i % 256);
        adapter.adapterNumber = static_cast<BYTE>(i / 256 % 256);
        DeviceRecord device{};
        device.kind = kDeviceRecordKind;
        device.adapter = &adapter;
        device.target = static_cast<BYTE>(i / 65536);
        return WriteDeviceSetting(&adapter, &device, "SpinDown", 10) != 0;
      });
}

// Fills `path` (below HKLM) with `count` dword values in one transaction.
bool FillKey(const std::string& path, int count) {
  auto hive = qvl::registry::MachineHive();
  qvl::registry::HiveStatus status = hive->Transact(qvl::registry::TxKind::kWrite, [&] {
    qvl::registry::Hive::KeyId key;
    if (hive->CreateKey(qvl::registry::Hive::kRootKey, path, &key) != qvl::registry::HiveStatus::kOk) return false;
    for (int i = 0; i < count; ++i) {
      const std::uint32_t v = static_cast<std::uint32_t>(i);
      if (hive->SetValue(key, "Value" + std::to_string(i), REG_DWORD, &v, 4) != qvl::registry::HiveStatus::kOk) {
        return false;
      }
    }
    return true;
  });
  return status == qvl::registry::HiveStatus::kOk;
}

// Lists every value of one key through the registry calls, as qvlreg does.
void ListKey(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  BenchHive file(Backing::kFile);
  file.Install();
  if (!file.usable() || !FillKey("Big", count)) return state.SkipWithError("could not fill the key");
  char name[64];
  BYTE data[16];
  for (auto _ : state) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Big", 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return state.SkipWithError("open failed");
    }
    DWORD index = 0;
    LONG rc;
    do {
      DWORD name_size = sizeof name, data_size = sizeof data, type = 0;
      rc = RegEnumValueA(key, index, name, &name_size, nullptr, &type, data, &data_size);
    } while (rc == ERROR_SUCCESS && ++index);
    RegCloseKey(key);
    if (rc != ERROR_NO_MORE_ITEMS || index != static_cast<DWORD>(count)) {
      return state.SkipWithError("the listing is not the key's values");
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// `qvlreg query` of a key with 2000 values and of one with 8000, one after
// the other in every round.
void QvlregQuery2000Against8000(benchmark::State& state) {
  BenchHive file(Backing::kFile);
  file.Install();
  if (!file.usable() || !FillKey("Small", 2000) || !FillKey("Large", 8000)) {
    return state.SkipWithError("could not fill the keys");
  }
  std::vector<double> small, large;
  for (auto _ : state) {
    for (const char* key : {"HKLM\\Small", "HKLM\\Large"}) {
      std::istringstream in;
      std::ostringstream out, err;
      auto start = Clock::now();
      int code = qvl::qvlreg::RunQvlreg({"query", key}, in, out, err);
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      if (code != 0) return state.SkipWithError("qvlreg query failed");
      (key[5] == 'S' ? small : large).push_back(ns);
    }
  }
  const double small_ms = Median(small) / 1e6, large_ms = Median(large) / 1e6;
  state.counters["ms_2000"] = small_ms;
  state.counters["ms_8000"] = large_ms;
  state.counters["ratio"] = small_ms > 0 ? large_ms / small_ms : 0;
  state.counters["linear_is"] = 4;
}

BENCHMARK(ReadDeviceValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadDeviceValueAfterAWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteDeviceValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareCommitOfOneValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(CommitSystemCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(FirstWriteOfADevice)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(ListKey)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(QvlregQuery2000Against8000)->Unit(benchmark::kMillisecond);

}  // namespace
