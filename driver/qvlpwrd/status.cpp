/*
 * Gathers each disk filter's power state and history from the driver's device objects into a
 * DaemonStatus, then renders it three ways: JSON, OpenMetrics text, and a readable table.
 * CollectStatus makes the snapshot; StatusJson and MetricsText only read it. StatusTable works
 * from the JSON text alone, not from a DaemonStatus. Times stay in system-time units until output,
 * where they become ISO UTC strings or Unix seconds.
 */
#include "driver/qvlpwrd/status.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace qvl::qvlpwrd {

namespace {

// Seconds from the system-time origin in 1601 to the Unix epoch; subtracted after dividing by
// kUnitsPerSecond to turn system time into Unix time.
constexpr std::int64_t kUnixEpochIn1601 = 11'644'473'600LL;

// Unix time as a double, keeping the sub-second fraction that IsoTime drops; used for the
// OpenMetrics timestamp gauges.
double UnixSeconds(std::int64_t systemTime) {
  return static_cast<double>(systemTime) / kUnitsPerSecond - static_cast<double>(kUnixEpochIn1601);
}

// Truncates to whole seconds, then formats in UTC through gmtime_r, hence the literal Z; the
// 20-character result fits the 32-byte buffer.
std::string IsoTime(std::int64_t systemTime) {
  const std::time_t t = static_cast<std::time_t>(systemTime / kUnitsPerSecond - kUnixEpochIn1601);
  std::tm fields{};
  gmtime_r(&t, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

// A quarter-hour index of the day as HH:MM. Hours are quarter / 4 and minutes are the remainder
// times 15, so 37 gives 09:15; a negative index means no time set and becomes null.
nlohmann::json Quarter(LONG quarter) {
  if (quarter < 0) return nullptr;
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(quarter / 4), static_cast<int>(quarter % 4 * 15));
  return text;
}

// Null when the event never happened; a cause whose CauseName is empty is shown as unknown, so the
// field always holds a word.
nlohmann::json Event(const std::optional<std::int64_t>& at, PWR_CAUSE cause) {
  if (!at) return nullptr;
  return {{"time", IsoTime(*at)}, {"cause", CauseName(cause)[0] ? CauseName(cause) : "unknown"}};
}

// Tells apart three ways the log page can be missing: no read attempted yet (wear unset), a failed
// read, and a disk that does not report it. Only a successful read carries readAt and the four
// counters, each null when the page lacked it.
nlohmann::json Wear(const PowerHistory& h) {
  if (!h.wear) return {{"page", "not read yet"}};
  if (*h.wear != WearRead::kRead) return {{"page", *h.wear == WearRead::kFailed ? "not read" : "not reported"}};
  nlohmann::json wear = {{"page", "reported"}, {"readAt", IsoTime(h.wearReadAt)}};
  auto put = [&](const char* name, const std::optional<std::uint32_t>& v) { wear[name] = v ? nlohmann::json(*v) : nullptr; };
  put("specifiedStartStopCycles", h.counters.specifiedStartStop);
  put("accumulatedStartStopCycles", h.counters.accumulatedStartStop);
  put("specifiedLoadUnloadCycles", h.counters.specifiedLoadUnload);
  put("accumulatedLoadUnloadCycles", h.counters.accumulatedLoadUnload);
  return wear;
}

// A label value as OpenMetrics writes it.
std::string Escaped(const std::string& text) {
  std::string out;
  // A backslash or double quote gets a backslash before it and a newline becomes the two
  // characters \n, so a device name a"b is written a\"b and stays inside its quoted label.
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Builds an exposition in order: Family writes a family's TYPE and HELP lines, the Samples after
// it belong to that family, and Done appends the closing # EOF, so it must be the last call.
class Metrics {
 public:
  void Family(const char* name, const char* type, const char* help) {
    text_ += std::string("# TYPE ") + name + " " + type + "\n# HELP " + name + " " + help + "\n";
  }
  void Sample(const std::string& name, const std::string& labels, double value) {
    char number[64];
    // Whole values print without a fraction and others with three decimals: 12.0 is written 12,
    // 1.5 is written 1.500.
    if (value == static_cast<double>(static_cast<long long>(value))) {
      std::snprintf(number, sizeof number, "%lld", static_cast<long long>(value));
    } else {
      std::snprintf(number, sizeof number, "%.3f", value);
    }
    text_ += name + "{" + labels + "} " + number + "\n";
  }
  std::string Done() { return text_ + "# EOF\n"; }

 private:
  std::string text_;
};

// The address text goes in unescaped; the device name, taken from the names callback, is escaped.
std::string Labels(const DiskStatus& d) {
  return "address=\"" + d.address.Text() + "\",device=\"" + Escaped(d.device) + "\"";
}

}  // namespace

// Indexes the word table by the state value itself, so anything outside PWR_STOPPED..PWR_UNMANAGED
// reads as unknown instead of running past the table.
const char* StateWord(LONG state) {
  static const char* const words[] = {"stopped", "active", "stopping", "starting", "unmanaged"};
  return state >= PWR_STOPPED && state <= PWR_UNMANAGED ? words[state] : "unknown";
}

// Takes one reading of the clock and uses it for the status stamp and every disk's history, so all
// disks are judged against the same now. An empty names callback leaves every device name empty.
DaemonStatus CollectStatus(PDRIVER_OBJECT driver, const PowerRecord& record, const DeviceNameOf& names,
                           unsigned wearWarningYears) {
  DaemonStatus status;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  status.now = now.QuadPart;
  status.powerManagement = GlobalPowerEnable != 0;
  status.wearWarningYears = wearWarningYears;
  for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
    if (device == ControlDevice) continue;
    // Skips devices whose set-up has not finished; the flag is read through an atomic acquire
    // load.
    if (std::atomic_ref<ULONG>(device->Flags).load(std::memory_order_acquire) & DO_DEVICE_INITIALIZING) continue;
    auto* ext = static_cast<PFILTER_EXTENSION>(device->DeviceExtension);
    // Only the whole-disk filter is reported: partition filters have a nonzero PartitionNumber,
    // and a disk filter's DiskFilter points at its own extension.
    if (ext->PartitionNumber != 0 || ext->DiskFilter != ext) continue;
    DiskStatus d;
    d.address = AddressOf(ext);
    d.device = names ? names(d.address) : "";
    d.diskNumber = ext->DiskNumber;
    // The five power fields are copied under StateLock so they form one consistent snapshot; the
    // history is read after the lock is released.
    const KIRQL irql = KfAcquireSpinLock(&ext->StateLock);
    d.state = ext->State;
    d.idleSeconds = ext->IdleSeconds;
    d.idleLimit = ext->IdleLimit;
    d.powerDownQuarter = ext->PowerDownQuarter;
    d.powerUpQuarter = ext->PowerUpQuarter;
    KfReleaseSpinLock(&ext->StateLock, irql);
    d.history = record.Of(d.address, status.now);
    status.disks.push_back(std::move(d));
  }
  // Sorting by address keeps the JSON, metrics and table in a stable order from one call to the
  // next.
  std::sort(status.disks.begin(), status.disks.end(),
            [](const DiskStatus& a, const DiskStatus& b) { return a.address < b.address; });
  return status;
}

// One object per disk; absent values become null instead of being left out, so each disk has the
// same top-level keys.
std::string StatusJson(const DaemonStatus& status) {
  nlohmann::json disks = nlohmann::json::array();
  for (const DiskStatus& d : status.disks) {
    const PowerHistory& h = d.history;
    disks.push_back({
        {"address", d.address.Text()},
        {"device", d.device},
        {"disk", d.diskNumber},
        {"state", StateWord(d.state)},
        // The idle count runs only while a managed disk runs.
        {"idleSeconds", d.state == PWR_ACTIVE ? nlohmann::json(d.idleSeconds) : nullptr},
        {"idleLimitSeconds", d.idleLimit},
        {"powerDownTime", Quarter(d.powerDownQuarter)},
        {"powerUpTime", Quarter(d.powerUpQuarter)},
        {"lastSpinDown", Event(h.lastDown, h.lastDownCause)},
        {"lastSpinUp", Event(h.lastUp, h.lastUpCause)},
        {"spinDowns", h.SpinDowns()},
        {"spinUps", h.SpinUps()},
        {"spinUpsLast24h", h.recentUps.size()},
        {"stoppedSeconds", h.stoppedTotal / kUnitsPerSecond},
        {"wear", Wear(h)},
    });
  }
  nlohmann::json root = {{"time", IsoTime(status.now)},
                         {"powerManagement", status.powerManagement},
                         {"wearWarningYears", status.wearWarningYears},
                         {"disks", disks}};
  // Indented by two spaces and ended with a newline.
  return root.dump(2) + "\n";
}

// Writes every family header even when no disk has a sample for it, and within each family walks
// the disks in their sorted order.
std::string MetricsText(const DaemonStatus& status) {
  Metrics m;
  m.Family("qvlpwrd_disk_state", "gauge", "1 for the state the daemon holds the disk in, 0 for the others.");
  for (const DiskStatus& d : status.disks) {
    // One sample per state and disk, 1 for the current state and 0 for the rest, so five series
    // per disk.
    for (LONG s = PWR_STOPPED; s <= PWR_UNMANAGED; ++s) {
      m.Sample("qvlpwrd_disk_state", Labels(d) + ",state=\"" + StateWord(s) + "\"", d.state == s ? 1 : 0);
    }
  }
  m.Family("qvlpwrd_disk_idle_seconds", "gauge", "Seconds without a read or write while the disk runs managed.");
  for (const DiskStatus& d : status.disks) {
    if (d.state == PWR_ACTIVE) m.Sample("qvlpwrd_disk_idle_seconds", Labels(d), d.idleSeconds);
  }
  m.Family("qvlpwrd_disk_idle_limit_seconds", "gauge", "The idle limit before a spin-down; 0 for none.");
  for (const DiskStatus& d : status.disks) m.Sample("qvlpwrd_disk_idle_limit_seconds", Labels(d), d.idleLimit);
  m.Family("qvlpwrd_disk_power_down_minute", "gauge", "The power-down time as minutes after local midnight.");
  for (const DiskStatus& d : status.disks) {
    // A negative quarter means no power-down time and gives no sample; otherwise quarter 37 is
    // minute 555.
    if (d.powerDownQuarter >= 0) m.Sample("qvlpwrd_disk_power_down_minute", Labels(d), d.powerDownQuarter * 15);
  }
  m.Family("qvlpwrd_disk_power_up_minute", "gauge", "The power-up time as minutes after local midnight.");
  for (const DiskStatus& d : status.disks) {
    if (d.powerUpQuarter >= 0) m.Sample("qvlpwrd_disk_power_up_minute", Labels(d), d.powerUpQuarter * 15);
  }
  const PWR_CAUSE causes[] = {PwrCauseNone, PwrCauseIdle, PwrCauseSchedule, PwrCauseDemand, PwrCauseControl};
  auto byCause = [&](const char* name, const char* help, bool downs) {
    m.Family(name, "counter", help);
    for (const DiskStatus& d : status.disks) {
      for (PWR_CAUSE c : causes) {
        const std::uint64_t n = downs ? d.history.spinDowns[c] : d.history.spinUps[c];
        const std::string cause = CauseName(c)[0] ? CauseName(c) : "unknown";
        // Counter samples carry the _total suffix the family name lacks. A cause with no name is
        // labelled unknown, and the PwrCauseNone series appears only once nonzero, while the
        // others appear even at 0.
        if (n != 0 || c != PwrCauseNone) m.Sample(std::string(name) + "_total", Labels(d) + ",cause=\"" + cause + "\"", static_cast<double>(n));
      }
    }
  };
  byCause("qvlpwrd_disk_spin_downs", "Spin-downs since the daemon started, by cause.", true);
  byCause("qvlpwrd_disk_spin_ups", "Spin-ups since the daemon started, by cause.", false);
  m.Family("qvlpwrd_disk_stopped_seconds", "counter", "Seconds the disk spent stopped since the daemon started.");
  for (const DiskStatus& d : status.disks) {
    // Truncated to whole seconds, as in the JSON.
    m.Sample("qvlpwrd_disk_stopped_seconds_total", Labels(d),
             static_cast<double>(d.history.stoppedTotal / kUnitsPerSecond));
  }
  m.Family("qvlpwrd_disk_last_spin_down_timestamp_seconds", "gauge", "When the disk last spun down.");
  for (const DiskStatus& d : status.disks) {
    if (d.history.lastDown) {
      m.Sample("qvlpwrd_disk_last_spin_down_timestamp_seconds", Labels(d), UnixSeconds(*d.history.lastDown));
    }
  }
  m.Family("qvlpwrd_disk_last_spin_up_timestamp_seconds", "gauge", "When the disk last spun up.");
  for (const DiskStatus& d : status.disks) {
    if (d.history.lastUp) m.Sample("qvlpwrd_disk_last_spin_up_timestamp_seconds", Labels(d), UnixSeconds(*d.history.lastUp));
  }
  m.Family("qvlpwrd_disk_spin_ups_last_day", "gauge", "Spin-ups in the last 24 hours.");
  for (const DiskStatus& d : status.disks) {
    m.Sample("qvlpwrd_disk_spin_ups_last_day", Labels(d), static_cast<double>(d.history.recentUps.size()));
  }
  m.Family("qvlpwrd_disk_start_stop_page_reported", "gauge",
           "1 when the disk reported its start-stop cycle counter log page, 0 when it does not have it.");
  for (const DiskStatus& d : status.disks) {
    // wear is an optional, so a disk not yet read and a failed read both compare unequal here and
    // get no sample; only a definite yes or no is written.
    if (d.history.wear == WearRead::kRead || d.history.wear == WearRead::kNotReported) {
      m.Sample("qvlpwrd_disk_start_stop_page_reported", Labels(d), d.history.wear == WearRead::kRead ? 1 : 0);
    }
  }
  // field points to one member of StartStopCounters, letting one loop serve all four counters; a
  // value is written only after a successful read and when the page held that field.
  auto counter = [&](const char* name, const char* help, std::optional<std::uint32_t> StartStopCounters::*field) {
    m.Family(name, "gauge", help);
    for (const DiskStatus& d : status.disks) {
      const auto& v = d.history.counters.*field;
      if (d.history.wear == WearRead::kRead && v) m.Sample(name, Labels(d), *v);
    }
  };
  counter("qvlpwrd_disk_start_stop_cycles_specified", "Start-stop cycles the disk is rated for over its life.",
          &StartStopCounters::specifiedStartStop);
  counter("qvlpwrd_disk_start_stop_cycles_accumulated", "Start-stop cycles the disk has made.",
          &StartStopCounters::accumulatedStartStop);
  counter("qvlpwrd_disk_load_unload_cycles_specified", "Load-unload cycles the disk is rated for over its life.",
          &StartStopCounters::specifiedLoadUnload);
  counter("qvlpwrd_disk_load_unload_cycles_accumulated", "Load-unload cycles the disk has made.",
          &StartStopCounters::accumulatedLoadUnload);
  return m.Done();
}

// Returns false when the text is not JSON or has no disks array, leaving table as it was.
bool StatusTable(const std::string& json, std::string& table) {
  // With exceptions off, bad input yields a discarded value instead of throwing.
  const nlohmann::json root = nlohmann::json::parse(json, nullptr, false);
  if (root.is_discarded() || !root.contains("disks") || !root["disks"].is_array()) return false;
  // Null becomes the given fallback, a string is used without its quotes, and a number or other
  // value is dumped as JSON.
  auto text = [](const nlohmann::json& v, const char* none) {
    return v.is_null() ? std::string(none) : v.is_string() ? v.get<std::string>() : v.dump();
  };
  auto event = [&](const nlohmann::json& e) {
    return e.is_null() ? std::string("never") : text(e["time"], "") + " (" + text(e["cause"], "") + ")";
  };
  // A missing powerManagement key reads as off.
  table = std::string("power management ") + (root.value("powerManagement", false) ? "on" : "off") + "\n";
  for (const nlohmann::json& d : root["disks"]) {
    const std::string device = text(d["device"], "");
    table += d["address"].get<std::string>() + (device.empty() ? "" : " (" + device + ")") + ": " +
             d["state"].get<std::string>();
    if (!d["idleSeconds"].is_null()) table += ", idle " + text(d["idleSeconds"], "") + " s";
    const std::uint64_t limit = d.value("idleLimitSeconds", 0u);
    // A limit of 0 means none, matching the metric's help text.
    table += limit == 0 ? ", no idle limit" : ", idle limit " + std::to_string(limit) + " s";
    table += ", power-down " + text(d["powerDownTime"], "none") + ", power-up " + text(d["powerUpTime"], "none") + "\n";
    table += "  last spin-down " + event(d["lastSpinDown"]) + ", last spin-up " + event(d["lastSpinUp"]) + "\n";
    // Pluralizes unless the count is exactly 1: 1 gives 1 spin-down, 3 gives 3 spin-downs, and a
    // null count gives 0 spin-downs.
    auto count = [&](const nlohmann::json& n, const char* what) {
      return text(n, "0") + " " + what + (n.is_number() && n.get<std::uint64_t>() == 1 ? "" : "s");
    };
    table += "  " + count(d["spinDowns"], "spin-down") + ", " + count(d["spinUps"], "spin-up") + " (" +
             text(d["spinUpsLast24h"], "0") + " in the last 24 h), stopped " + text(d["stoppedSeconds"], "0") +
             " s since the daemon started\n";
    const nlohmann::json& wear = d["wear"];
    // Each missing counter prints as ?, and load-unload cycles appear only when at least one of
    // them is present.
    if (wear.value("page", "") == "reported") {
      table += "  start-stop cycles " + text(wear["accumulatedStartStopCycles"], "?") + " of " +
               text(wear["specifiedStartStopCycles"], "?") + " rated";
      if (!wear["specifiedLoadUnloadCycles"].is_null() || !wear["accumulatedLoadUnloadCycles"].is_null()) {
        table += ", load-unload cycles " + text(wear["accumulatedLoadUnloadCycles"], "?") + " of " +
                 text(wear["specifiedLoadUnloadCycles"], "?") + " rated";
      }
      table += "\n";
    } else {
      // Prints the page word Wear chose, such as not read yet, falling back to not reported when
      // the key is absent.
      table += "  start-stop cycles: " + wear.value("page", std::string("not reported")) + "\n";
    }
  }
  return true;
}

}  // namespace qvl::qvlpwrd
