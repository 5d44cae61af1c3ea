// The device scan through the real pass-through library on two emulated
// buses: a large full one (4 adapters x 16 targets x 8 LUNs) and a sparse one
// with absent targets, missing LUNs and a stopped disk. Then the cost of one
// INQUIRY on three paths, measured interleaved in the same run:
//   direct   - a call of the device model, nothing else;
//   library  - SendASPI32Command with a request block, as any ASPI caller;
//   wrapper  - the tool's ScsiInquiry (event, request block, library).
// Each round times a batch of every path in turn, so that drifts of the
// machine hit all three alike; the ratios are those of the rounds' medians.
// Heap allocations are counted per request on each path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/support/median.h"
#include "emulation/machine.h"
#include "platform/aspi/aspi_test_hooks.h"
#include "platform/win32/events.h"
#include "platform/win32/loader.h"
#include "tool/scsi/AspiBinding.h"
#include "tool/scsi/ScsiCommands.h"
#include "tool/model/AdapterList.h"
#include "tool/scsi/DeviceScan.h"

// Every heap allocation of the process, the library's included: the
// program's operator new is the one the shared library binds to.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

// Kept out of line: inlined, GCC would pair their malloc and free with the
// new-expressions around them and warn of a mismatch.
__attribute__((noinline)) void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using qvl::emulation::DeviceModel;
using qvl::emulation::Machine;

// An adapter "NAME N" with 16 targets, and a disk-sized device on it.
Machine::AdapterSlot BenchAdapter(std::uint8_t number, const char* name) {
  Machine::AdapterSlot slot;
  slot.model.number = number;
  std::snprintf(reinterpret_cast<char*>(slot.model.identifier.data()), 16, "%s %u", name, number);
  slot.model.unique[3] = 16;
  return slot;
}

void AddDevice(Machine::AdapterSlot& slot, std::uint8_t target, std::uint8_t lun, std::uint8_t type,
               bool stopped = false) {
  DeviceModel m;
  m.target = target;
  m.lun = lun;
  m.type = type;
  m.blocks = 4096;
  m.stopped = stopped;
  slot.devices.push_back(std::make_unique<qvl::emulation::Device>(std::move(m)));
}

std::unique_ptr<Machine> LargeBus() {
  std::vector<Machine::AdapterSlot> slots;
  for (std::uint8_t a = 0; a < 4; ++a) {
    Machine::AdapterSlot slot = BenchAdapter(a, "BENCH HBA");
    for (std::uint8_t t = 0; t < 16; ++t) {
      for (std::uint8_t l = 0; l < 8; ++l) {
        AddDevice(slot, t, l, (t + l) % 4 == 0 ? 0 : static_cast<std::uint8_t>(1 + (t + l) % 8));
      }
    }
    slots.push_back(std::move(slot));
  }
  return std::make_unique<Machine>(std::move(slots));
}

// Where a real bus differs from the full one: most targets absent, targets
// with LUN 0 only or with a gap after LUN 1, and a disk that is stopped at
// the start of every scan (the scan starts it; it starts at once here, so the
// bench measures commands, not a spin-up).
constexpr std::uint8_t kStoppedTarget = 2;

std::unique_ptr<Machine> SparseBus() {
  std::vector<Machine::AdapterSlot> slots;
  for (std::uint8_t a = 0; a < 2; ++a) {
    Machine::AdapterSlot slot = BenchAdapter(a, "SPARSE HBA");
    auto add = [&](std::uint8_t target, std::uint8_t lun, std::uint8_t type, bool stopped = false) {
      AddDevice(slot, target, lun, type, stopped);
    };
    add(0, 0, 0);
    add(kStoppedTarget, 0, 0, a == 0);
    add(5, 0, 5);                      // LUN 0 only
    add(9, 0, 8), add(9, 1, 1), add(9, 3, 1);  // LUN 3 behind a gap: never asked
    add(14, 1, 0);                     // no LUN 0: the target is left at once
    slots.push_back(std::move(slot));
  }
  return std::make_unique<Machine>(std::move(slots));
}

struct Library {
  HMODULE module = nullptr;
  QvlAspiUseMachineFn useMachine = nullptr;
  std::unique_ptr<Machine> large = LargeBus();
  std::unique_ptr<Machine> sparse = SparseBus();

  Library() {
    module = LoadLibraryA("wnaspi32.dll");
    if (module == nullptr || !BindAspiEntryPoints(module)) {
      std::fprintf(stderr, "scan_bench: libwnaspi32.so not found beside the benchmark\n");
      std::exit(1);
    }
    useMachine = reinterpret_cast<QvlAspiUseMachineFn>(GetProcAddress(module, "QvlAspiUseMachine"));
  }
  void Use(Machine& machine) { useMachine(&machine); }
};

Library& Lib() {
  static Library* lib = new Library;
  return *lib;
}

// Counts the requests the tool hands to the library.
std::uint64_t g_commands = 0;
SendASPI32CommandFn g_realSend = nullptr;
DWORD CountingSend(void* srb) {
  ++g_commands;
  return g_realSend(srb);
}

