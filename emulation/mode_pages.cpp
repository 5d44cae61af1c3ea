#include "emulation/mode_pages.h"

#include <algorithm>

#include "emulation/device.h"

namespace qvl::emulation {
namespace {

// A page of `length` bytes after the two header bytes, all zero.
PageTemplate Blank(std::uint8_t code, std::uint8_t length) {
  PageTemplate page;
  page.defaults.assign(length + 2u, 0);
  page.defaults[0] = code;
  page.defaults[1] = length;
  page.changeable = page.defaults;
  std::fill(page.changeable.begin() + 2, page.changeable.end(), 0);
  return page;
}

void Put16(std::vector<std::uint8_t>& page, std::size_t at, std::uint32_t value) {
  page[at] = static_cast<std::uint8_t>(value >> 8);
  page[at + 1] = static_cast<std::uint8_t>(value);
}

void Put24(std::vector<std::uint8_t>& page, std::size_t at, std::uint32_t value) {
  page[at] = static_cast<std::uint8_t>(value >> 16);
  Put16(page, at + 1, value);
}

void Mask(PageTemplate& page, std::size_t from, std::size_t to, std::uint8_t bits = 0xFF) {
  for (std::size_t i = from; i <= to; ++i) page.changeable[i] = bits;
}

bool IsDirectAccessLike(std::uint8_t type) {
  return type == device_type::kDisk || type == device_type::kWorm || type == device_type::kOptical;
}

// Geometry reported by the format and rigid disk pages: a fixed translation
// of 16 heads and 63 sectors per track, as disks of the time reported.
constexpr std::uint32_t kHeads = 16;
constexpr std::uint32_t kSectorsPerTrack = 63;

std::uint32_t Cylinders(const PageContext& context) {
  const std::uint64_t perCylinder = kHeads * kSectorsPerTrack;
  const std::uint64_t cylinders = (context.blocks + perCylinder - 1) / perCylinder;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(cylinders, 0xFFFFFF));
}

// 01h read-write error recovery.
std::optional<PageTemplate> ErrorRecovery(const PageContext& context) {
  if (context.type == device_type::kCdRom) {
    auto page = Blank(0x01, 0x06);
    page.defaults[3] = 0x05;  // read retry count
    Mask(page, 2, 3);
    return page;
  }
  if (context.type == device_type::kTape) {
    auto page = Blank(0x01, 0x0A);
    page.defaults[2] = 0x20;  // TB
    page.defaults[3] = 0x08;  // read retry count
    page.defaults[8] = 0x08;  // write retry count
    page.changeable[2] = 0x2F;
    Mask(page, 3, 3);
    Mask(page, 8, 8);
    return page;
  }
  if (!IsDirectAccessLike(context.type)) return std::nullopt;
  auto page = Blank(0x01, 0x0A);
  page.defaults[2] = 0xC0;  // AWRE, ARRE
  page.defaults[3] = 0x10;  // read retry count
  page.defaults[4] = 0x0B;  // correction span
  page.defaults[8] = 0x10;  // write retry count
  Put16(page.defaults, 10, 0x012C);  // recovery time limit, ms
  page.changeable[2] = 0xFF;
  Mask(page, 3, 3);
  Mask(page, 8, 8);
  Mask(page, 10, 11);
  return page;
}

// 02h disconnect-reconnect: every device type has one.
std::optional<PageTemplate> DisconnectReconnect(const PageContext&) {
  auto page = Blank(0x02, 0x0E);
  page.defaults[2] = 0x80;  // buffer full ratio
  page.defaults[3] = 0x80;  // buffer empty ratio
  Put16(page.defaults, 4, 0x000A);  // bus inactivity limit
  Put16(page.defaults, 10, 0x0080);  // maximum burst size
  Mask(page, 2, 11);
  page.changeable[12] = 0x03;  // DTDC
  return page;
}

// 03h: format device (disks), parallel printer interface, measurement units (scanners).
std::optional<PageTemplate> Page03(const PageContext& context) {
  if (context.type == device_type::kDisk) {
    auto page = Blank(0x03, 0x16);
    Put16(page.defaults, 2, kHeads);  // tracks per zone: one cylinder
    Put16(page.defaults, 4, 0x0001);  // alternate sectors per zone
    Put16(page.defaults, 10, kSectorsPerTrack);
    Put16(page.defaults, 12, context.blockSize);
    Put16(page.defaults, 14, 0x0001);  // interleave
    Put16(page.defaults, 16, 0x0008);  // track skew
    Put16(page.defaults, 18, 0x0011);  // cylinder skew
    page.defaults[20] = static_cast<std::uint8_t>(0x40 | (context.removable ? 0x20 : 0x00));  // HSEC, RMB
    return page;
  }
  if (context.type == device_type::kPrinter) {
    auto page = Blank(0x03, 0x02);
    page.defaults[2] = 0x01;  // Autofd
    page.changeable[2] = 0xE7;
    return page;
  }
  if (context.type == device_type::kScanner) {
    auto page = Blank(0x03, 0x06);
    page.defaults[2] = 0x00;  // inches
    Put16(page.defaults, 4, 1200);  // units of 1/1200 inch
    page.changeable[2] = 0xFF;
    Mask(page, 4, 5);
    return page;
  }
  return std::nullopt;
}

// 04h: rigid disk geometry (disks), serial printer interface.
std::optional<PageTemplate> Page04(const PageContext& context) {
  if (context.type == device_type::kDisk) {
    auto page = Blank(0x04, 0x16);
    const auto cylinders = Cylinders(context);
    Put24(page.defaults, 2, cylinders);
    page.defaults[5] = kHeads;
    Put24(page.defaults, 6, cylinders);  // write precompensation starts past the last cylinder
    Put24(page.defaults, 9, cylinders);
    Put16(page.defaults, 12, 0x0001);  // drive step rate
    Put24(page.defaults, 14, cylinders);
    Put16(page.defaults, 20, context.removable ? 2941 : 5400);  // rpm
    return page;
  }
  if (context.type == device_type::kPrinter) {
    auto page = Blank(0x04, 0x06);
    page.defaults[2] = 0x01;  // one stop bit
    page.defaults[3] = 0x08;  // 8 bits per character, no parity
    page.defaults[4] = 0xC1;  // RTS, CTS, XON/XOFF pacing
    Put24(page.defaults, 5, 9600);
    page.changeable[2] = 0x3F;
    page.changeable[3] = 0xEF;
    page.changeable[4] = 0xCF;
    Mask(page, 5, 7);
    return page;
  }
  return std::nullopt;
}

// 05h flexible disk: for removable disks that present a floppy-like geometry.
std::optional<PageTemplate> FlexibleDisk(const PageContext& context) {
  if (context.type != device_type::kDisk) return std::nullopt;
  auto page = Blank(0x05, 0x1E);
  Put16(page.defaults, 2, 0x07D0);  // transfer rate, kbit/s
  page.defaults[4] = 2;             // heads
  page.defaults[5] = 32;            // sectors per track
  Put16(page.defaults, 6, context.blockSize);
  const std::uint64_t cylinders = context.blocks / (2 * 32);
  Put16(page.defaults, 8, static_cast<std::uint32_t>(std::min<std::uint64_t>(cylinders, 0xFFFF)));
  Put16(page.defaults, 28, 2941);  // rpm
  return page;
}

// 06h optical memory.
std::optional<PageTemplate> OpticalMemory(const PageContext& context) {
  if (context.type != device_type::kOptical) return std::nullopt;
  auto page = Blank(0x06, 0x02);
  page.changeable[2] = 0x01;  // RUBR
  return page;
}

// 07h verify error recovery.
std::optional<PageTemplate> VerifyRecovery(const PageContext& context) {
  if (context.type == device_type::kCdRom) {
    auto page = Blank(0x07, 0x06);
    page.defaults[3] = 0x05;
    Mask(page, 2, 3);
    return page;
  }
  if (!IsDirectAccessLike(context.type)) return std::nullopt;
  auto page = Blank(0x07, 0x0A);
  page.defaults[3] = 0x10;  // verify retry count
  page.defaults[4] = 0x0B;  // verify correction span
  Put16(page.defaults, 10, 0x012C);
  page.changeable[2] = 0x0F;
  Mask(page, 3, 3);
  Mask(page, 10, 11);
  return page;
}

// 08h caching: the full 20-byte page; WCE and RCD are what the tool and the
// driver read and switch.
std::optional<PageTemplate> Caching(const PageContext& context) {
  if (!IsDirectAccessLike(context.type) && context.type != device_type::kCdRom) return std::nullopt;
  auto page = Blank(0x08, 0x12);
  page.defaults[2] = context.type == device_type::kCdRom ? 0x00 : 0x04;  // WCE on disks
  Put16(page.defaults, 4, 0xFFFF);  // disable pre-fetch transfer length
  Put16(page.defaults, 8, 0x0040);  // maximum pre-fetch
  Put16(page.defaults, 10, 0x0040);  // maximum pre-fetch ceiling
  page.defaults[13] = 0x04;          // number of cache segments
  page.changeable[2] = 0x05;         // WCE, RCD
  Mask(page, 4, 11);
  return page;
}

// 09h peripheral device: every type may carry it.
std::optional<PageTemplate> PeripheralDevice(const PageContext&) {
  auto page = Blank(0x09, 0x06);
  Put16(page.defaults, 2, 0x0000);  // interface identifier: SCSI
  return page;
}

// 0Ah control mode.
std::optional<PageTemplate> ControlMode(const PageContext&) {
  auto page = Blank(0x0A, 0x06);
  page.defaults[3] = 0x10;  // queue algorithm modifier 1: unrestricted reordering
  page.changeable[2] = 0x01;
  page.changeable[3] = 0xF3;
  page.changeable[4] = 0x87;
  Mask(page, 6, 7);
  return page;
}

// 0Bh medium types supported.
std::optional<PageTemplate> MediumTypes(const PageContext& context) {
  if (!IsDirectAccessLike(context.type)) return std::nullopt;
  auto page = Blank(0x0B, 0x06);
  page.defaults[4] = context.type == device_type::kDisk ? 0x00 : 0x03;  // read-write optical
  page.defaults[5] = context.type == device_type::kDisk ? 0x00 : 0x02;  // write-once
  return page;
}

// 0Ch notch and partition: a disk without notches.
std::optional<PageTemplate> Notch(const PageContext& context) {
  if (context.type != device_type::kDisk) return std::nullopt;
  return Blank(0x0C, 0x16);
}

// 0Dh CD-ROM parameters.
std::optional<PageTemplate> CdRomParameters(const PageContext& context) {
  if (context.type != device_type::kCdRom) return std::nullopt;
  auto page = Blank(0x0D, 0x06);
  page.defaults[3] = 0x0A;         // inactivity timer multiplier
  Put16(page.defaults, 4, 60);     // seconds per minute
  Put16(page.defaults, 6, 75);     // frames per second
  page.changeable[3] = 0x0F;
  return page;
}

// 0Eh CD-ROM audio control.
std::optional<PageTemplate> AudioControl(const PageContext& context) {
  if (context.type != device_type::kCdRom) return std::nullopt;
  auto page = Blank(0x0E, 0x0E);
  page.defaults[2] = 0x04;  // Immed
  page.defaults[8] = 0x01;  // port 0: channel 0
  page.defaults[9] = 0xFF;
  page.defaults[10] = 0x02;  // port 1: channel 1
  page.defaults[11] = 0xFF;
  page.changeable[2] = 0x06;
  Mask(page, 8, 15);
  return page;
}

// 10h device configuration (tape).
std::optional<PageTemplate> DeviceConfiguration(const PageContext& context) {
  if (context.type != device_type::kTape) return std::nullopt;
  auto page = Blank(0x10, 0x0E);
  page.defaults[4] = 0x20;  // write buffer full ratio
  page.defaults[5] = 0x20;  // read buffer empty ratio
  Put16(page.defaults, 6, 0x0064);  // write delay time, 100 ms units
  page.defaults[8] = 0x40;  // BIS
  page.defaults[10] = 0x18;  // SEW, EEG
  page.defaults[14] = 0x01;  // default compression algorithm
  Mask(page, 4, 7);
  page.changeable[8] = 0x02;
  page.changeable[10] = 0x08;
  page.changeable[14] = 0xFF;
  return page;
}

// 11h medium partition page 1 (tape): one additional partition possible.
std::optional<PageTemplate> MediumPartition1(const PageContext& context) {
  if (context.type != device_type::kTape) return std::nullopt;
  auto page = Blank(0x11, 0x08);
  page.defaults[2] = 0x01;  // maximum additional partitions
  page.defaults[4] = 0x10;  // PSUM: megabytes
  page.defaults[5] = 0x03;  // medium format recognition
  page.changeable[3] = 0x01;
  page.changeable[4] = 0xF8;
  Mask(page, 8, 9);
  return page;
}

// 12h-14h medium partition pages 2-4 (tape): one size each.
std::optional<PageTemplate> MediumPartitionN(std::uint8_t code, const PageContext& context) {
  if (context.type != device_type::kTape) return std::nullopt;
  auto page = Blank(code, 0x02);
  Mask(page, 2, 3);
  return page;
}

// 1Dh element address assignment (changer): one arm, a magazine of slots,
// a mail slot and one drive.
std::optional<PageTemplate> ElementAddresses(const PageContext& context) {
  if (context.type != device_type::kChanger) return std::nullopt;
  auto page = Blank(0x1D, 0x12);
  Put16(page.defaults, 2, 0x0000);  // medium transport
  Put16(page.defaults, 4, 1);
  Put16(page.defaults, 6, 0x0100);  // storage
  Put16(page.defaults, 8, 16);
  Put16(page.defaults, 10, 0x0200);  // import/export
  Put16(page.defaults, 12, 1);
  Put16(page.defaults, 14, 0x0300);  // data transfer
  Put16(page.defaults, 16, 1);
  return page;
}

// 1Eh transport geometry parameters (changer): one transport, no rotation.
std::optional<PageTemplate> TransportGeometry(const PageContext& context) {
  if (context.type != device_type::kChanger) return std::nullopt;
  return Blank(0x1E, 0x02);
}

// 1Fh device capabilities (changer).
std::optional<PageTemplate> DeviceCapabilities(const PageContext& context) {
  if (context.type != device_type::kChanger) return std::nullopt;
  auto page = Blank(0x1F, 0x0E);
  page.defaults[2] = 0x0E;   // StorI/E, StorDT, StorST
  page.defaults[4] = 0x00;   // MT->
  page.defaults[5] = 0x0E;   // ST-> ST, I/E, DT
  page.defaults[6] = 0x0E;   // I/E-> ST, I/E, DT
  page.defaults[7] = 0x0E;   // DT-> ST, I/E, DT
  page.defaults[13] = 0x02;  // ST<>ST
  return page;
}

// 20h: a vendor page with a firmware option byte and a serial stamp.
std::optional<PageTemplate> VendorPage(const PageContext&) {
  auto page = Blank(0x20, 0x06);
  page.defaults[2] = 0x01;
  page.defaults[4] = 0x51;  // 'Q'
  page.defaults[5] = 0x56;  // 'V'
  page.changeable[2] = 0xFF;
  return page;
}

}  // namespace

