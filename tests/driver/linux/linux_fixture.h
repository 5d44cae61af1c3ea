// The driver on "real" disks made of a fake sysfs tree and an injected
// SG_IO that answers like a SCSI disk: START STOP UNIT, SYNCHRONIZE CACHE and
// the caching mode page. Time is a virtual clock that only the test moves;
// the timer and the work queue run on the test's thread, one step at a
// time; each disk's port thread is real.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/filter.h"
#include "driver/qvlpwrd/daemon_log.h"
#include "driver/qvlpwrd/disk_attachment.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/linux/machine.h"
#include "platform/win32/clock.h"
#include "support/hive_fixture.h"
#include "support/temp_dir.h"

namespace qvl::linux_test {

namespace fs = std::filesystem;

constexpr std::int64_t kUnitsPerSecond = 10'000'000;
// 2026-01-05 00:00:00, in 100-ns units since 1601.
constexpr std::int64_t kMidnight = VirtualClock::kDefaultSystemTimeAtZero - 10LL * 3600 * kUnitsPerSecond;
constexpr char kServiceKey[] = "System\\CurrentControlSet\\Services\\QvlPwr";

inline std::int64_t LocalTime(int hour, int minute, int second) {
  return kMidnight + ((hour * 60LL + minute) * 60 + second) * kUnitsPerSecond;
}

// One disk as the injected SG_IO sees it. Guarded by the fake's mutex.
struct FakeUnit {
  bool running = true;
  bool writeCache = false;    // WCE of the caching page
  bool readCacheOff = false;  // RCD
  // An ATA disk behind libata: TEST UNIT READY is GOOD whatever the drive
  // does; ATA PASS-THROUGH(16) CHECK POWER MODE answers 00h when stopped,
  // `powerMode` when running, or is refused.
  bool ata = false;
  std::uint8_t powerMode = 0xFF;
  bool passThroughRefused = false;
  std::vector<std::string> cdbs;  // every command, as hex
  // Answers in place of the unit for an opcode: an errno (> 0) for a
  // command that never reached it, or a sense key (< 0, negated) for
  // CHECK CONDITION. Run before the answer; may change the tree.
  std::map<std::uint8_t, std::function<int()>> faults;
};

class FakeSgIo {
 public:
  // The opener's side: each block device opened gets an fd on /dev/null.
  int Open(const fs::path& device) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    std::lock_guard lock(mutex_);
    names_[fd] = device.filename().string();
    return fd;
  }

  int Call(int fd, sg_io_hdr_t& hdr) {
    std::function<int()> fault;
    std::string name;
    {
      std::lock_guard lock(mutex_);
      name = names_[fd];
      FakeUnit& unit = units_[name];
      unit.cdbs.push_back(Hex(hdr.cmdp, hdr.cmd_len));
      auto it = unit.faults.find(hdr.cmdp[0]);
      if (it != unit.faults.end()) fault = it->second;
    }
    hdr.host_status = 0;
    hdr.driver_status = 0;
    hdr.status = 0;
    hdr.sb_len_wr = 0;
    hdr.resid = 0;
    if (fault) {
      const int answer = fault();
      if (answer > 0) return -answer;
      if (answer < 0) return CheckCondition(hdr, static_cast<std::uint8_t>(-answer));
    }
    std::lock_guard lock(mutex_);
    FakeUnit& unit = units_[name];
    switch (hdr.cmdp[0]) {
      case 0x00:  // TEST UNIT READY
        if (unit.running || unit.ata) return 0;
        return CheckCondition(hdr, 0x02, 0x04, 0x02);
      case 0x85:  // ATA PASS-THROUGH(16)
        if (!unit.ata || unit.passThroughRefused || hdr.cmdp[14] != 0xE5 || !(hdr.cmdp[2] & 0x20)) {
          return CheckCondition(hdr, 0x05);
        }
        return AtaRegisters(hdr, unit.running ? unit.powerMode : 0x00);
      case 0x1B:  // START STOP UNIT
        unit.running = (hdr.cmdp[4] & 1) != 0;
        return 0;
      case 0x35:  // SYNCHRONIZE CACHE(10)
        return 0;
      case 0x1A: {  // MODE SENSE(6), caching page, no block descriptors
        std::uint8_t page[24] = {23, 0, 0, 0, 0x08, 0x12};
        page[6] = static_cast<std::uint8_t>((unit.writeCache ? 0x04 : 0) | (unit.readCacheOff ? 0x01 : 0));
        const unsigned n = std::min<unsigned>({hdr.dxfer_len, hdr.cmdp[4], sizeof page});
        std::memcpy(hdr.dxferp, page, n);
        hdr.resid = static_cast<int>(hdr.dxfer_len - n);
        return 0;
      }
      case 0x15: {  // MODE SELECT(6)
        const auto* data = static_cast<const std::uint8_t*>(hdr.dxferp);
        if (hdr.dxfer_len < 7 || (data[4] & 0x3F) != 0x08) return CheckCondition(hdr, 0x05);
        unit.writeCache = (data[6] & 0x04) != 0;
        unit.readCacheOff = (data[6] & 0x01) != 0;
        return 0;
      }
      default:
        return CheckCondition(hdr, 0x05);
    }
  }

