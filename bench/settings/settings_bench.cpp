// Reads and writes of one device value through the tool's store operations,
// on a hive file (WAL, one transaction per write) and on an in-memory hive.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/registry/hive.h"
#include "platform/registry/machine_hive.h"
#include "settings/tool_store.h"

namespace {

enum class Backing { kFile, kMemory };

// A hive installed as the machine hive, holding the device's key.
class BenchHive {
 public:
  explicit BenchHive(Backing backing) {
    if (backing == Backing::kFile) {
      std::string dir = (std::filesystem::temp_directory_path() / "qvl-bench-XXXXXX").string();
      if (mkdtemp(dir.data()) != nullptr) dir_ = dir;
      hive_ = qvl::settings::Hive::Open(dir_ + "/registry.db");
    } else {
      hive_ = qvl::settings::Hive::OpenInMemory();
    }
    qvl::settings::SetMachineHive(hive_);
    adapter_.kind = kAdapterRecordKind;
    adapter_.adapterNumber = 1;
    device_.kind = kDeviceRecordKind;
    device_.adapter = &adapter_;
    device_.target = 5;
    ok_ = hive_->usable() && WriteDeviceSetting(&adapter_, &device_, "SpinDown", 10);
  }
  ~BenchHive() {
    qvl::settings::SetMachineHive(nullptr);
    hive_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  const AdapterRecord* adapter() const { return &adapter_; }
  const DeviceRecord* device() const { return &device_; }

 private:
  std::string dir_;
  std::shared_ptr<qvl::settings::Hive> hive_;
  AdapterRecord adapter_{};
  DeviceRecord device_{};
  bool ok_ = false;
};

void ReadDeviceValue(benchmark::State& state, Backing backing) {
  BenchHive hive(backing);
  if (!hive.ok()) return state.SkipWithError("no hive");
  DWORD value = 0;
  for (auto _ : state) {
    if (!ReadDeviceSetting(hive.adapter(), hive.device(), "SpinDown", &value)) {
      return state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(value);
  }
  if (value != 10) state.SkipWithError("read the wrong value");
  state.SetItemsProcessed(state.iterations());
}

void WriteDeviceValue(benchmark::State& state, Backing backing) {
  BenchHive hive(backing);
  if (!hive.ok()) return state.SkipWithError("no hive");
  DWORD minutes = 0;
  for (auto _ : state) {
    minutes = (minutes + 1) % 241;
    if (!WriteDeviceSetting(hive.adapter(), hive.device(), "SpinDown", minutes)) {
      return state.SkipWithError("write failed");
    }
  }
  DWORD value = 0;
  if (!ReadDeviceSetting(hive.adapter(), hive.device(), "SpinDown", &value) || value != minutes) {
    state.SkipWithError("the last write is not there");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(ReadDeviceValue, file, Backing::kFile);
BENCHMARK_CAPTURE(ReadDeviceValue, memory, Backing::kMemory);
BENCHMARK_CAPTURE(WriteDeviceValue, file, Backing::kFile);
BENCHMARK_CAPTURE(WriteDeviceValue, memory, Backing::kMemory);

}  // namespace