std::vector<std::uint8_t> PageCodesForType(std::uint8_t type) {
  switch (type) {
    case device_type::kDisk: return {0x01, 0x02, 0x03, 0x04, 0x07, 0x08, 0x0A, 0x0C, 0x20};
    case device_type::kTape: return {0x01, 0x02, 0x0A, 0x10, 0x11, 0x20};
    case device_type::kPrinter: return {0x02, 0x03, 0x04, 0x20};
    case device_type::kProcessor: return {0x02, 0x0A, 0x20};
    case device_type::kWorm: return {0x01, 0x02, 0x07, 0x08, 0x0A, 0x0B, 0x20};
    case device_type::kCdRom: return {0x01, 0x02, 0x07, 0x08, 0x0A, 0x0D, 0x0E, 0x20};
    case device_type::kScanner: return {0x02, 0x03, 0x0A, 0x20};
    case device_type::kOptical: return {0x01, 0x02, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x20};
    case device_type::kChanger: return {0x02, 0x0A, 0x1D, 0x1E, 0x1F, 0x20};
    case device_type::kCommunications: return {0x02, 0x09, 0x0A, 0x20};
    default: return {0x02, 0x0A};
  }
}

std::optional<PageTemplate> GeneratePage(std::uint8_t pageCode, const PageContext& context) {
  switch (pageCode) {
    case 0x01: return ErrorRecovery(context);
    case 0x02: return DisconnectReconnect(context);
    case 0x03: return Page03(context);
    case 0x04: return Page04(context);
    case 0x05: return FlexibleDisk(context);
    case 0x06: return OpticalMemory(context);
    case 0x07: return VerifyRecovery(context);
    case 0x08: return Caching(context);
    case 0x09: return PeripheralDevice(context);
    case 0x0A: return ControlMode(context);
    case 0x0B: return MediumTypes(context);
    case 0x0C: return Notch(context);
    case 0x0D: return CdRomParameters(context);
    case 0x0E: return AudioControl(context);
    case 0x10: return DeviceConfiguration(context);
    case 0x11: return MediumPartition1(context);
    case 0x12:
    case 0x13:
    case 0x14: return MediumPartitionN(pageCode, context);
    case 0x1D: return ElementAddresses(context);
    case 0x1E: return TransportGeometry(context);
    case 0x1F: return DeviceCapabilities(context);
    case 0x20: return VendorPage(context);
    default: return std::nullopt;
  }
}

