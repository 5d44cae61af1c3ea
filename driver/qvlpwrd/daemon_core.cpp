/*
 * Answers the daemon's control requests and reads disk wear counters on a worker thread. Handle
 * serves status JSON, metrics and reload itself, refuses the other daemon codes and passes all
 * remaining codes to DiskAttachment::Control. Wear jobs are queued from two places: the record's
 * start callback queues one disk, and DisksAttached queues every disk. Loop wakes for jobs or
 * after `metricsEvery`, runs the queue and rewrites the metrics file atomically. `mutex_` guards
 * settings, the job queue, the stop flag and the limits callback, while walks over the driver's
 * disks run inside `disks_.Locked`.
 */
#include "driver/qvlpwrd/daemon_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/qvlpwrd/daemon_requests.h"
#include "driver/qvlpwrd/wear_reader.h"
#include "driver/reload.h"

namespace qvl::qvlpwrd {

namespace {

// Callback for ReloadSettings. The context passed with it is the DiskAttachment, which says
// whether a disk number is refused.
BOOLEAN RefusedDisk(ULONG number, PVOID context) {
  return static_cast<DiskAttachment*>(context)->Refused(number) ? TRUE : FALSE;
}

// Times come from KeQuerySystemTime, in the same units as the timestamps the record keeps.
std::int64_t SystemNow() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

ControlReply TextReply(const std::string& text) {
  ControlReply reply;
  // A text longer than a reply frame can carry is answered with a status alone rather than sent
  // cut short.
  if (text.size() > kMaxReplyOutput) {
    reply.status = static_cast<std::uint32_t>(STATUS_BUFFER_TOO_SMALL);
    return reply;
  }
  reply.information = static_cast<std::uint32_t>(text.size());
  reply.output.assign(text.begin(), text.end());
  return reply;
}

// Every disk filter of the driver that is set up.
template <typename Visit>
void ForEachDisk(PDRIVER_OBJECT driver, Visit visit) {
  // Skips the control device and devices whose initializing flag is still set. The flag is read
  // atomically with acquire, so the extension is seen fully set up. Partitions and extensions that
  // are not their own disk filter are skipped too.
  for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
    if (device == ControlDevice) continue;
    if (std::atomic_ref<ULONG>(device->Flags).load(std::memory_order_acquire) & DO_DEVICE_INITIALIZING) continue;
    auto* ext = static_cast<PFILTER_EXTENSION>(device->DeviceExtension);
    if (ext->PartitionNumber == 0 && ext->DiskFilter == ext) visit(ext);
  }
}

LONG StateOf(PFILTER_EXTENSION disk) {
  // State changes under StateLock, so it is read under that lock.
  const KIRQL irql = KfAcquireSpinLock(&disk->StateLock);
  const LONG state = disk->State;
  KfReleaseSpinLock(&disk->StateLock, irql);
  return state;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  std::string temporary = path + ".XXXXXX";
  // The temporary file is made beside the target so the rename stays within one filesystem.
  // mkstemp creates it with mode 0600, and fchmod widens it to 0644 for readers.
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    error = "cannot write beside " + path + ": " + std::strerror(errno);
    return false;
  }
  bool written = fchmod(fd, 0644) == 0;
  // Short writes continue from `at` and EINTR retries the write. A write that returns zero or an
  // error ends the loop as a failure.
  for (std::size_t at = 0; written && at < text.size();) {
    const ssize_t put = write(fd, text.data() + at, text.size() - at);
    if (put < 0 && errno == EINTR) continue;
    written = put > 0;
    if (written) at += static_cast<std::size_t>(put);
  }
  // A failed close also counts as a failed write, since data may not have reached the file.
  written = close(fd) == 0 && written;
  // A reader sees the old file or the new one, never a part.
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

DaemonCore::DaemonCore(DiskAttachment& disks, DaemonLog& log, Options options)
    : disks_(disks), log_(log), options_(std::move(options)) {
  // Settings are read before the start callback is installed, so a job queued at once already sees
  // valid limits.
  settings_ = ReadDaemonSettings();
  record_.OnStarted([this](const DiskAddress& address) {
    // At dispatch level: the read waits for the thread.
    std::lock_guard lock(mutex_);
    // Only this single-disk job is queued here. The read itself happens later in ReadWear on the
    // worker.
    jobs_.push_back(WearJob{false, address});
    wake_.notify_one();
  });
  record_.Install();
  // Without `options_.thread`, no worker starts and queued jobs wait for a call to RunPending.
  if (options_.thread) thread_ = std::thread([this] { Loop(); });
}

void DaemonCore::StopThread() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the mutex, so Loop cannot check its predicate and then miss this
    // notify.
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

DaemonCore::~DaemonCore() {
  // The worker is joined before Uninstall, so no ReadWear is using `record_` while it is taken
  // down.
  StopThread();
  record_.Uninstall();
}

ControlLimits DaemonCore::Limits() const {
  std::lock_guard lock(mutex_);
  // Seconds become milliseconds; for example, 10 s gives 10000 ms.
  return ControlLimits{settings_.ControlConnections, static_cast<std::int64_t>(settings_.ControlIdleSeconds) * 1000};
}

void DaemonCore::OnLimits(std::function<void(ControlLimits)> apply) {
  std::lock_guard lock(mutex_);
  applyLimits_ = std::move(apply);
}

ControlReply DaemonCore::Handle(std::uint32_t code, const std::vector<std::uint8_t>& input,
                                std::uint32_t outputLength) {
  switch (code) {
    case kDaemonStatusJson: return TextReply(StatusJson(Status()));
    case kDaemonMetrics: return TextReply(MetricsText(Status()));
    case kDaemonReload: return TextReply(Reload());
    default:
      // Daemon codes not handled above are refused here rather than passed on to the disks.
      if (IsDaemonCode(code)) return ControlReply{static_cast<std::uint32_t>(STATUS_INVALID_DEVICE_REQUEST), 0, {}};
      return disks_.Control(code, input, outputLength);
  }
}

DaemonStatus DaemonCore::Status() {
  unsigned years = 0;
  {
    std::lock_guard lock(mutex_);
    // The year count is copied out first, so `mutex_` is never held inside the disks lock.
    years = settings_.WearWarningYears;
  }
  DaemonStatus status;
  disks_.Locked([&] { status = CollectStatus(disks_.driver(), record_, options_.names, years); });
  return status;
}

std::string DaemonCore::Reload() {
  ULONG changed = 0;
  ULONG count = 0;
  DAEMON_SETTINGS settings{};
  disks_.Locked([&] {
    // The new settings are read under the same disks lock as the reload, so they match the disks
    // counted there.
    changed = ReloadSettings(disks_.driver(), RefusedDisk, &disks_);
    ForEachDisk(disks_.driver(), [&](PFILTER_EXTENSION) { ++count; });
    settings = ReadDaemonSettings();
  });
  {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  std::function<void(ControlLimits)> apply;
  {
    std::lock_guard lock(mutex_);
    // The callback is copied out and called after `mutex_` is released. Limits() takes `mutex_`
    // itself, and the callback may reach into the server.
    apply = applyLimits_;
  }
  if (apply) apply(Limits());
  // snprintf cuts the line at 255 characters rather than overflowing the buffer.
  char text[256];
  std::snprintf(text, sizeof text,
                "settings reloaded: %u disk%s, %u changed; %u control connections at most, idle time-out %u s; wear "
                "warning at %u years",
                count, count == 1 ? "" : "s", changed, settings.ControlConnections, settings.ControlIdleSeconds,
                settings.WearWarningYears);
  log_.Say(kLogNotice, text);
  if (!options_.metricsFile.empty()) {
    std::string error;
    if (!WriteMetricsFile(error)) log_.Say(kLogError, error);
  }
  return std::string(text) + "\n";
}

void DaemonCore::DisksAttached() {
  std::lock_guard lock(mutex_);
  jobs_.push_back(WearJob{true, {}});
  wake_.notify_one();
}

void DaemonCore::ReadWear(const WearJob& job) {
  std::vector<DiskAddress> read;
  disks_.Locked([&] {
    auto readOne = [&](PFILTER_EXTENSION disk) {
      const DiskAddress address = AddressOf(disk);
      const LONG state = StateOf(disk);
      // A stopped disk has its stop time recorded even though it is not read.
      if (state == PWR_STOPPED) record_.NoteStoppedAt(address, SystemNow());
      // Only a disk that runs anyway is asked: TEST UNIT READY first, and
      // nothing at all to a disk the driver holds stopped or changing.
      if (state != PWR_ACTIVE && state != PWR_UNMANAGED) return;
      // A disk without the page is not asked again at each spin-up.
      if (record_.Of(address, SystemNow()).wear == WearRead::kNotReported) return;
      StartStopCounters counters;
      const WearRead outcome = ReadStartStopCounters(disk, true, counters);
      record_.NoteWear(address, outcome, counters, SystemNow());
      read.push_back(address);
    };
    // A single-disk job looks its address up again and does nothing if that disk has gone.
    if (!job.everyDisk) {
      PDEVICE_OBJECT found = FindDiskByAddress(static_cast<UCHAR>(job.address.port), static_cast<UCHAR>(job.address.path),
                                               static_cast<UCHAR>(job.address.target), static_cast<UCHAR>(job.address.lun));
      if (found != nullptr) readOne(static_cast<PFILTER_EXTENSION>(found->DeviceExtension));
      return;
    }
    ForEachDisk(disks_.driver(), [&](PFILTER_EXTENSION disk) {
      // A job for every disk reads only disks whose record holds no wear outcome yet.
      if (!record_.Of(AddressOf(disk), SystemNow()).wear) readOne(disk);
    });
  });
  unsigned years = 0;
  {
    std::lock_guard lock(mutex_);
    years = settings_.WearWarningYears;
  }
  // Warnings are logged after the disks lock is released, using the year count taken under
  // `mutex_`.
  for (const DiskAddress& address : read) {
    if (std::optional<std::string> warning = record_.WearWarning(address, years, SystemNow())) {
      const std::string name = options_.names ? options_.names(address) : "";
      log_.Say(kLogWarning, address.Text() + (name.empty() ? "" : " (" + name + ")") + ": " + *warning);
    }
  }
}

void DaemonCore::RunPending() {
  // Jobs are popped one at a time under the mutex, and ReadWear runs without it, so callbacks can
  // queue more meanwhile. The metrics file is written once the queue is empty.
  for (;;) {
    WearJob job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) break;
      job = jobs_.front();
      jobs_.pop_front();
    }
    ReadWear(job);
  }
  if (!options_.metricsFile.empty()) {
    std::string error;
    if (!WriteMetricsFile(error)) log_.Say(kLogError, error);
  }
}

bool DaemonCore::WriteMetricsFile(std::string& error) {
  return WriteFileAtomically(options_.metricsFile, MetricsText(Status()), error);
}

void DaemonCore::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // A time-out with no jobs still goes on to RunPending, which is how the metrics file is
    // rewritten every `metricsEvery`.
    wake_.wait_for(lock, options_.metricsEvery, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) break;
    lock.unlock();
    RunPending();
    lock.lock();
  }
}

}  // namespace qvl::qvlpwrd
