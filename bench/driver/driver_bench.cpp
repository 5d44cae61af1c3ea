// The filter on the request path, and its timer.
//
// Reads of one block go through a filtered disk in PWR_ACTIVE and, batch by
// batch in the same run, straight to the same disk class device below the
// filter, so that both see the same machine; the ratio of their median batch
// rates is the figure, with its goal (the filter keeps at least 0.95 of the plain rate).
// With two threads each thread has its own disk. The same batches count the
// C++ heap allocations per request of each path: what the filter adds is
// their difference (goal 0). The timer's cost is one tick of IdleTimer over
// 256 disks, counting only, and the same with the quarter-hour check, which
// reads the local time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/driver/allocation_count.h"
#include "bench/support/median.h"
#include "driver/filter.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/sim/machine.h"
#include "platform/registry/hive.h"
#include "platform/registry/machine_hive.h"
#include "platform/win32/clock.h"

namespace {

using qvl::kernel::sim::SimulatedMachine;
using Steady = std::chrono::steady_clock;

constexpr int kDisks = 2;
constexpr int kBatch = 256;
constexpr char kServiceKey[] = "System\\CurrentControlSet\\Services\\QvlPwr";

void SetDword(qvl::registry::Hive& hive, const std::string& key, const char* name, std::uint32_t value) {
  qvl::registry::Hive::KeyId id;
  if (hive.CreateKey(qvl::registry::Hive::kRootKey, key, &id) == qvl::registry::HiveStatus::kOk) {
    hive.SetValue(id, name, 4, &value, sizeof value);
  }
}

// Two disks on one port, each with its filter in PWR_ACTIVE (ten minutes'
// idle limit; the timer does not run), built once for the whole program.
struct Stack {
  Stack() : clock(/*autoAdvance=*/true) {
    qvl::SetClock(&clock);
    hive = qvl::registry::Hive::OpenInMemory();
    SetDword(*hive, kServiceKey, "GlobalPowerEnable", 1);
    for (int d = 0; d < kDisks; ++d) {
      SetDword(*hive, std::string(kServiceKey) + "\\ScsiPort0\\0000\\0" + std::to_string(d) + "00", "SpinDown", 10);
    }
    qvl::registry::SetMachineHive(hive);
    qvl::kernel::SetScheduling(qvl::kernel::Scheduling::kManual);
    std::string json = "{\"adapters\": [{\"identifier\": \"HOST\", \"ioAddress\": \"0x330\", \"devices\": [";
    for (int d = 0; d < kDisks; ++d) {
      json += std::string(d ? ", " : "") + "{\"target\": " + std::to_string(d) + ", \"type\": 0, \"blocks\": 4096}";
    }
    json += "]}]}";
    std::string error;
    machine = SimulatedMachine::FromJson(json, error);
    if (machine == nullptr) return;
    driver = qvl::kernel::CreateDriverObject("\\Driver\\QvlPwr");
    qvl::kernel::UnicodeName path("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QvlPwr");
    if (!NT_SUCCESS(DriverEntry(driver, path.get()))) return;
    for (int d = 0; d < kDisks; ++d) {
      plain[d] = machine->Disks()[d].partitions[0];
      filtered[d] = plain[d]->AttachedDevice;
      if (filtered[d] == nullptr || filtered[d]->DriverObject != driver) return;
      if (static_cast<PFILTER_EXTENSION>(filtered[d]->DeviceExtension)->State != PWR_ACTIVE) return;
    }
    ready = true;
  }

