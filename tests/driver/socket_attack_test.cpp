// The control socket under attack, one row each: it must go on answering
// the clients it may serve, with its descriptors, threads and memory
// bounded. The poll loop is driven one turn at a time under a clock of the
// test's own, so a time-out or a back-off passes without a wait.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "driver/qvlpwrd/control_server.h"
#include "driver/qvlpwrd/control_socket.h"
#include "support/temp_dir.h"

namespace qvl::qvlpwrd {
namespace {

constexpr std::uint32_t kEcho = 0x12345678;

std::vector<std::uint8_t> Frame(std::uint32_t code, std::vector<std::uint8_t> input = {}) {
  std::vector<std::uint8_t> frame;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(kControlHeader + static_cast<std::uint32_t>(input.size()));
  put(code);
  put(0);
  frame.insert(frame.end(), input.begin(), input.end());
  return frame;
}

std::size_t CountEntries(const char* folder) {
  std::size_t n = 0;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

std::size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// The rows below are functions of their own; they use the fixture's parts.
class SocketAttackTest : public ::testing::Test {
 public:
  void Serve(ControlLimits limits) {
    std::string error;
    claim_ = SocketClaim::Take(path_, error);
    ASSERT_NE(claim_, nullptr) << error;
    server_ = std::make_unique<ControlServer>(
        claim_->listener(),
        [this](std::uint32_t code, const std::vector<std::uint8_t>&, std::uint32_t) {
          ++handled_;
          return ControlReply{0, 4, {static_cast<std::uint8_t>(code), 0, 0, 0}};
        },
        [](const ucred&) { return true; }, limits, [this] { return now_; });
  }
  void TearDown() override {
    for (int fd : clients_) close(fd);
    server_.reset();
    claim_.reset();
  }

  // A client connected to the socket (not yet accepted), or -1.
  int Connect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval bound{5, 0};  // a broken server fails the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    clients_.push_back(fd);
    return fd;
  }
  void Hangup(int fd) {
    std::erase(clients_, fd);
    close(fd);
  }
  void Turn() { server_->Turn(0); }

  // What the server has sent to `fd` so far, without waiting.
  static std::vector<std::uint8_t> Pending(int fd) {
    std::vector<std::uint8_t> bytes(64);
    const ssize_t n = recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  }
  // True when the server closed `fd`: end of stream, nothing before it.
  static bool ClosedByServer(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }
  // A request on an accepted connection, answered within this one turn.
  bool Answered(int fd, std::uint8_t code) {
    const std::vector<std::uint8_t> frame = Frame(code);
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return false;
    Turn();
    return Pending(fd) == std::vector<std::uint8_t>{12, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, code, 0, 0, 0};
  }
  static std::uint32_t RefusalStatus(const std::vector<std::uint8_t>& reply) {
    if (reply.size() != 12) return 0;
    return static_cast<std::uint32_t>(reply[4]) | reply[5] << 8 | reply[6] << 16 |
           static_cast<std::uint32_t>(reply[7]) << 24;
  }

  test::TempDir dir_;
  std::string path_ = dir_.File("QVLPWR");
  std::int64_t now_ = 1'000'000;
  int handled_ = 0;
  std::unique_ptr<SocketClaim> claim_;
  std::unique_ptr<ControlServer> server_;
  std::vector<int> clients_;
};

struct Attack {
  const char* name;
  std::function<void(SocketAttackTest&)> run;
  friend void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }
};

class SocketAttackRowTest : public SocketAttackTest, public ::testing::WithParamInterface<Attack> {};

void DescriptorsExhaustedThenFreed(SocketAttackTest& t);
void ConnectionLimitReachedThenFreed(SocketAttackTest& t);
void StalledHalfFrame(SocketAttackTest& t);
void TenThousandConnectAndCloseCycles(SocketAttackTest& t);

TEST_P(SocketAttackRowTest, KeepsAnsweringTheClientsItServes) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Attacks, SocketAttackRowTest,
                         ::testing::Values(Attack{"DescriptorsExhaustedThenFreed", DescriptorsExhaustedThenFreed},
                                           Attack{"ConnectionLimitReachedThenFreed", ConnectionLimitReachedThenFreed},
                                           Attack{"StalledHalfFrame", StalledHalfFrame},
                                           Attack{"TenThousandConnectAndCloseCycles",
                                                  TenThousandConnectAndCloseCycles}),
                         [](const ::testing::TestParamInfo<Attack>& info) { return info.param.name; });

