// A fault storm: threads sending reads and writes to every partition of
// several disks while the timer runs in virtual time, starts and stops fail
// at random (freezing the unit's queue), and control codes change states and
// limits at random. Every request must end, exactly once (the kernel stops
// the program on a second completion), none may stay held, and no pool may
// be left. QVL_STORM_REQUESTS sets the number of requests per thread for a
// longer run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "emulation/sense.h"
#include "tests/driver/driver_fixture.h"

namespace qvl::driver_test {
namespace {

constexpr int kDisks = 3;
constexpr int kSenders = 2;
constexpr int kWindow = 6;          // requests a sender keeps on their way
constexpr int kCiRequests = 1500;   // per sender

int RequestsPerSender() {
  const char* text = std::getenv("QVL_STORM_REQUESTS");
  if (text == nullptr) return kCiRequests;
  const long n = std::strtol(text, nullptr, 10);
  return n > 0 && n <= 100'000'000 ? static_cast<int>(n) : kCiRequests;
}

// Waits in virtual time.
void Pause(std::int64_t milliseconds) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -milliseconds * 10'000;
  KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
}

struct Counts {
  std::atomic<long> sent{0};
  std::atomic<long> succeeded{0};
  std::atomic<long> failed{0};
  std::atomic<long> lost{0};  // never completed within the bound
  std::atomic<long> startStop{0};
  std::atomic<long> startStopFailed{0};
  std::atomic<long> controls{0};
};

class FaultStormTest : public DriverTest {
 protected:
  std::string Machine() {
    std::string devices;
    for (int d = 0; d < kDisks; ++d) {
      devices += std::string(d ? ", " : "") + "{\"target\": " + std::to_string(d) +
                 ", \"type\": 0, \"blocks\": 8192, \"spinUpMs\": 50, \"spinDownMs\": 20, \"partitions\": "
                 "[{\"start\": 64, \"blocks\": 1000, \"type\": 7}, {\"start\": 2048, \"blocks\": 1000, \"type\": 6}, "
                 "{\"start\": 4096, \"blocks\": 1000, \"type\": 6}]}";
    }
    return "{\"adapters\": [{\"identifier\": \"HOST\", \"ioAddress\": \"0x330\", \"devices\": [" + devices + "]}]}";
  }

  // One sender: reads and writes to random partitions of random disks, a
  // few on their way at a time, with quiet spells long enough for the idle
  // limit.
  void Sender(int index, int requests) {
    std::mt19937 random(1000 + index);
    std::vector<std::unique_ptr<Transfer>> window;
    auto finish = [&](std::unique_ptr<Transfer>& t) {
      LARGE_INTEGER bound;
      bound.QuadPart = -30LL * 60 * 10'000'000;  // half an hour of virtual time
      if (KeWaitForSingleObject(&t->event, Executive, KernelMode, FALSE, &bound) != STATUS_SUCCESS) {
        ++counts_.lost;
        t.release();  // the kernel reset frees what never ended
        return;
      }
      (NT_SUCCESS(t->status.Status) ? counts_.succeeded : counts_.failed)++;
    };
    for (int i = 0; i < requests; ++i) {
      const std::size_t disk = random() % kDisks;
      const std::size_t partition = random() % 4;
      const UCHAR major = random() % 2 ? IRP_MJ_READ : IRP_MJ_WRITE;
      window.push_back(Send(major, filters_[disk][partition], random() % 64));
      ++counts_.sent;
      if (window.size() >= kWindow || random() % 3 == 0) {
        finish(window.front());
        window.erase(window.begin());
      }
      if (random() % 15 == 0) Pause(20'000 + random() % 70'000);
    }
    for (auto& t : window) finish(t);
  }

  // Control codes at random until the senders are done.
  void Controller(const std::atomic<int>& sendersLeft) {
    std::mt19937 random(7);
    const LONG states[] = {PWR_STOPPED, PWR_ACTIVE, PWR_STOPPING, PWR_UNMANAGED};
    while (sendersLeft.load() != 0) {
      Pause(200 + random() % 3000);
      const UCHAR target = static_cast<UCHAR>(random() % kDisks);
      ControlAnswer answer;
      switch (random() % 4) {
        case 0:
          answer = Control(IOCTL_PWR_GET_STATE, ControlRecord(0, 0, 0, 0, 0, target), 4);
          EXPECT_EQ(answer.information, 4u);
          EXPECT_LE(answer.output[0], PWR_UNMANAGED);
          break;
        case 1:
          answer = Control(IOCTL_PWR_SET_STATE, ControlRecord(states[random() % 4], 0, 0, 0, 0, target), 0);
          break;
        case 2:
          answer = Control(IOCTL_PWR_SET_SPINDOWN, ControlRecord(0, 1, random() % 3, 0, 0, target), 0);
          break;
        default:
          answer = Control(IOCTL_PWR_SET_SPINDOWN, ControlRecord(0, 0, 0, 0, 0, target), 0);
          break;
      }
      EXPECT_EQ(answer.status, STATUS_SUCCESS);
      ++counts_.controls;
      machine_->trace().Clear();  // a long run keeps no history
    }
  }

