/*
 * Builds the header lines and name/value rows that the device information page shows, either from
 * an adapter record's HA_Unique bytes or from a device record's INQUIRY bytes, plus the English
 * label of each row name. Every value goes through a fixed 64-byte buffer, so longer text is cut.
 * Heading rows carry no value, and DeviceHeaderText joins the same header lines that DeviceInfoOf
 * uses.
 */
#include "tool/model/DeviceInfoRows.h"

#include <cstdio>

namespace {

std::string YesNo(bool set) { return set ? "Yes" : "No"; }

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[64];
  // snprintf stops at 63 characters plus the NUL; the %.16s and %.8s precisions keep text fields
  // within their record sizes.
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

}  // namespace

DeviceInfo AdapterInfo(const AdapterRecord& adapter) {
  // u points at the raw HA_Unique bytes. The transfer length prints with the high byte first, so
  // bytes 04 00 01 00 at 4-7 show as 0x00010004.
  const std::uint8_t* u = adapter.adapterUnique;
  DeviceInfo info;
  info.header = {Format("Identifier: %.16s", adapter.identifier),
                 Format("Host Adapter ID:  %d", adapter.adapterNumber),
                 Format("SCSI ID: %d", adapter.adapterScsiId)};
  // HA_Unique: alignment mask (0-1), flags (2), targets (3), maximum
  // transfer length (4-7), all little-endian.
  info.rows = {
      {InfoRowName::kMaxTransfer, Format("0x%02x%02x%02x%02x", u[7], u[6], u[5], u[4])},
      {InfoRowName::kMaxTargets, Format("%d", u[3])},
      {InfoRowName::kResidual, YesNo(u[2] & 0x02)},
      {InfoRowName::kAlignment, Format("0x%02x%02x", u[1], u[0])},
  };
  return info;
}

namespace {

std::vector<std::string> DeviceHeaderLines(const DeviceRecord& device) {
  return {Format("%.8s %.16s", device.vendor, device.product), Format("Revision: %.4s", device.revision),
          Format("SCSI ID: %d  LUN: %d", device.target, device.lun)};
}

}  // namespace

std::string DeviceHeaderText(const DeviceRecord& device) {
  std::string text;
  for (const std::string& line : DeviceHeaderLines(device)) {
    // CR LF goes only between lines, so three lines get two separators and no trailing one.
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  return text;
}

DeviceInfo DeviceInfoOf(const DeviceRecord& device) {
  DeviceInfo info;
  info.header = DeviceHeaderLines(device);
  // For a versions byte of 0x02, ISO and ECMA show 0 and ANSI shows 2, each padded to two
  // characters by %2d.
  const std::uint8_t b1 = device.inquiryByte1;
  const std::uint8_t b2 = device.versions;
  const std::uint8_t b7 = device.capabilities;
  // Bus width checks bit 6 before bit 5, so a capabilities byte of 0x60 shows "32 bit".
  info.rows = {
      {InfoRowName::kMediaType, (b1 & 0x80) ? "Removeable" : "Fixed"},
      {InfoRowName::kStandards, std::nullopt},
      {InfoRowName::kIso, Format("%2d", (b2 >> 6) & 0x03)},
      {InfoRowName::kEcma, Format("%2d", (b2 >> 3) & 0x07)},
      {InfoRowName::kAnsi, Format("%2d", b2 & 0x07)},
      {InfoRowName::kCapabilities, std::nullopt},
      {InfoRowName::kRelativeAddressing, YesNo(b7 & 0x80)},
      {InfoRowName::kBusWidth, (b7 & 0x40) ? "32 bit" : (b7 & 0x20) ? "16 bit" : "8 bit"},
      {InfoRowName::kSynchronous, YesNo(b7 & 0x10)},
      {InfoRowName::kLinked, YesNo(b7 & 0x08)},
      // Tagged queuing (bit 1) before soft reset (bit 0); bit 2 is not shown.
      {InfoRowName::kCommandQueuing, YesNo(b7 & 0x02)},
      {InfoRowName::kSoftReset, YesNo(b7 & 0x01)},
  };
  return info;
}

const char* InfoRowLabel(InfoRowName name) {
  switch (name) {
    case InfoRowName::kMaxTransfer: return "Maximum transfer length";
    case InfoRowName::kMaxTargets: return "Maximum number of targets";
    case InfoRowName::kResidual: return "Residual byte count reporting supported";
    case InfoRowName::kAlignment: return "Alignment boundary";
    case InfoRowName::kMediaType: return "Media type";
    case InfoRowName::kStandards: return "Standards compliance";
    case InfoRowName::kIso: return "ISO version";
    case InfoRowName::kEcma: return "ECMA version";
    case InfoRowName::kAnsi: return "ANSI version";
    case InfoRowName::kCapabilities: return "Device Capabilities";
    case InfoRowName::kRelativeAddressing: return "Relative addressing mode";
    case InfoRowName::kBusWidth: return "Bus width";
    case InfoRowName::kSynchronous: return "Synchronous data transfer";
    case InfoRowName::kLinked: return "Linked commands";
    case InfoRowName::kCommandQueuing: return "Tagged command queing";
    case InfoRowName::kSoftReset: return "Soft reset alternative";
  }
  // Reached only for a value outside the enumerators, since the switch names every one.
  return "";
}
