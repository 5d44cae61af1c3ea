// What qvlpwrd adds around the driver while it runs: the daemon's requests
// on the control socket (status, metrics, reload), the store read again on
// reload, the record of each disk's spin-downs and spin-ups, the reading of
// each disk's start-stop cycle counters when the disk runs anyway, the wear
// warning, and the metrics file kept up to date.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "driver/qvlpwrd/control_socket.h"
#include "driver/qvlpwrd/daemon_log.h"
#include "driver/qvlpwrd/disk_attachment.h"
#include "driver/qvlpwrd/power_record.h"
#include "driver/qvlpwrd/status.h"
#include "settings/daemon_store.h"

namespace qvl::qvlpwrd {

class DaemonCore {
 public:
  struct Options {
    DeviceNameOf names;       // a disk's device name, or none
    std::string metricsFile;  // kept up to date when not empty
    // With a thread, wear reads and the metrics file's refresh run by
    // themselves; without, a test runs them with RunPending.
    bool thread = true;
    std::chrono::seconds metricsEvery{15};
  };

  // Reads the daemon's settings and starts recording the driver's power
  // events. The driver may start before or after.
  DaemonCore(DiskAttachment& disks, DaemonLog& log, Options options);
  // Stops the thread; RunPending runs no more by itself. Before the machine
  // below the driver stops: a wear read may be waiting for it.
  void StopThread();
  // Stops the thread and the recording: only once the machine below the
  // driver has stopped, since its threads report the driver's power events.
  ~DaemonCore();
  DaemonCore(const DaemonCore&) = delete;
  DaemonCore& operator=(const DaemonCore&) = delete;

  // The socket's handler: the daemon's codes here, the driver's to the disks.
  ControlReply Handle(std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outputLength);

  // The store read again for every disk and for the daemon; the summary
  // line, which is also logged.
  std::string Reload();

  // Disks attached now (at the start, or one that arrived) have their
  // counters read when they are ready.
  void DisksAttached();

  // Runs what is queued (wear reads) and writes the metrics file. The
  // thread does this by itself.
  void RunPending();

  DaemonStatus Status();
  bool WriteMetricsFile(std::string& error);
  ControlLimits Limits() const;
  // Called with the new limits after a reload.
  void OnLimits(std::function<void(ControlLimits)> apply);
  PowerRecord& record() { return record_; }

 private:
  struct WearJob {
    bool everyDisk = false;  // every attached disk whose counters were never read
    DiskAddress address;
  };
  void ReadWear(const WearJob& job);
  void Loop();

  DiskAttachment& disks_;
  DaemonLog& log_;
  const Options options_;
  PowerRecord record_;
  mutable std::mutex mutex_;  // settings_, jobs_, stopping_, applyLimits_
  DAEMON_SETTINGS settings_{};
  std::deque<WearJob> jobs_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::function<void(ControlLimits)> applyLimits_;
  std::thread thread_;
};

// Writes `text` to `path` as a whole: a file beside it, then renamed over it.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace qvl::qvlpwrd
