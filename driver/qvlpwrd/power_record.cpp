/*
 * Keeps each disk's power history from the driver's events. Install publishes this record and
 * registers Watch, which stamps each event with the system time and passes it to Note. A decided
 * event stores its cause per disk; the next stopped or started event takes that cause, counts it,
 * and tracks stopped time and the last day's spin-ups. WearWarning weighs that rate against the
 * counters NoteWear stored, and one mutex guards the maps.
 */
#include "driver/qvlpwrd/power_record.h"

#include <atomic>
#include <cstdio>

namespace qvl::qvlpwrd {

namespace {

// Atomic because Watch runs on whichever thread reports a driver event, while Install and
// Uninstall set or clear it.
std::atomic<PowerRecord*> Installed{nullptr};

void Watch(PFILTER_EXTENSION disk, PWR_EVENT event, PWR_CAUSE cause) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  if (PowerRecord* record = Installed.load(std::memory_order_acquire)) {
    record->Note(AddressOf(disk), event, cause, now.QuadPart);
  }
}

}  // namespace

std::string DiskAddress::Text() const {
  char text[32];
  std::snprintf(text, sizeof text, "%u:%u:%u:%u", port, path, target, lun);
  return text;
}

DiskAddress AddressOf(PFILTER_EXTENSION disk) {
  return DiskAddress{disk->PortNumber, disk->PathId, disk->TargetId, disk->Lun};
}

const char* CauseName(PWR_CAUSE cause) {
  switch (cause) {
    case PwrCauseIdle: return "idle";
    case PwrCauseSchedule: return "schedule";
    case PwrCauseDemand: return "demand";
    case PwrCauseControl: return "control code";
    default: return "";
  }
}

std::uint64_t PowerHistory::SpinDowns() const {
  std::uint64_t n = 0;
  for (std::uint64_t c : spinDowns) n += c;
  return n;
}

std::uint64_t PowerHistory::SpinUps() const {
  std::uint64_t n = 0;
  for (std::uint64_t c : spinUps) n += c;
  return n;
}

// The record is published before the watcher is set, and Uninstall clears them in reverse order.
// Watch therefore finds either this record or null, and with null the event is dropped.
void PowerRecord::Install() {
  Installed.store(this, std::memory_order_release);
  PwrSetEventWatcher(Watch);
}

void PowerRecord::Uninstall() {
  PwrSetEventWatcher(nullptr);
  Installed.store(nullptr, std::memory_order_release);
}

void PowerRecord::OnStarted(std::function<void(const DiskAddress&)> started) {
  std::lock_guard lock(mutex_);
  started_ = std::move(started);
}

// Drops spin-ups at least a day old, so one exactly kDay before now is gone. recentUps then counts
// only the last day's spin-ups.
void PowerRecord::Prune(PowerHistory& h, std::int64_t now) {
  while (!h.recentUps.empty() && h.recentUps.front() <= now - kDay) h.recentUps.pop_front();
}

void PowerRecord::Note(const DiskAddress& disk, PWR_EVENT event, PWR_CAUSE cause, std::int64_t now) {
  std::function<void(const DiskAddress&)> started;
  {
    std::lock_guard lock(mutex_);
    PowerHistory& h = disks_[disk];
    switch (event) {
      case PwrStopDecided: pendingDown_[disk] = cause; break;
      case PwrStartDecided: pendingUp_[disk] = cause; break;
      case PwrStopped: {
        // A stop with no decided event before it counts under PwrCauseNone. Each pending cause is
        // used once.
        const PWR_CAUSE why = pendingDown_.contains(disk) ? pendingDown_[disk] : PwrCauseNone;
        pendingDown_.erase(disk);
        ++h.spinDowns[why];
        h.lastDown = now;
        h.lastDownCause = why;
        // An earlier start of the stopped stretch, from NoteStoppedAt or a repeated stop, is kept.
        if (!h.stoppedSince) h.stoppedSince = now;
        break;
      }
      case PwrStarted: {
        const PWR_CAUSE why = pendingUp_.contains(disk) ? pendingUp_[disk] : PwrCauseNone;
        pendingUp_.erase(disk);
        ++h.spinUps[why];
        h.lastUp = now;
        h.lastUpCause = why;
        // Example: stopped at 100 and started at 160 adds 60 to stoppedTotal and ends the stretch.
        if (h.stoppedSince) {
          h.stoppedTotal += now - *h.stoppedSince;
          h.stoppedSince.reset();
        }
        h.recentUps.push_back(now);
        Prune(h, now);
        // The callback is copied under the lock and called after the lock is released, so it runs
        // without the record's lock held.
        started = started_;
        break;
      }
    }
  }
  if (started) started(disk);
}

// Starts a stopped stretch without counting a spin-down; a stretch already open keeps its start.
void PowerRecord::NoteStoppedAt(const DiskAddress& disk, std::int64_t now) {
  std::lock_guard lock(mutex_);
  PowerHistory& h = disks_[disk];
  if (!h.stoppedSince) h.stoppedSince = now;
}

void PowerRecord::NoteWear(const DiskAddress& disk, WearRead outcome, const StartStopCounters& counters,
                           std::int64_t now) {
  std::lock_guard lock(mutex_);
  PowerHistory& h = disks_[disk];
  // A disk that could not be asked keeps what was read before.
  if (outcome == WearRead::kNotReady || (outcome == WearRead::kFailed && h.wear == WearRead::kRead)) return;
  // A failed read is stored only while no earlier read succeeded.
  h.wear = outcome;
  h.counters = counters;
  h.wearReadAt = now;
}

PowerHistory PowerRecord::Of(const DiskAddress& disk, std::int64_t now) const {
  std::lock_guard lock(mutex_);
  auto it = disks_.find(disk);
  if (it == disks_.end()) return {};
  PowerHistory h = it->second;
  // Only the copy gets the open stretch added and is pruned; the stored history stays as it is.
  if (h.stoppedSince) h.stoppedTotal += now - *h.stoppedSince;
  Prune(h, now);
  return h;
}

std::optional<std::string> PowerRecord::WearWarning(const DiskAddress& disk, unsigned years, std::int64_t now) {
  if (years == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = disks_.find(disk);
  if (it == disks_.end() || it->second.wear != WearRead::kRead) return std::nullopt;
  PowerHistory& h = it->second;
  Prune(h, now);
  // The number of spin-ups in the last day stands for the rate per day.
  const double perDay = static_cast<double>(h.recentUps.size());
  const std::optional<double> left = YearsOfCyclesLeft(h.counters, perDay);
  if (!left || *left >= years) return std::nullopt;
  // At most one warning per disk per day. When no warning is given, warnedAt stays unchanged.
  if (h.warnedAt && now - *h.warnedAt < kDay) return std::nullopt;
  h.warnedAt = now;
  const std::uint32_t rated = *h.counters.specifiedStartStop;
  const std::uint32_t made = *h.counters.accumulatedStartStop;
  char text[320];
  std::snprintf(text, sizeof text,
                "wear: %zu spin-up%s in the last 24 h would use up the %u start-stop cycles left of the %u rated "
                "(%u made) in %.1f years, before the %u years of WearWarningYears; a longer idle limit or fewer "
                "timed spin-downs spare the disk",
                h.recentUps.size(), h.recentUps.size() == 1 ? "" : "s", made >= rated ? 0u : rated - made, rated, made, *left, years);
  return std::string(text);
}

}  // namespace qvl::qvlpwrd
