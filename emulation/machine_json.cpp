// Reading a machine file. Every field is checked; the first fault ends the
// load with one line naming the field and what is wrong with it.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <nlohmann/json.hpp>

#include "emulation/machine.h"

namespace qvl::emulation {
namespace {

using nlohmann::json;

// Text from the file as an error quotes it: every byte outside printable
// ASCII as \xNN, so that nothing in a file can drive the terminal the
// error is printed on, and at most `limit` characters of it. (The
// emulation stands alone, so it keeps these few lines of its own.)
std::string Shown(std::string_view text, std::size_t limit = 80) {
  // Escapes use the high nibble, then the low nibble, in lowercase: byte 0x1B becomes \x1b.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  // Walks the bytes in order and stops at the first one whose plain or escaped form would push the
  // output past limit, so the quoted value is an escaped prefix of the text.
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool plain = c >= 0x20 && c < 0x7F;
    // A plain byte costs one output character and any other byte costs four (\xNN). With limit 80
    // and 78 characters already out, a following 0x1B needs 82 and ends the loop, while a plain
    // letter would still fit.
    if (out.size() + (plain ? 1 : 4) > limit) break;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  // i falls short of the size only when the loop broke on the limit, so only cut text gets the
  // suffix, which gives the full length in bytes. The suffix is not counted against limit: 100
  // plain bytes at limit 80 give 80 characters plus "...(100 bytes)".
  if (i < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

// Collects the first fault of a load. Every check returns false on failure, so callers chain
// checks with || and return at once, and the single message in error is what the load reports.
class Reader {
 public:
  // Stays empty until the first Fail; FromJson copies it into the caller's error string.
  std::string error;

  bool Fail(const std::string& where, const std::string& what) {
    // Only the first message is kept, so a caller that adds its own Fail after a failed inner
    // check cannot hide the more precise one. Returning false lets callers write return Fail(...).
    if (error.empty()) error = where + ": " + what;
    return false;
  }

  // Only rejects keys outside allowed and never requires one, so each reader checks its required
  // keys with contains afterwards. A non-object fails here, which lets later contains and find
  // calls assume an object.
  bool Keys(const json& object, const std::string& where, std::initializer_list<const char*> allowed) {
    if (!object.is_object()) return Fail(where, "must be an object");
    for (const auto& item : object.items()) {
      const bool known = std::any_of(allowed.begin(), allowed.end(),
                                     [&](const char* key) { return item.key() == key; });
      if (!known) return Fail(where, "unknown field \"" + Shown(item.key()) + "\"");
    }
    return true;
  }

  // A whole number, written as a JSON number or as a string ("0x330", "816").
  bool Number(const json& value, const std::string& where, std::uint64_t min, std::uint64_t max,
              std::uint64_t& out) {
    std::uint64_t number = 0;
    // nlohmann stores non-negative integers as unsigned, so the next branch catches only negative
    // integers, which get the range message. Floats such as 1.5 or 1.0, and other kinds, fall
    // through to "must be a whole number".
    if (value.is_number_unsigned()) {
      number = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
      return Fail(where, "must be a number from " + std::to_string(min) + " to " + std::to_string(max));
    } else if (value.is_string()) {
      const auto text = value.get<std::string>();
      // A 0x or 0X prefix counts only with at least one character after it. "0x" alone stays
      // decimal text and fails the digit test. Signs, spaces and empty strings fail too, because
      // every remaining character must be a digit of the chosen base.
      const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      const std::string digits = hex ? text.substr(2) : text;
      // At most 16 digits keeps the value inside 64 bits: 16 hex digits reach 0xFFFFFFFFFFFFFFFF
      // and 16 decimal digits stay below 10^16, so stoull cannot overflow. Longer decimal strings
      // are refused even when they would fit.
      if (digits.empty() || digits.size() > 16 ||
          !std::all_of(digits.begin(), digits.end(), [hex](char c) {
            return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                       : std::isdigit(static_cast<unsigned char>(c)) != 0;
          })) {
        return Fail(where, "\"" + Shown(text) + "\" is not a number");
      }
      number = std::stoull(digits, nullptr, hex ? 16 : 10);
    } else {
      return Fail(where, "must be a whole number");
    }
    // Both kinds of input pass the same inclusive range check: "0x330" becomes 816 and must then
    // lie between min and max.
    if (number < min || number > max) {
      return Fail(where, std::to_string(number) + " is out of range (" + std::to_string(min) + " to " +
                             std::to_string(max) + ")");
    }
    out = number;
    return true;
  }

  // Reads an optional numeric member. A missing key returns true and leaves out untouched, so
  // whatever the caller set before acts as the default. The cast keeps only the low bits of the
  // number, so max must fit in T.
  template <typename T>
  bool Field(const json& object, const char* key, const std::string& where, std::uint64_t min, std::uint64_t max,
             T& out) {
    auto it = object.find(key);
    if (it == object.end()) return true;
    std::uint64_t number = 0;
    if (!Number(*it, where + "." + key, min, max, number)) return false;
    out = static_cast<T>(number);
    return true;
  }

  // Optional boolean: a missing key leaves out as it was. 0 or 1 is refused rather than read as
  // false or true.
  bool Flag(const json& object, const char* key, const std::string& where, bool& out) {
    auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return Fail(where + "." + key, "must be true or false");
    out = it->get<bool>();
    return true;
  }

  // Optional text of at most maxLength bytes; a missing key keeps the caller's default.
  bool Text(const json& object, const char* key, const std::string& where, std::size_t maxLength, std::string& out) {
    auto it = object.find(key);
    if (it == object.end()) return true;
    const std::string field = where + "." + key;
    if (!it->is_string()) return Fail(field, "must be a string");
    auto text = it->get<std::string>();
    if (text.size() > maxLength) return Fail(field, "\"" + Shown(text) + "\" is longer than " + std::to_string(maxLength));
    // Every byte below 0x20 or above 0x7E fails whether char is signed or not. A byte of 0x80 or
    // more is negative when char is signed and above 0x7E when it is unsigned, so UTF-8 text is
    // refused too.
    for (char c : text) {
      if (c < 0x20 || c > 0x7E) return Fail(field, "holds a character that is not printable ASCII");
    }
    out = std::move(text);
    return true;
  }

  // Reads a JSON array into bytes. Each element goes through Number with range 0 to 255, so "0xFF"
  // and 255 give the same byte.
  bool Bytes(const json& value, const std::string& where, std::size_t minCount, std::size_t maxCount,
             std::vector<std::uint8_t>& out) {
    if (!value.is_array()) return Fail(where, "must be an array of bytes");
    // The count is checked before any element, so a wrong length is reported even when elements
    // are also bad. With equal bounds the message names one count, e.g. "must hold 16 bytes, not
    // 15".
    if (value.size() < minCount || value.size() > maxCount) {
      return Fail(where, "must hold " +
                             (minCount == maxCount ? std::to_string(minCount)
                                                   : std::to_string(minCount) + " to " + std::to_string(maxCount)) +
                             " bytes, not " + std::to_string(value.size()));
    }
    // out is emptied only after the count passes. If an element then fails, out keeps the bytes
    // read before it, and callers stop on false.
    out.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
      std::uint64_t byte = 0;
      if (!Number(value[i], where + "[" + std::to_string(i) + "]", 0, 255, byte)) return false;
      out.push_back(static_cast<std::uint8_t>(byte));
    }
    return true;
  }

  // Finds an optional array member and hands back a pointer into object, which stays valid only
  // while object lives.
  bool Array(const json& object, const char* key, const std::string& where, const json*& out) {
    // Reset first because callers reuse one pointer for several keys. Without it, a missing
    // "delay" would leave the "failNext" array in place and ReadFaults would read it again as
    // delays.
    out = nullptr;
    auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_array()) return Fail(where + "." + key, "must be an array");
    out = &*it;
    return true;
  }
};

// Builds the path that error messages name: Index("adapters", 1) gives "adapters[1]", which
// callers extend to paths like "adapters[1].devices[0].lun".
std::string Index(const std::string& where, std::size_t index) { return where + "[" + std::to_string(index) + "]"; }

// Formats a page code the way messages show it: 8 becomes "08h" and 0x3E becomes "3Eh". The
// 16-character buffer holds any 32-bit value in this form.
std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02Xh", value);
  return text;
}

// The device types that carry a medium, and so may use the medium fields checked in ReadDevice.
bool HasMedia(std::uint8_t type) {
  return type == device_type::kDisk || type == device_type::kTape || type == device_type::kWorm ||
         type == device_type::kCdRom || type == device_type::kOptical;
}

// Media types addressed by blocks; a tape has a medium but may leave out "blocks".
bool IsBlockType(std::uint8_t type) { return HasMedia(type) && type != device_type::kTape; }

// Reads a device's fault list. The four sections are read in a fixed order, and failNext and delay
// entries are appended in file order, so the i-th JSON entry becomes the i-th model entry.
bool ReadFaults(Reader& reader, const json& object, const std::string& where, FaultModel& faults) {
  if (!reader.Keys(object, where, {"failNext", "neverComplete", "delay", "unitAttention"})) return false;
  const json* list = nullptr;
  if (!reader.Array(object, "failNext", where, list)) return false;
  if (list != nullptr) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json& item = (*list)[i];
      const auto at = Index(where + ".failNext", i);
      if (!reader.Keys(item, at, {"opcode", "count", "status", "sense", "senseKey", "asc", "ascq", "hostStatus"})) {
        return false;
      }
      // opcode has no default, so it must be given. count, status and hostStatus keep Failure's
      // own defaults when missing, and count must be at least 1.
      if (!item.contains("opcode")) return reader.Fail(at, "needs \"opcode\"");
      FaultModel::Failure failure;
      if (!reader.Field(item, "opcode", at, 0, 255, failure.opcode) ||
          !reader.Field(item, "count", at, 1, 1000000, failure.count) ||
          !reader.Field(item, "status", at, 0, 255, failure.status) ||
          !reader.Field(item, "hostStatus", at, 0, 255, failure.hostStatus)) {
        return false;
      }
      // Sense comes either as raw bytes or from its codes, never both. Raw bytes (1 to 252 of
      // them) are used as given. Any one of senseKey, asc or ascq builds the bytes through
      // FixedSense, with missing codes keeping SenseCode's defaults.
      const bool codes = item.contains("senseKey") || item.contains("asc") || item.contains("ascq");
      if (item.contains("sense") && codes) return reader.Fail(at, "give either \"sense\" bytes or senseKey/asc/ascq");
      if (item.contains("sense") && !reader.Bytes(item["sense"], at + ".sense", 1, 252, failure.sense)) return false;
      if (codes) {
        SenseCode code;
        if (!reader.Field(item, "senseKey", at, 0, 15, code.key) || !reader.Field(item, "asc", at, 0, 255, code.asc) ||
            !reader.Field(item, "ascq", at, 0, 255, code.ascq)) {
          return false;
        }
        failure.sense = FixedSense(code);
      }
      faults.failNext.push_back(std::move(failure));
    }
  }
  if (!reader.Array(object, "neverComplete", where, list)) return false;
  // neverComplete is a plain list of opcodes. An empty list is allowed, and duplicates are not
  // checked.
  if (list != nullptr && !reader.Bytes(*list, where + ".neverComplete", 0, 256, faults.neverComplete)) return false;
  if (!reader.Array(object, "delay", where, list)) return false;
  if (list != nullptr) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json& item = (*list)[i];
      const auto at = Index(where + ".delay", i);
      if (!reader.Keys(item, at, {"opcode", "ms"})) return false;
      // Both keys are required. ms runs from 1 to 86400000, one day in milliseconds.
      if (!item.contains("opcode") || !item.contains("ms")) return reader.Fail(at, "needs \"opcode\" and \"ms\"");
      FaultModel::Delay delay;
      if (!reader.Field(item, "opcode", at, 0, 255, delay.opcode) ||
          !reader.Field(item, "ms", at, 1, 86400000, delay.ms)) {
        return false;
      }
      faults.delays.push_back(delay);
    }
  }
  return reader.Flag(object, "unitAttention", where, faults.unitAttention);
}