  qvl::VirtualClock clock;
  std::shared_ptr<qvl::registry::Hive> hive;
  std::unique_ptr<SimulatedMachine> machine;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT plain[kDisks] = {};
  PDEVICE_OBJECT filtered[kDisks] = {};
  bool ready = false;
};

Stack& TheStack() {
  static Stack* stack = new Stack;  // lives until the program ends, as a driver does
  return *stack;
}

// One read of block 0, waited for; false when it failed.
bool ReadBlock(PDEVICE_OBJECT device, UCHAR* buffer) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  LARGE_INTEGER offset{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, device, buffer, 512, &offset, &event, &status);
  if (irp == nullptr) return false;
  if (IofCallDriver(device, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  return NT_SUCCESS(status.Status);
}

struct BatchResult {
  double seconds = 0;
  std::size_t allocations = 0;
  bool ok = true;
};

BatchResult Batch(PDEVICE_OBJECT device, UCHAR* buffer) {
  BatchResult result;
  const std::size_t allocationsBefore = AllocationsOnThisThread();
  const auto start = Steady::now();
  for (int i = 0; i < kBatch; ++i) result.ok = ReadBlock(device, buffer) && result.ok;
  result.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  result.allocations = AllocationsOnThisThread() - allocationsBefore;
  return result;
}

// The two paths as functions of their own, so that a profile tells their
// costs apart: valgrind --tool=callgrind --toggle-collect='*FilteredBatch*'
// (or '*PlainBatch*') counts the instructions of one path only.
[[gnu::noipa]] BatchResult FilteredBatch(PDEVICE_OBJECT device, UCHAR* buffer) { return Batch(device, buffer); }
[[gnu::noipa]] BatchResult PlainBatch(PDEVICE_OBJECT device, UCHAR* buffer) { return Batch(device, buffer); }

void BM_ReadsFilteredAgainstPlain(benchmark::State& state) {
  Stack& stack = TheStack();
  if (!stack.ready) {
    state.SkipWithError("the driver did not start on the simulated machine");
    return;
  }
  const int disk = state.thread_index() % kDisks;
  std::vector<UCHAR> buffer(512);
  std::vector<double> filteredSeconds, plainSeconds;
  std::size_t filteredAllocations = 0, plainAllocations = 0, batches = 0;
  for (auto _ : state) {
    const BatchResult filtered = FilteredBatch(stack.filtered[disk], buffer.data());
    const BatchResult plain = PlainBatch(stack.plain[disk], buffer.data());
    if (!filtered.ok || !plain.ok) {
      state.SkipWithError("a read failed");
      return;
    }
    filteredSeconds.push_back(filtered.seconds);
    plainSeconds.push_back(plain.seconds);
    filteredAllocations += filtered.allocations;
    plainAllocations += plain.allocations;
    ++batches;
    // The machine keeps a record of every command; a long run keeps none.
    if (batches % 16 == 0) stack.machine->trace().Clear();
  }
  const double requests = static_cast<double>(batches) * kBatch;
  // Medians of the interleaved batches: a batch that another process
  // preempted moves a sum, not a median.
  const double filteredMedian = Median(filteredSeconds);
  const double plainMedian = Median(plainSeconds);
  using benchmark::Counter;
  state.counters["filtered_per_s"] = Counter(filteredMedian > 0 ? kBatch / filteredMedian : 0, Counter::kAvgThreads);
  state.counters["plain_per_s"] = Counter(plainMedian > 0 ? kBatch / plainMedian : 0, Counter::kAvgThreads);
  state.counters["ratio"] = Counter(filteredMedian > 0 ? plainMedian / filteredMedian : 0, Counter::kAvgThreads);
  state.counters["goal_at_least"] = Counter(0.95, Counter::kAvgThreads);
  state.counters["allocs_added_per_request"] =
      Counter(requests > 0 ? (static_cast<double>(filteredAllocations) - static_cast<double>(plainAllocations)) / requests
                           : 0,
              Counter::kAvgThreads);
  state.counters["allocs_goal"] = Counter(0, Counter::kAvgThreads);
  state.SetItemsProcessed(static_cast<std::int64_t>(requests) * 2);
}
BENCHMARK(BM_ReadsFilteredAgainstPlain)->Threads(1)->Threads(2)->UseRealTime();

// 256 disk extensions as the driver keeps them, active with a limit never
// reached; `quarterCheck` puts each one tick before its quarter-hour check,
// with a power-down quarter that is not the current one.
void TimerTick256(benchmark::State& state, bool quarterCheck) {
  TheStack();  // the clock the time services read
  std::vector<FILTER_EXTENSION> disks(256);
  for (FILTER_EXTENSION& d : disks) {
    KeInitializeSpinLock(&d.StateLock);
    d.State = PWR_ACTIVE;
    d.IdleLimit = 0xFFFFFFFFu;
    d.PowerDownQuarter = quarterCheck ? 95 : -1;
    d.PowerUpQuarter = -1;
  }
  for (auto _ : state) {
    for (FILTER_EXTENSION& d : disks) {
      if (quarterCheck) d.QuarterTick = 899;
      d.IdleSeconds = 0;
      IdleTimer(nullptr, &d);
    }
  }
  state.counters["time_per_disk"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * disks.size(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_TimerTick256Disks(benchmark::State& state) { TimerTick256(state, false); }
void BM_TimerTick256DisksWithQuarterCheck(benchmark::State& state) { TimerTick256(state, true); }
BENCHMARK(BM_TimerTick256Disks);
BENCHMARK(BM_TimerTick256DisksWithQuarterCheck);

}  // namespace

BENCHMARK_MAIN();
