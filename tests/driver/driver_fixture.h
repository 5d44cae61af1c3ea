// A machine for the driver: a simulated machine from a small JSON file, a
// store of the test's own, a virtual clock at a chosen local time, and at
// the end a kernel reset whose findings (leaks, broken rules) fail the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/filter.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/sim/machine.h"
#include "platform/win32/clock.h"
#include "support/hive_fixture.h"

namespace qvl::driver_test {

using kernel::sim::SimulatedMachine;
using kernel::sim::TraceEvent;

constexpr std::int64_t kUnitsPerSecond = 10'000'000;
constexpr ULONG kAbsent = 0xFFFFFFFFu;
constexpr char kServiceKey[] = "System\\CurrentControlSet\\Services\\QvlPwr";

// 2026-01-05 00:00:00, in 100-ns units since 1601.
constexpr std::int64_t kMidnight = VirtualClock::kDefaultSystemTimeAtZero - 10LL * 3600 * kUnitsPerSecond;

inline std::int64_t LocalTime(int hour, int minute, int second) {
  return kMidnight + ((hour * 60LL + minute) * 60 + second) * kUnitsPerSecond;
}

// "QvlPwr\ScsiPort0\0000\0100" below the services root.
inline std::string DeviceKey(int port, int path, int target, int lun) {
  char text[96];
  std::snprintf(text, sizeof text, "%s\\ScsiPort%d\\%04d\\%02d%02d", kServiceKey, port, path, target, lun);
  return text;
}

// A disk on its own adapter at `ioAddress` (a JSON number text).
inline std::string AdapterWithDisk(const std::string& ioAddress, const std::string& diskFields = "") {
  std::string adapter = "{\"identifier\": \"HOST\"";
  if (!ioAddress.empty()) adapter += ", \"ioAddress\": \"" + ioAddress + "\"";
  return adapter + ", \"devices\": [{\"target\": 0, \"type\": 0, \"blocks\": 4096" +
         (diskFields.empty() ? "" : ", " + diskFields) + "}]}";
}

inline std::string MachineJson(const std::vector<std::string>& adapters) {
  std::string json = "{\"adapters\": [";
  for (std::size_t i = 0; i < adapters.size(); ++i) json += (i ? ", " : "") + adapters[i];
  return json + "]}";
}

// The 24-byte control record, little-endian, laid out by its offsets:
// new state at 4, enable at 12, minutes at 16, the address at 20 to 23.
inline std::vector<UCHAR> ControlRecord(ULONG newState, ULONG enable, ULONG minutes, UCHAR port = 0, UCHAR path = 0,
                                 UCHAR target = 0, UCHAR lun = 0) {
  std::vector<UCHAR> bytes(24, 0xA5);  // reserved fields are not read
  auto put = [&](std::size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<UCHAR>(v >> (8 * i));
  };
  put(4, newState);
  put(12, enable);
  put(16, minutes);
  bytes[20] = port;
  bytes[21] = path;
  bytes[22] = target;
  bytes[23] = lun;
  return bytes;
}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() : clock_(/*autoAdvance=*/true) {
    clock_.SetSystemTimeAtZero(LocalTime(10, 7, 40));
    SetClock(&clock_);
    // The timer does not tick on its own; the port's thread and this one
    // share virtual time, which jumps only when both wait.
    kernel::SetScheduling(kernel::Scheduling::kManual);
    self_.emplace(clock_);
    // The driver's service key exists wherever the driver is installed.
    registry::Hive::KeyId id;
    EXPECT_EQ(hive_.hive().CreateKey(registry::Hive::kRootKey, kServiceKey, &id), registry::HiveStatus::kOk);
  }
  ~DriverTest() override {
    self_.reset();
    SetClock(nullptr);
  }

  void TearDown() override {
    machine_.reset();
    EXPECT_EQ(kernel::PoolBlocksOutstanding(QVLPWR_POOL_TAG), 0u) << "pool left under ScsH";
    kernel::RuleRecorder recorder;
    kernel::ResetForTest();
    for (const std::string& message : recorder.Messages()) ADD_FAILURE() << "at reset: " << message;
  }

  void StartAt(int hour, int minute, int second) { clock_.SetSystemTimeAtZero(LocalTime(hour, minute, second)); }

  // Builds the machine; the driver is not started yet.
  SimulatedMachine& Build(const std::string& json) {
    std::string error;
    machine_ = SimulatedMachine::FromJson(json, error);
    EXPECT_NE(machine_, nullptr) << error;
    return *machine_;
  }

  NTSTATUS Boot(const std::string& json) {
    if (machine_ == nullptr) Build(json);
    driver_ = kernel::CreateDriverObject("\\Driver\\QvlPwr");
    kernel::UnicodeName path("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QvlPwr");
    return DriverEntry(driver_, path.get());
  }

  // Store values, set before the boot.
  void Set(const std::string& key, const char* name, ULONG value) {
    registry::Hive& hive = hive_.hive();
    registry::Hive::KeyId id;
    ASSERT_EQ(hive.CreateKey(registry::Hive::kRootKey, key, &id), registry::HiveStatus::kOk);
    ASSERT_EQ(hive.SetValue(id, name, 4, &value, sizeof value), registry::HiveStatus::kOk);
  }
  void SetGlobal(const char* name, ULONG value) { Set(kServiceKey, name, value); }

