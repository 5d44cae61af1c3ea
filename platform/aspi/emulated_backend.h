// The emulated bus as a pass-through transport: commands are answered by the
// device models at once, and their timing (spin-up, faults) is handed back
// for the manager to honour in clock time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "emulation/machine.h"
#include "platform/aspi/backend.h"
#include "platform/aspi/wnaspi32.h"

namespace qvl::aspi {

class EmulatedBackend final : public Backend {
 public:
  // Owning: the backend keeps the machine alive.
  explicit EmulatedBackend(std::unique_ptr<emulation::Machine> machine);
  // Borrowing: the caller (a test) keeps the machine and may inject faults.
  explicit EmulatedBackend(emulation::Machine& machine);

  int AdapterCount() override;
  bool InquireAdapter(std::uint8_t adapter, AdapterInfo& info) override;
  bool ExecuteBlocks() const override { return false; }
  ScsiOutcome Execute(const ScsiCommand& command) override;
  // An emulated device's kernel address is adapter:bus:target:LUN, the bus
  // being the adapter's path id (as the simulated machine numbers its disks);
  // it has no /dev nodes.
  bool DescribeDevice(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun, DeviceNames& names) override;

  // Execute in two steps, for the manager's path of a command answered at
  // once: the bus's own answer to the command's parts, wherever they are (a
  // ScsiCommand or the request block's own fields), then what the request
  // block gets from it.
  emulation::CommandResult Ask(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun,
                               std::span<const std::uint8_t> cdb, DataDirection direction,
                               std::span<std::uint8_t> data) {
    emulation::CommandRequest request;
    request.cdb = cdb;
    if (direction == DataDirection::Out) request.dataOut = data;
    request.transferLength = static_cast<std::uint32_t>(data.size());  // the bus never returns more
    // INQUIRY is answered whatever state the unit is in, so its answer never
    // depends on the time: it gets the last time read instead of a clock
    // reading of its own, which would cost as much as the rest of the command.
    if (!cdb.empty() && cdb[0] == emulation::op::kInquiry) {
      request.nowMs = lastNowMs_.load(std::memory_order_relaxed);
    } else {
      request.nowMs = NowMs();
    }
    return machine_.Execute(adapter, target, lun, request);
  }
  // SRB_Status of an answer: SS_COMP when it reached the device and the
  // device reported GOOD, SS_ERR when it never reached the device or the
  // device answered with an error status.
  static std::uint8_t SrbStatusOf(const emulation::CommandResult& result) {
    return result.hostStatus == emulation::kHostOk && result.status == emulation::kStatusGood ? SS_COMP : SS_ERR;
  }
  // An answer as an outcome: the status SrbStatusOf gives, the sense, and
  // the data of an immediate answer put into the command's span (the
  // manager's path of the emulated bus writes the same into the block).
  static ScsiOutcome OutcomeOf(const emulation::CommandResult& result, const ScsiCommand& command);

 private:
  std::int64_t NowMs();

  std::unique_ptr<emulation::Machine> owned_;
  emulation::Machine& machine_;
  std::atomic<std::int64_t> lastNowMs_{0};
};

}  // namespace qvl::aspi
