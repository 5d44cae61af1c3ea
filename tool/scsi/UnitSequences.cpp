#include "tool/scsi/UnitSequences.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kCachingPage = 0x08;
constexpr std::uint8_t kAllPages = 0x3F;
constexpr std::uint8_t kAscNotReady = 0x04;
constexpr std::uint8_t kAscNoMedium = 0x3A;
constexpr std::uint8_t kCachingFlagsByte = 6;
constexpr std::size_t kModeHeaderSize = 4;

// The first of up to kReadyAttempts TEST UNIT READY that counts as ready.
bool AwaitReady(const DeviceRecord* device, bool noMediumCounts) {
  for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
    CommandStatus status{};
    if (ScsiTestUnitReady(&status, device)) return true;
    if (noMediumCounts && IsNotReady(status, kAscNoMedium)) return true;
  }
  return false;
}

}  // namespace

bool IsNotReady(const CommandStatus& status, std::uint8_t asc) {
  return status.sense[2] == 0x02 && status.sense[12] == asc;
}

bool PrepareUnit(const DeviceRecord* device, CommandStatus* status) {
  if (ScsiTestUnitReady(status, device)) return true;
  if (IsNotReady(*status, kAscNotReady)) {
    ScsiStartUnit(status, device);
    for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
      if (ScsiTestUnitReady(status, device)) return true;
    }
    return false;
  }
  // Without a medium the pages can still be read; nothing is started.
  return IsNotReady(*status, kAscNoMedium);
}

bool ReadCachingPage(const DeviceRecord* device, std::uint8_t pageControl,
                     std::uint8_t (&reply)[kCachingReplySize], CommandStatus* status) {
  std::fill(std::begin(reply), std::end(reply), std::uint8_t{0});
  if (!ScsiModeSense(status, device, kCachingPage, pageControl, reply, 6)) return false;
  // The length byte of the page, not the total: with the usual length of
  // 0Ah that still brings the header and the first six bytes of the page.
  const std::uint8_t length = std::min<std::uint8_t>(reply[5], kCachingReplySize);
  if (!ScsiModeSense(status, device, kCachingPage, pageControl, reply, length)) return false;
  return length > kCachingFlagsByte;
}

bool ReadAllModePages(const DeviceRecord* device, std::uint8_t pageControl, std::vector<std::uint8_t>& data,
                      CommandStatus* status) {
  data.clear();
  std::uint8_t header[kModeHeaderSize] = {};
  if (!ScsiModeSense(status, device, kAllPages, pageControl, header, sizeof header)) return false;
  // Byte 0 counts the bytes after itself; one allocation byte asks for 255
  // at most.
  const std::size_t size = std::size_t{header[0]} + 1;
  std::vector<std::uint8_t> full(size, 0);
  const auto length = static_cast<std::uint8_t>(std::min<std::size_t>(size, 0xFF));
  if (!ScsiModeSense(status, device, kAllPages, pageControl, full.data(), length)) return false;
  data = std::move(full);
  return true;
}

bool LockMedium(const DeviceRecord* device, bool prevent) {
  if (!AwaitReady(device, false)) return false;
  ScsiPreventAllowRemoval(device, prevent);
  return true;
}

bool EjectMedium(const DeviceRecord* device) {
  if (!AwaitReady(device, true)) return false;
  // A locked medium would refuse to leave.
  ScsiPreventAllowRemoval(device, false);
  ScsiEjectMedia(device);
  return true;
}
