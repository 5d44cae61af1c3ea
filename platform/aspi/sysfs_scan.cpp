/*
 * Reads sysfs into a SysfsScan in two passes. The first lists class/scsi_host and records each
 * hostN with its driver name and ID attributes. The second follows each sgN's device link to the
 * SCSI device directory, whose H:C:T:L name gives the address. Entries whose names, links or
 * addresses do not parse are skipped, and only a directory that cannot be listed leaves a message
 * in hostsError or sgError. Both lists are sorted by number, since directory order is unspecified.
 */
#include "platform/aspi/sysfs_scan.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include "platform/linux/device_names.h"

namespace qvl::aspi {
namespace fs = std::filesystem;
namespace {

// The text must be a whole number from first to last character: empty text, leftover characters
// such as "3x", or a value outside T's range give nullopt.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto* first = text.data();
  const auto* last = text.data() + text.size();
  if (first == last) return std::nullopt;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  return value;
}

// "hostN" / "sgN" -> N.
std::optional<unsigned> NumberAfter(std::string_view prefix, const std::string& name) {
  // At least one character must follow the prefix, and only digits, so "host" and "host1x" give
  // nullopt while "sg12" gives 12.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string_view digits = std::string_view(name).substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return ParseNumber<unsigned>(digits);
}

// First line of a sysfs attribute, surrounding blanks removed.
std::optional<std::string> ReadAttribute(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto begin = line.find_first_not_of(" \t\r\n");
  // A line of only blanks yields an empty string, not nullopt, so an empty attribute differs from
  // an absent one.
  if (begin == std::string::npos) return std::string{};
  const auto end = line.find_last_not_of(" \t\r\n");
  return line.substr(begin, end - begin + 1);
}

template <typename T>
std::optional<T> ReadNumber(const fs::path& file) {
  const auto text = ReadAttribute(file);
  if (!text) return std::nullopt;
  return ParseNumber<T>(*text);
}

// Entries of `dir`, or the reason it cannot be listed.
std::vector<fs::directory_entry> List(const fs::path& dir, std::string& error) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    error = dir.string() + ": " + ec.message();
    return entries;
  }
  // An error partway through ends the listing quietly, keeping the entries already read; only a
  // failure to open the directory reports a reason.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

// The smallest max_sectors_kb of the block queues below a SCSI device (a disk
// or CD-ROM has one; tapes, scanners and processors have none).
std::uint64_t QueueMaxSectorsKb(const fs::path& scsiDevice) {
  std::string ignored;
  // 0 stays the answer when no queue has a positive limit. Zero or unreadable values never win the
  // minimum, so queues of 512 and 1280 give 512.
  std::uint64_t smallest = 0;
  for (const auto& block : List(scsiDevice / "block", ignored)) {
    const auto kb = ReadNumber<std::uint64_t>(block.path() / "queue" / "max_sectors_kb");
    if (kb && *kb > 0 && (smallest == 0 || *kb < smallest)) smallest = *kb;
  }
  return smallest;
}

}  // namespace

std::optional<Hctl> ParseHctl(const std::string& name) {
  std::string_view rest(name);
  std::uint64_t parts[4];
  for (int i = 0; i < 4; ++i) {
    const auto colon = rest.find(':');
    // Parts 0 to 2 must end in a colon and part 3 must not, so both "0:0:1" and "0:0:1:0:2" are
    // rejected.
    if ((i < 3) == (colon == std::string_view::npos)) return std::nullopt;
    const auto value = ParseNumber<std::uint64_t>(rest.substr(0, colon));
    if (!value) return std::nullopt;
    parts[i] = *value;
    rest = i < 3 ? rest.substr(colon + 1) : std::string_view{};
  }
  // Host, channel and target are narrowed to unsigned, so each must not exceed 0xFFFFFFFF; the LUN
  // keeps 64 bits.
  constexpr std::uint64_t kMax = 0xFFFFFFFFu;
  if (parts[0] > kMax || parts[1] > kMax || parts[2] > kMax) return std::nullopt;
  return Hctl{static_cast<unsigned>(parts[0]), static_cast<unsigned>(parts[1]),
              static_cast<unsigned>(parts[2]), parts[3]};
}

SysfsScan ScanSysfs(const fs::path& sysRoot) {
  SysfsScan scan;

  for (const auto& entry : List(sysRoot / "class" / "scsi_host", scan.hostsError)) {
    const auto number = NumberAfter("host", entry.path().filename().string());
    std::error_code ec;
    if (!number || !fs::is_directory(entry.path(), ec)) continue;
    SysfsHost host;
    host.number = *number;
    host.procName = ReadAttribute(entry.path() / "proc_name").value_or("");
    if (host.procName == "(null)") host.procName.clear();  // a driver without a name
    host.thisId = ReadNumber<int>(entry.path() / "this_id");
    host.maxId = ReadNumber<unsigned>(entry.path() / "max_id");
    scan.hosts.push_back(std::move(host));
  }
  std::sort(scan.hosts.begin(), scan.hosts.end(),
            [](const SysfsHost& a, const SysfsHost& b) { return a.number < b.number; });

  for (const auto& entry : List(sysRoot / "class" / "scsi_generic", scan.sgError)) {
    const std::string name = entry.path().filename().string();
    const auto number = NumberAfter("sg", name);
    if (!number) continue;
    // "device" links to the SCSI device, whose directory is named H:C:T:L.
    std::error_code ec;
    // canonical resolves the link; a dangling one sets ec and the sg node is skipped.
    const fs::path scsiDevice = fs::canonical(entry.path() / "device", ec);
    if (ec) continue;
    const auto hctl = ParseHctl(scsiDevice.filename().string());
    if (!hctl) continue;
    const std::string deviceNode = linux_scsi::NodesInDirectory(scsiDevice).device;
    // A missing type reads as -1. The stored device node keeps what follows its first five
    // characters, or stays empty when there is none.
    scan.devices.push_back(SysfsSgDevice{name, *number, hctl->host, hctl->channel, hctl->target, hctl->lun,
                                         QueueMaxSectorsKb(scsiDevice),
                                         ReadNumber<int>(scsiDevice / "type").value_or(-1),
                                         deviceNode.empty() ? std::string{} : deviceNode.substr(5)});
  }
  std::sort(scan.devices.begin(), scan.devices.end(),
            [](const SysfsSgDevice& a, const SysfsSgDevice& b) { return a.sgNumber < b.sgNumber; });
  return scan;
}

}  // namespace qvl::aspi
