/*
 * Sends one control request to the daemon over a Unix stream socket and reads the reply, opening
 * one connection per request. A request is three little-endian words (length, code, output length)
 * followed by the input. A reply is a 12-byte header (size, status, information) followed by
 * information bytes of output. Each failure returns false with a message in error, and the socket
 * is closed on every path after it opens.
 */
#include "driver/qvlpwrd/control_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvl::qvlpwrd {

namespace {

// Writes the value low byte first: 0x01020304 becomes 04 03 02 01.
void PutU32(std::vector<std::uint8_t>& bytes, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads exactly `n` bytes; false at the end of the stream or an error.
bool ReadAll(int fd, std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, data, n);
    // An interrupted read is retried. A receive time-out returns -1 with EAGAIN, which ends the
    // loop with errno kept for the caller.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the
    // process.
    const ssize_t put = send(fd, data, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

bool FillSocketAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL, which the copy below includes.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "the socket path \"" + path + "\" is empty or too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool SendControlRequest(const std::string& path, std::uint32_t code, const std::vector<std::uint8_t>& input,
                        std::uint32_t outputLength, ControlReply& reply, std::string& error,
                        std::uint32_t maxOutput, int timeoutMs) {
  sockaddr_un address;
  if (!FillSocketAddress(path, address, error)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A daemon that does not answer (its queue of new clients full, or stuck)
  // ends the wait after the time-out; connect waits by the send time-out.
  timeval bound{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  }
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot reach " + path + ": " +
            (errno == EAGAIN || errno == EINPROGRESS ? std::string("no answer in time") : std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  std::vector<std::uint8_t> frame;
  // The first word is kControlHeader plus the input size.
  PutU32(frame, kControlHeader + static_cast<std::uint32_t>(input.size()));
  PutU32(frame, code);
  PutU32(frame, outputLength);
  frame.insert(frame.end(), input.begin(), input.end());
  std::uint8_t header[12];
  const bool sent = WriteAll(fd, frame.data(), frame.size());
  // A refused peer gets its answer before anything is read: read it even
  // when the request could not be sent whole.
  errno = 0;
  const bool answered = ReadAll(fd, header, sizeof header);
  if (!answered) {
    error = errno == EAGAIN                    ? "the daemon did not answer in time"
            : sent ? "the daemon closed the connection without a reply"
                   : "cannot send to " + path;
    close(fd);
    return false;
  }
  const std::uint32_t size = GetU32(header);
  reply.status = GetU32(header + 4);
  reply.information = GetU32(header + 8);
  // The size must count the status and information words plus the output: information 16 needs
  // size 24. maxOutput caps what is allocated.
  if (size != 8 + reply.information || reply.information > maxOutput) {
    error = "the daemon's reply is malformed";
    close(fd);
    return false;
  }
  reply.output.assign(reply.information, 0);
  const bool whole = ReadAll(fd, reply.output.data(), reply.output.size());
  close(fd);
  if (!whole) error = "the daemon's reply was cut short";
  return whole;
}

}  // namespace qvl::qvlpwrd
