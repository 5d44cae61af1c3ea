/*
 * Implements the `qvl` command line. RunQvl picks the job from argv[1], and each job parses its
 * own arguments, finds its one device, sends only the commands it needs and prints text or JSON to
 * the streams in Io. FindDevice reuses the global adapter list when a scan has filled it.
 * Otherwise it asks only the named adapter and device and links the new records into that list.
 * Setting jobs write to the settings store for the next start, and jobs that change power settings
 * are refused while the stored global policy is off.
 */
#include "tool/cli/QvlCommands.h"

#include "tool/cli/DaemonState.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win32/version.h"
#include "settings/platform_kind.h"
#include "settings/tool_store.h"
#include "platform/text/quote.h"
#include "tool/cli/InHexInput.h"
#include "tool/cli/InfoIdentity.h"
#include "tool/model/DeviceInfoRows.h"
#include "tool/model/device_records.h"
#include "tool/modepages/ModeData.h"
#include "tool/modepages/ModeDataHex.h"
#include "tool/modepages/ModePageDecoders.h"
#include "tool/modepages/ModePageNames.h"
#include "tool/model/AdapterList.h"
#include "tool/model/DeviceClassification.h"
#include "tool/model/DeviceDetails.h"
#include "tool/scsi/DeviceAddress.h"
#include "tool/scsi/DeviceScan.h"
#include "tool/scsi/PowerSequences.h"
#include "tool/scsi/ScanReport.h"
#include "tool/scsi/ScsiCommands.h"
#include "tool/scsi/UnitSequences.h"

namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Printed to stdout with exit 0 for help, and to stderr with exit 2 when no job is given.
constexpr char kUsage[] =
    "usage: qvl scan [--wake] [--json]\n"
    "       qvl info ADDR [--json]\n"
    "       qvl modes ADDR [--current|--changeable|--default|--saved] [--page CODE[/SUB]] [--wake] [--json|--hex]\n"
    "       qvl modes --inhex FILE|- --type N [--page CODE[/SUB]] [--json]\n"
    "       qvl cache ADDR [--wake] [--json]\n"
    "       qvl cache ADDR [--read on|off] [--write on|off] [--wake]\n"
    "       qvl media ADDR lock|unlock|eject\n"
    "       qvl power ADDR [--json]\n"
    "       qvl power ADDR down|up\n"
    "       qvl spindown ADDR MINUTES|off\n"
    "       qvl schedule ADDR [--down HH:MM|off] [--up HH:MM|off]\n"
    "       qvl global on|off\n"
    "ADDR is adapter:target:LUN as qvl scan prints it (on Linux the adapter is the SCSI host\n"
    "number), host:channel:target:LUN as lsscsi prints it, or a device path (/dev/sdb,\n"
    "/dev/sg3, /dev/disk/by-id/...). A job sends commands only to the device it names, and\n"
    "starts a stopped disk only when that is the job (power ADDR up) or --wake asks for it.\n"
    "QVL_ASPI chooses the transport.\n"
    "-v before or after the job shows each command sent and its status on stderr; -vv adds the data.\n";

// What one run needs to report: its streams and a one-line refusal.
struct Io {
  std::FILE* out;
  std::FILE* err;
  // A job understood but not done: "qvl: " and the line on err, exit status 1.
  int Fail(const std::string& line) const {
    std::fprintf(err, "qvl: %s\n", line.c_str());
    return 1;
  }
  // A command line not understood: one line naming what, then exit 2.
  int Usage(const std::string& problem) const {
    // Exit status 2 sets a command line that was not understood apart from a job that failed,
    // which Fail returns as 1.
    std::fprintf(err, "qvl: %s (see qvl --help)\n", problem.c_str());
    return 2;
  }
};

// Reads d.adapter, so the record must already be linked to its adapter.
std::string Address(const DeviceRecord& d) {
  return std::to_string(d.adapter->adapterNumber) + ":" + std::to_string(d.target) + ":" + std::to_string(d.lun);
}

// Decimal or 0x hex, never octal.
std::optional<unsigned> ParseNumber(const std::string& text, unsigned max) { return ParseDecimalOrHex(text, max); }

// What a job needs to know of its device before it acts.
enum class Need {
  kInquiry,   // the identification: INQUIRY is sent to the device itself
  kTypeOnly,  // its type alone, for a job that reads or writes the store: taken
              // from the transport's list when it has one, so nothing is sent
};

// The record of the device a job names. A scan that already ran left it in
// the adapter list; otherwise the adapter is asked and the one device, and
// no other device hears anything.
DeviceRecord* FindDevice(const Io& io, const std::string& address, int& status, Need need = Need::kInquiry) {
  std::string why;
  // On failure ResolveDeviceAddress leaves its message in why, which becomes the job's refusal.
  const auto resolved = ResolveDeviceAddress(address, "/sys", why);
  if (!resolved) {
    status = io.Fail(why);
    return nullptr;
  }
  const AspiAddress at = resolved->aspi;
  const std::string shown = std::to_string(at.adapter) + ":" + std::to_string(at.target) + ":" + std::to_string(at.lun);
  // The adapter is looked up by number in the global list.
  AdapterRecord* adapter = adapterListHead;
  while (adapter != nullptr && adapter->adapterNumber != at.adapter) adapter = adapter->next;
  if (adapter != nullptr) {
    // A scan that ran knows every device of the adapter.
    for (DeviceRecord* d = adapter->firstDevice; d; d = d->next) {
      // The first record with the target and LUN is returned; no command is sent to the device.
      if (d->target == at.target && d->lun == at.lun) return d;
    }
    // Once the adapter is listed, a device missing from its records is refused and the device is
    // not asked.
    status = io.Fail("no device at " + shown + " (see qvl scan)");
    return nullptr;
  } else {
    // The inquiry links the record into the list when it succeeds.
    adapter = new AdapterRecord();
    // A failed inquiry frees the new record, so a failed lookup leaves nothing behind in the list.
    if (!AspiHostAdapterInquiry(at.adapter, adapter)) {
      delete adapter;
      status = io.Fail("no host adapter " + std::to_string(at.adapter) + " (see qvl scan)");
      return nullptr;
    }
  }
  // Zeroed, so for kTypeOnly only byte 0 carries the type that address resolution found; a
  // negative peripheralType means no type is known, and INQUIRY is sent after all.
  std::uint8_t inquiry[36] = {};
  if (need == Need::kTypeOnly && resolved->peripheralType >= 0) {
    inquiry[0] = static_cast<std::uint8_t>(resolved->peripheralType);
  } else if (!ScsiInquiry(at.adapter, at.target, at.lun, inquiry, sizeof inquiry) || inquiry[0] == 0x7F) {
    status = io.Fail("no device at " + shown + " (see qvl scan)");
    return nullptr;
  }
  auto* record = new DeviceRecord();
  // The new record is filled, named and appended to its adapter, so Address and later lookups in
  // this run find it.
  FillDeviceRecord(adapter, at.target, at.lun, inquiry, record);
  RememberNames(record);
  AppendDeviceRecord(adapter, record);
  return record;
}

