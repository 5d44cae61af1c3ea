// The emulated bus as a pass-through transport: commands are answered by the
// device models at once, and their timing (spin-up, faults) is handed back
// for the manager to honour in clock time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "emulation/machine.h"
#include "platform/aspi/backend.h"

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

 private:
  std::unique_ptr<emulation::Machine> owned_;
  emulation::Machine& machine_;
  std::atomic<std::int64_t> lastNowMs_{0};
};

}  // namespace qvl::aspi