  linux_scsi::SgIoCall Bound() {
    return [this](int fd, sg_io_hdr_t& hdr) { return Call(fd, hdr); };
  }

  template <typename F>
  auto With(const std::string& name, F f) {
    std::lock_guard lock(mutex_);
    return f(units_[name]);
  }
  std::vector<std::string> Cdbs(const std::string& name) {
    return With(name, [](FakeUnit& u) { return u.cdbs; });
  }
  void ClearCdbs(const std::string& name) {
    With(name, [](FakeUnit& u) { u.cdbs.clear(); });
  }

  static std::string Hex(const unsigned char* bytes, std::size_t n) {
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < n; ++i) {
      std::snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
      text += part;
    }
    return text;
  }

 private:
  // libata's answer with CK_COND: descriptor sense, RECOVERED ERROR, ATA
  // PASS-THROUGH information available, the ATA status return descriptor
  // with the count register.
  static int AtaRegisters(sg_io_hdr_t& hdr, std::uint8_t count) {
    hdr.status = 0x02;
    hdr.driver_status = 0x08;
    const std::uint8_t sense[22] = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14,
                                    0x09, 0x0C, 0, 0, 0, count, 0, 0, 0, 0, 0, 0, 0x40, 0x50};
    std::memcpy(hdr.sbp, sense, sizeof sense);
    hdr.sb_len_wr = sizeof sense;
    return 0;
  }

  static int CheckCondition(sg_io_hdr_t& hdr, std::uint8_t senseKey, std::uint8_t asc = 0x20,
                            std::uint8_t ascq = 0x00) {
    hdr.status = 0x02;
    hdr.driver_status = 0x08;
    std::uint8_t sense[18] = {0x70, 0, senseKey, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq};
    std::memcpy(hdr.sbp, sense, sizeof sense);
    hdr.sb_len_wr = sizeof sense;
    return 0;
  }

  std::mutex mutex_;
  std::map<int, std::string> names_;
  std::map<std::string, FakeUnit> units_;
};

constexpr char kStop[] = "1B 00 00 00 00 00";
constexpr char kStart[] = "1B 00 00 00 01 00";
constexpr char kSync[] = "35 00 00 00 00 00 00 00 00 00";
constexpr char kTur[] = "00 00 00 00 00 00";
constexpr char kCheckPowerMode[] = "85 06 20 00 00 00 00 00 00 00 00 00 00 00 E5 00";

class LinuxDiskTest : public ::testing::Test {
 protected:
  LinuxDiskTest() : clock_(/*autoAdvance=*/false), log_(logText_, /*journal=*/false) {
    clock_.SetSystemTimeAtZero(LocalTime(10, 7, 40));
    SetClock(&clock_);
    kernel::SetScheduling(kernel::Scheduling::kManual);
    kernel::SetDebugPrintSink(log_.Sink());
    registry::Hive::KeyId id;
    EXPECT_EQ(hive_.hive().CreateKey(registry::Hive::kRootKey, kServiceKey, &id), registry::HiveStatus::kOk);
  }
  ~LinuxDiskTest() override {
    kernel::SetDebugPrintSink(nullptr);
    SetClock(nullptr);
  }