// A stopped disk stays stopped unless the job was asked to wake it: true
// when the job may go on. TEST UNIT READY is the one command sent for it.
bool MayProceed(const Io& io, const DeviceRecord* device, bool wake, const char* toDo, int& status) {
  // Only disks (type 0) are checked; other types, and any job with --wake, go on without a
  // command.
  if (wake || device->deviceType != 0) return true;
  CommandStatus unit{};
  // The job goes on when TEST UNIT READY succeeds or when the failure is not the one that
  // IsNotReady matches for 0x04.
  if (ScsiTestUnitReady(&unit, device) || !IsNotReady(unit, 0x04)) return true;
  char sense[32];
  // Sense bytes 12 and 13 as two hex pairs; e.g. values 0x04 and 0x02 print as "04h/02h".
  std::snprintf(sense, sizeof sense, "%02Xh/%02Xh", unit.sense[12], unit.sense[13]);
  status = io.Fail(Address(*device) + " is stopped (not ready, " + sense + "); nothing was sent to start it. --wake starts it to " + toDo);
  return false;
}

// The tool's settings layout follows the platform family, as in the window.
void SetPlatformKind() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);
  // Any platform id outside the two named families falls into kPlatformOther.
  platformKind = version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS ? kPlatformWindows95
                 : version.dwPlatformId == VER_PLATFORM_WIN32_NT    ? kPlatformNt
                                                                   : kPlatformOther;
}

// ---- scan

int Scan(const Io& io, const std::vector<std::string>& args) {
  bool json = false;
  ScanOptions options;
  options.wake = false;
  for (const auto& a : args) {
    if (a == "--json") json = true;
    else if (a == "--wake") options.wake = true;
    else return io.Usage("scan takes --wake and --json, not '" + a + "'");
  }
  // Enumeration runs only when the list is still empty; the second check catches an enumeration
  // that found no adapter.
  if (adapterListHead == nullptr) EnumerateDevices(options);
  if (adapterListHead == nullptr) return io.Fail("no host adapters found");
  // Both formats read the same list, so text and JSON describe the same records.
  const std::string report = json ? FormatScanJson(adapterListHead) : FormatScanText(adapterListHead);
  std::fputs(report.c_str(), io.out);
  return 0;
}

// ---- info

// The device information rows, headings without a value.
int Info(const Io& io, const std::vector<std::string>& args) {
  std::optional<std::string> address;
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json") json = true;
    else if (!a.empty() && a[0] != '-' && !address) address = a;
    else return io.Usage("info takes one address and --json, not '" + a + "'");
  }
  if (!address) return io.Usage("info needs a device address");
  int status = 0;
  const DeviceRecord* device = FindDevice(io, *address, status);
  if (!device) return status;
  // DeviceInfoOf reads the record that FindDevice left.
  const DeviceInfo info = DeviceInfoOf(*device);
  // Beyond the page's rows: what tells this device from others of its model.
  const DeviceIdentity identity = ReadDeviceIdentity(device);
  if (json) {
    Json rows = Json::array();
    for (const auto& row : info.rows) {
      // Rows without a value are headings: the JSON gives them a null value, and the text prints
      // them unindented.
      rows.push_back({{"name", InfoRowLabel(row.name)}, {"value", row.value ? Json(*row.value) : Json(nullptr)}});
    }
    const Json report{
        {"address", Address(*device)}, {"header", info.header}, {"rows", rows}, {"identity", IdentityJson(identity)}};
    std::fputs((report.dump(2) + "\n").c_str(), io.out);
    return 0;
  }
  // The header lines come first, then the rows, then the identity block under its own heading.
  for (const auto& line : info.header) std::fprintf(io.out, "%s\n", line.c_str());
  for (const auto& row : info.rows) {
    if (row.value) std::fprintf(io.out, "  %-40s %s\n", InfoRowLabel(row.name), row.value->c_str());
    else std::fprintf(io.out, "%s\n", InfoRowLabel(row.name));
  }
  std::fprintf(io.out, "Identity\n");
  for (const auto& [label, value] : IdentityRows(identity))
    std::fprintf(io.out, "  %-40s %s\n", label.c_str(), value.c_str());
  return 0;
}

// ---- modes

const char* PageControlName(int pc) {
  // pc 0 to 3 as --current, --changeable, --default and --saved set it; any other value reads as
  // current.
  switch (pc) {
    case 1: return "changeable";
    case 2: return "default";
    case 3: return "saved";
    default: return "current";
  }
}

// "page 0x0A" or "page 0x0A/0x01" for a refusal.
std::string PageText(std::uint32_t key) {
  char text[24];
  // 24 bytes hold the longest form, "page 0xFF/0xFF".
  if (IsSubpageKey(key)) std::snprintf(text, sizeof text, "page 0x%02X/0x%02X", KeyPageCode(key), KeySubpageCode(key));
  else std::snprintf(text, sizeof text, "page 0x%02X", KeyPageCode(key));
  return text;
}