  Counts counts_;
  PDEVICE_OBJECT filters_[kDisks][4] = {};
};

// A set-state to PWR_STARTING is left out: by the state table it holds the
// disk's requests until a start that nobody sends.
TEST_F(FaultStormTest, EveryRequestEndsOnceAndNoneStaysHeld) {
  SetGlobal("GlobalPowerEnable", 1);
  for (int d = 0; d < kDisks; ++d) Set(DeviceKey(0, 0, d, 0), "SpinDown", 1);
  SimulatedMachine& machine = Build(Machine());
  std::mutex randomMutex;
  std::mt19937 faults(42);
  machine.SetResponder([&](UCHAR, UCHAR, UCHAR, const emulation::CommandRequest& request)
                           -> std::optional<emulation::CommandResult> {
    if (request.cdb.empty() || request.cdb[0] != 0x1B) return std::nullopt;
    ++counts_.startStop;
    std::lock_guard lock(randomMutex);
    if (faults() % 4 != 0) return std::nullopt;
    ++counts_.startStopFailed;
    emulation::CommandResult result;
    result.status = emulation::kStatusCheckCondition;
    result.sense = emulation::FixedSense(emulation::sense_key::kHardwareError, 0x44, 0x00);
    if (faults() % 2) {
      result.timing = emulation::Timing::Delayed;
      result.delayMs = 1 + faults() % 40;
    }
    return result;
  });
  ASSERT_EQ(Boot(""), STATUS_SUCCESS);
  for (int d = 0; d < kDisks; ++d) {
    for (int k = 0; k < 4; ++k) {
      filters_[d][k] = FilterOn(d, k);
      ASSERT_NE(filters_[d][k], nullptr);
    }
  }

  const int requests = RequestsPerSender();
  kernel::SetScheduling(kernel::Scheduling::kThreads);
  std::atomic<int> sendersLeft{kSenders};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    VirtualClock::Participant participant(clock_, VirtualClock::Participant::ForNewThread{});
    senders.emplace_back([this, i, requests, &sendersLeft, p = std::move(participant)]() mutable {
      p.Adopt();
      Sender(i, requests);
      --sendersLeft;
    });
  }
  Controller(sendersLeft);
  for (auto& t : senders) t.join();

  // Let what is on its way end, then stop the timer and work threads and
  // run what they left queued.
  for (int i = 0; i < 100'000 && kernel::RequestsOutstanding() != 0; ++i) Pause(10);
  kernel::SetScheduling(kernel::Scheduling::kManual);
  kernel::RunWorkItems();
  Settle();

  EXPECT_EQ(counts_.sent.load(), static_cast<long>(kSenders) * requests);
  EXPECT_EQ(counts_.succeeded.load() + counts_.failed.load(), counts_.sent.load());
  EXPECT_EQ(counts_.lost.load(), 0L);
  for (int d = 0; d < kDisks; ++d) {
    PFILTER_EXTENSION disk = DiskExtension(d);
    EXPECT_TRUE(IsListEmpty(&disk->HeldRequests)) << "disk " << d;
    EXPECT_NE(StateOf(disk), PWR_STARTING) << "disk " << d << " starting with nothing sent";
  }
  EXPECT_GT(counts_.startStopFailed.load(), 0) << "the storm failed no start or stop";
  std::cout << "fault storm: " << counts_.sent.load() << " requests from " << kSenders << " threads, "
            << counts_.succeeded.load() << " succeeded, " << counts_.failed.load() << " failed below the filter, "
            << counts_.lost.load() << " lost; " << counts_.startStop.load() << " start/stop commands, "
            << counts_.startStopFailed.load() << " of them failed; " << counts_.controls.load() << " control codes\n";
}

}  // namespace
}  // namespace qvl::driver_test
