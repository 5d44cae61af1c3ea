// The client's side of qvlpwrd's control socket, for qvlpwrd ctl and for the
// tool: the frame format (control_socket.h tells it whole), its limits, and
// one request on a new connection. Nothing of the driver is needed here.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::qvlpwrd {

constexpr std::uint32_t kMaxControlInput = 64;
constexpr std::uint32_t kMaxControlOutput = 4;
constexpr std::uint32_t kMaxReplyOutput = 4u << 20;
constexpr std::uint32_t kControlHeader = 8;  // code and output length
constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
// The connection limit is reached: the client is answered this and closed.
constexpr std::uint32_t kStatusRequestNotAccepted = 0xC00000D0;

struct ControlReply {
  std::uint32_t status = 0;
  std::uint32_t information = 0;
  std::vector<std::uint8_t> output;  // `information` bytes
};

// `address` for the socket file at `path`; false and a reason when the
// path does not fit.
bool FillSocketAddress(const std::string& path, sockaddr_un& address, std::string& error);

// The client's side: one request on a new connection, answered within
// `timeoutMs`. False and a reason when no reply came. A reply longer than
// `maxOutput` is refused as malformed.
bool SendControlRequest(const std::string& path, std::uint32_t code, const std::vector<std::uint8_t>& input,
                        std::uint32_t outputLength, ControlReply& reply, std::string& error,
                        std::uint32_t maxOutput = kMaxControlOutput, int timeoutMs = 30'000);

}  // namespace qvl::qvlpwrd