  void TearDown() override {
    machine_.reset();
    EXPECT_EQ(kernel::PoolBlocksOutstanding(QVLPWR_POOL_TAG), 0u) << "pool left under ScsH";
    kernel::RuleRecorder recorder;
    kernel::ResetForTest();
    for (const std::string& message : recorder.Messages()) ADD_FAILURE() << "at reset: " << message;
  }

  fs::path Sys() const { return fs::path(dir_.path()) / "sys"; }

  // A scsi_disk "H:C:T:L" with block device `name`, its partitions by
  // number, and allow_restart as given ("" makes the attribute unwritable:
  // a directory stands where the file should be).
  // With `ata` the disk's device lies below an ATA port of libata, where
  // sysfs puts those.
  void AddSysDisk(const std::string& address, const std::string& name, const std::vector<unsigned>& partitions,
                  const std::string& allowRestart = "0", bool ata = false) {
    const fs::path scsiDisk = Sys() / "class" / "scsi_disk" / address;
    if (ata) {
      const fs::path device = Sys() / "devices" / "pci0000:00" / "0000:00:1f.2" / ("ata" + address.substr(0, 1)) /
                              "host" / "target" / address;
      fs::create_directories(device / "block" / name);
      fs::create_directories(scsiDisk);
      fs::create_directory_symlink(device, scsiDisk / "device");
    } else {
      fs::create_directories(scsiDisk / "device" / "block" / name);
    }
    if (allowRestart.empty()) {
      fs::create_directories(scsiDisk / "allow_restart");
    } else {
      std::ofstream(scsiDisk / "allow_restart") << allowRestart << "\n";
    }
    const fs::path block = Sys() / "block" / name;
    fs::create_directories(block / "queue");
    std::ofstream(block / "size") << 8192 << "\n";
    std::ofstream(block / "removable") << 0 << "\n";
    std::ofstream(block / "queue" / "logical_block_size") << 512 << "\n";
    SetStat(name, 0, 0);
    unsigned start = 2048;
    for (unsigned k : partitions) {
      const std::string part = name + std::to_string(k);
      fs::create_directories(block / part);
      std::ofstream(block / part / "partition") << k << "\n";
      std::ofstream(block / part / "start") << start << "\n";
      std::ofstream(block / part / "size") << 1024 << "\n";
      SetStat(part, 0, 0, name);
      start += 1024;
    }
  }
  void RemoveSysDisk(const std::string& address, const std::string& name) {
    fs::remove_all(Sys() / "class" / "scsi_disk" / address);
    fs::remove_all(Sys() / "block" / name);
  }
  std::string AllowRestart(const std::string& address) {
    std::ifstream in(Sys() / "class" / "scsi_disk" / address / "allow_restart");
    std::string value;
    in >> value;
    return value;
  }

  // The block layer's counters of a disk (`disk` empty) or of a partition.
  void SetStat(const std::string& name, unsigned reads, unsigned writes, const std::string& disk = "") {
    const fs::path file = disk.empty() ? Sys() / "block" / name / "stat" : Sys() / "block" / disk / name / "stat";
    std::ofstream(file) << reads << " 0 " << reads * 8 << " 0 " << writes << " 0 " << writes * 8
                        << " 0 0 0 0 0 0 0 0\n";
  }

  void SetDeviceValue(const std::string& address, const char* name, ULONG value) {
    unsigned h, c, t, l;
    ASSERT_EQ(std::sscanf(address.c_str(), "%u:%u:%u:%u", &h, &c, &t, &l), 4);
    char key[128];
    std::snprintf(key, sizeof key, "%s\\ScsiPort%u\\%04u\\%02u%02u", kServiceKey, h, c, t, l);
    Set(key, name, value);
  }
  void SetGlobal(const char* name, ULONG value) { Set(kServiceKey, name, value); }
  void Set(const std::string& key, const char* name, ULONG value) {
    registry::Hive::KeyId id;
    ASSERT_EQ(hive_.hive().CreateKey(registry::Hive::kRootKey, key, &id), registry::HiveStatus::kOk);
    ASSERT_EQ(hive_.hive().SetValue(id, name, 4, &value, sizeof value), registry::HiveStatus::kOk);
  }