// The page list and rows of mode data, as text or JSON. `page` is a key
// (ModeData.h): a plain page's code or a subpage's.
int PrintModes(const Io& io, const Bytes& data, std::uint8_t deviceType, std::optional<std::uint32_t> page, bool json,
               Json head) {
  const auto positions = ModePagePositions(data);
  // A page that was asked for but is absent is refused before anything is printed.
  if (page && !FindModePageByKey(data, *page)) return io.Fail(PageText(*page) + " is not in the mode data");
  Json pages = Json::array();
  std::string text;
  for (std::size_t position : positions) {
    // The key tells a plain page from a subpage, so the title, rows and JSON fields all come from
    // it.
    const std::uint32_t key = ModePageKeyAt(data, position);
    if (page && key != *page) continue;
    text += ModePageTitle(key) + "\n";
    Json rows = Json::array();
    // The rows of a page that occurs twice come from its first occurrence,
    // as in the browser; a page asked for by code is shown once.
    char line[96];
    for (const auto& row : DecodeModePageByKey(data, key, deviceType)) {
      rows.push_back({{"label", row.label}, {"value", row.value}});
      std::snprintf(line, sizeof line, "  %-40s %s\n", row.label.c_str(), row.value.c_str());
      text += line;
    }
    // The JSON entry holds a subpage field only for subpage keys.
    Json entry{{"code", KeyPageCode(key)}};
    if (IsSubpageKey(key)) entry["subpage"] = KeySubpageCode(key);
    entry["name"] = ModePageKeyName(key);
    entry["rows"] = rows;
    pages.push_back(entry);
    if (page) break;
  }
  // The JSON adds pages to the head the caller built, so file runs and device runs differ only in
  // their head fields.
  if (json) {
    head["pages"] = pages;
    std::fputs((head.dump(2) + "\n").c_str(), io.out);
  } else {
    std::fputs(text.c_str(), io.out);
  }
  return 0;
}

// "0x08" (a page) or "0x0A/0x01" (a subpage), as the list prints them.
std::optional<std::uint32_t> ParsePageKey(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) {
    // Plain codes go up to 0x3E and subpages up to 0xFE; e.g. "0x0A/0x01" gives SubpageKey(0x0A,
    // 0x01), and "8" gives key 8.
    const auto code = ParseNumber(text, 0x3E);
    if (!code) return std::nullopt;
    return *code;
  }
  const auto code = ParseNumber(text.substr(0, slash), 0x3E);
  const auto subpage = ParseNumber(text.substr(slash + 1), 0xFE);
  // A bad code or subpage on either side of the slash refuses the whole text.
  if (!code || !subpage) return std::nullopt;
  return SubpageKey(static_cast<std::uint8_t>(*code), static_cast<std::uint8_t>(*subpage));
}

int ModesFromHex(const Io& io, const std::string& file, std::optional<unsigned> type,
                 std::optional<std::uint32_t> page, bool json) {
  // The type is required because the decoders read pages according to the peripheral device type.
  if (!type) return io.Fail("--inhex needs --type N, the peripheral device type the data came from");
  std::string text, error;
  // kMaxModeDataHexText bounds the read, so a huge or endless input is refused and not held in
  // memory.
  if (!ReadBoundedText(file, kMaxModeDataHexText, text, error)) return io.Fail(error);
  const std::string name = InputName(file);
  Bytes data;
  if (!ParseModeDataHex(text, data, error)) return io.Fail(name + ": " + error);
  if (data.size() < 4) return io.Fail(name + ": " + std::to_string(data.size()) +
                                      " bytes, shorter than the 4-byte mode parameter header");
  // Byte 0 counts the bytes that follow it, so the data must be exactly that count plus one; e.g.
  // data[0] = 0x17 needs exactly 24 bytes.
  const std::size_t claimed = std::size_t{data[0]} + 1;
  if (data.size() < claimed)
    return io.Fail(name + ": the header counts " + std::to_string(claimed) + " bytes, the file holds " +
                   std::to_string(data.size()));
  if (data.size() > claimed)
    return io.Fail(name + ": " + std::to_string(data.size()) + " bytes, more than the " + std::to_string(claimed) +
                   " the header counts");
  // Byte 3 is the block descriptor length; the 4-byte header plus the descriptors must fit, e.g.
  // data[3] = 8 needs at least 12 bytes.
  if (std::size_t{data[3]} + 4 > data.size())
    return io.Fail(name + ": the block descriptor length " + std::to_string(data[3]) + " runs past the " +
                   std::to_string(data.size()) + " bytes of mode data");
  // Standard input appears as "-" in the JSON; a path is quoted with Quote.
  Json head{{"file", file == "-" ? std::string("-") : qvl::text::Quote(file)}, {"type", *type}};
  return PrintModes(io, data, static_cast<std::uint8_t>(*type), page, json, head);
}

