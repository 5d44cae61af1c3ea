// One simulated SCSI port: the device's request queues per logical unit,
// and the thread that completes commands which take time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "emulation/machine.h"
#include "platform/kernel/io.h"
#include "platform/kernel/sim/trace.h"
#include "platform/win32/clock.h"

namespace qvl::kernel::sim {

class ScsiPort {
 public:
  using Responder = std::function<std::optional<emulation::CommandResult>(
      UCHAR port, UCHAR targetId, UCHAR lun, const emulation::CommandRequest& request)>;
  ScsiPort(emulation::Machine& machine, UCHAR number, Trace& trace, const Responder& responder);
  ~ScsiPort();  // fails what is still queued or running, then stops the thread
  ScsiPort(const ScsiPort&) = delete;
  ScsiPort& operator=(const ScsiPort&) = delete;

  // The port device's answer to IRP_MJ_SCSI.
  NTSTATUS DispatchScsi(PIRP irp);

  bool Frozen(UCHAR pathId, UCHAR targetId, UCHAR lun);
  std::size_t Outstanding();
  UCHAR number() const { return number_; }
  PDEVICE_OBJECT device = nullptr;

 private:
  using UnitKey = std::uint32_t;
  struct Unit {
    bool busy = false;    // a request of this unit runs
    bool frozen = false;
    std::deque<PIRP> waiting;
  };
  struct Running {
    PIRP irp;
    UnitKey unit;
    TimePoint due;
    emulation::CommandResult result;
    bool timedOut;
    std::int64_t issuedMs;
  };

  static UnitKey KeyOf(const SCSI_REQUEST_BLOCK& srb);
  // Starts the unit's next runnable request, and the next after it while
  // they complete at once.
  void Pump(UnitKey unit);
  void Finish(Running running);
  void ReleaseOrFlush(PIRP irp, PSCSI_REQUEST_BLOCK srb);
  void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information);
  void ThreadMain();
  std::int64_t NowMs();

  emulation::Machine& machine_;
  const UCHAR number_;
  Trace& trace_;
  const Responder& responder_;
  Clock* clock_;
  // Everything below is guarded by the clock's mutex, so the thread can
  // wait through the clock.
  std::map<UnitKey, Unit> units_;
  std::vector<Running> running_;
  bool stop_ = false;
  bool participating_ = false;
  std::unique_ptr<VirtualClock::Participant> offered_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace qvl::kernel::sim