// Reads the boot-record partitions of a disk. ReadDevice calls it after "blocks" is read, so each
// partition can be checked against the disk's size.
bool ReadPartitions(Reader& reader, const json& list, const std::string& where, const DeviceModel& model,
                    std::vector<PartitionModel>& out) {
  if (model.type != device_type::kDisk) return reader.Fail(where, "only direct-access devices (type 0) hold partitions");
  if (list.size() > 4) return reader.Fail(where, "at most 4 partitions fit in the boot record");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto at = Index(where, i);
    const json& item = list[i];
    if (!reader.Keys(item, at, {"start", "blocks", "type"})) return false;
    if (!item.contains("start") || !item.contains("blocks")) return reader.Fail(at, "needs \"start\" and \"blocks\"");
    PartitionModel partition;
    // start is at least 1, so block 0 is never inside a partition. A missing type keeps
    // PartitionModel's default.
    if (!reader.Field(item, "start", at, 1, 0xFFFFFFFF, partition.startLba) ||
        !reader.Field(item, "blocks", at, 1, 0xFFFFFFFF, partition.blockCount) ||
        !reader.Field(item, "type", at, 1, 255, partition.type)) {
      return false;
    }
    if (partition.startLba + partition.blockCount > model.blocks) {
      return reader.Fail(at, "ends past the last block of the disk (" + std::to_string(model.blocks) + " blocks)");
    }
    // Ranges are half-open, [start, start+blocks). A partition at 63 with 4194241 blocks ends at
    // 4194304, so one starting at 4194304 passes because 4194304 < 4194304 is false, while any
    // shared block fails. Comparing only earlier partitions covers every pair once.
    for (const auto& other : out) {
      if (partition.startLba < other.startLba + other.blockCount &&
          other.startLba < partition.startLba + partition.blockCount) {
        return reader.Fail(at, "overlaps an earlier partition");
      }
    }
    out.push_back(partition);
  }
  return true;
}

