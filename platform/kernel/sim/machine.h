// The machine below the driver: the emulated SCSI buses of a machine file,
// seen the way the kernel shows them to a disk filter.
//
// Per adapter N a SCSI port device "\Device\ScsiPort<N>" that executes
// request blocks on the emulated devices, and the device map key
// "Scsi\Scsi Port <N>" with "IOAddress" when the adapter has one. Per disk
// (direct-access and optical units, numbered in adapter, target and LUN
// order) the disk class devices "\Device\Harddisk<D>\Partition<K>": 0 for the
// whole disk, then one per partition of the disk. The configuration
// information counts the disks.
//
// A port keeps one queue per logical unit and runs one request at a time on
// it. A request whose command takes time (a spin-up) completes later on the
// port's own thread, at DISPATCH_LEVEL, when the installed clock reaches its
// end; one that never ends is timed out after its TimeOutValue. A failed
// request freezes the unit's queue and carries SRB_STATUS_QUEUE_FROZEN;
// until a RELEASE QUEUE or FLUSH QUEUE block arrives only blocks that bypass
// a frozen queue run, the rest wait (a flush fails them instead).
//
// Build one after the kernel was reset, with the clock and the machine hive
// installed; destroy it before the kernel is reset again.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "emulation/machine.h"
#include "platform/kernel/io.h"
#include "platform/kernel/disk_class.h"
#include "platform/kernel/sim/trace.h"

namespace qvl::kernel::sim {

// A request the port gave up waiting for when its queue was flushed.
constexpr UCHAR SRB_STATUS_REQUEST_FLUSHED = 0x16;

class ScsiPort;

class SimulatedMachine {
 public:
  struct Disk {
    ULONG number = 0;
    UCHAR port = 0;
    UCHAR pathId = 0;
    UCHAR targetId = 0;
    UCHAR lun = 0;
    bool removable = false;
    emulation::Device* device = nullptr;
    PDEVICE_OBJECT portDevice = nullptr;
    // Index 0: the whole disk; then the partitions in their order.
    std::vector<PDEVICE_OBJECT> partitions;
  };

  explicit SimulatedMachine(std::unique_ptr<emulation::Machine> machine);
  ~SimulatedMachine();
  SimulatedMachine(const SimulatedMachine&) = delete;
  SimulatedMachine& operator=(const SimulatedMachine&) = delete;

  // Null and a one-line reason when the file does not describe a machine.
  static std::unique_ptr<SimulatedMachine> FromJson(const std::string& text, std::string& error);
  static std::unique_ptr<SimulatedMachine> FromFile(const std::string& path, std::string& error);

  emulation::Machine& Emulated() { return *machine_; }
  const std::vector<Disk>& Disks() const { return disks_; }
  std::size_t PortCount() const { return ports_.size(); }
  PDEVICE_OBJECT PortDevice(UCHAR port) const;
  Trace& trace() { return trace_; }

  // Answers commands in place of the emulated units, for a device the
  // emulation does not model: return an answer, or nothing to let the unit
  // answer. Set it before requests flow; it runs on the ports' threads.
  using Responder = std::function<std::optional<emulation::CommandResult>(
      UCHAR port, UCHAR targetId, UCHAR lun, const emulation::CommandRequest& request)>;
  void SetResponder(Responder responder);

  // Whether a failed request left this unit's queue frozen.
  bool QueueFrozen(UCHAR port, UCHAR pathId, UCHAR targetId, UCHAR lun);
  // Requests the ports hold: waiting in a unit's queue or running.
  std::size_t RequestsInPorts();

 private:
  void BuildPorts();
  void BuildDisks();
  void WriteDeviceMap();

  std::unique_ptr<emulation::Machine> machine_;
  Trace trace_;
  Responder responder_;
  PDRIVER_OBJECT portDriver_ = nullptr;
  PDRIVER_OBJECT diskDriver_ = nullptr;
  std::vector<std::unique_ptr<ScsiPort>> ports_;
  std::vector<Disk> disks_;
};

}  // namespace qvl::kernel::sim
