/*
 * Turns a `qvlpwrd ctl` argument into a CtlAddress. Text containing a slash is resolved as a
 * device path through sysfs. Any other text is split at colons into decimal or 0x-prefixed hex
 * numbers, each between 0 and 255. Four numbers are taken as host:channel:target:LUN. Three are
 * adapter:target:LUN, and the channel comes from sysfs, or is kAnyChannel when no device matches.
 */
#include "driver/qvlpwrd/ctl_address.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "platform/linux/device_names.h"

namespace qvl::qvlpwrd {

const char kCtlAddressForms[] =
    "give host:channel:target:LUN (as the daemon's log prints it), adapter:target:LUN (as qvl scan prints "
    "it) or a device path such as /dev/sdb";

namespace {

// Example: "0x1F" gives 31 and "256" gives nullopt. A bare "0x" is not treated as hex and fails
// the decimal parse. An empty field gives nullopt, so "1::2" names no disk.
std::optional<unsigned> Number(std::string_view text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  unsigned value = 0;
  // The 8-digit cap rejects long inputs before from_chars runs, and the later check limits the
  // value to 255.
  if (text.empty() || text.size() > 8) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, hex ? 16 : 10);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

// The lowest channel of host `port` with a SCSI device at target:LUN, as
// sysfs lists them; nullopt when there is none.
std::optional<unsigned> ChannelOf(const std::filesystem::path& sysRoot, unsigned port, unsigned target,
                                  unsigned lun) {
  std::optional<unsigned> lowest;
  std::error_code ec;
  // An error opening or advancing the directory ends the walk and keeps the lowest channel found
  // so far, which may be none.
  for (std::filesystem::directory_iterator it(sysRoot / "class" / "scsi_device", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto a = linux_scsi::ParseAddressText(it->path().filename().string());
    if (a && a->host == port && a->target == target && a->lun == lun && (!lowest || a->channel < *lowest)) {
      lowest = a->channel;
    }
  }
  return lowest;
}

}  // namespace

std::optional<CtlAddress> ParseCtlAddress(const std::string& text, const std::filesystem::path& sysRoot,
                                          std::string& why) {
  if (text.find('/') != std::string::npos) {
    const auto a = linux_scsi::AddressOfDevicePath(sysRoot, text, why);
    if (!a) return std::nullopt;
    // Host, channel and target must each fit in a byte for the daemon. A device outside that range
    // is named by its SCSI address in the reason.
    if (a->host > 255 || a->channel > 255 || a->target > 255) {
      why = text + " is SCSI device " + linux_scsi::AddressText(*a) + ", which the daemon does not manage";
      return std::nullopt;
    }
    return CtlAddress{a->host, a->channel, a->target, a->lun};
  }
  std::vector<std::optional<unsigned>> parts;
  std::size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    // With no further colon, substr with npos takes the rest of the text. Example: "2:0:1" yields
    // three parts, 2, 0 and 1.
    parts.push_back(Number(std::string_view(text).substr(start, colon == std::string::npos ? colon : colon - start)));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const bool numbers = std::all_of(parts.begin(), parts.end(), [](const auto& p) { return p.has_value(); });
  if (!numbers || (parts.size() != 3 && parts.size() != 4)) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely about a
    // concatenation that starts with a literal.
    why.assign(1, '\'');
    // At most 64 characters of the user's text are quoted, so the reason stays one short line.
    why.append(text, 0, 64);
    why.append("' is not a disk address: ");
    why.append(kCtlAddressForms);
    return std::nullopt;
  }
  if (parts.size() == 4) return CtlAddress{*parts[0], *parts[1], *parts[2], *parts[3]};
  // Example: "2:1:0" looks up the lowest channel of host 2 with target 1 and LUN 0 in sysfs.
  const auto channel = ChannelOf(sysRoot, *parts[0], *parts[1], *parts[2]);
  return CtlAddress{*parts[0], channel.value_or(kAnyChannel), *parts[1], *parts[2]};
}

}  // namespace qvl::qvlpwrd