int Modes(const Io& io, const std::vector<std::string>& args) {
  std::optional<std::string> address, inhex;
  std::optional<std::uint32_t> page;
  std::optional<unsigned> type;
  int pageControl = 0;
  bool json = false, hex = false, wake = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // hasValue guards the ++i of options that take a value; such an option in last place falls
    // through to the "needs a value" usage error.
    const bool hasValue = i + 1 < args.size();
    if (a == "--current") pageControl = 0;
    else if (a == "--changeable") pageControl = 1;
    else if (a == "--default") pageControl = 2;
    else if (a == "--saved") pageControl = 3;
    else if (a == "--json") json = true;
    else if (a == "--hex") hex = true;
    else if (a == "--wake") wake = true;
    else if (a == "--page" && hasValue) {
      // The value is consumed even when it fails, and the message quotes it.
      page = ParsePageKey(args[++i]);
      if (!page) return io.Fail("'" + args[i] + "' is not a page code (0 to 0x3E, or CODE/SUBPAGE)");
    } else if (a == "--type" && hasValue) {
      // Types go from 0 to 0x1F, the 5-bit range that the message calls 0 to 31.
      type = ParseNumber(args[++i], 0x1F);
      if (!type) return io.Fail("'" + args[i] + "' is not a peripheral device type (0 to 31)");
    } else if (a == "--inhex" && hasValue) inhex = args[++i];
    else if (!a.empty() && a[0] != '-' && !address) address = a;
    else if (a == "--page" || a == "--type" || a == "--inhex") return io.Usage(a + " needs a value");
    else return io.Usage("modes does not take '" + a + "'");
  }
  // Checked before any device or file is touched.
  if (json && hex) return io.Usage("--json and --hex exclude each other");
  if (inhex) {
    // --inhex never reaches a device, so an address, --hex and --wake are refused with it.
    if (address || hex || wake) return io.Usage("--inhex reads a file: it takes no address, --hex or --wake");
    return ModesFromHex(io, *inhex, type, page, json);
  }
  if (!address) return io.Usage("modes needs a device address, or --inhex FILE");
  // For a device, the type comes from its record.
  if (type) return io.Usage("--type goes with --inhex only");

  int status = 0;
  DeviceRecord* device = FindDevice(io, *address, status);
  if (!device) return status;
  // The stopped-disk check sends TEST UNIT READY only to disks, and it runs before the type and
  // version refusals.
  if (!MayProceed(io, device, wake, "read its mode pages", status)) return status;
  const std::string at = Address(*device);
  // The browser's rules: no processors, nothing before SCSI-2.
  if (device->deviceType == 3) return io.Fail(at + " is a processor device; its mode pages are not read");
  // Bits 0 to 2 of versions hold the ANSI version; e.g. versions = 0x01 gives version 1, which is
  // refused.
  if ((device->versions & 0x07) < 2) return io.Fail(at + " reports ANSI version " +
                                                    std::to_string(device->versions & 0x07) +
                                                    "; mode pages are read from version 2 on");
  CommandStatus commandStatus{};
  if (!PrepareUnit(device, &commandStatus)) return io.Fail(at + " did not become ready");
  Bytes data;
  // One reading for the chosen page control returns every page.
  if (!ReadAllModePages(device, static_cast<std::uint8_t>(pageControl), data, &commandStatus))
    return io.Fail(at + " refused MODE SENSE for " + PageControlName(pageControl) + " values");
  if (hex) {
    // --hex prints the whole reply even when --page is given; the page only has to be present.
    if (page && !FindModePageByKey(data, *page)) return io.Fail(PageText(*page) + " is not in the mode data");
    // The whole reply, 16 bytes a line: what --inhex and other tools read.
    for (std::size_t i = 0; i < data.size(); ++i)
      std::fprintf(io.out, "%02x%s", data[i], (i % 16 == 15 || i + 1 == data.size()) ? "\n" : " ");
    return 0;
  }
  Json head{{"address", at}, {"type", device->deviceType}, {"values", PageControlName(pageControl)}};
  return PrintModes(io, data, device->deviceType, page, json, head);
}

// ---- cache

bool CacheDevice(const DeviceRecord& d) {
  // Types 0, 4, 5 and 7, the four kinds that the refusal in Cache names.
  return d.deviceType == 0 || d.deviceType == 4 || d.deviceType == 5 || d.deviceType == 7;
}

