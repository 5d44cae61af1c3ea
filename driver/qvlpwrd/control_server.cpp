#include "driver/qvlpwrd/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace qvl::qvlpwrd {

namespace {

// At most this many clients are taken in one turn, so that those already
// served are not kept waiting by a crowd at the door.
constexpr int kAcceptsPerTurn = 64;

void PutU32(std::vector<std::uint8_t>& bytes, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::vector<std::uint8_t> ReplyFrame(const ControlReply& reply) {
  const std::uint32_t outputBytes = std::min<std::uint32_t>(
      {reply.information, static_cast<std::uint32_t>(reply.output.size()), kMaxReplyOutput});
  std::vector<std::uint8_t> frame;
  frame.reserve(12 + outputBytes);
  PutU32(frame, 8 + outputBytes);
  PutU32(frame, reply.status);
  PutU32(frame, outputBytes);
  frame.insert(frame.end(), reply.output.begin(), reply.output.begin() + outputBytes);
  return frame;
}

// A refusal on a new connection: its 12 bytes always fit an empty socket
// buffer, so one send never blocks; then the connection is closed.
void RefuseAndClose(int fd, std::uint32_t status) {
  const std::vector<std::uint8_t> frame = ReplyFrame(ControlReply{status, 0, {}});
  (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

}  // namespace

ControlServer::ControlServer(int listener, ControlHandler handler, PeerCheck check, ControlLimits limits, Now now)
    : listener_(listener), handler_(std::move(handler)), check_(std::move(check)), now_(std::move(now)),
      limits_(limits) {
  fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
  }
}

ControlServer::~ControlServer() {
  for (Connection& c : connections_) Close(c);
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

void ControlServer::Stop() {
  stopping_ = true;
  const char stop = 1;
  while (write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
  }
}

void ControlServer::SetLimits(ControlLimits limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

ControlServer::Counts ControlServer::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void ControlServer::Run() {
  while (!stopping_) Turn(-1);
}

void ControlServer::Turn(int waitMs) {
  std::int64_t now = now_();
  const bool accepting = now >= acceptResumesAt_;
  std::vector<pollfd> fds;
  fds.reserve(connections_.size() + 2);
  fds.push_back({wakeRead_, POLLIN, 0});
  fds.push_back({accepting ? listener_ : -1, POLLIN, 0});
  // The next moment something is due without the socket's help.
  std::int64_t due = accepting ? std::numeric_limits<std::int64_t>::max() : acceptResumesAt_;
  for (const Connection& c : connections_) {
    // One request at a time: nothing more is read while a reply is unsent.
    const short events = c.out.empty() ? POLLIN : POLLOUT;
    fds.push_back({c.fd, events, 0});
    due = std::min(due, c.deadline);
  }
  int timeout = waitMs;
  if (due != std::numeric_limits<std::int64_t>::max()) {
    const std::int64_t untilDue = std::clamp<std::int64_t>(due - now, 0, std::numeric_limits<int>::max());
    timeout = waitMs < 0 ? static_cast<int>(untilDue) : std::min<int>(waitMs, static_cast<int>(untilDue));
  }
  if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
  now = now_();

  if (fds[0].revents != 0) {
    char drain[16];
    while (read(wakeRead_, drain, sizeof drain) > 0) {
    }
  }
  // Served first, so a client that hung up frees its place before the next
  // one is counted against the limit.
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    Connection& c = connections_[i];
    const short revents = fds[i + 2].revents;
    if (revents == 0) continue;
    if (!c.out.empty()) {
      if (revents & (POLLOUT | POLLERR | POLLHUP)) Send(c, now);
    } else {
      Receive(c, now);
    }
  }
  std::uint64_t expired = 0;
  for (Connection& c : connections_) {
    if (!c.closed && now >= c.deadline) {
      Close(c);
      ++expired;
    }
  }
  // Finished connections are closed here, whatever accept does next.
  std::erase_if(connections_, [](const Connection& c) { return c.closed; });
  {
    std::lock_guard lock(mutex_);
    counts_.timedOut += expired;
    counts_.open = connections_.size();
  }
  if (accepting && (fds[1].revents & POLLIN)) Accept(now);
}

void ControlServer::Accept(std::int64_t now) {
  for (int n = 0; n < kAcceptsPerTurn; ++n) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors (EMFILE, ENFILE) or memory: the listener stays
      // ready, so retrying at once would spin. Those served go on meanwhile.
      std::lock_guard lock(mutex_);
      ++counts_.acceptFailed;
      acceptResumesAt_ = now + kAcceptBackOffMs;
      return;
    }
    ControlLimits limits;
    {
      std::lock_guard lock(mutex_);
      limits = limits_;
    }
    if (connections_.size() >= limits.maxConnections) {
      RefuseAndClose(fd, kStatusRequestNotAccepted);
      std::lock_guard lock(mutex_);
      ++counts_.refusedBusy;
      continue;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer;
    if (!known || !check_(peer)) {
      RefuseAndClose(fd, kStatusAccessDenied);
      continue;
    }
    Connection c;
    c.fd = fd;
    c.deadline = now + limits.idleTimeoutMs;
    c.in.reserve(4 + kControlHeader + kMaxControlInput);
    connections_.push_back(std::move(c));
    std::lock_guard lock(mutex_);
    ++counts_.accepted;
    counts_.open = connections_.size();
  }
}

void ControlServer::Receive(Connection& c, std::int64_t now) {
  // Only the bytes of the frame under way are read: a length first, then
  // the body it announces; at most one request is answered at a time.
  for (;;) {
    std::size_t want = 4;
    if (c.in.size() >= 4) want = 4 + GetU32(c.in.data());
    std::uint8_t buffer[4 + kControlHeader + kMaxControlInput];
    const ssize_t got = read(c.fd, buffer, want - c.in.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      Close(c);
      return;
    }
    c.in.insert(c.in.end(), buffer, buffer + got);
    {
      std::lock_guard lock(mutex_);
      c.deadline = now + limits_.idleTimeoutMs;
    }
    if (c.in.size() == 4) {
      const std::uint32_t size = GetU32(c.in.data());
      if (size < kControlHeader || size > kControlHeader + kMaxControlInput) {
        Close(c);
        return;
      }
      continue;
    }
    if (c.in.size() < 4 + GetU32(c.in.data())) continue;
    break;
  }
  const std::uint32_t code = GetU32(c.in.data() + 4);
  const std::uint32_t outputLength = GetU32(c.in.data() + 8);
  if (outputLength > kMaxControlOutput) {
    Close(c);
    return;
  }
  const std::vector<std::uint8_t> input(c.in.begin() + 4 + kControlHeader, c.in.end());
  c.in.clear();
  Queue(c, handler_(code, input, outputLength));
  Send(c, now);
}

void ControlServer::Queue(Connection& c, const ControlReply& reply) {
  c.out = ReplyFrame(reply);
  c.sent = 0;
}

void ControlServer::Send(Connection& c, std::int64_t now) {
  while (c.sent < c.out.size()) {
    const ssize_t put = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (put <= 0) {
      Close(c);
      return;
    }
    c.sent += static_cast<std::size_t>(put);
    std::lock_guard lock(mutex_);
    c.deadline = now + limits_.idleTimeoutMs;
  }
  c.out.clear();
  c.out.shrink_to_fit();  // a status reply may be large; an idle client keeps nothing
  c.sent = 0;
}

void ControlServer::Close(Connection& c) {
  if (c.closed) return;
  shutdown(c.fd, SHUT_RDWR);
  close(c.fd);
  c.closed = true;
}

}  // namespace qvl::qvlpwrd
