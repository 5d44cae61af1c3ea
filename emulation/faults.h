#pragma once
// Faults a test (or a machine file) arms on one logical unit.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "emulation/command.h"

namespace qvl::emulation {

struct DeviceFaults {
  // The next `count` commands with this opcode answer `status` with `sense`
  // (or, with hostStatus != 0, never reach the device at all).
  void FailNext(std::uint8_t opcode, int count, std::uint8_t status, std::vector<std::uint8_t> sense,
                std::uint8_t hostStatus = 0);
  // Every later command of this opcode never completes (Timing::Never).
  void NeverComplete(std::uint8_t opcode);
  // Commands of this opcode complete after ms of virtual time.
  void Delay(std::uint8_t opcode, std::int64_t ms);
  // The next command (but INQUIRY/REQUEST SENSE) answers UNIT ATTENTION 06h/29h/00h once.
  void UnitAttentionOnce();
  void Clear();

  // Used by the device: returns the injected failure for this opcode, if one
  // is armed, and counts it down.
  std::optional<CommandResult> TakeFailure(std::uint8_t opcode);
  bool TakeUnitAttention(std::uint8_t opcode);
  bool IsNever(std::uint8_t opcode) const;
  std::int64_t DelayFor(std::uint8_t opcode) const;
  bool UnitAttentionPending() const { return unitAttention_; }

 private:
  struct Failure {
    int count = 0;
    std::uint8_t status = 0;
    std::vector<std::uint8_t> sense;
    std::uint8_t hostStatus = 0;
  };
  std::map<std::uint8_t, Failure> failures_;
  std::set<std::uint8_t> never_;
  std::map<std::uint8_t, std::int64_t> delays_;
  bool unitAttention_ = false;
};

}  // namespace qvl::emulation
