/*
 * Finds user-facing causes for iSCSI connection and login failures. ProbeConnectFailure resolves
 * the portal, makes its own non-blocking TCP connection bounded by a deadline, and maps the result
 * through ErrorText. LoginRejection takes the parenthesised number from the library's text and
 * names the known login statuses. ConnectionLossCause reads a socket's pending error. None of them
 * keeps state between calls.
 */
#include "platform/aspi/iscsi_failure.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvl::aspi {
namespace {

std::string ErrorText(int error) {
  switch (error) {
    case ECONNREFUSED: return "connection refused";
    case EHOSTUNREACH: return "no route to host";
    case ENETUNREACH: return "network unreachable";
    case ETIMEDOUT: return "no connection within the time bound";
    case ECONNRESET: return "connection reset by the target";
    case EPIPE: return "connection closed by the target";
    // Any other error number falls back to strerror's text.
    default: return std::strerror(error);
  }
}

// The "(NNN)" a login failure text ends its status with, or -1.
long LoginStatus(const std::string& text) {
  // The last '(' is used, so earlier parentheses do not matter: "...(515)" gives 515, while
  // "(abc)" or "()" gives -1.
  const std::size_t open = text.rfind('(');
  if (open == std::string::npos) return -1;
  char* end = nullptr;
  const long value = std::strtol(text.c_str() + open + 1, &end, 10);
  // end must stop on ')' and at least one digit must have been read.
  return end != nullptr && *end == ')' && end != text.c_str() + open + 1 ? value : -1;
}

}  // namespace

std::string ProbeConnectFailure(const IscsiTargetAddress& target, std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  // Only the first address getaddrinfo returns is tried.
  if (const int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found); rc != 0 || found == nullptr) {
    return rc == EAI_NONAME || rc == EAI_NODATA ? "host name not found" : std::string("cannot resolve the host: ") + gai_strerror(rc);
  }
  // ETIMEDOUT stays when the deadline passes, or poll fails, before the socket becomes writable.
  int error = ETIMEDOUT;
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    ::freeaddrinfo(found);
    return ErrorText(errno);
  }
  if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
    error = 0;
  } else if (errno != EINPROGRESS) {
    error = errno;
  } else {
    for (;;) {
      // Rounded up, so a remainder under 1 ms still waits once.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd pfd{fd, POLLOUT, 0};
      // Capped at 2^30 ms so the timeout fits poll's int.
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      socklen_t length = sizeof error;
      // Once the socket is writable, SO_ERROR says whether the connection succeeded (0) or why it
      // failed.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      break;
    }
  }
  ::close(fd);
  ::freeaddrinfo(found);
  return error == 0 ? "the target accepted the connection and then dropped it" : ErrorText(error);
}

std::string LoginRejection(const std::string& libraryText, bool withChap) {
  const long status = LoginStatus(libraryText);
  switch (status) {
    // With an account, status 0x0201 means the target refused that account; without one, it means
    // the target wants one.
    case 0x0201:
      return withChap ? "CHAP failed: the target refused the account" : "login rejected: the target wants a CHAP account";
    case 0x0202: return "login rejected: this initiator is not allowed to use the target";
    case 0x0203: return "login rejected: the target has no target of that name";
    case 0x0204: return "login rejected: the target has been removed";
    case 0x0300:
    case 0x0301:
    case 0x0302: return "login rejected: the target is out of resources";
    default: break;
  }
  // Other numeric statuses are shown in hex: 517 gives "login rejected (login status 0205h)".
  if (status >= 0) {
    char text[64];
    std::snprintf(text, sizeof text, "login rejected (login status %04lXh)", status);
    return text;
  }
  // No number could be read from the text.
  return withChap ? "login rejected (check the CHAP account)" : "login rejected";
}

std::string ConnectionLossCause(int fd) {
  if (fd >= 0) {
    int error = 0;
    socklen_t length = sizeof error;
    // A failed getsockopt or an error of zero falls through to the peer having closed the
    // connection.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) return ErrorText(error);
  }
  return "the target closed the connection";
}

}  // namespace qvl::aspi