// The process's descriptors are used up while a client waits to be
// accepted: the loop backs off instead of retrying at once, the client it
// serves already is answered meanwhile, and the waiting one is served within
// a second of descriptors being free again.
struct Exhaustion {
  rlimit saved{};
  std::vector<int> filler;
  explicit Exhaustion(std::size_t headroom) {
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = CountEntries("/proc/self/fd") + headroom;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(2)) >= 0;) filler.push_back(fd);
  }
  void Free() {
    for (int fd : filler) close(fd);
    filler.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
  }
  ~Exhaustion() { Free(); }
};

void DescriptorsExhaustedThenFreed(SocketAttackTest& t) {
  t.Serve({});
  const int served = t.Connect();
  t.Turn();
  const int waiting = t.Connect();
  ASSERT_GE(waiting, 0);
  {
    Exhaustion exhaustion(16);
    ASSERT_FALSE(exhaustion.filler.empty());
    for (int turn = 0; turn < 50; ++turn) t.Turn();
    EXPECT_EQ(t.server_->counts().acceptFailed, 1u) << "one failure, then a back-off: no spinning";
    EXPECT_TRUE(t.Answered(served, 7)) << "a client served already is answered meanwhile";
    exhaustion.Free();
    const std::int64_t freed = t.now_;
    while (t.server_->counts().accepted < 2 && t.now_ - freed <= 1000) {
      t.now_ += 10;
      t.Turn();
    }
    EXPECT_LE(t.now_ - freed, 1000) << "served again within a second";
  }
  EXPECT_TRUE(t.Answered(waiting, 8));
  EXPECT_EQ(t.server_->counts().open, 2u);
}