void Scan(benchmark::State& state, Machine& machine, bool stopDisk) {
  Lib().Use(machine);
  g_realSend = pfnSendASPI32Command;
  pfnSendASPI32Command = &CountingSend;
  g_commands = 0;
  std::uint64_t devices = 0;
  const std::uint8_t stop[6] = {0x1B, 0, 0, 0, 0x00, 0};
  for (auto _ : state) {
    if (stopDisk) {
      state.PauseTiming();
      qvl::emulation::CommandRequest request;
      request.cdb = stop;
      machine.Execute(0, kStoppedTarget, 0, request);
      state.ResumeTiming();
    }
    EnumerateDevices();
    for (AdapterRecord* a = adapterListHead; a; a = a->next)
      for (DeviceRecord* d = a->firstDevice; d; d = d->next) ++devices;
    FreeAdapterList();
  }
  pfnSendASPI32Command = g_realSend;
  double scans = static_cast<double>(state.iterations());
  state.counters["commands_per_scan"] = static_cast<double>(g_commands) / scans;
  state.counters["devices_per_scan"] = static_cast<double>(devices) / scans;
  state.counters["time_per_command"] = benchmark::Counter(
      static_cast<double>(g_commands), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FullScan(benchmark::State& state) { Scan(state, *Lib().large, false); }
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond);

void BM_SparseScanWithStoppedDisk(benchmark::State& state) { Scan(state, *Lib().sparse, true); }
BENCHMARK(BM_SparseScanWithStoppedDisk)->Unit(benchmark::kMicrosecond);

// --- one INQUIRY on three paths, interleaved -------------------------------

constexpr std::uint8_t kAdapter = 2, kTarget = 9, kLun = 3;
constexpr int kBatch = 2000;
constexpr int kRounds = 41;

struct PathResult {
  std::vector<double> nsPerRequest;  // one per round
  std::uint64_t allocations = 0;
  std::uint64_t requests = 0;
  bool ok = true;

  double MedianNs() const { return Median(nsPerRequest); }
};

template <typename Call>
void TimeBatch(PathResult& result, Call call) {
  const std::uint64_t allocationsBefore = g_allocations.load(std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) result.ok &= call();
  const auto end = std::chrono::steady_clock::now();
  result.allocations += g_allocations.load(std::memory_order_relaxed) - allocationsBefore;
  result.requests += kBatch;
  result.nsPerRequest.push_back(std::chrono::duration<double, std::nano>(end - start).count() / kBatch);
}

void CompareInquiryPaths() {
  Library& lib = Lib();
  lib.Use(*lib.large);
  Machine& machine = *lib.large;
  const std::uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
  std::uint8_t buffer[36];
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);

  auto direct = [&] {
    qvl::emulation::CommandRequest request;
    request.cdb = cdb;
    request.transferLength = sizeof buffer;
    auto result = machine.Execute(kAdapter, kTarget, kLun, request);
    benchmark::DoNotOptimize(result);
    return result.status == 0;
  };
  auto library = [&] {
    SRB_ExecSCSICmd srb;
    std::memset(&srb, 0, sizeof srb);
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_HaId = kAdapter;
    srb.SRB_Flags = SRB_EVENT_NOTIFY | SRB_DIR_IN;
    srb.SRB_Target = kTarget;
    srb.SRB_Lun = kLun;
    srb.SRB_BufLen = sizeof buffer;
    srb.SRB_BufPointer = buffer;
    srb.SRB_SenseLen = SENSE_LEN;
    srb.SRB_CDBLen = 6;
    srb.SRB_PostProc = event;
    std::memcpy(srb.CDBByte, cdb, 6);
    pfnSendASPI32Command(&srb);
    benchmark::DoNotOptimize(buffer);
    return srb.SRB_Status == SS_COMP;
  };
  auto wrapper = [&] {
    bool ok = ScsiInquiry(kAdapter, kTarget, kLun, buffer, sizeof buffer);
    benchmark::DoNotOptimize(buffer);
    return ok;
  };

  PathResult d, l, w;
  for (int i = 0; i < 200; ++i) direct(), library(), wrapper();  // warm the caches and the event table
  for (int round = 0; round < kRounds; ++round) {
    TimeBatch(d, direct);
    TimeBatch(l, library);
    TimeBatch(w, wrapper);
  }
  CloseHandle(event);

  auto perRequest = [](const PathResult& r) { return static_cast<double>(r.allocations) / static_cast<double>(r.requests); };
  const double direct_ns = d.MedianNs(), library_ns = l.MedianNs(), wrapper_ns = w.MedianNs();
  std::printf("\nINQUIRY, medians of %d interleaved rounds of %d:\n", kRounds, kBatch);
  std::printf("  direct device model  %8.1f ns  %5.2f allocations per request\n", direct_ns, perRequest(d));
  std::printf("  library              %8.1f ns  %5.2f allocations per request\n", library_ns, perRequest(l));
  std::printf("  tool's wrapper       %8.1f ns  %5.2f allocations per request\n", wrapper_ns, perRequest(w));
  std::printf("library / direct:   %.2fx (goal <= 1.3x)\n", library_ns / direct_ns);
  std::printf("wrapper / direct:   %.2fx (goal <= 2x)\n", wrapper_ns / direct_ns);
  // What the device model allocates itself (its answer comes back in
  // vectors) is in every path; the rest is the pass-through's own.
  std::printf("allocations per request beyond the device model's: library %.2f, wrapper %.2f (goal 0)\n",
              perRequest(l) - perRequest(d), perRequest(w) - perRequest(d));
  if (!d.ok || !l.ok || !w.ok) {
    std::fprintf(stderr, "scan_bench: an INQUIRY failed on the way\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  CompareInquiryPaths();
  benchmark::Shutdown();
  return 0;
}