// Reads mode page overrides into model.pageOverrides, checking each one against the page as the
// device itself builds it.
bool ReadModePages(Reader& reader, const json& list, const std::string& where, DeviceModel& model) {
  // The device decides which pages exist and how long they are.
  DeviceModel bare = model;
  // The probe is made from a copy with no overrides or faults, so it reports the device's own
  // pages and lengths rather than ones shaped by overrides. The real model changes only through
  // the push_back below.
  bare.pageOverrides.clear();
  bare.faults = {};
  const Device probe(std::move(bare));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto at = Index(where, i);
    const json& item = list[i];
    if (!reader.Keys(item, at, {"page", "current", "saved"})) return false;
    if (!item.contains("page")) return reader.Fail(at, "needs \"page\"");
    ModePageOverride override;
    if (!reader.Field(item, "page", at, 0, 0x3E, override.page)) return false;
    const ModePage* page = probe.Pages().Find(override.page);
    if (page == nullptr) return reader.Fail(at + ".page", "page " + Hex(override.page) + " does not exist on this device");
    if (!item.contains("current") && !item.contains("saved")) return reader.Fail(at, "needs \"current\" or \"saved\"");
    // The default page sets the most bytes an override may hold. Fewer bytes are allowed and cover
    // the start of the page.
    const std::size_t size = page->defaults.size();
    for (const char* key : {"current", "saved"}) {
      if (!item.contains(key)) continue;
      const std::string field = at + "." + key;
      auto& bytes = std::strcmp(key, "current") == 0 ? override.current : override.saved;
      if (!reader.Bytes(item[key], field, 1, size, bytes)) return false;
      // Only the low six bits must match, so the top two bits of byte 0 may be set: 0x88 passes
      // for page 08h. Byte 1 is compared only when the override reaches it.
      if ((bytes[0] & 0x3F) != override.page) return reader.Fail(field, "byte 0 must hold the page code " + Hex(override.page));
      if (bytes.size() >= 2 && bytes[1] != page->defaults[1]) {
        return reader.Fail(field, "byte 1 must hold the page length " + Hex(page->defaults[1]));
      }
    }
    // ReadDevice reads "savedPages" before it calls this, so the check sees the file's value.
    if (!override.saved.empty() && !model.savedPagesSupported) {
      return reader.Fail(at + ".saved", "the device does not save pages (\"savedPages\": false)");
    }
    model.pageOverrides.push_back(std::move(override));
  }
  return true;
}

