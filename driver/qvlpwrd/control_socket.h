// The control device as a Unix stream socket of qvlpwrd.
//
// A request frame is a 32-bit little-endian length N (8 to 72) and N bytes:
// the control code (32 bits), the length of the output the client takes (32
// bits, at most 4), then the input record as the client sent it (at most 64
// bytes; the driver reads its first 24). The reply frame is a 32-bit length
// and that many bytes: the status (32 bits), the information (32 bits) and
// that many bytes of output. All numbers are little-endian.
//
// The peer's credentials are checked before anything is read from it; a
// refused peer gets one reply with STATUS_ACCESS_DENIED and is closed. A
// frame that is malformed or too long closes its connection and nothing
// else.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvl::qvlpwrd {

constexpr std::uint32_t kMaxControlInput = 64;
constexpr std::uint32_t kMaxControlOutput = 4;
constexpr std::uint32_t kControlHeader = 8;  // code and output length
constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;

struct ControlReply {
  std::uint32_t status = 0;
  std::uint32_t information = 0;
  std::vector<std::uint8_t> output;  // `information` bytes, at most 4
};

class ControlSocket {
 public:
  using Handler = std::function<ControlReply(std::uint32_t code, const std::vector<std::uint8_t>& input,
                                             std::uint32_t outputLength)>;
  using PeerCheck = std::function<bool(const ucred& peer)>;

  // Listens at `path` (an existing socket file there is replaced), a socket
  // file of mode 0666 whatever the umask; null and a reason when it cannot.
  static std::unique_ptr<ControlSocket> Listen(const std::string& path, Handler handler, PeerCheck check,
                                               std::string& error);
  // Stops listening, closes every connection, waits for their threads and
  // removes the socket file.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

 private:
  ControlSocket(std::string path, int listener, int wakeRead, int wakeWrite, Handler handler, PeerCheck check);
  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;  // guarded by mutex_
  };
  void AcceptLoop();
  void Serve(Connection* connection);

  const std::string path_;
  const int listener_;
  const int wakeRead_;
  const int wakeWrite_;
  const Handler handler_;
  const PeerCheck check_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

// Root, or a member of `group` (by primary or supplementary group).
bool RootOrGroupMember(const ucred& peer, const char* groupName);

// The driver's answer: the request sent to its control device, as the
// control device's link is opened by a client on the original system.
ControlReply DriverControl(std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outputLength);

// The client's side: one request on a new connection. False and a reason
// when no reply came.
bool SendControlRequest(const std::string& path, std::uint32_t code, const std::vector<std::uint8_t>& input,
                        std::uint32_t outputLength, ControlReply& reply, std::string& error);

}  // namespace qvl::qvlpwrd
