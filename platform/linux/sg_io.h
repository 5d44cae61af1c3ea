// One SCSI command through the kernel's SG_IO interface, shared by every
// Linux transport of the system (the pass-through library, the daemon's real
// disks). The caller owns the file descriptor and the buffers; nothing here
// allocates, so a command costs one ioctl.
#pragma once

#include <scsi/sg.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace qvl::linux_scsi {

// The kernel's host byte (DID_*) and driver byte (DRIVER_*) values, part of
// the SG_IO interface but not of the user-space headers.
enum : unsigned {
  kDidOk = 0x00,
  kDidNoConnect = 0x01,
  kDidBusBusy = 0x02,
  kDidTimeOut = 0x03,
  kDidBadTarget = 0x04,
  kDidAbort = 0x05,
  kDidReset = 0x08,
  kDidImmRetry = 0x0C,
  kDidRequeue = 0x0D,
  kDidTransportDisrupted = 0x0E,
  kDidTransportFailfast = 0x0F,
};
enum : unsigned { kDriverOk = 0x00, kDriverBusy = 0x01, kDriverTimeout = 0x06, kDriverSense = 0x08 };
constexpr std::uint8_t kStatusGood = 0x00;
constexpr std::uint8_t kStatusCheckCondition = 0x02;
constexpr std::uint8_t kStatusConditionMet = 0x04;

// The kernel's own sense buffer size.
constexpr std::size_t kSgSenseLength = 96;

enum class SgDirection { None, FromDevice, ToDevice };

struct SgCommand {
  std::span<const std::uint8_t> cdb;  // 6 to 16 bytes
  SgDirection direction = SgDirection::None;
  std::span<std::uint8_t> data;       // the whole transfer, in or out
  unsigned timeoutMs = 60000;
};

struct SgReply {
  int error = 0;              // errno when the ioctl itself failed; the rest is then meaningless
  unsigned hostStatus = 0;    // DID_*
  unsigned driverStatus = 0;  // DRIVER_*, without the suggestion bits
  std::uint8_t status = 0;    // SCSI status, reserved bit cleared
  std::uint32_t transferred = 0;  // of a FromDevice transfer: what arrived
  std::array<std::uint8_t, kSgSenseLength> sense{};
  std::uint8_t senseLength = 0;  // as the device sent it (fixed or descriptor format)

  // The command reached the device and ended with GOOD or CONDITION MET.
  bool Good() const;
};

// The ioctl, replaceable so that tests can answer with recorded results.
// Returns 0 or a negative errno.
using SgIoCall = std::function<int(int fd, sg_io_hdr_t& hdr)>;
int RealSgIo(int fd, sg_io_hdr_t& hdr);

// Sends `command` on `fd` (an sg node or a block device of a SCSI disk).
// A cdb outside 6-16 bytes is not sent: error EINVAL.
SgReply SendSgIo(int fd, const SgCommand& command, const SgIoCall& call = RealSgIo);

}  // namespace qvl::linux_scsi
