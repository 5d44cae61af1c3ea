// The control socket of qvlpwrd over a running driver: who may use it, and
// what a bad frame does to the connection that sent it and to the others.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "driver/qvlpwrd/control_socket.h"
#include "tests/driver/driver_fixture.h"

namespace qvl::driver_test {
namespace {

using qvlpwrd::ControlReply;
using qvlpwrd::ControlSocket;

// Builds one request as raw bytes, each field in 4 little-endian bytes (put writes the low byte
// first, so 0x330 becomes 30 03 00 00): a length, the code, the output length, then the input. For
// an empty input the frame is 12 bytes long and its length field says 8.
std::vector<UCHAR> Frame(ULONG code, ULONG outputLength, const std::vector<UCHAR>& input) {
  std::vector<UCHAR> frame;
  auto put = [&](ULONG v) {
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<UCHAR>(v >> (8 * i)));
  };
  // The length counts the code and output-length fields (8 bytes) plus the input, but not the 4
  // bytes of the length field itself.
  put(8 + static_cast<ULONG>(input.size()));
  put(code);
  put(outputLength);
  frame.insert(frame.end(), input.begin(), input.end());
  return frame;
}

class ControlSocketTest : public DriverTest {
 protected:
  // Turns power management on, gives disk 0:0:0:0 a SpinDown of 10 and boots one adapter at 0x330
  // with a disk. The tests below expect an idle limit of 600 from this setting. Clearing the trace
  // afterwards leaves Cdbs() with only what the test itself causes.
  void SetUp() override {
    SetGlobal("GlobalPowerEnable", 1);
    Set(DeviceKey(0, 0, 0, 0), "SpinDown", 10);
    ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330")})), STATUS_SUCCESS);
    machine_->trace().Clear();  // the start's own question to the disk
  }

  // Listens on path_ with a handler that counts each call in handled_ before passing it to
  // DriverControl. The peer check decides which connections are served at all. A failed ASSERT
  // here ends only Open, but gtest still marks the test as failed.
  void Open(ControlSocket::PeerCheck check) {
    std::string error;
    socket_ = ControlSocket::Listen(
        path_,
        [this](std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outputLength) {
          ++handled_;
          return qvlpwrd::DriverControl(code, input, outputLength);
        },
        std::move(check), error);
    ASSERT_NE(socket_, nullptr) << error;
  }

  // One request through the daemon's own client function. If sending fails, an EXPECT failure is
  // recorded and the default-built reply comes back.
  ControlReply Request(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength) {
    ControlReply reply;
    std::string error;
    EXPECT_TRUE(qvlpwrd::SendControlRequest(path_, code, input, outputLength, reply, error)) << error;
    return reply;
  }