// A disk's start-stop cycle counter log page: false for none, or its counts.
bool ReadStartStopCycles(Reader& reader, const json& value, const std::string& where, DeviceModel& model) {
  StartStopCycleModel& cycles = model.startStopCycles;
  // Only type 0 may carry this page.
  if (model.type != 0x00) return reader.Fail(where, "only a disk has the start-stop cycle counter page");
  // A boolean only sets present. An object sets the counts and leaves present as it was.
  if (value.is_boolean()) {
    cycles.present = value.get<bool>();
    return true;
  }
  if (!value.is_object()) return reader.Fail(where, "must be false or an object");
  if (!reader.Keys(value, where, {"specified", "accumulated", "loadUnloadSpecified", "loadUnloadAccumulated"})) {
    return false;
  }
  if (!reader.Field(value, "specified", where, 0, 0xFFFFFFFF, cycles.specified) ||
      !reader.Field(value, "accumulated", where, 0, 0xFFFFFFFF, cycles.accumulated)) {
    return false;
  }
  // The load/unload counts go through a local uint32_t and are written only when their key exists.
  // Field leaves number at 0 for a missing key, so without the contains test a missing count would
  // overwrite the model's default with 0.
  for (auto [key, field] : {std::pair{"loadUnloadSpecified", &cycles.loadUnloadSpecified},
                            std::pair{"loadUnloadAccumulated", &cycles.loadUnloadAccumulated}}) {
    std::uint32_t number = 0;
    if (!value.contains(key)) continue;
    if (!reader.Field(value, key, where, 0, 0xFFFFFFFF, number)) return false;
    *field = number;
  }
  return true;
}

