// The device scan of a large emulated bus (4 adapters x 16 targets x 8 LUNs)
// through the real pass-through library, and the cost of one command on the
// whole path (command layer, library, emulated transport, device model) next
// to a direct call of the device model, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "emulation/machine.h"
#include "platform/aspi/aspi_test_hooks.h"
#include "platform/win32/loader.h"
#include "tool/scsi/AspiBinding.h"
#include "tool/scsi/ScsiCommands.h"
#include "tool/model/AdapterList.h"
#include "tool/shell/DeviceScan.h"

namespace {

std::unique_ptr<qvl::emulation::Machine> LargeBus() {
  std::vector<qvl::emulation::Machine::AdapterSlot> slots;
  for (std::uint8_t a = 0; a < 4; ++a) {
    qvl::emulation::Machine::AdapterSlot slot;
    slot.model.number = a;
    std::snprintf(reinterpret_cast<char*>(slot.model.identifier.data()), 16, "BENCH HBA %u", a);
    slot.model.unique[3] = 16;
    for (std::uint8_t t = 0; t < 16; ++t) {
      for (std::uint8_t l = 0; l < 8; ++l) {
        qvl::emulation::DeviceModel m;
        m.target = t;
        m.lun = l;
        m.type = (t + l) % 4 == 0 ? 0 : static_cast<std::uint8_t>(1 + (t + l) % 8);
        m.blocks = 4096;
        slot.devices.push_back(std::make_unique<qvl::emulation::Device>(std::move(m)));
      }
    }
    slots.push_back(std::move(slot));
  }
  return std::make_unique<qvl::emulation::Machine>(std::move(slots));
}

struct Library {
  HMODULE module = nullptr;
  std::unique_ptr<qvl::emulation::Machine> machine;
  QvlAspiUseMachineFn useMachine = nullptr;

  Library() {
    module = LoadLibraryA("wnaspi32.dll");
    if (module == nullptr || !BindAspiEntryPoints(module)) {
      std::fprintf(stderr, "scan_bench: libwnaspi32.so not found beside the benchmark\n");
      std::exit(1);
    }
    useMachine = reinterpret_cast<QvlAspiUseMachineFn>(GetProcAddress(module, "QvlAspiUseMachine"));
    machine = LargeBus();
    useMachine(machine.get());
  }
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

void BM_FullScan(benchmark::State& state) {
  Lib();
  g_realSend = pfnSendASPI32Command;
  pfnSendASPI32Command = &CountingSend;
  g_commands = 0;
  std::uint64_t devices = 0;
  for (auto _ : state) {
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
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond);

void BM_InquiryThroughLibrary(benchmark::State& state) {
  Lib();
  std::uint8_t buffer[36];
  for (auto _ : state) {
    bool ok = ScsiInquiry(2, 9, 3, buffer, sizeof buffer);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_InquiryThroughLibrary);

void BM_InquiryDirectToDeviceModel(benchmark::State& state) {
  Library& lib = Lib();
  const std::uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
  for (auto _ : state) {
    qvl::emulation::CommandRequest request;
    request.cdb = cdb;
    request.transferLength = 36;
    auto result = lib.machine->Execute(2, 9, 3, request);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_InquiryDirectToDeviceModel);

// Prints the pass-through overhead as a ratio of the two INQUIRY runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) perIteration_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto through = perIteration_.find("BM_InquiryThroughLibrary");
    auto direct = perIteration_.find("BM_InquiryDirectToDeviceModel");
    if (through != perIteration_.end() && direct != perIteration_.end() && direct->second > 0) {
      std::printf("pass-through path / direct device model, per INQUIRY: %.1fx\n",
                  through->second / direct->second);
    }
  }

 private:
  std::map<std::string, double> perIteration_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
