#include "driver/qvlpwrd/control_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "driver/qvlpwrd/control_server.h"

namespace qvl::qvlpwrd {

namespace {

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
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = send(fd, data, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool FillAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "the socket path \"" + path + "\" is empty or too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::unique_ptr<SocketClaim> SocketClaim::Take(const std::string& path, std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path, address, error)) return nullptr;
  // The lock settles two daemons that start together; the probe below finds
  // one that holds no lock (an older program, another lock file).
  const std::string lockPath = path + ".lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    error = "cannot open " + lockPath + ": " + std::strerror(errno);
    return nullptr;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    error = "another qvlpwrd runs already on " + path;
    close(lock);
    return nullptr;
  }
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      error = path + " exists and is not a socket; it is left as it is";
      close(lock);
      return nullptr;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answers = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (answers) {
      error = "another qvlpwrd answers already on " + path;
      close(lock);
      return nullptr;
    }
    // Nobody answers: a socket file left by a daemon that ended.
    unlink(path.c_str());
  }
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    close(lock);
    return nullptr;
  }
  // Anyone may connect: the peer's credentials are the gate (checked on each
  // connection), not the file's mode, which the umask would otherwise narrow
  // to root's alone. Until the mode is set, only the owner can connect.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(listener, 64) != 0) {
    error = "cannot listen at " + path + ": " + std::strerror(errno);
    close(listener);
    close(lock);
    return nullptr;
  }
  return std::unique_ptr<SocketClaim>(new SocketClaim(path, listener, lock));
}

SocketClaim::~SocketClaim() {
  close(listener_);
  unlink(path_.c_str());
  // Released last: a daemon that starts now finds no socket file of ours.
  close(lock_);
}

std::unique_ptr<ControlSocket> ControlSocket::Listen(const std::string& path, Handler handler, PeerCheck check,
                                                     std::string& error, ControlLimits limits) {
  std::unique_ptr<SocketClaim> claim = SocketClaim::Take(path, error);
  if (claim == nullptr) return nullptr;
  return std::make_unique<ControlSocket>(std::move(claim), std::move(handler), std::move(check), limits);
}

ControlSocket::ControlSocket(std::unique_ptr<SocketClaim> claim, Handler handler, PeerCheck check,
                             ControlLimits limits)
    : claim_(std::move(claim)) {
  server_ = std::make_unique<ControlServer>(claim_->listener(), std::move(handler), std::move(check), limits, [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  });
  thread_ = std::thread([s = server_.get()] { s->Run(); });
}

ControlSocket::~ControlSocket() {
  server_->Stop();
  thread_.join();
  server_.reset();
  claim_.reset();
}

void ControlSocket::SetLimits(ControlLimits limits) { server_->SetLimits(limits); }

bool RootOrGroupMember(const ucred& peer, const char* groupName) {
  if (peer.uid == 0) return true;
  struct group* entry = nullptr;
  struct group storage;
  std::vector<char> buffer(16384);
  if (getgrnam_r(groupName, &storage, buffer.data(), buffer.size(), &entry) != 0 || entry == nullptr) return false;
  const gid_t wanted = entry->gr_gid;
  if (peer.gid == wanted) return true;
  passwd* user = nullptr;
  passwd userStorage;
  std::vector<char> userBuffer(16384);
  if (getpwuid_r(peer.uid, &userStorage, userBuffer.data(), userBuffer.size(), &user) != 0 || user == nullptr) {
    return false;
  }
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

bool SendControlRequest(const std::string& path, std::uint32_t code, const std::vector<std::uint8_t>& input,
                        std::uint32_t outputLength, ControlReply& reply, std::string& error,
                        std::uint32_t maxOutput, int timeoutMs) {
  sockaddr_un address;
  if (!FillAddress(path, address, error)) return false;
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