// Reads one device, and the order matters. Target and type come first, then "inquiry", which may
// replace type and rmb, then the medium fields. Partitions, pages, mode pages and cycles come
// last, because each is checked against values read before it.
bool ReadDevice(Reader& reader, const json& object, const std::string& where, const AdapterModel& adapter,
                DeviceModel& model) {
  if (!reader.Keys(object, where,
                   {"target", "lun", "type", "vendor", "product", "revision", "removable", "rmb", "versions",
                    "responseFormat", "capabilities", "inquiry", "mediumPresent", "stopped", "spinUpMs", "spinDownMs",
                    "blocks", "blockSize", "partitions", "savedPages", "pages", "modePages", "startStopCycles",
                    "faults", "serialNumber", "naa"})) {
    return false;
  }
  if (!object.contains("target")) return reader.Fail(where, "needs \"target\"");
  // "type" may be left out only when raw inquiry bytes are given, since their byte 0 supplies it.
  if (!object.contains("type") && !object.contains("inquiry")) return reader.Fail(where, "needs \"type\"");
  if (!reader.Field(object, "target", where, 0, 15, model.target) ||
      !reader.Field(object, "lun", where, 0, 7, model.lun) || !reader.Field(object, "type", where, 0, 31, model.type) ||
      !reader.Text(object, "vendor", where, 8, model.vendor) ||
      !reader.Text(object, "product", where, 16, model.product) ||
      !reader.Text(object, "revision", where, 4, model.revision) ||
      !reader.Field(object, "versions", where, 0, 255, model.versions) ||
      !reader.Field(object, "responseFormat", where, 0, 15, model.responseFormat) ||
      !reader.Field(object, "capabilities", where, 0, 255, model.capabilities) ||
      !reader.Text(object, "serialNumber", where, 64, model.serialNumber) ||
      !reader.Field(object, "naa", where, 0, UINT64_MAX, model.naa)) {
    return false;
  }
  // A nonzero naa is refused unless a serial number is also given.
  if (model.naa != 0 && model.serialNumber.empty()) {
    return reader.Fail(where + ".naa", "vital product data needs a \"serialNumber\" too");
  }
  // The adapter's own ID is read before its devices and cannot also be a device's target: with
  // scsiId 7, target 7 fails.
  if (model.target == adapter.scsiId) {
    return reader.Fail(where + ".target", std::to_string(model.target) + " is the adapter's own SCSI ID");
  }
  // "removable" and "rmb" both set model.rmb, so at most one may appear.
  if (object.contains("removable") && object.contains("rmb")) return reader.Fail(where, "give \"removable\" or \"rmb\", not both");
  if (!reader.Flag(object, "removable", where, model.rmb) || !reader.Flag(object, "rmb", where, model.rmb)) return false;
  if (object.contains("inquiry")) {
    if (!reader.Bytes(object["inquiry"], where + ".inquiry", 36, 255, model.inquiryRaw)) return false;
    // Raw inquiry data wins. type comes from the low five bits of byte 0 and rmb from bit 7 of
    // byte 1, replacing any "removable"/"rmb" value. Byte 0 of 0x85 gives type 5, and a "type" of
    // anything else fails.
    const std::uint8_t rawType = model.inquiryRaw[0] & 0x1F;
    if (object.contains("type") && rawType != model.type) {
      return reader.Fail(where + ".inquiry", "byte 0 says type " + std::to_string(rawType) + ", \"type\" says " +
                                                 std::to_string(model.type));
    }
    model.type = rawType;
    model.rmb = (model.inquiryRaw[1] & 0x80) != 0;
  }

  if (!reader.Flag(object, "mediumPresent", where, model.mediumPresent) ||
      !reader.Flag(object, "stopped", where, model.stopped) ||
      !reader.Field(object, "spinUpMs", where, 0, 600000, model.spinUpMs) ||
      !reader.Field(object, "spinDownMs", where, 0, 600000, model.spinDownMs) ||
      !reader.Field(object, "blocks", where, 0, 0xFFFFFFFF, model.blocks) ||
      !reader.Field(object, "blockSize", where, 1, 65536, model.blockSize) ||
      !reader.Flag(object, "savedPages", where, model.savedPagesSupported)) {
    return false;
  }
  // Presence, not value, is tested: even "blocks": 0 on a printer fails. The defaults these fields
  // already hold stay in the model.
  if (!HasMedia(model.type)) {
    for (const char* key : {"mediumPresent", "stopped", "spinUpMs", "spinDownMs", "blocks", "blockSize"}) {
      if (object.contains(key)) {
        return reader.Fail(where + "." + key, "a device of type " + std::to_string(model.type) + " has no medium");
      }
    }
  }
  // Disk, WORM, CD-ROM and optical devices must state their size; a tape may leave it out.
  if (IsBlockType(model.type) && !object.contains("blocks")) return reader.Fail(where, "needs \"blocks\" (the medium's size)");
  // rmb is final here, including a value taken from inquiry byte 1, so a fixed device can never be
  // without a medium.
  if (!model.mediumPresent && !model.rmb) return reader.Fail(where + ".mediumPresent", "only a removable device can be without a medium");

  const json* list = nullptr;
  // Partitions come after blocks so ReadPartitions can compare them against the disk's size.
  if (!reader.Array(object, "partitions", where, list)) return false;
  if (list != nullptr && !ReadPartitions(reader, *list, where + ".partitions", model, model.partitions)) return false;

  if (!reader.Array(object, "pages", where, list)) return false;
  if (list != nullptr) {
    // Up to 62 page codes, each tested with the same type, size and removability the device will
    // have. Codes within 0 to 255 still fail if GeneratePage builds no such page. Duplicates are
    // not checked.
    if (!reader.Bytes(*list, where + ".pages", 1, 62, model.pages)) return false;
    const PageContext context{model.type, model.blocks, model.blockSize, model.rmb};
    for (std::size_t i = 0; i < model.pages.size(); ++i) {
      if (!GeneratePage(model.pages[i], context)) {
        return reader.Fail(Index(where + ".pages", i),
                           "page " + Hex(model.pages[i]) + " does not exist for device type " + std::to_string(model.type));
      }
    }
  }
  // Mode pages come after "pages" and "savedPages" so the probe device in ReadModePages sees this
  // device's page set and save support.
  if (!reader.Array(object, "modePages", where, list)) return false;
  if (list != nullptr && !ReadModePages(reader, *list, where + ".modePages", model)) return false;

  auto cycles = object.find("startStopCycles");
  if (cycles != object.end() && !ReadStartStopCycles(reader, *cycles, where + ".startStopCycles", model)) return false;

  auto faults = object.find("faults");
  if (faults != object.end() && !ReadFaults(reader, *faults, where + ".faults", model.faults)) return false;
  return true;
}