std::optional<bool> OnOff(const std::string& text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

// Read and write cache of one reading of the caching page, or none.
struct CacheBits {
  bool readEnabled, writeEnabled;
};

std::optional<CacheBits> Reading(const DeviceRecord* device, std::uint8_t pageControl) {
  std::uint8_t reply[kCachingReplySize];
  CommandStatus status{};
  // A failed read gives nullopt, which the callers show as "-" or null, or take as no limit on a
  // change.
  if (!ReadCachingPage(device, pageControl, reply, &status)) return std::nullopt;
  // For the changeable mask "enabled" means "may be chosen".
  const bool rcd = reply[6] & 0x01;
  // Byte 6: bit 0 is read as rcd and bit 2 as the write bit; e.g. 0x04 gives read and write
  // enabled on a value page, but read "no", write "yes" in the changeable mask.
  return CacheBits{pageControl == 1 ? rcd : !rcd, (reply[6] & 0x04) != 0};
}

int Cache(const Io& io, const std::vector<std::string>& args) {
  std::optional<std::string> address;
  std::optional<bool> read, write;
  bool json = false, wake = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") json = true;
    else if (a == "--wake") wake = true;
    else if ((a == "--read" || a == "--write") && i + 1 < args.size()) {
      auto value = OnOff(args[++i]);
      if (!value) return io.Usage(a + " takes on or off, not '" + args[i] + "'");
      (a == "--read" ? read : write) = value;
    } else if (!a.empty() && a[0] != '-' && !address) address = a;
    else if (a == "--read" || a == "--write") return io.Usage(a + " needs on or off");
    else return io.Usage("cache does not take '" + a + "'");
  }
  if (!address) return io.Usage("cache needs a device address");
  // Showing and setting are separate runs.
  if (json && (read || write)) return io.Usage("--json shows the caches; it does not go with --read or --write");
  int status = 0;
  DeviceRecord* device = FindDevice(io, *address, status);
  if (!device) return status;
  const std::string at = Address(*device);
  // Refused before any command is sent.
  if (!CacheDevice(*device))
    return io.Fail(at + " is a " + DeviceTypeName(device->deviceType) +
                   "; caches are shown for disks, write-once, CD-ROM and optical devices");
  // The current states come from the caching page, as the scan reads it.
  if (device->deviceType == 0 && device->writeCacheState == kCacheNotRead &&
      device->readCacheState == kCacheNotRead) {
    if (!MayProceed(io, device, wake, "read its caching page", status)) return status;
    ProbeCacheState(device, true);
  }
  // Known when either state was read; unknown blocks setting and blanks every row.
  const bool known = device->writeCacheState != kCacheNotRead || device->readCacheState != kCacheNotRead;

  if (read || write) {
    // What the page's check boxes allow: nothing without cache information,
    // and only what the changeable mask lets be chosen when it was read.
    if (!known) return io.Fail(at + " does not provide Read/Write Cache support");
    // When the changeable mask cannot be read, the change is allowed without that check.
    if (auto changeable = Reading(device, 1)) {
      if (read && !changeable->readEnabled) return io.Fail(at + " does not let its read cache be chosen");
      if (write && !changeable->writeEnabled) return io.Fail(at + " does not let its write cache be chosen");
    }
    // The record's states change first, and WriteCacheSettings then writes them out; the message
    // reports them for the next start.
    if (read) device->readCacheState = *read ? kReadCacheEnabled : kReadCacheDisabled;
    if (write) device->writeCacheState = *write ? kWriteCacheEnabled : kWriteCacheDisabled;
    if (!WriteCacheSettings(device)) return io.Fail("the settings of " + at + " could not be stored");
    std::fprintf(io.out, "%s: read cache %s, write cache %s at the next start\n", at.c_str(),
                 device->readCacheState == kReadCacheEnabled ? "enabled" : "disabled",
                 device->writeCacheState == kWriteCacheEnabled ? "enabled" : "disabled");
    return 0;
  }

  auto text = [](bool enabled) { return enabled ? "enabled" : "disabled"; };
  Json report{{"address", at}, {"supported", known}};
  std::string lines;
  // Builds one JSON key and one text line together: null and "-" when unread, yes/no for the
  // changeable mask, enabled/disabled otherwise; the key "nextStart" prints as "next-start".
  auto add = [&](const char* name, std::optional<CacheBits> bits, bool changeable) {
    const char* label = std::strcmp(name, "nextStart") == 0 ? "next-start" : name;
    char line[96];
    if (!bits) {
      report[name] = nullptr;
      std::snprintf(line, sizeof line, "%-12s -\n", label);
    } else if (changeable) {
      report[name] = {{"read", bits->readEnabled}, {"write", bits->writeEnabled}};
      std::snprintf(line, sizeof line, "%-12s read %-8s  write %s\n", label, bits->readEnabled ? "yes" : "no",
                    bits->writeEnabled ? "yes" : "no");
    } else {
      report[name] = {{"read", text(bits->readEnabled)}, {"write", text(bits->writeEnabled)}};
      std::snprintf(line, sizeof line, "%-12s read %-8s  write %s\n", label, text(bits->readEnabled),
                    text(bits->writeEnabled));
    }
    lines += line;
  };
  if (!known) {
    // As the page: no cache information, nothing asked.
    add("current", std::nullopt, false);
    add("changeable", std::nullopt, true);
    add("default", std::nullopt, false);
    add("saved", std::nullopt, false);
  } else {
    // Current comes from the record's states; the other three rows send a fresh reading for each
    // page control.
    add("current",
        CacheBits{device->readCacheState == kReadCacheEnabled, device->writeCacheState == kWriteCacheEnabled}, false);
    add("changeable", Reading(device, 1), true);
    add("default", Reading(device, 2), false);
    add("saved", Reading(device, 3), false);
  }
  // The next-start row is what the store holds: ReadCacheDisable 0 means read on, and
  // WriteCacheEnable exactly 1 means write on.
  DWORD writeEnable = 0, readDisable = 0;
  const bool storedWrite = ReadDeviceSetting(device->adapter, device, "WriteCacheEnable", &writeEnable);
  const bool storedRead = ReadDeviceSetting(device->adapter, device, "ReadCacheDisable", &readDisable);
  // Both values must be stored; with either one missing the row shows as unread.
  if (storedWrite && storedRead) {
    add("nextStart", CacheBits{readDisable == 0, writeEnable == 1}, false);
  } else {
    add("nextStart", std::nullopt, false);
  }
  if (json) {
    std::fputs((report.dump(2) + "\n").c_str(), io.out);
  } else {
    // Without cache information the text opens with the same sentence that a setting attempt fails
    // with.
    if (!known) lines = at + " does not provide Read/Write Cache support.\n" + lines;
    std::fputs(lines.c_str(), io.out);
  }
  return 0;
}

// ---- media

int Media(const Io& io, const std::vector<std::string>& args) {
  // Exactly an address, then the job, e.g. "media 0:2:0 eject".
  if (args.size() != 2) return io.Usage("media takes an address and lock, unlock or eject");
  const std::string& job = args[1];
  if (job != "lock" && job != "unlock" && job != "eject")
    return io.Usage("media takes lock, unlock or eject, not '" + job + "'");
  int status = 0;
  DeviceRecord* device = FindDevice(io, args[0], status);
  if (!device) return status;
  const std::string at = Address(*device);
  // Bit 7 of INQUIRY byte 1 marks a removable medium; without it nothing is sent.
  if (!(device->inquiryByte1 & 0x80)) return io.Fail(at + " has no removable medium");
  const bool done = job == "eject" ? EjectMedium(device) : LockMedium(device, job == "lock");
  // Either call failing is reported as not ready, with nothing sent.
  if (!done) return io.Fail(at + " did not become ready; nothing was sent");
  // The message names the commands sent: eject allows removal first.
  std::fprintf(io.out, "%s: %s sent\n", at.c_str(),
               job == "eject" ? "allow medium removal and eject" : job == "lock" ? "prevent medium removal"
                                                                                  : "allow medium removal");
  return 0;
}

// ---- power

// The stored power values as the pages read and write them: bit 31 off, the
// number in bits 0-30.
constexpr DWORD kOff = 0x80000000u;
// SpinDown accepts at most 240 minutes, and quarter-hour 95 is 23:45, the last of a day.
constexpr unsigned kMaxMinutes = 240;
constexpr unsigned kLastQuarter = 95;

