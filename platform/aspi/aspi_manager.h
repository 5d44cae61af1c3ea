// The request manager behind the two entry points: it validates request
// blocks, hands commands to the backend, and completes them either inside
// SendASPI32Command or later from its own thread, signalling SRB_PostProc.
//
// Once a request has been aborted (SC_ABORT_SRB) or has completed, nothing
// here touches its request block or data buffer again.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <thread>

#include "platform/aspi/backend.h"
#include "platform/aspi/wnaspi32.h"

namespace qvl::aspi {

class AspiManager {
 public:
  explicit AspiManager(std::unique_ptr<Backend> backend);
  ~AspiManager();
  AspiManager(const AspiManager&) = delete;
  AspiManager& operator=(const AspiManager&) = delete;

  DWORD SupportInfo();
  DWORD Send(void* srb);

  // Requests handed out and not yet completed or aborted.
  int PendingCount();

 private:
  enum class State { NeedsExecute, Executing, Waiting, Completing };
  struct Pending {
    SRB_ExecSCSICmd* srb;
    HANDLE event;  // SRB_PostProc when SRB_EVENT_NOTIFY is set
    ScsiCommand command;
    ScsiOutcome outcome;
    State state;
    bool aborted = false;
    TimePoint due{0};

    bool Never() const { return outcome.timing == ScsiOutcome::Timing::Never; }
  };

  int AdapterCount();
  DWORD HostAdapterInquiry(SRB_HAInquiry* srb);
  DWORD ExecScsiCommand(SRB_ExecSCSICmd* srb);
  DWORD AbortRequest(SRB_Abort* srb);

  // Data, sense and the two status bytes; the request's status is published
  // separately, last.
  static void WriteResults(SRB_ExecSCSICmd* srb, const ScsiOutcome& outcome);
  void ScheduleLocked(Pending& p);
  void Worker();

  std::unique_ptr<Backend> backend_;
  Clock& clock_;
  // Guarded by clock_.Mutex(), so that waits follow the clock in use.
  std::list<Pending> pending_;
  bool stop_ = false;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::thread worker_;
};

}  // namespace qvl::aspi