  // The machine over the fake tree, then the driver on it; the machine's
  // pass starts with the listener.
  NTSTATUS Boot() {
    kernel::real::MachineOptions options;
    options.sysRoot = Sys();
    options.devRoot = fs::path(dir_.path()) / "dev";
    options.sgIo = sg_.Bound();
    options.open = [this](const fs::path& device) { return sg_.Open(device); };
    options.log = [this](int priority, const std::string& line) { log_.Say(priority, line); };
    machine_ = std::make_unique<kernel::real::LinuxMachine>(std::move(options));
    log_.SetNames([m = machine_.get()](unsigned p, unsigned a, unsigned t, unsigned l) {
      return m->BlockName(static_cast<UCHAR>(p), static_cast<UCHAR>(a), static_cast<UCHAR>(t), static_cast<UCHAR>(l));
    });
    driver_ = kernel::CreateDriverObject("\\Driver\\QvlPwr");
    disks_ = std::make_unique<qvlpwrd::DiskAttachment>(driver_);
    listener_ = std::make_unique<Listener>(*disks_);
    kernel::UnicodeName path("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QvlPwr");
    const NTSTATUS status = DriverEntry(driver_, path.get());
    machine_->Start(listener_.get());
    return status;
  }

  // `n` seconds: each moves the clock, ticks the timers, runs the work they
  // queued (the machine's pass first, then the disks' power work) and lets
  // the ports finish what that sent.
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) {
      kernel::RunTimerSeconds(1);
      kernel::RunWorkItems();
      SettlePorts();
    }
  }

  // The disk filter of the disk at `address`, or null.
  PFILTER_EXTENSION Disk(UCHAR port, UCHAR path, UCHAR target, UCHAR lun) {
    PDEVICE_OBJECT device = FindDiskByAddress(port, path, target, lun);
    return device ? static_cast<PFILTER_EXTENSION>(device->DeviceExtension) : nullptr;
  }
  static LONG StateOf(PFILTER_EXTENSION disk) {
    const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
    const LONG state = disk->State;
    KfReleaseSpinLock(&disk->StateLock, irql);
    return state;
  }
  std::size_t DriverDevices() {
    std::size_t n = 0;
    for (PDEVICE_OBJECT d = driver_->DeviceObject; d != nullptr; d = d->NextDevice) ++n;
    return n;
  }

  // The ports complete on their own threads, a start on demand after the
  // pass that caused it: a test that looks at what a command did first
  // waits until every request is done and the ports hold none (one that
  // never completes hangs the test, which CTest's limit then ends).
  void SettlePorts() {
    while (kernel::RequestsOutstanding() != 0 || machine_->PortRequestsOutstanding() != 0) {
      std::this_thread::yield();
    }
  }

  std::string Log() { return logText_.str(); }

  class Listener final : public kernel::real::DiskListener {
   public:
    explicit Listener(qvlpwrd::DiskAttachment& disks) : disks_(disks) {}
    void DiskArrived(ULONG number) override { disks_.Arrived(number); }
    void DiskLeaving(ULONG number) override { disks_.Leaving(number); }
    bool DiskReleased(ULONG number, ULONG portRequests) override { return disks_.Released(number, portRequests); }
    void DiskRefusesStartStop(ULONG number) override { disks_.RefusesStartStop(number); }

   private:
    qvlpwrd::DiskAttachment& disks_;
  };

  VirtualClock clock_;
  test::MemoryHive hive_;
  test::TempDir dir_;
  std::ostringstream logText_;
  qvlpwrd::DaemonLog log_;
  FakeSgIo sg_;
  std::unique_ptr<kernel::real::LinuxMachine> machine_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::unique_ptr<qvlpwrd::DiskAttachment> disks_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace qvl::linux_test