// Reads one adapter and its devices into slot. The number and SCSI ID are settled before any
// device, because ReadDevice checks each target against that ID.
bool ReadAdapter(Reader& reader, const json& object, const std::string& where, std::size_t index,
                 Machine::AdapterSlot& slot) {
  if (!reader.Keys(object, where,
                   {"number", "scsiId", "identifier", "pathId", "identifierBytes", "unique", "alignment", "residual",
                    "maxTargets", "maxTransfer", "ioAddress", "inquiryFails", "devices"})) {
    return false;
  }
  AdapterModel& adapter = slot.model;
  adapter.number = static_cast<std::uint8_t>(index);
  // Starting number at index lets a missing "number" pass the position check. A given number must
  // equal the position, e.g. 1 for the second adapter.
  std::uint64_t number = index;
  if (!reader.Field(object, "number", where, 0, 255, number)) return false;
  if (number != index) {
    return reader.Fail(where + ".number", "adapters are numbered by position: expected " + std::to_string(index));
  }
  if (!reader.Field(object, "scsiId", where, 0, 15, adapter.scsiId)) return false;

  // The name and the byte after it, or all 16 bytes as they are.
  if (object.contains("identifierBytes")) {
    if (object.contains("identifier") || object.contains("pathId")) {
      return reader.Fail(where, "give \"identifierBytes\" or \"identifier\"/\"pathId\", not both");
    }
    std::vector<std::uint8_t> bytes;
    if (!reader.Bytes(object["identifierBytes"], where + ".identifierBytes", 16, 16, bytes)) return false;
    // Raw form: all 16 bytes are copied as given, with no printable check.
    std::copy(bytes.begin(), bytes.end(), adapter.identifier.begin());
  } else {
    std::string name;
    if (!reader.Text(object, "identifier", where, 16, name)) return false;
    // The name fills the front of identifier. The bytes after it keep AdapterModel's own values
    // unless pathId is written right after the name.
    std::copy(name.begin(), name.end(), adapter.identifier.begin());
    // A 16-character name fills identifier and leaves no byte for pathId.
    if (object.contains("pathId")) {
      if (name.size() == 16) return reader.Fail(where + ".pathId", "no room after a 16-character identifier");
      std::uint8_t pathId = 0;
      if (!reader.Field(object, "pathId", where, 0, 255, pathId)) return false;
      // pathId must be a non-printable byte so it cannot run on from the name: 0 or 1 pass, while
      // 65 fails.
      if (pathId >= 0x20 && pathId <= 0x7E) {
        return reader.Fail(where + ".pathId", std::to_string(pathId) + " is a printable character and would read as part of the name");
      }
      adapter.identifier[name.size()] = pathId;
    }
  }

  // HA_Unique: raw, or built from its fields.
  const bool friendly = object.contains("alignment") || object.contains("residual") || object.contains("maxTargets") ||
                        object.contains("maxTransfer");
  // HA_Unique is either 16 raw bytes or built from the four fields, never a mix.
  if (object.contains("unique")) {
    if (friendly) return reader.Fail(where, "give \"unique\" or alignment/residual/maxTargets/maxTransfer, not both");
    std::vector<std::uint8_t> bytes;
    if (!reader.Bytes(object["unique"], where + ".unique", 16, 16, bytes)) return false;
    std::copy(bytes.begin(), bytes.end(), adapter.unique.begin());
  } else {
    // Defaults used when the fields are missing: alignment 3, no residual flag, 8 targets and a
    // largest transfer of 0x00FFFFFF.
    std::uint16_t alignment = 0x0003;
    bool residual = false;
    std::uint8_t maxTargets = 8;
    std::uint32_t maxTransfer = 0x00FFFFFF;
    if (!reader.Field(object, "alignment", where, 0, 0xFFFF, alignment) ||
        !reader.Flag(object, "residual", where, residual) ||
        !reader.Field(object, "maxTargets", where, 0, 255, maxTargets) ||
        !reader.Field(object, "maxTransfer", where, 0, 0xFFFFFFFF, maxTransfer)) {
      return false;
    }
    // Multi-byte fields are stored little-endian: alignment 0x0003 gives 03 00, and maxTransfer
    // 0x00FFFFFF gives FF FF FF 00 at kMaxTransfer.
    adapter.unique[unique_field::kAlignmentLow] = static_cast<std::uint8_t>(alignment);
    adapter.unique[unique_field::kAlignmentLow + 1] = static_cast<std::uint8_t>(alignment >> 8);
    // residual sets 0x02 in the flags byte and clears every other bit there.
    adapter.unique[unique_field::kFlags] = residual ? 0x02 : 0x00;
    adapter.unique[unique_field::kMaxTargets] = maxTargets;
    for (std::size_t i = 0; i < 4; ++i) {
      adapter.unique[unique_field::kMaxTransfer + i] = static_cast<std::uint8_t>(maxTransfer >> (8 * i));
    }
  }
  if (!reader.Field(object, "ioAddress", where, 0, 0xFFFFFFFF, adapter.ioAddress) ||
      !reader.Flag(object, "inquiryFails", where, adapter.inquiryFails)) {
    return false;
  }

  const json* devices = nullptr;
  if (!reader.Array(object, "devices", where, devices)) return false;
  // An adapter without a "devices" key is valid and has no devices.
  if (devices == nullptr) return true;
  std::vector<DeviceModel> models;
  for (std::size_t i = 0; i < devices->size(); ++i) {
    const auto at = Index(where + ".devices", i);
    DeviceModel model;
    if (!ReadDevice(reader, (*devices)[i], at, adapter, model)) return false;
    for (const auto& other : models) {
      // Each target/LUN pair may appear once. The later duplicate is the one reported.
      if (other.target == model.target && other.lun == model.lun) {
        return reader.Fail(at, "target " + std::to_string(model.target) + " LUN " + std::to_string(model.lun) +
                                   " is already taken");
      }
    }
    models.push_back(std::move(model));
  }
  // The LUN 0 rule runs only once all devices are read, so a LUN 1 may come before its target's
  // LUN 0 in the file. A target 5 with only LUN 1 fails.
  for (const auto& model : models) {
    const bool hasLun0 = std::any_of(models.begin(), models.end(), [&](const DeviceModel& other) {
      return other.target == model.target && other.lun == 0;
    });
    if (!hasLun0) {
      return reader.Fail(where + ".devices", "target " + std::to_string(model.target) + " has LUN " +
                                                 std::to_string(model.lun) + " but no LUN 0");
    }
  }
  // Devices are built only after every file check has passed, and Valid is the device's own check
  // that each override fits its page. A failure here may leave earlier devices in slot, but
  // FromJson then drops the slot.
  for (auto& model : models) {
    auto device = std::make_unique<Device>(std::move(model));
    if (!device->Valid()) return reader.Fail(where + ".devices", "a mode page override does not fit its page");
    slot.devices.push_back(std::move(device));
  }
  return true;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// rest already names the line and column.
std::string SyntaxMessage(const std::string& what) {
  // The message quotes the last token read, which comes from the file.
  auto end = what.find("] ");
  // Keeps what follows the first "] ", or the whole message when there is none. It then passes
  // through Shown with a 300-character limit, so any file bytes quoted in it are escaped.
  return Shown(end == std::string::npos ? what : what.substr(end + 2), 300);
}

}  // namespace

