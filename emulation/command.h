#pragma once
// One SCSI command as the emulated bus sees it, and what comes back.
#include <cstdint>
#include <span>
#include <vector>

namespace qvl::emulation {

// How a command finishes in virtual time. Devices keep no clock: the caller
// passes the time in and schedules the completion itself.
enum class Timing { Immediate, Delayed, Never };

struct CommandRequest {
  std::span<const std::uint8_t> cdb;
  std::span<const std::uint8_t> dataOut;  // bytes sent by the initiator (MODE SELECT, WRITE)
  std::uint32_t transferLength = 0;       // bytes the initiator's buffer holds (allocation length is applied on top)
  std::int64_t nowMs = 0;                 // virtual time in ms
};

struct CommandResult {
  std::uint8_t hostStatus = 0;      // 0 = reached the device; 0x11 = selection time-out (no such target)
  std::uint8_t status = 0;          // SCSI status: 0x00 GOOD, 0x02 CHECK CONDITION, 0x08 BUSY
  std::vector<std::uint8_t> data;   // data-in actually returned (truncated to allocation length and transferLength)
  std::vector<std::uint8_t> sense;  // fixed-format sense (18 bytes, 70h) when status is CHECK CONDITION, else empty
  Timing timing = Timing::Immediate;
  std::int64_t delayMs = 0;         // with Timing::Delayed: how long the command takes
};

// Host adapter status values used by the bus.
inline constexpr std::uint8_t kHostOk = 0x00;
inline constexpr std::uint8_t kHostSelectionTimeout = 0x11;
inline constexpr std::uint8_t kHostDataOverrunUnderrun = 0x12;  // the initiator sent fewer bytes than the CDB asks for

// SCSI status bytes.
inline constexpr std::uint8_t kStatusGood = 0x00;
inline constexpr std::uint8_t kStatusCheckCondition = 0x02;
inline constexpr std::uint8_t kStatusBusy = 0x08;

// Operation codes the devices know.
namespace op {
inline constexpr std::uint8_t kTestUnitReady = 0x00;
inline constexpr std::uint8_t kRequestSense = 0x03;
inline constexpr std::uint8_t kRead6 = 0x08;
inline constexpr std::uint8_t kWrite6 = 0x0A;
inline constexpr std::uint8_t kInquiry = 0x12;
inline constexpr std::uint8_t kModeSelect6 = 0x15;
inline constexpr std::uint8_t kModeSense6 = 0x1A;
inline constexpr std::uint8_t kStartStopUnit = 0x1B;
inline constexpr std::uint8_t kPreventAllowMediumRemoval = 0x1E;
inline constexpr std::uint8_t kReadCapacity10 = 0x25;
inline constexpr std::uint8_t kRead10 = 0x28;
inline constexpr std::uint8_t kWrite10 = 0x2A;
inline constexpr std::uint8_t kLogSense = 0x4D;
inline constexpr std::uint8_t kServiceActionIn16 = 0x9E;  // service action 10h: READ CAPACITY(16)
}  // namespace op

}  // namespace qvl::emulation
