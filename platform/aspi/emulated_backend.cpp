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

ScsiOutcome OutcomeFromBus(const emulation::CommandResult& result, const ScsiCommand& command) {
  ScsiOutcome out;
  out.haStat = result.hostStatus;
  out.targStat = result.status;
  if (result.hostStatus != emulation::kHostOk) {
    out.srbStatus = SS_ERR;  // never reached the device
  } else if (result.status == emulation::kStatusGood) {
    out.srbStatus = SS_COMP;
  } else {
    out.srbStatus = SS_ERR;  // the device answered, with an error status
  }
  out.SetSense(result.sense);
  switch (result.timing) {
    case emulation::Timing::Immediate:
      out.timing = ScsiOutcome::Timing::Immediate;
      out.PutData(command, result.data);
      break;
    case emulation::Timing::Delayed:
      out.timing = ScsiOutcome::Timing::Delayed;
      out.delay = std::chrono::milliseconds(result.delayMs);
      out.lateData = result.data;
      break;
    case emulation::Timing::Never:
      out.timing = ScsiOutcome::Timing::Never;
      break;
  }
  return out;
}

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
  return OutcomeFromBus(machine_.Execute(command.adapter, command.target, command.lun, request), command);
}

}  // namespace qvl::aspi
