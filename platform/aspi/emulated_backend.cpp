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
  if (adapter >= machine_.AdapterCount()) return false;
  const emulation::AdapterModel& model = machine_.Adapter(adapter);
  if (model.inquiryFails) return false;
  info.scsiId = model.scsiId;
  std::memcpy(info.managerId.data(), kManagerId, 16);
  info.identifier = model.identifier;
  info.unique = model.unique;
  return true;
}

namespace {

// The mapping from the bus's answer to the request block's results, in one
// place: where the command got to decides SRB_Status and SRB_HaStat. An
// immediate answer's data goes into the command's span.
// An answer the caller must not see before its time: its data waits in the
// outcome. Out of line, as the answers given at once need none of it.
__attribute__((noinline)) void TakeLateAnswer(ScsiOutcome& out, const emulation::CommandResult& result) {
  if (result.timing == emulation::Timing::Never) {
    out.timing = ScsiOutcome::Timing::Never;
    return;
  }
  out.timing = ScsiOutcome::Timing::Delayed;
  out.delay = std::chrono::milliseconds(result.delayMs);
  out.lateData = result.data;
}

inline void TakeAnswer(ScsiOutcome& out, const emulation::CommandResult& result, const ScsiCommand& command) {
  out.haStat = result.hostStatus;
  out.targStat = result.status;
  // SS_ERR both when the command never reached the device and when the
  // device answered with an error status.
  out.srbStatus = result.hostStatus == emulation::kHostOk && result.status == emulation::kStatusGood ? SS_COMP : SS_ERR;
  if (!result.sense.empty()) out.SetSense(result.sense);
  switch (result.timing) {
    case emulation::Timing::Immediate:
      out.timing = ScsiOutcome::Timing::Immediate;
      out.PutData(command, result.data);
      break;
    case emulation::Timing::Delayed:
    case emulation::Timing::Never:
      TakeLateAnswer(out, result);
      break;
  }
}

}  // namespace

ScsiOutcome EmulatedBackend::Execute(const ScsiCommand& command) {
  emulation::CommandRequest request;
  request.cdb = command.cdb;
  if (command.direction == DataDirection::Out) request.dataOut = command.data;
  request.transferLength = command.TransferLength();
  // INQUIRY is answered whatever state the unit is in, so its answer never
  // depends on the time: it gets the last time read instead of a clock
  // reading of its own, which would cost as much as the rest of the command.
  if (command.cdb.size() > 0 && command.cdb[0] == emulation::op::kInquiry) {
    request.nowMs = lastNowMs_.load(std::memory_order_relaxed);
  } else {
    request.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(CurrentClock().Now()).count();
    lastNowMs_.store(request.nowMs, std::memory_order_relaxed);
  }
  // The bus never returns more than transferLength bytes.
  const emulation::CommandResult result = machine_.Execute(command.adapter, command.target, command.lun, request);
  ScsiOutcome out;
  TakeAnswer(out, result, command);
  return out;
}

}  // namespace qvl::aspi
