// The request manager behind the two entry points: it validates request
// blocks, hands commands to the backend, and completes them either inside
// SendASPI32Command or later, signalling SRB_PostProc.
//
// A request the backend answers inside the call takes no lock and allocates
// nothing. A blocking backend gets one queue and one thread per target:
// requests to different targets run at the same time, those to one target
// (and so to one logical unit) keep their order, and a target that hangs
// holds up its own queue only. Delayed answers of a non-blocking backend are
// completed by a timer thread at their time.
//
// Once a request has been aborted (SC_ABORT_SRB) or has completed, nothing
// here touches its request block or data buffer again; an aborted request
// ends with SS_ABORTED. Destroying the manager ends every open request that
// way and returns without waiting for a backend call that hangs: the thread
// making that call is left to finish on its own, with everything it still
// uses kept alive until it does.
#pragma once

#include <memory>

#include "platform/aspi/backend.h"
#include "platform/aspi/wnaspi32.h"

namespace qvl::emulation {
struct CommandResult;
}

namespace qvl::aspi {

class EmulatedBackend;

class AspiManager {
 public:
  explicit AspiManager(std::unique_ptr<Backend> backend);
  ~AspiManager();
  AspiManager(const AspiManager&) = delete;
  AspiManager& operator=(const AspiManager&) = delete;

  DWORD SupportInfo();
  DWORD Send(void* srb) {
    // SCSI commands, the bulk of all requests, go straight to their handler.
    if (srb != nullptr && static_cast<SRB_Header*>(srb)->SRB_Cmd == SC_EXEC_SCSI_CMD) [[likely]] {
      return ExecScsiCommand(static_cast<SRB_ExecSCSICmd*>(srb));
    }
    return SendOther(srb);
  }

  // Requests handed out and not yet completed or aborted.
  int PendingCount();

  // The backend's names of a device; sends nothing.
  bool DescribeDevice(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun, DeviceNames& names) {
    return backend_.DescribeDevice(adapter, target, lun, names);
  }

 private:
  struct State;

  // Everything but a SCSI command: adapter inquiries, aborts, and refusals.
  DWORD SendOther(void* srb);
  DWORD HostAdapterInquiry(SRB_HAInquiry* srb);
  DWORD ExecScsiCommand(SRB_ExecSCSICmd* srb);
  // The emulated bus's answer that comes later.
  DWORD ScheduleBusAnswer(SRB_ExecSCSICmd* srb, const emulation::CommandResult& result);
  // A non-blocking backend's answer that comes later.
  DWORD Schedule(SRB_ExecSCSICmd* srb, const ScsiCommand& command, ScsiOutcome&& outcome);
  // A blocking backend's request, onto its target's queue.
  DWORD Enqueue(SRB_ExecSCSICmd* srb, const ScsiCommand& command);
  DWORD AbortRequest(SRB_Abort* srb);

  std::shared_ptr<State> state_;
  // Fixed at construction; read without a lock on every request.
  Backend& backend_;
  bool blocking_;
  // The backend when it is the emulated bus, which answers inside the call:
  // called directly, its answer written straight into the request block.
  EmulatedBackend* bus_;
  int adapterCount_;  // a transport's adapters are fixed once it is built
};

}  // namespace qvl::aspi
