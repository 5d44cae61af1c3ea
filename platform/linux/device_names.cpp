/*
 * Maps between SCSI addresses and Linux device nodes by reading sysfs alone. ParseAddressText
 * turns "H:C:T:L" text into an address. NodesOf finds the device's own sysfs directory, and
 * NodesInDirectory picks the first sorted generic node and either a block node or a rewinding tape
 * node. AddressOfDevicePath goes the other way: it resolves the path's links, looks up the final
 * name under class/block, scsi_generic or scsi_tape, and reads the address from where that entry's
 * device link leads.
 */
#include "platform/linux/device_names.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

namespace qvl::linux_scsi {
namespace fs = std::filesystem;
namespace {

// Accepts the whole of `text` as a decimal no larger than `max`. More than 10 characters is
// rejected outright, and from_chars fails on overflow. "12a" fails because parsing stops before
// the 'a'.
std::optional<unsigned> Decimal(std::string_view text, unsigned max) {
  unsigned value = 0;
  if (text.empty() || text.size() > 10) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Names in `dir`, sorted, so that the first is the same every time.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Any directory error ends the listing quietly, so a missing directory gives an empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // With "sdb" and "sda" listed, front() is always "sda".
  std::sort(names.begin(), names.end());
  return names;
}

// The SCSI device's own directory in sysfs, where one of the usual places
// has it.
std::optional<fs::path> DeviceDirectory(const fs::path& sysRoot, const ScsiDeviceAddress& address) {
  const std::string name = AddressText(address);
  std::error_code ec;
  for (const fs::path& candidate :
       {sysRoot / "bus" / "scsi" / "devices" / name, sysRoot / "class" / "scsi_device" / name / "device"}) {
    // An error makes is_directory false, so the next candidate is tried.
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// "st0" rather than "nst0" or the mode nodes "st0l", "st0m", "st0a".
bool IsRewindingTape(const std::string& name) {
  // "st12" passes. "nst0" fails the prefix test, "st0l" fails the digit test, and a bare "st"
  // fails the length test.
  return name.size() > 2 && name.compare(0, 2, "st") == 0 &&
         std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The H:C:T:L that the `device` link of a sysfs class entry leads to.
std::optional<ScsiDeviceAddress> AddressBehind(const fs::path& classEntry) {
  std::error_code ec;
  // The link resolves to the SCSI device's directory, whose last component is its address.
  // ".../0:0:1:0" gives {0,0,1,0}, and a missing link gives nullopt.
  const fs::path device = fs::canonical(classEntry / "device", ec);
  if (ec) return std::nullopt;
  return ParseAddressText(device.filename().string());
}

}  // namespace

std::optional<ScsiDeviceAddress> ParseAddressText(const std::string& text) {
  std::string_view rest(text);
  unsigned parts[4];
  for (int i = 0; i < 4; ++i) {
    const auto colon = rest.find(':');
    // The first three parts must end at a colon and the last must not. For "1:2:3", the third part
    // finds no colon and fails; for "1:2:3:4:5", the fourth part finds one and fails.
    if ((i < 3) == (colon == std::string_view::npos)) return std::nullopt;
    // Only the LUN is limited to 255; the other parts may use all 32 bits.
    const auto value = Decimal(rest.substr(0, colon), i == 3 ? 255u : 0xFFFFFFFFu);
    if (!value) return std::nullopt;
    parts[i] = *value;
    rest = i < 3 ? rest.substr(colon + 1) : std::string_view{};
  }
  return ScsiDeviceAddress{parts[0], parts[1], parts[2], parts[3]};
}

DeviceNodes NodesOf(const fs::path& sysRoot, const ScsiDeviceAddress& address) {
  const auto dir = DeviceDirectory(sysRoot, address);
  return dir ? NodesInDirectory(*dir) : DeviceNodes{};
}

DeviceNodes NodesInDirectory(const fs::path& dir) {
  DeviceNodes nodes;
  if (const auto generic = Names(dir / "scsi_generic"); !generic.empty()) nodes.generic = "/dev/" + generic.front();
  if (const auto block = Names(dir / "block"); !block.empty()) {
    // A tape node is searched for only when there is no block entry.
    nodes.device = "/dev/" + block.front();
  } else {
    for (const std::string& tape : Names(dir / "scsi_tape")) {
      if (IsRewindingTape(tape)) {
        nodes.device = "/dev/" + tape;
        break;
      }
    }
  }
  return nodes;
}

std::optional<ScsiDeviceAddress> AddressOfDevicePath(const fs::path& sysRoot, const std::string& path,
                                                     std::string& why) {
  std::error_code ec;
  // Fails for a path that does not exist, and the system's message is reported.
  const fs::path node = fs::canonical(path, ec);
  if (ec) {
    why = path + ": " + ec.message();
    return std::nullopt;
  }
  const std::string name = node.filename().string();
  const std::string shown = path == node.string() ? path : path + " (" + node.string() + ")";

  // A block device; a partition stands for its disk, one level up.
  fs::path block = fs::canonical(sysRoot / "class" / "block" / name, ec);
  if (!ec) {
    // A partition's class/block entry resolves to a directory inside its disk's directory, so the
    // parent is the disk.
    if (fs::exists(block / "partition", ec)) block = block.parent_path();
    if (auto address = AddressBehind(block)) return address;
    why = shown + " is not a SCSI device";
    return std::nullopt;
  }
  // Reached only when the name is not a block device.
  for (const char* cls : {"scsi_generic", "scsi_tape"}) {
    const fs::path entry = sysRoot / "class" / cls / name;
    if (!fs::exists(entry, ec)) continue;
    if (auto address = AddressBehind(entry)) return address;
  }
  why = shown + " is not a SCSI device node";
  return std::nullopt;
}

}  // namespace qvl::linux_scsi