// At the limit a new client gets one clear refusal and is closed; once a
// served client hangs up, the next new one is served.
void ConnectionLimitReachedThenFreed(SocketAttackTest& t) {
  t.Serve({3, 10'000});
  std::vector<int> served;
  for (int i = 0; i < 3; ++i) served.push_back(t.Connect());
  t.Turn();
  const int refused = t.Connect();
  t.Turn();
  const std::vector<std::uint8_t> reply = SocketAttackTest::Pending(refused);
  EXPECT_EQ(SocketAttackTest::RefusalStatus(reply), kStatusRequestNotAccepted);
  EXPECT_TRUE(SocketAttackTest::ClosedByServer(refused));
  for (int fd : served) EXPECT_TRUE(t.Answered(fd, 1));

  t.Hangup(served[0]);
  const int next = t.Connect();
  t.Turn();
  EXPECT_TRUE(t.Answered(next, 2)) << "served as soon as a place is free";
  EXPECT_EQ(t.server_->counts().refusedBusy, 1u);
}

// Half a frame, then silence: the connection is closed when its idle time
// runs out, and not before.
void StalledHalfFrame(SocketAttackTest& t) {
  t.Serve({8, 10'000});
  const int stalled = t.Connect();
  const int steady = t.Connect();
  t.Turn();
  const std::vector<std::uint8_t> frame = Frame(kEcho, std::vector<std::uint8_t>(24, 0));
  ASSERT_EQ(send(stalled, frame.data(), 10, MSG_NOSIGNAL), 10);
  t.Turn();
  t.now_ += 9'999;
  EXPECT_TRUE(t.Answered(steady, 3));
  EXPECT_FALSE(SocketAttackTest::ClosedByServer(stalled));
  t.now_ += 1;
  t.Turn();
  EXPECT_TRUE(SocketAttackTest::ClosedByServer(stalled));
  EXPECT_EQ(t.server_->counts().timedOut, 1u);
  EXPECT_EQ(t.server_->counts().open, 1u) << "the steady client's own time runs from its last request";
}

// Clients that connect and go away at once leave nothing behind.
void TenThousandConnectAndCloseCycles(SocketAttackTest& t) {
  t.Serve({});
  const std::size_t descriptors = CountEntries("/proc/self/fd");
  for (int i = 0; i < 10'000; ++i) {
    const int fd = t.Connect();
    ASSERT_GE(fd, 0) << "cycle " << i;
    t.Hangup(fd);
    t.Turn();
    ASSERT_LE(t.server_->counts().open, 2u) << "cycle " << i;
  }
  t.Turn();
  t.Turn();
  EXPECT_EQ(t.server_->counts().open, 0u);
  EXPECT_EQ(t.server_->counts().accepted, 10'000u);
  EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
  const int last = t.Connect();
  t.Turn();
  EXPECT_TRUE(t.Answered(last, 4));
}

// 2000 idle clients of the served socket, on its own thread: one thread
// serves them all, the first ones up to the limit are held, every other one
// is told no and closed, and the memory stays bounded.
TEST_F(SocketAttackTest, TwoThousandIdleConnectionsTakeOneThreadAndBoundedMemory) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 4500) GTEST_SKIP() << "2000 clients need 4500 descriptors; the hard limit is " << limit.rlim_max;
  const rlimit saved = limit;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const std::size_t threads = CountEntries("/proc/self/task");
  const std::size_t residentBefore = ResidentKiB();
  {
    std::string error;
    auto socket = ControlSocket::Listen(
        path_, [](std::uint32_t, const std::vector<std::uint8_t>&, std::uint32_t) { return ControlReply{}; },
        [](const ucred&) { return true; }, error);
    ASSERT_NE(socket, nullptr) << error;
    const ControlLimits limits;
    std::size_t refused = 0;
    for (int i = 0; i < 2000; ++i) {
      const int fd = Connect();
      ASSERT_GE(fd, 0) << "client " << i;
      if (static_cast<unsigned>(i) < limits.maxConnections) continue;
      // Accepted in order: this client's refusal means all before it were
      // taken in.
      std::uint8_t reply[12];
      ASSERT_EQ(recv(fd, reply, sizeof reply, MSG_WAITALL), 12) << "client " << i;
      refused += RefusalStatus({reply, reply + 12}) == kStatusRequestNotAccepted;
      Hangup(fd);
    }
    EXPECT_EQ(refused, 2000u - limits.maxConnections);
    const ControlServer::Counts counts = socket->server().counts();
    EXPECT_EQ(counts.open, limits.maxConnections);
    // The server's one thread; ThreadSanitizer may start a thread of its own
    // meanwhile. A thread per connection would be 2000 more.
    EXPECT_LE(CountEntries("/proc/self/task"), threads + 2) << "one thread for every connection";
    EXPECT_GE(CountEntries("/proc/self/task"), threads + 1);
    EXPECT_LT(ResidentKiB(), residentBefore + 32 * 1024) << "KiB resident";
  }
  setrlimit(RLIMIT_NOFILE, &saved);
}

// Who may take the socket's path: one daemon at a time, a file left by a
// daemon that ended is replaced, anything else is left alone.
TEST(SocketClaimTest, OneDaemonPerSocket) {
  struct Case {
    const char* name;
    // Returns a descriptor to close at the end, or -1.
    std::function<int(const std::string& path, std::unique_ptr<SocketClaim>& first)> before;
    bool taken;
    const char* says;
  };
  const Case cases[] = {
      {"NothingThere", [](const std::string&, std::unique_ptr<SocketClaim>&) { return -1; }, true, ""},
      {"ALiveDaemonAnswers",
       [](const std::string& path, std::unique_ptr<SocketClaim>& first) {
         std::string error;
         first = SocketClaim::Take(path, error);
         return -1;
       },
       false, "another qvlpwrd runs already on"},
      {"ADaemonWithoutTheLockAnswers",
       [](const std::string& path, std::unique_ptr<SocketClaim>&) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         listen(fd, 1);  // open until the end, for the probe to reach
         return fd;
       },
       false, "another qvlpwrd answers already on"},
      {"ASocketFileNobodyAnswers",
       [](const std::string& path, std::unique_ptr<SocketClaim>&) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         close(fd);
         return -1;
       },
       true, ""},
      {"ARegularFile", [](const std::string& path, std::unique_ptr<SocketClaim>&) {
         std::ofstream(path) << "keep";
         return -1;
       },
       false, "is not a socket; it is left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.File("QVLPWR");
    std::unique_ptr<SocketClaim> first;
    const int held = c.before(path, first);
    std::string error;
    std::unique_ptr<SocketClaim> claim = SocketClaim::Take(path, error);
    EXPECT_EQ(claim != nullptr, c.taken) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    if (!c.taken) {
      EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    }
    if (std::string(c.name) == "ARegularFile") {
      std::string kept;
      std::ifstream(path) >> kept;
      EXPECT_EQ(kept, "keep");
    }
    if (first != nullptr) {
      struct stat st {};
      EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the first daemon's socket file stays";
    }
    if (held >= 0) close(held);
  }
}

}  // namespace
}  // namespace qvl::qvlpwrd