// What a power job may act on: the power pages are shown for disks only.
DeviceRecord* FindDisk(const Io& io, const std::string& address, int& status, Need need = Need::kInquiry) {
  DeviceRecord* device = FindDevice(io, address, status, need);
  if (!device) return nullptr;
  // A device other than a disk is refused before any power setting is read or written.
  if (device->deviceType != 0) {
    status = io.Fail(Address(*device) + " is a " + DeviceTypeName(device->deviceType) +
                     "; power management is for disks");
    return nullptr;
  }
  return device;
}

// While the policy is off the pages' controls are disabled; so are the jobs
// that change a disk's settings or power.
int RefuseWhilePolicyOff(const Io& io) {
  // Shared by the spin-down, schedule and power up/down jobs, each after its device check.
  return io.Fail("global power management is disabled; 'qvl global on' enables it");
}

// "22:00" for quarter-hour 88.
std::string QuarterText(unsigned quarter) {
  char text[16];
  // The hour is quarter / 4 and the minutes are the remainder times 15; e.g. 95 gives 23:45.
  std::snprintf(text, sizeof text, "%02u:%02u", quarter / 4, (quarter % 4) * 15);
  return text;
}

// nullopt when the store holds no value under name, which is kept apart from a stored 0.
std::optional<DWORD> Stored(const DeviceRecord* device, const char* name) {
  DWORD value = 0;
  if (!ReadDeviceSetting(device->adapter, device, name, &value)) return std::nullopt;
  return value;
}

int ShowPower(const Io& io, DeviceRecord* device, bool json) {
  const std::string at = Address(*device);
  DWORD globalValue = 0;
  const bool globalStored = ReadGlobalSetting("GlobalPowerEnable", &globalValue);
  // Enabled only when the value is stored and is exactly 1; a missing value counts as disabled.
  const bool enabled = globalStored && globalValue == 1;
  const DeviceDetails* details = DetailsOf(*device);
  // Kernel names exist only when the details carry them; without them the JSON fields are null and
  // the daemon is not asked.
  const KernelNames* names = details != nullptr && details->names ? &*details->names : nullptr;
  Json report{{"address", at},
              {"kernelAddress", names ? Json(KernelAddressText(*names)) : Json(nullptr)},
              {"device", names && !names->device.empty() ? Json(names->device) : Json(nullptr)},
              {"globalPowerEnable", {{"stored", globalStored ? Json(globalValue) : Json(nullptr)}, {"enabled", enabled}}}};
  // The first text line is the address, followed by " = " with the kernel address and device name
  // when they are known.
  std::string text = at + (names ? " = " + KernelAddressText(*names) + (names->device.empty() ? "" : " " + names->device) : "") + "\n";
  char line[128];
  std::snprintf(line, sizeof line, "  %-24s %s\n", "global power management", enabled ? "enabled" : "disabled");
  text += line;

  // Zero minutes is no spin-down, however it is stored.
  const auto spinDown = Stored(device, "SpinDown");
  // Bit 31 is masked off the count; e.g. a stored 0x8000000A shows "off (10 minutes kept)", and a
  // stored 10 shows "10 minutes".
  const unsigned minutes = spinDown ? unsigned(*spinDown & ~kOff) : 0;
  // On needs a stored value, bit 31 clear and a non-zero count.
  const bool spinDownOn = spinDown && !(*spinDown & kOff) && minutes != 0;
  report["spinDown"] = {{"stored", spinDown ? Json(*spinDown) : Json(nullptr)}, {"on", spinDownOn},
                        {"minutes", minutes}};
  std::string shown = !spinDown   ? "not stored"
                      : spinDownOn ? std::to_string(minutes) + " minutes"
                                   : "off (" + std::to_string(minutes) + " minutes kept)";
  std::snprintf(line, sizeof line, "  %-24s %s\n", "spin down after", shown.c_str());
  text += line;

  // A quarter-hour of 0 is midnight, not off.
  for (const auto& [name, key, label] : {std::tuple{"PowerDownTime", "powerDownTime", "power down time"},
                                         std::tuple{"PowerUpTime", "powerUpTime", "power up time"}}) {
    const auto value = Stored(device, name);
    const unsigned quarter = value ? unsigned(*value & ~kOff) : 0;
    const bool on = value && !(*value & kOff);
    // Quarters above 95 are no time of day: they print as "quarter-hour N", with a null time in
    // the JSON.
    const bool valid = quarter <= kLastQuarter;
    report[key] = {{"stored", value ? Json(*value) : Json(nullptr)},
                   {"on", on},
                   {"quarterHour", quarter},
                   {"time", valid ? Json(QuarterText(quarter)) : Json(nullptr)}};
    const std::string time = valid ? QuarterText(quarter) : "quarter-hour " + std::to_string(quarter);
    // Off keeps the stored time visible, in the same way as the spin-down row.
    shown = !value ? "not stored" : on ? time : "off (" + time + " kept)";
    std::snprintf(line, sizeof line, "  %-24s %s\n", label, shown.c_str());
    text += line;
  }
  // What the running daemon holds of the disk, beside what is stored.
  if (names != nullptr) {
    // The daemon is looked up by kernel address, not by the adapter:target:LUN address.
    const DaemonView view = AskDaemonAbout(KernelAddressText(*names));
    report["daemon"] = view.reached ? Json{{"running", true}, {"disk", view.disk}}
                                    : Json{{"running", false}, {"problem", view.problem}};
    text += DaemonViewText(view);
  }
  // The string from dump lives until the end of the full expression, so fputs reads valid memory.
  std::fputs(json ? (report.dump(2) + "\n").c_str() : text.c_str(), io.out);
  return 0;
}

