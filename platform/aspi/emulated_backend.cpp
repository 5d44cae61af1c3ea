/*
 * Serves the Backend interface from an emulation::Machine. Adapter and device queries read the
 * machine's models. Execute builds a request through Ask, runs it on the machine, and turns the
 * result into a ScsiOutcome through OutcomeOf. An immediate answer has its data put into the
 * command's span at once; a delayed answer keeps its data and delay inside the outcome for the
 * caller to release later. NowMs records each clock reading, so Ask can reuse it for INQUIRY.
 */
#include "platform/aspi/emulated_backend.h"

#include <algorithm>
#include <cstring>

#include "platform/aspi/wnaspi32.h"

namespace qvl::aspi {
namespace {
constexpr char kManagerId[17] = "QVL ASPI32 EMUL ";
}

EmulatedBackend::EmulatedBackend(std::unique_ptr<emulation::Machine> machine)
    : owned_(std::move(machine)), machine_(*owned_) {}

EmulatedBackend::EmulatedBackend(emulation::Machine& machine) : machine_(machine) {}

int EmulatedBackend::AdapterCount() { return static_cast<int>(machine_.AdapterCount()); }

bool EmulatedBackend::InquireAdapter(std::uint8_t adapter, AdapterInfo& info) {
  // An adapter number past the machine's count reports false before Adapter() is indexed.
  if (adapter >= machine_.AdapterCount()) return false;
  const emulation::AdapterModel& model = machine_.Adapter(adapter);
  if (model.inquiryFails) return false;
  info.scsiId = model.scsiId;
  // Copies 16 of the 17 bytes, leaving out the literal's terminating null, so managerId holds
  // exactly the 16 characters.
  std::memcpy(info.managerId.data(), kManagerId, 16);
  info.identifier = model.identifier;
  info.unique = model.unique;
  return true;
}

bool EmulatedBackend::DescribeDevice(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun,
                                     DeviceNames& names) {
  if (adapter >= machine_.AdapterCount()) return false;
  const emulation::Device* device = machine_.Find(adapter, target, lun);
  if (device == nullptr) return false;
  names = DeviceNames{adapter, machine_.Adapter(adapter).PathId(), target, lun, device->Type(), {}, {}};
  return true;
}

namespace {

// An answer the caller must not see before its time: its data waits in the
// outcome. Out of line, as the answers given at once need none of it.
__attribute__((noinline)) void TakeLateAnswer(ScsiOutcome& out, const emulation::CommandResult& result) {
  // A Never answer carries only its timing: no delay and no data are set, since it never
  // completes.
  if (result.timing == emulation::Timing::Never) {
    out.timing = ScsiOutcome::Timing::Never;
    return;
  }
  out.timing = ScsiOutcome::Timing::Delayed;
  out.delay = std::chrono::milliseconds(result.delayMs);
  out.lateData = result.data;
}

}  // namespace

ScsiOutcome EmulatedBackend::OutcomeOf(const emulation::CommandResult& result, const ScsiCommand& command) {
  ScsiOutcome out;
  out.haStat = result.hostStatus;
  out.targStat = result.status;
  out.srbStatus = SrbStatusOf(result);
  if (!result.sense.empty()) out.SetSense(result.sense);
  // Only an immediate answer writes data now; any other timing goes to TakeLateAnswer, which keeps
  // the data in the outcome.
  if (result.timing == emulation::Timing::Immediate) {
    out.timing = ScsiOutcome::Timing::Immediate;
    out.PutData(command, result.data);
  } else {
    TakeLateAnswer(out, result);
  }
  return out;
}

ScsiOutcome EmulatedBackend::Execute(const ScsiCommand& command) {
  return OutcomeOf(Ask(command.adapter, command.target, command.lun, command.cdb, command.direction, command.data),
                   command);
}

std::int64_t EmulatedBackend::NowMs() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(CurrentClock().Now()).count();
  // Relaxed ordering is enough: only this value is shared, and Ask reads it for INQUIRY requests,
  // whose answer does not depend on the time.
  lastNowMs_.store(now, std::memory_order_relaxed);
  return now;
}

}  // namespace qvl::aspi
