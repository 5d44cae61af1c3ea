#include "driver/qvlpwrd/control_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

bool WriteReply(int fd, const ControlReply& reply) {
  std::vector<std::uint8_t> frame;
  const std::uint32_t outputBytes = std::min<std::uint32_t>(
      {reply.information, static_cast<std::uint32_t>(reply.output.size()), kMaxControlOutput});
  PutU32(frame, 8 + outputBytes);
  PutU32(frame, reply.status);
  PutU32(frame, outputBytes);
  frame.insert(frame.end(), reply.output.begin(), reply.output.begin() + outputBytes);
  return WriteAll(fd, frame.data(), frame.size());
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

std::unique_ptr<ControlSocket> ControlSocket::Listen(const std::string& path, Handler handler, PeerCheck check,
                                                     std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path, address, error)) return nullptr;
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    return nullptr;
  }
  unlink(path.c_str());
  int wake[2];
  // Anyone may connect: the peer's credentials are the gate (checked on each
  // connection), not the file's mode, which the umask would otherwise narrow
  // to root's alone. Until the mode is set, only the owner can connect.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(listener, 16) != 0 || pipe2(wake, O_CLOEXEC) != 0) {
    error = "cannot listen at " + path + ": " + std::strerror(errno);
    close(listener);
    return nullptr;
  }
  std::unique_ptr<ControlSocket> socket(
      new ControlSocket(path, listener, wake[0], wake[1], std::move(handler), std::move(check)));
  socket->acceptor_ = std::thread([s = socket.get()] { s->AcceptLoop(); });
  return socket;
}

ControlSocket::ControlSocket(std::string path, int listener, int wakeRead, int wakeWrite, Handler handler,
                             PeerCheck check)
    : path_(std::move(path)),
      listener_(listener),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite),
      handler_(std::move(handler)),
      check_(std::move(check)) {}

ControlSocket::~ControlSocket() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& c : connections_) shutdown(c->fd, SHUT_RDWR);
  }
  const char stop = 1;
  while (write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& c : connections_) {
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
  }
  close(listener_);
  close(wakeRead_);
  close(wakeWrite_);
  unlink(path_.c_str());
}

void ControlSocket::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Connections that ended are let go here.
    std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) {
      if (!c->done) return false;
      c->thread.join();
      close(c->fd);
      return true;
    });
    if (stopping_) {
      close(fd);
      return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->thread = std::thread([this, c = connection.get()] { Serve(c); });
    connections_.push_back(std::move(connection));
  }
}

void ControlSocket::Serve(Connection* connection) {
  const int fd = connection->fd;
  ucred peer{};
  socklen_t length = sizeof peer;
  const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer;
  if (!known || !check_(peer)) {
    WriteReply(fd, ControlReply{kStatusAccessDenied, 0, {}});
  } else {
    for (;;) {
      std::uint8_t header[4];
      if (!ReadAll(fd, header, sizeof header)) break;
      const std::uint32_t size = GetU32(header);
      if (size < kControlHeader || size > kControlHeader + kMaxControlInput) break;
      std::vector<std::uint8_t> body(size);
      if (!ReadAll(fd, body.data(), body.size())) break;
      const std::uint32_t code = GetU32(body.data());
      const std::uint32_t outputLength = GetU32(body.data() + 4);
      if (outputLength > kMaxControlOutput) break;
      const std::vector<std::uint8_t> input(body.begin() + kControlHeader, body.end());
      if (!WriteReply(fd, handler_(code, input, outputLength))) break;
    }
  }
  // The connection ends here; its file is closed when the thread is joined.
  shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  connection->done = true;
}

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
                        std::uint32_t outputLength, ControlReply& reply, std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path, address, error)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot reach " + path + ": " + std::strerror(errno);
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
  const bool answered = ReadAll(fd, header, sizeof header);
  if (!answered) {
    error = sent ? "the daemon closed the connection without a reply" : "cannot send to " + path;
    close(fd);
    return false;
  }
  const std::uint32_t size = GetU32(header);
  reply.status = GetU32(header + 4);
  reply.information = GetU32(header + 8);
  if (size != 8 + reply.information || reply.information > kMaxControlOutput) {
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