// Parses the text, then reads adapters in order with one Reader, so the reported error is the
// first fault in file order. On success the machine gets the slots in that same order.
std::unique_ptr<Machine> Machine::FromJson(std::string_view text, std::string& error) {
  json root;
  // Parse failures end the load before any check runs, with the library's message, which carries
  // the position.
  try {
    root = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {  // syntax errors and numbers too large to hold
    error = SyntaxMessage(e.what());
    return nullptr;
  }
  Reader reader;
  // The root accepts only "adapters" and "comment"; the comment's content is never read.
  if (!reader.Keys(root, "machine", {"adapters", "comment"})) {
    error = reader.error;
    return nullptr;
  }
  auto adapters = root.find("adapters");
  if (adapters == root.end() || !adapters->is_array()) {
    error = "machine: needs an \"adapters\" array";
    return nullptr;
  }
  // At most 255 adapters keeps every position within the 0 to 255 range that ReadAdapter checks
  // "number" against.
  if (adapters->size() > 255) {
    error = "adapters: at most 255 adapters";
    return nullptr;
  }
  std::vector<AdapterSlot> slots;
  for (std::size_t i = 0; i < adapters->size(); ++i) {
    AdapterSlot slot;
    if (!ReadAdapter(reader, (*adapters)[i], Index("adapters", i), i, slot)) {
      error = reader.error;
      return nullptr;
    }
    slots.push_back(std::move(slot));
  }
  // Cleared so a caller reusing the string after an earlier failed load does not see the old
  // message.
  error.clear();
  return std::make_unique<Machine>(std::move(slots));
}

// Reads the whole file and hands it to FromJson, with every message prefixed by the escaped path.
std::unique_ptr<Machine> Machine::FromFile(const std::string& path, std::string& error) {
  const std::string shown = Shown(path, 300);
  // A folder opens as a stream that reads nothing, which would be reported
  // as a JSON error at its first character.
  std::error_code ec;
  // The error_code overload does not throw. If the check itself fails it answers false, and the
  // load goes on to the open below.
  if (std::filesystem::is_directory(path, ec)) {
    error = shown + ": is a directory, not a machine file";
    return nullptr;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // errno is read right after the failed open to name the cause.
    error = shown + ": cannot open: " + std::strerror(errno);
    return nullptr;
  }
  std::ostringstream text;
  // rdbuf copies the whole file in one step, and binary mode passes its bytes to the parser
  // unchanged.
  text << file.rdbuf();
  auto machine = FromJson(text.str(), error);
  // Only FromJson's messages get the path here; the two earlier messages already start with it.
  if (!machine) error = shown + ": " + error;
  return machine;
}

}  // namespace qvl::emulation