ModePageSet::ModePageSet(const PageContext& context, bool savedSupported)
    : ModePageSet(context, savedSupported, PageCodesForType(context.type)) {}

ModePageSet::ModePageSet(const PageContext& context, bool savedSupported, const std::vector<std::uint8_t>& codes)
    : savedSupported_(savedSupported) {
  for (auto code : codes) {
    auto generated = GeneratePage(code, context);
    if (!generated) continue;
    ModePage page;
    page.defaults = generated->defaults;
    page.changeable = generated->changeable;
    // At power-on the current values are loaded from the saved ones.
    page.saved = page.defaults;
    page.current = page.defaults;
    pages_.emplace(code, std::move(page));
  }
}

const ModePage* ModePageSet::Find(std::uint8_t pageCode) const {
  auto it = pages_.find(pageCode);
  return it == pages_.end() ? nullptr : &it->second;
}

std::vector<std::uint8_t> ModePageSet::Codes() const {
  std::vector<std::uint8_t> codes;
  for (const auto& entry : pages_) codes.push_back(entry.first);
  return codes;
}

std::vector<std::uint8_t> ModePageSet::Sense(std::uint8_t pageCode, PageControl control) const {
  const ModePage* page = Find(pageCode);
  if (page == nullptr) return {};
  std::vector<std::uint8_t> bytes;
  switch (control) {
    case PageControl::Current: bytes = page->current; break;
    case PageControl::Changeable: bytes = page->changeable; break;
    case PageControl::Default: bytes = page->defaults; break;
    case PageControl::Saved: bytes = page->saved; break;
  }
  bytes[0] = static_cast<std::uint8_t>((pageCode & 0x3F) | (savedSupported_ ? 0x80 : 0x00));
  return bytes;
}

