/*
 * Turns text that names a device into an ASPI adapter:target:LUN plus the transport's names for
 * it. A path is first resolved through sysfs to the kernel's host:channel:target:LUN. That
 * address, like a typed four-part one, is then matched by asking the library to describe each ASPI
 * address in turn. A three-part address is taken as given and described where the library can.
 * Every refusal leaves one line in `why`, quoting at most 64 printable characters of the input.
 */
#include "tool/scsi/DeviceAddress.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/linux/device_names.h"
#include "tool/scsi/AspiBinding.h"

const char kAddressForms[] =
    "give adapter:target:LUN (as qvl scan prints it), host:channel:target:LUN (as lsscsi prints it) "
    "or a device path such as /dev/sdb";

namespace {

constexpr unsigned kMaxAspiTarget = 15;
constexpr unsigned kMaxAspiLun = 7;

// Empty pieces are kept: "1::2" gives three parts with an empty middle, which the number parser
// then refuses, and "" gives a single empty part.
std::vector<std::string> SplitColons(const std::string& text) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ':') parts.emplace_back();
    else parts.back() += c;
  }
  return parts;
}

bool Same(const KernelNames& n, const qvl::linux_scsi::ScsiDeviceAddress& a) {
  return n.host == a.host && n.channel == a.channel && n.target == a.target && n.lun == a.lun;
}

// The ASPI address of the device the transport names `kernel`. With
// `needsNode`, only a device with a /dev node matches: a path names a real
// device, never an emulated one that happens to share its numbers.
std::optional<ResolvedDevice> FindByKernelAddress(const qvl::linux_scsi::ScsiDeviceAddress& kernel, bool needsNode) {
  if (pfnGetASPI32SupportInfo == nullptr || pfnQvlAspiDescribeDevice == nullptr) return std::nullopt;
  // The low byte of the support info is taken as the adapter count.
  const unsigned count = pfnGetASPI32SupportInfo() & 0xFF;
  // The SG_IO transport numbers adapters by host: look there first.
  std::vector<unsigned> adapters;
  // Example: host 2 with four adapters searches in the order 2, 0, 1, 3. A host number at or past
  // the count is not tried first, but every adapter is still searched.
  if (kernel.host < count) adapters.push_back(kernel.host);
  for (unsigned a = 0; a < count; ++a)
    if (a != kernel.host) adapters.push_back(a);
  for (unsigned a : adapters) {
    // At most 16 targets and 8 LUNs per adapter, each checked by a describe call rather than a
    // command; the first match in this order wins.
    for (unsigned t = 0; t <= kMaxAspiTarget; ++t) {
      for (unsigned l = 0; l <= kMaxAspiLun; ++l) {
        const AspiAddress at{std::uint8_t(a), std::uint8_t(t), std::uint8_t(l)};
        int type = -1;
        const auto names = DescribeAspiDevice(at, &type);
        if (!names || !Same(*names, kernel)) continue;
        // Both names empty means the device has no /dev node.
        if (needsNode && names->generic.empty() && names->device.empty()) continue;
        return ResolvedDevice{at, names, type};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> ParseDecimalOrHex(const std::string& text, unsigned max) {
  // Only "0x" with at least one digit after it is hex; "0x" alone is read as decimal and fails.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = hex ? std::string_view(text).substr(2) : std::string_view(text);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  // The parse must reach the last character, so "12a" or "1 " is refused rather than read as 12 or
  // 1; a value past `max` is refused too.
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > max) return std::nullopt;
  return static_cast<unsigned>(value);
}

std::optional<KernelNames> DescribeAspiDevice(const AspiAddress& address, int* peripheralType) {
  if (pfnQvlAspiDescribeDevice == nullptr) return std::nullopt;
  QvlAspiDeviceNames names{};
  if (!pfnQvlAspiDescribeDevice(address.adapter, address.target, address.lun, &names)) return std::nullopt;
  if (peripheralType != nullptr) *peripheralType = names.peripheralType;
  // A name may fill its whole array with no terminator, so strnlen stops at the array's size.
  auto text = [](const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); };
  return KernelNames{static_cast<unsigned>(names.host), static_cast<unsigned>(names.channel),
                     static_cast<unsigned>(names.target), static_cast<unsigned>(names.lun),
                     text(names.generic, sizeof names.generic), text(names.device, sizeof names.device)};
}

std::optional<ResolvedDevice> ResolveDeviceAddress(const std::string& text, const std::filesystem::path& sysRoot,
                                                   std::string& why) {
  // Only a short, plain excerpt of what was given goes into a message.
  std::string shown = text.substr(0, 64);
  // Control and non-ASCII bytes become '?' so the message stays one plain line.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  if (text.size() > 64) shown += "...";

  // Any slash makes the text a path; none of the number forms contains one.
  if (text.find('/') != std::string::npos) {
    std::string problem;
    const auto kernel = qvl::linux_scsi::AddressOfDevicePath(sysRoot, text, problem);
    if (!kernel) {
      why = problem;
      return std::nullopt;
    }
    if (auto found = FindByKernelAddress(*kernel, true)) return found;
    why = shown + " is SCSI device " + qvl::linux_scsi::AddressText(*kernel) +
          ", which the transport does not reach (see qvl scan)";
    return std::nullopt;
  }

  const std::vector<std::string> parts = SplitColons(text);
  std::vector<unsigned> numbers;
  for (const std::string& part : parts) {
    const auto n = ParseDecimalOrHex(part, 0xFFFFFFFFu);
    if (!n) break;
    numbers.push_back(*n);
  }
  // Parsing stops at the first bad part, so fewer numbers than parts means one part was not a
  // number. Only three or four parts form an address.
  if (numbers.size() != parts.size() || (parts.size() != 3 && parts.size() != 4)) {
    why = "'" + shown + "' is not a device address: " + kAddressForms;
    return std::nullopt;
  }
  if (parts.size() == 4) {
    const qvl::linux_scsi::ScsiDeviceAddress kernel{numbers[0], numbers[1], numbers[2], numbers[3]};
    // A typed four-part address accepts a device without a /dev node, unlike a path.
    if (auto found = FindByKernelAddress(kernel, false)) return found;
    why = "no device that the transport reaches is at " + shown + " (see qvl scan)";
    return std::nullopt;
  }
  // Adapter and target must fit the uint8_t fields of AspiAddress.
  if (numbers[0] > 255 || numbers[1] > 255) {
    why = "'" + shown + "': an adapter and a target are at most 255";
    return std::nullopt;
  }
  // The LUN is held to the same 0 to 7 range that the search scans.
  if (numbers[2] > kMaxAspiLun) {
    why = "'" + shown + "': LUN " + std::to_string(numbers[2]) + " is above the 7 that an adapter:target:LUN holds";
    return std::nullopt;
  }
  ResolvedDevice device{{std::uint8_t(numbers[0]), std::uint8_t(numbers[1]), std::uint8_t(numbers[2])}, {}, -1};
  // The device is returned even when describe finds nothing there, leaving names empty and the
  // type at -1.
  device.names = DescribeAspiDevice(device.aspi, &device.peripheralType);
  return device;
}
