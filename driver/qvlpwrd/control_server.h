// The control socket's connections, served by one poll loop: no thread per
// client, at most ControlLimits::maxConnections open at once, each closed
// after its idle time-out. When the process runs out of descriptors the loop
// stops accepting for a short back-off and keeps serving the clients it has.
//
// Time is read through `now` (milliseconds, monotonic), so a test drives the
// loop one Turn at a time under a clock of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "driver/qvlpwrd/control_socket.h"

namespace qvl::qvlpwrd {

// How long accept waits after the process ran out of descriptors.
constexpr std::int64_t kAcceptBackOffMs = 100;

class ControlServer {
 public:
  using Now = std::function<std::int64_t()>;

  // Serves `listener` (made non-blocking here; not closed by the server).
  ControlServer(int listener, ControlHandler handler, PeerCheck check, ControlLimits limits, Now now);
  // Closes every connection.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // One pass of the loop: waits for at most `waitMs` (0: not at all; -1: until
  // something happens or the next time-out or back-off ends), then serves
  // what is ready, closes what timed out and accepts new clients.
  void Turn(int waitMs);
  // Turns until Stop.
  void Run();
  // From any thread: Run returns at its next turn.
  void Stop();
  void SetLimits(ControlLimits limits);

  struct Counts {
    std::size_t open = 0;            // connections served now
    std::uint64_t accepted = 0;      // served at some time
    std::uint64_t refusedBusy = 0;   // answered "busy" at the limit
    std::uint64_t timedOut = 0;      // closed after the idle time-out
    std::uint64_t acceptFailed = 0;  // accept failures (each starts a back-off)
  };
  Counts counts() const;

 private:
  struct Connection {
    int fd = -1;
    std::vector<std::uint8_t> in;   // a frame being received
    std::vector<std::uint8_t> out;  // a reply being sent
    std::size_t sent = 0;
    bool closed = false;
    std::int64_t deadline = 0;
  };

  void Accept(std::int64_t now);
  void Receive(Connection& c, std::int64_t now);
  void Send(Connection& c, std::int64_t now);
  void Queue(Connection& c, const ControlReply& reply);
  static void Close(Connection& c);

  const int listener_;
  const ControlHandler handler_;
  const PeerCheck check_;
  const Now now_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // limits_ and counts_, read from other threads
  ControlLimits limits_;
  Counts counts_;
  std::int64_t acceptResumesAt_ = 0;
  std::vector<Connection> connections_;
};

}  // namespace qvl::qvlpwrd
