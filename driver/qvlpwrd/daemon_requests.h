// The daemon's own requests on the control socket, beside the driver's
// control codes: they carry no input and answer up to kMaxReplyOutput bytes.
// Their device type is not the driver's, so the driver never sees them.
#pragma once

#include <cstdint>

namespace qvl::qvlpwrd {

constexpr std::uint32_t kDaemonDeviceType = 0x8301;
constexpr std::uint32_t DaemonCode(std::uint32_t function) { return kDaemonDeviceType << 16 | function << 2; }

constexpr std::uint32_t kDaemonStatusJson = DaemonCode(0x900);  // every disk, as JSON
constexpr std::uint32_t kDaemonMetrics = DaemonCode(0x901);     // the same in the OpenMetrics text format
constexpr std::uint32_t kDaemonReload = DaemonCode(0x902);      // the store read again; answers the log's summary

constexpr bool IsDaemonCode(std::uint32_t code) { return code >> 16 == kDaemonDeviceType; }

}  // namespace qvl::qvlpwrd
