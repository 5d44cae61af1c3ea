// The machine below the driver made of this machine's real SCSI disks, seen
// the way the kernel shows them to a disk filter.
//
// Per SCSI host H with a disk a port device "\Device\ScsiPort<H>" (port.h)
// and the device map key "Scsi\Scsi Port <H>" with an IOAddress; Linux
// names no I/O ports for its hosts, so the address is 10000h + H, outside the
// range of any ATA controller: disks behind libata are managed through its
// SCSI translation like any other. Per disk (every sysfs scsi_disk H:C:T:L
// with a block device) the disk class devices
// "\Device\Harddisk<D>\Partition<K>": 0 for the whole disk, then one per
// partition by its number. The SCSI address is H:C:T:L itself (port H, path
// C), so the store's keys follow the address as the tools show it.
//
// Before a disk is shown the kernel is told to restart it on demand
// (allow_restart = 1, left so at the end since a disk may still be stopped);
// a disk where that is refused, whose block device cannot be opened or whose
// address does not fit a SCSI address is left out, with a log line saying
// why.
//
// The class devices do not carry the disks' data: the real reads and writes
// go through Linux's block layer. Once per second the machine reads the block
// layer's counters of each disk and partition and sends one read (or write)
// for each that grew to the top of that device's stack, so the filter above
// sees the disk in use and, for a stopped disk, starts it. They complete at
// once below the filter. The same pass rescans sysfs: disks that appeared
// are built and announced, disks that vanished are taken down once the
// drivers above have let go.
//
// Build one after the kernel was reset, with the clock and the machine hive
// installed; destroy it before the kernel is reset again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/linux/port.h"
#include "platform/kernel/linux/sysfs.h"
#include "platform/kernel/timers.h"
#include "platform/linux/sg_io.h"

namespace qvl::kernel::real {

// Opens a disk's block device for SG_IO; -errno on failure.
using BlockOpener = std::function<int(const std::filesystem::path& device)>;
int OpenBlockDevice(const std::filesystem::path& device);

struct MachineOptions {
  std::filesystem::path sysRoot = "/sys";
  std::filesystem::path devRoot = "/dev";
  linux_scsi::SgIoCall sgIo = linux_scsi::RealSgIo;
  BlockOpener open = OpenBlockDevice;
  MachineLog log;  // may be empty
};

// What the drivers above are told of disks that come and go. Called on the
// kernel's worker thread at PASSIVE_LEVEL, from the machine's pass.
class DiskListener {
 public:
  virtual ~DiskListener() = default;
  virtual void DiskArrived(ULONG number) = 0;
  // The disk is gone: its class devices fail every request from now on.
  virtual void DiskLeaving(ULONG number) = 0;
  // Asked at each later pass until it answers true: whether the drivers
  // above have let go of the disk, given the disk's requests still at the
  // port. Only then are its class devices deleted.
  virtual bool DiskReleased(ULONG number, ULONG portRequests) = 0;
  // The disk refused START STOP UNIT as a command it does not know.
  virtual void DiskRefusesStartStop(ULONG number) = 0;
};

class LinuxMachine {
 public:
  struct Disk {
    ULONG number = 0;
    linux_scsi::ScsiDeviceAddress address;
    std::string blockName;
    bool removable = false;
    // Index 0: the whole disk; then the partitions in their order.
    std::vector<PDEVICE_OBJECT> partitions;
    std::vector<std::string> partitionNames;  // "" for index 0
  };

  explicit LinuxMachine(MachineOptions options);
  ~LinuxMachine();
  LinuxMachine(const LinuxMachine&) = delete;
  LinuxMachine& operator=(const LinuxMachine&) = delete;

  // Starts the once-a-second pass on the kernel's timer; until then, and
  // after Stop, disks neither come nor go.
  void Start(DiskListener* listener);
  // Stops the pass; a pass already queued still runs.
  void Stop();
  // One pass, on the caller's thread at PASSIVE_LEVEL (tests; the timer
  // queues the same).
  void Pass();

  // The disks shown now, in the order they were found.
  std::vector<Disk> Disks();
  // "sdb" for a disk shown now, or "".
  std::string BlockName(UCHAR port, UCHAR pathId, UCHAR targetId, UCHAR lun);
  // Activity requests sent and not yet completed.
  std::size_t ActivityOutstanding();
  // Requests the ports hold, waiting, running or completing.
  std::size_t PortRequestsOutstanding();

  struct Entry;

 private:
  void Say(int priority, const std::string& line);
  bool Build(const DiskInfo& info);
  void Leave(Entry& entry);
  void DeleteClassDevices(Entry& entry);
  void SendActivity(Entry& entry);
  HostPort* PortFor(unsigned host);
  static void TimerRoutine(PDEVICE_OBJECT device, PVOID context);
  static void PassRoutine(PVOID context);

  MachineOptions options_;
  PDRIVER_OBJECT portDriver_ = nullptr;
  PDRIVER_OBJECT diskDriver_ = nullptr;
  PDEVICE_OBJECT clockDevice_ = nullptr;  // carries the machine's timer
  std::map<unsigned, std::unique_ptr<HostPort>> ports_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::recursive_mutex passMutex_;  // the disks, the ports and the listener
  std::uint64_t passCount_ = 0;
  std::map<std::string, std::string> refusedBefore_;  // address text -> reason already said
  ULONG nextNumber_ = 0;
  DiskListener* listener_ = nullptr;
  WORK_QUEUE_ITEM passItem_{};
  std::mutex mutex_;  // passQueued_, names_ and the entries' lists as others read them
  bool passQueued_ = false;
  std::map<std::uint32_t, std::string> names_;
};

}  // namespace qvl::kernel::real