  // A stored 32-bit value, or kAbsent.
  ULONG Get(const std::string& key, const char* name) {
    registry::Hive& hive = hive_.hive();
    registry::Hive::KeyId id;
    if (hive.OpenKey(registry::Hive::kRootKey, key, &id) != registry::HiveStatus::kOk) return kAbsent;
    registry::HiveValue value;
    if (hive.QueryValue(id, name, &value) != registry::HiveStatus::kOk || value.data.size() != 4) return kAbsent;
    ULONG v;
    std::memcpy(&v, value.data.data(), 4);
    return v;
  }
  bool KeyExists(const std::string& key) {
    registry::Hive::KeyId id;
    return hive_.hive().OpenKey(registry::Hive::kRootKey, key, &id) == registry::HiveStatus::kOk;
  }

  // The driver's filter above a class device, or null.
  PDEVICE_OBJECT FilterAbove(PDEVICE_OBJECT classDevice) {
    for (PDEVICE_OBJECT d = classDevice->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
      if (d->DriverObject == driver_) return d;
    }
    return nullptr;
  }
  PDEVICE_OBJECT FilterOn(std::size_t disk, std::size_t partition) {
    const auto& d = machine_->Disks().at(disk);
    return partition < d.partitions.size() ? FilterAbove(d.partitions[partition]) : nullptr;
  }
  PFILTER_EXTENSION DiskExtension(std::size_t disk) {
    PDEVICE_OBJECT filter = FilterOn(disk, 0);
    return filter ? static_cast<PFILTER_EXTENSION>(filter->DeviceExtension) : nullptr;
  }

  // The disk's state as its lock shows it: a completion on the port's
  // thread may still be settling it.
  static LONG StateOf(PFILTER_EXTENSION disk) {
    const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
    const LONG state = disk->State;
    KfReleaseSpinLock(&disk->StateLock, irql);
    return state;
  }

  static ULONG IdleLimitOf(PFILTER_EXTENSION disk) {
    const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
    const ULONG limit = disk->IdleLimit;
    KfReleaseSpinLock(&disk->StateLock, irql);
    return limit;
  }

  // The CDBs sent so far, as text, in order.
  std::vector<std::string> Cdbs() {
    std::vector<std::string> cdbs;
    for (const TraceEvent& e : machine_->trace().Commands()) {
      cdbs.push_back(e.function == SRB_FUNCTION_EXECUTE_SCSI ? kernel::sim::HexBytes(e.cdb)
                                                             : kernel::sim::SrbFunctionName(e.function));
    }
    return cdbs;
  }

  // A read or write on its way through the driver; done once its event is set.
  struct Transfer {
    KEVENT event;
    IO_STATUS_BLOCK status{};
    std::vector<UCHAR> buffer = std::vector<UCHAR>(512);
    NTSTATUS answer = STATUS_SUCCESS;  // what the first driver called returned
    bool Done() { return KeReadStateEvent(&event) != 0; }
    void Wait() { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }
  };

  // Sends a one-block read or write of block `block` to `device` and returns
  // without waiting for it.
  std::unique_ptr<Transfer> Send(UCHAR major, PDEVICE_OBJECT device, LONGLONG block = 0) {
    auto transfer = std::make_unique<Transfer>();
    KeInitializeEvent(&transfer->event, NotificationEvent, FALSE);
    LARGE_INTEGER offset;
    offset.QuadPart = block * 512;
    PIRP irp = IoBuildSynchronousFsdRequest(major, device, transfer->buffer.data(), 512, &offset, &transfer->event,
                                            &transfer->status);
    EXPECT_NE(irp, nullptr);
    if (irp != nullptr) transfer->answer = IofCallDriver(device, irp);
    return transfer;
  }

  // Waits in virtual time until every request the kernel gave out is done
  // and freed: the driver's own commands and their completions included.
  void Settle() {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER step;
    step.QuadPart = -10 * 10'000;  // 10 ms
    for (int i = 0; i < 100'000 && kernel::RequestsOutstanding() != 0; ++i) {
      KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &step);
    }
    EXPECT_EQ(kernel::RequestsOutstanding(), 0u) << "requests still on their way";
  }

  struct ControlAnswer {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<UCHAR> output;
  };

  // A control code sent to the control device as a client would, with the
  // input bytes as given.
  ControlAnswer Control(ULONG code, std::vector<UCHAR> input, ULONG outputLength) {
    ControlAnswer answer;
    answer.output.assign(outputLength, 0xEE);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, ControlDevice, input.empty() ? nullptr : input.data(),
                                             static_cast<ULONG>(input.size()),
                                             outputLength ? answer.output.data() : nullptr, outputLength, FALSE,
                                             &event, &status);
    EXPECT_NE(irp, nullptr);
    if (irp == nullptr) return answer;
    if (IofCallDriver(ControlDevice, irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    answer.status = status.Status;
    answer.information = status.Information;
    return answer;
  }

  ULONG StartToken() const { return static_cast<ULONG>(LocalTime(10, 7, 40) & 0xFFFFFFFF); }

  VirtualClock clock_;
  std::optional<VirtualClock::Participant> self_;
  test::MemoryHive hive_;
  std::unique_ptr<SimulatedMachine> machine_;
  PDRIVER_OBJECT driver_ = nullptr;
};

}  // namespace qvl::driver_test