int Power(const Io& io, const std::vector<std::string>& args) {
  std::optional<std::string> address, job;
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json") json = true;
    else if ((a == "down" || a == "up") && address && !job) job = a;
    else if (!a.empty() && a[0] != '-' && !address) address = a;
    else return io.Usage("power takes an address, then down or up, or --json; not '" + a + "'");
  }
  if (!address) return io.Usage("power needs a device address");
  // Showing and acting are separate runs.
  if (job && json) return io.Usage("--json shows the settings; it does not go with " + *job);
  int status = 0;
  // Showing reads only the store and the daemon, so the type may come from address resolution;
  // down and up need a full INQUIRY.
  DeviceRecord* device = FindDisk(io, *address, status, job ? Need::kInquiry : Need::kTypeOnly);
  if (!device) return status;
  if (!job) return ShowPower(io, device, json);
  // The policy is checked only for down and up; showing works while the policy is off.
  if (!GlobalPowerEnabled()) return RefuseWhilePolicyOff(io);

  const std::string at = Address(*device);
  if (*job == "down") {
    // Each outcome prints its own line; kNotReady breaks out to the not-ready refusal after the
    // switch.
    switch (PowerDownUnit(device)) {
      case PowerDownOutcome::kStopSent:
        std::fprintf(io.out, "%s: stopped\n", at.c_str());
        return 0;
      case PowerDownOutcome::kStopFailed:
        return io.Fail(at + " refused STOP UNIT");
      case PowerDownOutcome::kStoppedAlready:
        std::fprintf(io.out, "%s: stopped already (ATA standby); nothing else sent\n", at.c_str());
        return 0;
      case PowerDownOutcome::kNotReady:
        break;
    }
    return io.Fail(at + " did not become ready (stopped already?); no stop was sent");
  }
  CommandStatus last{};
  // last keeps the final command status, which the messages after the switch read.
  switch (PowerUpUnit(device, &last)) {
    case PowerUpOutcome::kAlreadyRunning:
      std::fprintf(io.out, "%s: running already; nothing else sent\n", at.c_str());
      return 0;
    case PowerUpOutcome::kStarted:
      std::fprintf(io.out, "%s: started and ready\n", at.c_str());
      return 0;
    case PowerUpOutcome::kStartedNotReady:
      return io.Fail(at + " was sent START UNIT but did not become ready");
    case PowerUpOutcome::kNotStartable:
      break;
  }
  // A not-startable disk whose status IsNotReady matches for 0x3A is reported as having no medium;
  // any other status prints sense bytes 2 and 12 in hex.
  if (IsNotReady(last, 0x3A)) return io.Fail(at + " has no medium; nothing was started");
  char sense[64];
  std::snprintf(sense, sizeof sense, "sense %02Xh, additional sense code %02Xh", last.sense[2], last.sense[12]);
  return io.Fail(at + " is not ready for a start (" + sense + "); nothing was started");
}

int SpinDown(const Io& io, const std::vector<std::string>& args) {
  // Exactly an address, then minutes or off.
  if (args.size() != 2) return io.Usage("spindown takes an address and a number of minutes, or off");
  const std::string& given = args[1];
  std::optional<unsigned> minutes;
  if (given != "off") {
    // Decimal only, as the page's field shows them.
    const bool digits = !given.empty() && given.size() <= 4 &&
                        std::all_of(given.begin(), given.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!digits) return io.Fail("'" + given + "' is not a number of minutes: write 0 to 240, or off");
    minutes = unsigned(std::stoul(given));
    if (*minutes > kMaxMinutes) return io.Fail("'" + given + "' minutes is more than the 240 the page allows");
  }
  int status = 0;
  // Only the store changes, so no INQUIRY is needed.
  DeviceRecord* device = FindDisk(io, args[0], status, Need::kTypeOnly);
  if (!device) return status;
  // The policy is checked after the disk is found, so a bad address is reported first.
  if (!GlobalPowerEnabled()) return RefuseWhilePolicyOff(io);

  const std::string at = Address(*device);
  DWORD value = kOff;
  if (!minutes) {
    // As the page's box unticked: the minutes stay, bit 31 switches them off.
    ReadDeviceSetting(device->adapter, device, "SpinDown", &value);
    value |= kOff;
  } else {
    // Zero minutes is stored as off, as the page's arrows store it.
    value = *minutes == 0 ? kOff : DWORD(*minutes);
  }
  if (!WriteDeviceSetting(device->adapter, device, "SpinDown", value))
    return io.Fail("the settings of " + at + " could not be stored");
  // The message is chosen from the value written, so 0 minutes reports no spin-down.
  if (value & kOff) std::fprintf(io.out, "%s: no automatic spin-down at the next start\n", at.c_str());
  else std::fprintf(io.out, "%s: spin down after %u minutes from the next start\n", at.c_str(), unsigned(value));
  return 0;
}

// "HH:MM" on a quarter hour, as the page's arrows step it; or a refusal.
std::optional<unsigned> ParseQuarter(const Io& io, const std::string& text, int& status) {
  unsigned hours = 0, minutes = 0;
  int used = 0;
  // 4 or 5 characters, a colon third from the end, only digits and colons, and sscanf using up the
  // whole text; e.g. "7:30" and "07:30" pass, "7:5" and "07:30x" fail.
  const bool shaped = text.size() >= 4 && text.size() <= 5 && text[text.size() - 3] == ':' &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c == ':' || std::isdigit(static_cast<unsigned char>(c)); }) &&
                      std::sscanf(text.c_str(), "%u:%u%n", &hours, &minutes, &used) == 2 &&
                      used == int(text.size());
  // The hour and minute ranges are checked before the quarter-hour rule, so "24:00" gets the
  // time-of-day message.
  if (!shaped || hours > 23 || minutes > 59) {
    status = io.Fail("'" + text + "' is not a time of day: write HH:MM from 00:00 to 23:45, or off");
    return std::nullopt;
  }
  if (minutes % 15 != 0) {
    status = io.Fail("'" + text + "' is not on a quarter hour: the minutes are 00, 15, 30 or 45");
    return std::nullopt;
  }
  // e.g. 22:15 gives 22 × 4 + 1 = 89.
  return hours * 4 + minutes / 15;
}