namespace {
bool OverrideBytes(std::vector<std::uint8_t>& target, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > target.size()) return false;
  // The header bytes stay ours: an override cannot change the page's identity or length.
  for (std::size_t i = 2; i < bytes.size(); ++i) target[i] = bytes[i];
  return true;
}
}  // namespace

bool ModePageSet::OverrideCurrent(std::uint8_t pageCode, std::span<const std::uint8_t> bytes) {
  auto it = pages_.find(pageCode);
  return it != pages_.end() && OverrideBytes(it->second.current, bytes);
}

bool ModePageSet::OverrideSaved(std::uint8_t pageCode, std::span<const std::uint8_t> bytes) {
  auto it = pages_.find(pageCode);
  return it != pages_.end() && OverrideBytes(it->second.saved, bytes);
}

std::optional<SenseCode> ModePageSet::Select(std::span<const std::uint8_t> pages, bool save) {
  struct Change {
    ModePage* page;
    std::span<const std::uint8_t> bytes;
  };
  std::vector<Change> changes;
  std::size_t pos = 0;
  // Check every page first; nothing is applied unless all of them pass.
  while (pos < pages.size()) {
    if (pages.size() - pos < 2) return sense::kParameterListLengthError;
    const std::uint8_t code = pages[pos] & 0x7F;  // PS is ignored on the way in
    const std::size_t length = pages[pos + 1];
    if (pos + 2 + length > pages.size()) return sense::kParameterListLengthError;
    auto it = pages_.find(code);
    if (it == pages_.end() || length + 2 != it->second.current.size()) return sense::kInvalidFieldInParameterList;
    const auto bytes = pages.subspan(pos, length + 2);
    const ModePage& page = it->second;
    for (std::size_t i = 2; i < bytes.size(); ++i) {
      if ((bytes[i] ^ page.current[i]) & ~page.changeable[i]) return sense::kInvalidFieldInParameterList;
    }
    changes.push_back(Change{&it->second, bytes});
    pos += length + 2;
  }
  for (const auto& change : changes) {
    std::copy(change.bytes.begin() + 2, change.bytes.end(), change.page->current.begin() + 2);
    if (save) std::copy(change.bytes.begin() + 2, change.bytes.end(), change.page->saved.begin() + 2);
  }
  return std::nullopt;
}

}  // namespace qvl::emulation
