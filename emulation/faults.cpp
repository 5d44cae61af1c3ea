/*
 * Keeps the faults armed on one logical unit, each keyed by opcode: counted failures, opcodes that
 * never complete, delays, and a single pending unit attention. The arming calls fill these maps
 * and the set. The device reads them through TakeFailure and TakeUnitAttention, which use up what
 * they return, and through IsNever and DelayFor, which only look. A second FailNext or Delay for
 * the same opcode replaces the first rather than adding to it.
 */
#include "emulation/faults.h"

#include "emulation/sense.h"

namespace qvl::emulation {

void DeviceFaults::FailNext(std::uint8_t opcode, int count, std::uint8_t status, std::vector<std::uint8_t> sense,
                            std::uint8_t hostStatus) {
  // A count of zero or less disarms the opcode. Storing it would give a failure that the decrement
  // in TakeFailure never brings to exactly zero.
  if (count <= 0) {
    failures_.erase(opcode);
    return;
  }
  failures_[opcode] = Failure{count, status, std::move(sense), hostStatus};
}

void DeviceFaults::NeverComplete(std::uint8_t opcode) { never_.insert(opcode); }

void DeviceFaults::Delay(std::uint8_t opcode, std::int64_t ms) {
  // A zero or negative delay removes the entry, so DelayFor reports 0 for it.
  if (ms <= 0) {
    delays_.erase(opcode);
  } else {
    delays_[opcode] = ms;
  }
}

void DeviceFaults::UnitAttentionOnce() { unitAttention_ = true; }

void DeviceFaults::Clear() {
  failures_.clear();
  never_.clear();
  delays_.clear();
  unitAttention_ = false;
}

std::optional<CommandResult> DeviceFaults::TakeFailure(std::uint8_t opcode) {
  auto it = failures_.find(opcode);
  if (it == failures_.end()) return std::nullopt;
  CommandResult result;
  result.hostStatus = it->second.hostStatus;
  // A host-level failure leaves status and sense at their CommandResult defaults.
  if (result.hostStatus == kHostOk) {
    result.status = it->second.status;
    // A CHECK CONDITION always carries sense; an empty one from the caller
    // stands for "no particular reason".
    if (result.status == kStatusCheckCondition) {
      result.sense = it->second.sense.empty() ? FixedSense(sense::kNoSense) : it->second.sense;
    }
  }
  // With count 2, two calls return the failure and the second erases it. A third call returns
  // nullopt.
  if (--it->second.count == 0) failures_.erase(it);
  return result;
}

bool DeviceFaults::TakeUnitAttention(std::uint8_t opcode) {
  // INQUIRY and REQUEST SENSE pass through without using up a pending attention, so it waits for
  // the next other command.
  if (!unitAttention_ || opcode == op::kInquiry || opcode == op::kRequestSense) return false;
  unitAttention_ = false;
  return true;
}

bool DeviceFaults::IsNever(std::uint8_t opcode) const { return never_.count(opcode) != 0; }

std::int64_t DeviceFaults::DelayFor(std::uint8_t opcode) const {
  auto it = delays_.find(opcode);
  return it == delays_.end() ? 0 : it->second;
}

}  // namespace qvl::emulation