int Schedule(const Io& io, const std::vector<std::string>& args) {
  std::optional<std::string> address;
  // Each time: nothing asked, off, or a quarter-hour.
  struct Change {
    const char* option;
    const char* name;
    const char* label;
    bool asked = false;
    std::optional<unsigned> quarter;
  } changes[] = {{"--down", "PowerDownTime", "power down", false, std::nullopt},
                 {"--up", "PowerUpTime", "power up", false, std::nullopt}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    Change* change = nullptr;
    for (auto& c : changes)
      if (a == c.option) change = &c;
    // A repeated option, an option without a value and an unknown word all end in a usage error.
    if (change && !change->asked && i + 1 < args.size()) {
      change->asked = true;
      const std::string& value = args[++i];
      // "off" only marks the change as asked, and the empty quarter later means switch off.
      if (value == "off") continue;
      int status = 0;
      change->quarter = ParseQuarter(io, value, status);
      // The status carries the refusal that ParseQuarter already printed.
      if (!change->quarter) return status;
    } else if (!change && !a.empty() && a[0] != '-' && !address) {
      address = a;
    } else if (change && i + 1 >= args.size()) {
      return io.Usage(a + " needs a time HH:MM or off");
    } else {
      return io.Usage("schedule takes an address, --down and --up; not '" + a + "'");
    }
  }
  if (!address) return io.Usage("schedule needs a device address");
  // At least one time must be given, so a run never ends without a change.
  if (!changes[0].asked && !changes[1].asked) return io.Usage("schedule needs --down or --up");
  int status = 0;
  DeviceRecord* device = FindDisk(io, *address, status, Need::kTypeOnly);
  if (!device) return status;
  if (!GlobalPowerEnabled()) return RefuseWhilePolicyOff(io);

  const std::string at = Address(*device);
  // Down is written before up; if the second write fails, the first stays stored.
  for (const auto& c : changes) {
    if (!c.asked) continue;
    DWORD value = kOff;
    if (c.quarter) {
      // As the page's arrows: the quarter-hour, switched on.
      value = *c.quarter;
    } else {
      // As the page's box unticked: the quarter-hour stays, bit 31 set.
      ReadDeviceSetting(device->adapter, device, c.name, &value);
      value |= kOff;
    }
    if (!WriteDeviceSetting(device->adapter, device, c.name, value))
      return io.Fail("the settings of " + at + " could not be stored");
    if (c.quarter) std::fprintf(io.out, "%s: %s at %s daily from the next start\n", at.c_str(), c.label,
                                QuarterText(*c.quarter).c_str());
    else std::fprintf(io.out, "%s: no timed %s from the next start\n", at.c_str(), c.label);
  }
  return 0;
}

int Global(const Io& io, const std::vector<std::string>& args) {
  if (args.size() != 1) return io.Usage("global takes on or off");
  const auto on = OnOff(args[0]);
  if (!on) return io.Usage("global takes on or off, not '" + args[0] + "'");
  // Stored as 1 or 0, matching ShowPower's test for exactly 1.
  if (!WriteGlobalSetting("GlobalPowerEnable", *on ? 1 : 0)) return io.Fail("the policy could not be stored");
  std::fprintf(io.out, "global power management %s from the next start\n", *on ? "enabled" : "disabled");
  return 0;
}

}  // namespace

namespace {

// --help anywhere, after a subcommand too, asks for the usage.
bool AsksForHelp(int argc, char** argv) {
  // "help" as the job, or --help or -h in any position, even where an option's value would go.
  if (argc >= 2 && std::strcmp(argv[1], "help") == 0) return true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  return false;
}

}  // namespace

bool QvlNeedsNoDevice(int argc, char** argv) {
  // Without a job only the usage is printed, so no device is needed.
  if (argc < 2) return true;
  const std::string job = argv[1];
  if (AsksForHelp(argc, argv) || job == "--version") return true;
  // The policy is the store's alone: no device is asked.
  if (job == "global") return true;
  // A job not understood is refused before the transport starts.
  static const char* const kJobs[] = {"scan", "info", "modes", "cache", "media", "power", "spindown", "schedule"};
  // Unknown jobs return true so that RunQvl's usage error comes before the transport starts.
  if (std::none_of(std::begin(kJobs), std::end(kJobs), [&](const char* j) { return job == j; })) return true;
  if (job != "modes") return false;
  // Only modes with --inhex, in any position, reads a file in place of a device.
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "--inhex") == 0) return true;
  return false;
}

int RunQvl(int argc, char** argv, std::FILE* out, std::FILE* err) {
  const Io io{out, err};
  if (argc < 2) {
    // With no job the usage goes to stderr with exit 2, unlike help, which goes to stdout with 0.
    std::fputs(kUsage, err);
    return 2;
  }
  const std::string job = argv[1];
  // Each job receives only the words after its name.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (AsksForHelp(argc, argv)) {
    std::fputs(kUsage, out);
    return 0;
  }
  if (job == "--version") {
    std::fprintf(out, "qvl %s\n", QVL_VERSION);
    return 0;
  }
  // Every job below may read or write the store, so the platform kind is set before any of them
  // runs.
  SetPlatformKind();
  if (job == "scan") return Scan(io, args);
  if (job == "info") return Info(io, args);
  if (job == "modes") return Modes(io, args);
  if (job == "cache") return Cache(io, args);
  if (job == "media") return Media(io, args);
  if (job == "power") return Power(io, args);
  if (job == "spindown") return SpinDown(io, args);
  if (job == "schedule") return Schedule(io, args);
  if (job == "global") return Global(io, args);
  // A job name not in the list above is a usage error with exit 2.
  return io.Usage("'" + job + "' is not a job of qvl");
}
