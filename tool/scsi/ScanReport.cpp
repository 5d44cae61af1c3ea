/*
 * Turns the linked adapter and device records either into a text report or into a JSON document
 * with the same facts. The text has one line per adapter followed by one per device. Both
 * formatters walk the adapter list from its head and each adapter's device list in order. Helpers
 * in the anonymous namespace turn codes into names, quote or re-encode device strings, and join
 * the kernel names kept in a device's details. A device with no kept names gets dashes in the text
 * and nulls in the JSON. Neither formatter sends a command; both only read the records.
 */
#include "tool/scsi/ScanReport.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "tool/model/DeviceDetails.h"

namespace {

// Device strings are shown as they came, blanks included; anything that is
// not printable is escaped so one device stays on one line.
std::string Quoted(const char* s) {
  std::string out = "\"";
  for (const char* p = s; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    // A quote or backslash gets a backslash before it, so the quoted field ends where it appears
    // to.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      // Four characters plus the terminator.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* RemovableClassName(std::int32_t c) {
  switch (c) {
    case kRemovableZip: return "zip";
    case kRemovableJaz: return "jaz";
    case kRemovableHp: return "hp";
    // Any other class value, including the unclassified one, prints "none".
    default: return "none";
  }
}

const char* WriteCacheName(std::int32_t s) {
  switch (s) {
    case kWriteCacheEnabled: return "enabled";
    case kWriteCacheDisabled: return "disabled";
    // Every other value, kCacheNotRead among them, prints "not-read".
    default: return "not-read";
  }
}

const char* ReadCacheName(std::int32_t s) {
  switch (s) {
    case kReadCacheEnabled: return "enabled";
    case kReadCacheDisabled: return "disabled";
    // Every other value, kCacheNotRead among them, prints "not-read".
    default: return "not-read";
  }
}

std::uint32_t MaxTransfer(const AdapterRecord& a) {
  const std::uint8_t* u = a.adapterUnique;
  // Bytes 4 to 7 of the adapter's unique data, least significant first: 00 00 01 00 gives 10000h,
  // that is 65536. Byte 7 is widened to unsigned before its 24-bit shift so it never lands in an
  // int's sign bit.
  return u[4] | (u[5] << 8) | (u[6] << 16) | (static_cast<std::uint32_t>(u[7]) << 24);
}

// Latin-1 bytes to UTF-8, so JSON output never fails on a device's string.
std::string Utf8(const char* s) {
  std::string out;
  for (const char* p = s; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    // ASCII bytes pass unchanged.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Each byte from 80h up becomes two bytes: E9h becomes C3h A9h.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// "1:0:0:0 /dev/sda /dev/sg0": the kernel's names of a device, "-" for any
// it does not have.
std::string KernelNamesText(const DeviceRecord& d) {
  const DeviceDetails* details = DetailsOf(d);
  // Three dashes keep the same number of fields as a device that has names.
  if (details == nullptr || !details->names) return "- - -";
  const KernelNames& n = *details->names;
  // An empty device or generic name prints as "-".
  return KernelAddressText(n) + " " + (n.device.empty() ? "-" : n.device) + " " +
         (n.generic.empty() ? "-" : n.generic);
}

nlohmann::ordered_json TextOrNull(const std::string& text) {
  // Empty text becomes JSON null, so scripts can tell an absent value from a string.
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

}  // namespace

const char* DeviceTypeName(std::uint8_t deviceType) {
  static const char* const kNames[] = {"disk",    "tape",    "printer", "processor",
                                       "worm",    "cdrom",   "scanner", "optical",
                                       "changer", "comms"};
  // Types 0 to 9 index the table; any higher value, 1Fh included, gives "other".
  return deviceType < 10 ? kNames[deviceType] : "other";
}

std::string FormatScanText(const AdapterRecord* head) {
  std::string out;
  // Each line is formatted here before being appended; snprintf keeps at most 511 characters of
  // it.
  char line[512];
  for (const AdapterRecord* a = head; a != nullptr; a = a->next) {
    // "targets" is byte 3 of the adapter's unique data, and "max-transfer" is bytes 4 to 7.
    std::snprintf(line, sizeof line, "adapter %u  scsi-id %u  path %u  targets %u  max-transfer %u  %s\n",
                  a->adapterNumber, a->adapterScsiId, a->pathId, a->adapterUnique[3],
                  MaxTransfer(*a), Quoted(a->identifier).c_str());
    out += line;
    for (const DeviceRecord* d = a->firstDevice; d != nullptr; d = d->next) {
      // "rmb" is bit 7 of INQUIRY byte 1, the removable-medium bit.
      std::snprintf(line, sizeof line,
                    "  %u:%u:%u  %s  type %u %-9s  %s %s %s  rmb %u  class %s  write-cache %s  read-cache %s\n",
                    a->adapterNumber, d->target, d->lun, KernelNamesText(*d).c_str(), d->deviceType,
                    DeviceTypeName(d->deviceType), Quoted(d->vendor).c_str(), Quoted(d->product).c_str(),
                    Quoted(d->revision).c_str(), (d->inquiryByte1 & 0x80) ? 1u : 0u,
                    RemovableClassName(d->removableClass), WriteCacheName(d->writeCacheState),
                    ReadCacheName(d->readCacheState));
      out += line;
      // The reason a probe left the caches unread goes on an indented line of its own, below the
      // device's line.
      if (const DeviceDetails* details = DetailsOf(*d); details != nullptr && !details->cacheNotRead.empty()) {
        out += "      caches not read: " + details->cacheNotRead + "\n";
      }
    }
  }
  return out;
}

std::string FormatScanJson(const AdapterRecord* head) {
  // ordered_json keeps keys in the order they are written, so the output layout stays fixed.
  nlohmann::ordered_json adapters = nlohmann::ordered_json::array();
  for (const AdapterRecord* a = head; a != nullptr; a = a->next) {
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const DeviceRecord* d = a->firstDevice; d != nullptr; d = d->next) {
      const DeviceDetails* details = DetailsOf(*d);
      const KernelNames* names = details != nullptr && details->names ? &*details->names : nullptr;
      // Target and LUN appear both in the address triple and as keys of their own. The cache
      // states go out as their numeric values, where the text prints their names.
      devices.push_back({{"address", {a->adapterNumber, d->target, d->lun}},
                         {"kernelAddress", names ? TextOrNull(KernelAddressText(*names)) : nullptr},
                         {"device", names ? TextOrNull(names->device) : nullptr},
                         {"generic", names ? TextOrNull(names->generic) : nullptr},
                         {"target", d->target},
                         {"lun", d->lun},
                         {"type", d->deviceType},
                         {"typeName", DeviceTypeName(d->deviceType)},
                         {"vendor", Utf8(d->vendor)},
                         {"product", Utf8(d->product)},
                         {"revision", Utf8(d->revision)},
                         {"removable", (d->inquiryByte1 & 0x80) != 0},
                         {"removableClass", RemovableClassName(d->removableClass)},
                         {"writeCacheState", static_cast<int>(d->writeCacheState)},
                         {"readCacheState", static_cast<int>(d->readCacheState)},
                         {"cacheNotRead", details ? TextOrNull(details->cacheNotRead) : nullptr}});
    }
    adapters.push_back({{"adapter", a->adapterNumber},
                        {"scsiId", a->adapterScsiId},
                        {"identifier", Utf8(a->identifier)},
                        {"pathId", a->pathId},
                        {"maxTargets", a->adapterUnique[3]},
                        {"maxTransfer", MaxTransfer(*a)},
                        {"devices", devices}});
  }
  nlohmann::ordered_json root = {{"adapters", adapters}};
  // Indented by two spaces, with a trailing newline like the text report.
  return root.dump(2) + "\n";
}