  // A raw connection, for tests that write bytes themselves. Because the address is
  // zero-initialised and strncpy copies at most size - 1 bytes, the path always ends with a
  // terminator.
  int Connect() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // The reply to one frame on an open connection, or nothing when the
  // daemon closed it.
  static std::vector<UCHAR> Exchange(int fd, const std::vector<UCHAR>& bytes) {
    // With no bytes given, nothing is sent and the call only reads. A caller uses this to see
    // whether the daemon closed the connection.
    if (!bytes.empty()) {
      EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    std::vector<UCHAR> reply(64);
    std::size_t have = 0;
    // Reads until end of file or error, or until the first 4 bytes plus the 16-bit little-endian
    // length in bytes 0-1 have all arrived. A length of 12 therefore ends the loop at 16 bytes.
    for (;;) {
      const ssize_t n = read(fd, reply.data() + have, reply.size() - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      if (have >= 4 && have >= 4u + (reply[0] | static_cast<std::size_t>(reply[1]) << 8)) break;
    }
    reply.resize(have);
    return reply;
  }

  // dir_ is declared before path_, so it is built first; path_'s initialiser needs it.
  test::TempDir dir_;
  std::string path_ = dir_.File("qvlpwr.sock");
  // The handler increments this and the test reads it, so it is atomic.
  std::atomic<int> handled_{0};
  std::unique_ptr<ControlSocket> socket_;
};

// The check records the peer's pid and lets in only the test's own uid, so the same connection
// proves both that credentials reach the check and that they are the caller's.
TEST_F(ControlSocketTest, APermittedPeerReadsAndSetsTheStateAndItsCredentialsAreChecked) {
  std::atomic<pid_t> seenPid{0};
  Open([&](const ucred& peer) {
    seenPid = peer.pid;
    return peer.uid == getuid();
  });
  ControlReply state = Request(IOCTL_PWR_GET_STATE, ControlRecord(0, 0, 0), 4);
  EXPECT_EQ(state.status, 0u);
  EXPECT_EQ(state.information, 4u);
  EXPECT_EQ(state.output, (std::vector<std::uint8_t>{PWR_ACTIVE, 0, 0, 0}));
  // The pid the check saw is this process, because the test itself is the client.
  EXPECT_EQ(seenPid.load(), getpid());
  EXPECT_EQ(Cdbs(), std::vector<std::string>{}) << "reading the state sends the disk nothing";

  EXPECT_EQ(Request(IOCTL_PWR_SET_STATE, ControlRecord(PWR_UNMANAGED, 0, 0), 0).status, 0u);
  EXPECT_EQ(StateOf(DiskExtension(0)), PWR_UNMANAGED);

  // A short record goes to the driver as it came, and is refused there.
  std::vector<UCHAR> shortRecord = ControlRecord(0, 1, 5);
  shortRecord.resize(20);
  EXPECT_EQ(Request(IOCTL_PWR_SET_SPINDOWN, shortRecord, 0).status, static_cast<std::uint32_t>(STATUS_INVALID_PARAMETER));
  // 600 is the limit that follows from SetUp's SpinDown of 10, so the refused record changed
  // nothing.
  EXPECT_EQ(IdleLimitOf(DiskExtension(0)), 600u);
  // All three requests reached the handler, including the refused one, because the refusal comes
  // from the driver and not from the socket.
  EXPECT_EQ(handled_.load(), 3);
}

// A check that refuses everyone: the client still gets a reply, carrying the access-denied status
// with zero information. handled_ stays 0 and the disk stays active, which shows the request was
// never passed on.
TEST_F(ControlSocketTest, ARefusedPeerGetsAnErrorAndIsClosedUnread) {
  Open([](const ucred&) { return false; });
  ControlReply reply = Request(IOCTL_PWR_SET_STATE, ControlRecord(PWR_UNMANAGED, 0, 0), 0);
  EXPECT_EQ(reply.status, qvlpwrd::kStatusAccessDenied);
  EXPECT_EQ(reply.information, 0u);
  EXPECT_EQ(handled_.load(), 0);
  EXPECT_EQ(StateOf(DiskExtension(0)), PWR_ACTIVE);
}

TEST_F(ControlSocketTest, TheSocketFileLetsAnyUserConnectWhateverTheUmask) {
  // Connecting needs write permission on the file; who is then served is the
  // peer check's business. A daemon's umask (022, 077) must not narrow it.
  const mode_t before = umask(077);
  Open([](const ucred&) { return true; });
  umask(before);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Exactly 0666, with no special bits, even though umask 077 was in force while Listen created
  // the file.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

struct BadFrame {
  const char* name;
  std::vector<UCHAR> bytes;
  // When set, the test closes the connection right after sending, without reading.
  bool hangUp;  // the client goes away mid-frame
};

TEST_F(ControlSocketTest, ABadFrameClosesItsConnectionAndNothingElse) {
  Open([](const ucred&) { return true; });
  // One well-behaved connection stays open the whole time and is checked after each bad frame.
  const int steady = Connect();
  const std::vector<UCHAR> getState = Frame(IOCTL_PWR_GET_STATE, 4, ControlRecord(0, 0, 0));
  ASSERT_EQ(Exchange(steady, getState).size(), 16u);

  // Keeps the 12-byte header and the first 8 bytes of the record, so the body ends early.
  std::vector<UCHAR> truncated = getState;
  truncated.resize(20);
  // HugeFrame claims a length of 0x100000. ShorterThanItsHeader claims 3, which is less than the 8
  // that the code and output length need. The third asks for 5 output bytes, while a state is 4.
  // The last two hang up in the middle of the length field or of the body.
  for (const BadFrame& bad : {BadFrame{"HugeFrame", {0x00, 0x00, 0x10, 0x00, 1, 2, 3}, false},
                              BadFrame{"ShorterThanItsHeader", {3, 0, 0, 0, 1, 2, 3}, false},
                              BadFrame{"OutputLongerThanAState", Frame(IOCTL_PWR_GET_STATE, 5, ControlRecord(0, 0, 0)),
                                       false},
                              BadFrame{"GoneInTheLength", {30, 0}, true},
                              BadFrame{"GoneInTheBody", truncated, true}}) {
    SCOPED_TRACE(bad.name);
    const int fd = Connect();
    ASSERT_EQ(send(fd, bad.bytes.data(), bad.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.bytes.size()));
    if (bad.hangUp) {
      close(fd);
    } else {
      // An empty result means the daemon closed the connection without sending any reply.
      EXPECT_EQ(Exchange(fd, {}), std::vector<UCHAR>{}) << "no reply, the connection is closed";
      close(fd);
    }
    const std::vector<UCHAR> reply = Exchange(steady, getState);
    ASSERT_EQ(reply.size(), 16u) << "the other connection goes on";
    EXPECT_EQ(reply[12], PWR_ACTIVE);
  }
  // Six calls: steady's first exchange plus one after each of the five bad frames. So none of the
  // bad frames reached the handler.
  EXPECT_EQ(handled_.load(), 6);
  close(steady);
}

struct CtlRun {
  int exitCode;
  std::string output;  // stdout and stderr
};

// Runs the daemon binary's ctl subcommand through the shell, with stderr merged into stdout. The
// arguments are pasted in unquoted. Gives -1 if popen fails or the child does not exit normally.
CtlRun RunCtl(const std::string& arguments) {
  FILE* pipe = popen((std::string(QVLPWRD_PATH) + " ctl " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string output;
  char chunk[512];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(ControlSocketTest, QvlpwrdCtlIsItsClient) {
  Open([](const ucred&) { return true; });
  struct Case {
    std::string arguments;
    int exitCode;
    const char* says;
  };
  const std::string socket = " --socket " + path_;
  // Exit codes in these cases: 0 on success, 1 when the disk, the file or the socket cannot be
  // reached, and 2 for usage errors such as out-of-range values, bad addresses or unknown verbs.
  for (const Case& c : {Case{"0:0:0:0 state" + socket, 0, "0:0:0:0: 1 (PWR_ACTIVE)\n"},
                        Case{"0:0:0:0 spindown 5" + socket, 0, ""},
                        Case{"0:0:7:0 state" + socket, 1, "no disk at that address"},
                        Case{"0:0:0:0 set-state 9" + socket, 2, "set-state 0 to 4"},
                        Case{"0:0:0:0 spindown 241" + socket, 2, "spindown MINUTES (0 to 240)"},
                        Case{"0:0 state" + socket, 2, "'0:0' is not a disk address: give host:channel:target:LUN"},
                        Case{"1:2:3:4:5 state" + socket, 2, "is not a disk address"},
                        Case{dir_.File("no-such-disk") + " state" + socket, 1, "No such file or directory"},
                        Case{"0:0:0:0 frobnicate" + socket, 2, "(see qvlpwrd --help)"},
                        Case{"0:0:0:0 state --socket " + dir_.File("none.sock"), 1, "cannot reach"}}) {
    SCOPED_TRACE(c.arguments);
    const CtlRun run = RunCtl(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
  // Only "spindown 5" changed the limit, to 300, half of SetUp's 600 for 10. The refused 241 left
  // it alone.
  EXPECT_EQ(IdleLimitOf(DiskExtension(0)), 300u);
}

TEST(ControlSocketPeerTest, RootAndMembersOfTheGroupArePermitted) {
  // A ucred is pid, uid, gid. Uid 0 is let in even when the group does not exist, while uid 4242
  // is not.
  EXPECT_TRUE(qvlpwrd::RootOrGroupMember(ucred{1, 0, 0}, "qvltools-no-such-group"));
  EXPECT_FALSE(qvlpwrd::RootOrGroupMember(ucred{1, 4242, 4242}, "qvltools-no-such-group"));
  // nobody's own group is "nogroup" on Debian; nobody is in no other.
  struct group* nogroup = getgrnam("nogroup");
  if (nogroup == nullptr) GTEST_SKIP() << "no group \"nogroup\" on this machine";
  // Nobody's primary gid is nogroup's, so membership through the primary gid is enough to be let
  // in; the root group still refuses it.
  EXPECT_TRUE(qvlpwrd::RootOrGroupMember(ucred{1, 65534, nogroup->gr_gid}, "nogroup"));
  EXPECT_FALSE(qvlpwrd::RootOrGroupMember(ucred{1, 65534, nogroup->gr_gid}, "root"));
}

}  // namespace
}  // namespace qvl::driver_test
