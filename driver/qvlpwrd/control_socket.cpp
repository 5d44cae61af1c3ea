/*
 * Claims a socket path for one daemon and serves it on a thread of its own. SocketClaim::Take
 * refuses a path that a live daemon holds, checking first with a lock file beside the socket and
 * then with a connect probe. It then binds and listens, and the claim keeps both descriptors until
 * it is destroyed. ControlSocket builds a ControlServer on the claimed listener, gives it a
 * steady-clock millisecond clock and runs its loop on a thread. On destruction it stops and joins
 * that thread before it releases the server and then the claim. RootOrGroupMember is a peer check:
 * root, the peer's own gid, or any group listed for the peer's user name.
 */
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


}  // namespace

// The steps run in a fixed order: fit the address, lock, inspect the path, then bind. Each failure
// after the lock is opened closes the lock again, so a refused daemon holds nothing.
std::unique_ptr<SocketClaim> SocketClaim::Take(const std::string& path, std::string& error) {
  sockaddr_un address;
  if (!FillSocketAddress(path, address, error)) return nullptr;
  // The lock settles two daemons that start together; the probe below finds
  // one that holds no lock (an older program, another lock file).
  const std::string lockPath = path + ".lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    error = "cannot open " + lockPath + ": " + std::strerror(errno);
    return nullptr;
  }
  // LOCK_NB fails at once instead of waiting. A successful lock is held through `lock_` for the
  // whole life of the claim.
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
    // A successful connect is taken to mean a daemon is serving the file. Any other outcome treats
    // the file as left over, and it is unlinked.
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

// The listener and socket file go before the lock. A daemon that starts meanwhile is held at the
// lock and never probes a file that is half removed.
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
  // Milliseconds from steady_clock, which ControlServer needs so that deadlines survive changes to
  // the wall clock.
  server_ = std::make_unique<ControlServer>(claim_->listener(), std::move(handler), std::move(check), limits, [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  });
  // The thread keeps a raw pointer to the server. This works because the destructor joins the
  // thread before `server_` is reset.
  thread_ = std::thread([s = server_.get()] { s->Run(); });
}

ControlSocket::~ControlSocket() {
  // Stop writes to the server's wake pipe, so a poll waiting with no time-out returns and Run sees
  // the flag. Only after the join do the server's destructor close connections and the claim
  // unlink the file.
  server_->Stop();
  thread_.join();
  server_.reset();
  claim_.reset();
}

void ControlSocket::SetLimits(ControlLimits limits) { server_->SetLimits(limits); }

bool RootOrGroupMember(const ucred& peer, const char* groupName) {
  // uid 0 is accepted before any group lookup. For every other peer, a failed lookup or a group
  // that does not exist refuses.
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
  // getgrouplist reports the number it needs when 64 slots are too few. Example: a user in 70
  // groups fails the first call with count set to 70, and the second call then fills 70 slots. The
  // final resize trims the list to the count actually filled, and that list includes the user's
  // passwd primary group.
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

}  // namespace qvl::qvlpwrd
