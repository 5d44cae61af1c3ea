// What the daemon saw the driver do to each disk since it started: the
// spin-downs and spin-ups with their times and causes, the time each disk
// spent stopped, its spin-ups of the last 24 hours, and its start-stop
// cycle counters as last read. Fed by the driver's power events; read by
// the status, the metrics and the wear check.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "driver/power_events.h"
#include "driver/qvlpwrd/wear.h"
#include "driver/qvlpwrd/wear_reader.h"

namespace qvl::qvlpwrd {

struct DiskAddress {
  unsigned port = 0, path = 0, target = 0, lun = 0;
  friend auto operator<=>(const DiskAddress&, const DiskAddress&) = default;
  std::string Text() const;  // "H:C:T:L"
};

DiskAddress AddressOf(PFILTER_EXTENSION disk);

// What caused a spin-down or spin-up, by its name in the status and the
// metrics: "idle", "schedule", "demand", "control code", or "" when unknown.
const char* CauseName(PWR_CAUSE cause);

constexpr std::int64_t kUnitsPerSecond = 10'000'000;  // system time counts 100 ns
constexpr std::int64_t kDay = 24 * 3600 * kUnitsPerSecond;

struct PowerHistory {
  std::array<std::uint64_t, 5> spinDowns{};  // by cause (PWR_CAUSE)
  std::array<std::uint64_t, 5> spinUps{};
  std::optional<std::int64_t> lastDown;  // system time
  PWR_CAUSE lastDownCause = PwrCauseNone;
  std::optional<std::int64_t> lastUp;
  PWR_CAUSE lastUpCause = PwrCauseNone;
  std::int64_t stoppedTotal = 0;  // 100-ns units, the stop under way included in a snapshot
  std::optional<std::int64_t> stoppedSince;
  std::deque<std::int64_t> recentUps;  // the last 24 hours' spin-ups
  // The start-stop cycle counter page.
  std::optional<WearRead> wear;  // none: not read yet
  StartStopCounters counters;
  std::int64_t wearReadAt = 0;
  std::optional<std::int64_t> warnedAt;

  std::uint64_t SpinDowns() const;
  std::uint64_t SpinUps() const;
};

class PowerRecord {
 public:
  // Installs this record as the driver's power-event watcher (one at a time)
  // and takes it away again; taken away only once no disk's event can come
  // (the machine below the driver has stopped).
  void Install();
  void Uninstall();

  // Called for every event; `now` in system time.
  void Note(const DiskAddress& disk, PWR_EVENT event, PWR_CAUSE cause, std::int64_t now);
  // A disk seen stopped at its attachment starts its stopped time then.
  void NoteStoppedAt(const DiskAddress& disk, std::int64_t now);
  void NoteWear(const DiskAddress& disk, WearRead outcome, const StartStopCounters& counters, std::int64_t now);

  // The disk's history as of `now`.
  PowerHistory Of(const DiskAddress& disk, std::int64_t now) const;

  // The warning line when the last day's spin-ups would use the disk's rated
  // start-stop cycles up within `years`, at most once a day per disk; none
  // otherwise (or with `years` 0).
  std::optional<std::string> WearWarning(const DiskAddress& disk, unsigned years, std::int64_t now);

  // Called after each spin-up the driver carried out, at dispatch level:
  // the caller must not wait in it.
  void OnStarted(std::function<void(const DiskAddress&)> started);

 private:
  static void Prune(PowerHistory& h, std::int64_t now);
  mutable std::mutex mutex_;
  std::map<DiskAddress, PowerHistory> disks_;
  std::map<DiskAddress, PWR_CAUSE> pendingDown_, pendingUp_;
  std::function<void(const DiskAddress&)> started_;
};

}  // namespace qvl::qvlpwrd
