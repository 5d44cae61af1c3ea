// The control device as a Unix stream socket of qvlpwrd.
//
// A request frame is a 32-bit little-endian length N (8 to 72) and N bytes:
// the control code (32 bits), the length of the output the client takes (32
// bits, at most 4), then the input record as the client sent it (at most 64
// bytes; the driver reads its first 24). The reply frame is a 32-bit length
// and that many bytes: the status (32 bits), the information (32 bits) and
// that many bytes of output. All numbers are little-endian. The driver's
// codes answer at most 4 bytes; the daemon's own requests (status, metrics,
// reload: daemon_requests.h) answer up to kMaxReplyOutput.
//
// One thread serves every connection from one poll loop (control_server.h):
// the peer's credentials are checked before anything is read from it; a
// refused peer gets one reply with STATUS_ACCESS_DENIED and is closed. A
// frame that is malformed or too long closes its connection and nothing
// else.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/qvlpwrd/control_client.h"

namespace qvl::qvlpwrd {

using ControlHandler = std::function<ControlReply(std::uint32_t code, const std::vector<std::uint8_t>& input,
                                                  std::uint32_t outputLength)>;
using PeerCheck = std::function<bool(const ucred& peer)>;

// How many clients are served at once, and how long one may stay silent
// (or leave its reply unread) before it is closed.
struct ControlLimits {
  unsigned maxConnections = 32;
  std::int64_t idleTimeoutMs = 10'000;
};

// The socket file at `path`, bound and listening, held for one daemon. A
// second daemon on the same path is refused while the first lives (a lock
// beside the socket, and a probe of the socket itself); a socket file nobody
// answers on is replaced; anything else at the path is left alone.
class SocketClaim {
 public:
  // Null and a one-line reason when the path is taken or unusable.
  static std::unique_ptr<SocketClaim> Take(const std::string& path, std::string& error);
  // Closes the listener and removes the socket file.
  ~SocketClaim();
  SocketClaim(const SocketClaim&) = delete;
  SocketClaim& operator=(const SocketClaim&) = delete;

  int listener() const { return listener_; }
  const std::string& path() const { return path_; }

 private:
  SocketClaim(std::string path, int listener, int lock) : path_(std::move(path)), listener_(listener), lock_(lock) {}
  const std::string path_;
  const int listener_;
  const int lock_;
};

class ControlServer;

// The control socket served on a thread of its own.
class ControlSocket {
 public:
  using Handler = ControlHandler;
  using PeerCheck = qvlpwrd::PeerCheck;

  // Claims `path` and serves it; null and a reason when it cannot.
  static std::unique_ptr<ControlSocket> Listen(const std::string& path, Handler handler, PeerCheck check,
                                               std::string& error, ControlLimits limits = {});
  // Serves a socket claimed before.
  ControlSocket(std::unique_ptr<SocketClaim> claim, Handler handler, PeerCheck check, ControlLimits limits);
  // Stops serving, closes every connection and removes the socket file.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // New limits for the connections to come; those open keep theirs.
  void SetLimits(ControlLimits limits);
  ControlServer& server() { return *server_; }

 private:
  std::unique_ptr<SocketClaim> claim_;
  std::unique_ptr<ControlServer> server_;
  std::thread thread_;
};

// Root, or a member of `group` (by primary or supplementary group).
bool RootOrGroupMember(const ucred& peer, const char* groupName);

// The driver's answer: the request sent to its control device, as the
// control device's link is opened by a client on the original system.
ControlReply DriverControl(std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outputLength);

}  // namespace qvl::qvlpwrd
