// The session and the adapter against a real target: tgtd on 127.0.0.1,
// started and stopped by the test. Skipped, with the reason, only where
// tgtd cannot start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "platform/aspi/iscsi_backend.h"
#include "platform/aspi/iscsi_session.h"
#include "platform/aspi/wnaspi32.h"
#include "tgt_fixture.h"

namespace qvl::aspi {
namespace {

using test::Tgtd;
using Milliseconds = std::chrono::milliseconds;

constexpr std::uint8_t kTestUnitReady[6] = {0x00, 0, 0, 0, 0, 0};

IscsiTargetAddress Address(const Tgtd& tgtd, const char* iqn) { return {"127.0.0.1", tgtd.Port(), iqn}; }

std::uint8_t SenseKey(const IscsiReply& r) { return r.senseLength > 2 ? r.sense[2] & 0x0F : 0xFF; }
std::uint8_t Asc(const IscsiReply& r) { return r.senseLength > 12 ? r.sense[12] : 0xFF; }

class IscsiSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = tgtd_.Start(); !why.empty()) GTEST_SKIP() << "tgtd cannot start: " << why;
    ASSERT_EQ(tgtd_.ConfigureDevices(), "");
  }

  std::unique_ptr<IscsiSession> Session(const char* iqn = Tgtd::kDevicesIqn,
                                        std::optional<ChapAccount> chap = std::nullopt) {
    IscsiSessionOptions options;
    options.chap = std::move(chap);
    options.log = &log_;
    return std::make_unique<IscsiSession>(Address(tgtd_, iqn), std::move(options));
  }

  IscsiReply TestUnitReady(IscsiSession& session, std::uint16_t lun, Milliseconds bound = IscsiSession::kCommandBound) {
    return session.Execute(lun, kTestUnitReady, IscsiDirection::None, {}, bound);
  }

  Tgtd tgtd_;
  std::ostringstream log_;
};

TEST_F(IscsiSessionTest, ListsTheLunsAndRunsRawCdbsThroughTheCallersBuffer) {
  auto session = Session();
  const std::uint16_t used[] = {Tgtd::kDisk, Tgtd::kCdrom, Tgtd::kEmptyCdrom};
  session->UseLuns(used);
  ASSERT_TRUE(session->Login()) << session->LastError();
  const auto luns = session->ReportLuns();
  ASSERT_TRUE(luns) << session->LastError();
  std::vector<std::uint16_t> numbers;
  for (const ReportedLun& lun : *luns) numbers.push_back(lun.number.value_or(0xFFFF));
  EXPECT_EQ(numbers, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5}));

  // The allocation length is the caller's: 36 bytes, then only 5.
  for (const std::uint8_t length : {36, 5}) {
    std::vector<std::uint8_t> inquiry(length, 0xEE);
    const std::uint8_t cdb[6] = {0x12, 0, 0, 0, length, 0};
    const IscsiReply r = session->Execute(Tgtd::kCdrom, cdb, IscsiDirection::In, inquiry);
    ASSERT_EQ(r.transport, IscsiTransport::Delivered);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.transferred, length);
    EXPECT_EQ(inquiry[0] & 0x1F, 5);  // CD-ROM
    if (length == 36) {
      EXPECT_EQ(std::string(inquiry.begin() + 16, inquiry.begin() + 29), "VIRTUAL-CDROM");
    }
  }

  // Data out and back in: one block written to the disk and read again.
  std::vector<std::uint8_t> block(512);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::uint8_t write10[10] = {0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0};
  const IscsiReply written = session->Execute(Tgtd::kDisk, write10, IscsiDirection::Out, block);
  ASSERT_EQ(written.transport, IscsiTransport::Delivered);
  EXPECT_EQ(written.status, 0);
  std::vector<std::uint8_t> back(512);
  const std::uint8_t read10[10] = {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0};
  const IscsiReply read = session->Execute(Tgtd::kDisk, read10, IscsiDirection::In, back);
  ASSERT_EQ(read.transport, IscsiTransport::Delivered);
  EXPECT_EQ(read.transferred, 512u);
  EXPECT_EQ(back, block);

  // A refused command comes back with its status and the target's sense.
  const std::uint8_t unknown[6] = {0x02, 0, 0, 0, 0, 0};
  const IscsiReply refused = session->Execute(Tgtd::kDisk, unknown, IscsiDirection::None, {});
  ASSERT_EQ(refused.transport, IscsiTransport::Delivered);
  EXPECT_EQ(refused.status, STATUS_CHKCOND);
  EXPECT_EQ(SenseKey(refused), 0x05);  // ILLEGAL REQUEST
  EXPECT_EQ(Asc(refused), 0x20);       // invalid command operation code

  const IscsiReply empty = TestUnitReady(*session, Tgtd::kEmptyCdrom);
  EXPECT_EQ(empty.status, STATUS_CHKCOND);
  EXPECT_EQ(SenseKey(empty), 0x02);  // NOT READY
  EXPECT_EQ(Asc(empty), 0x3A);       // medium not present

  // A CDB the session cannot send never leaves.
  const std::uint8_t tooShort[5] = {0, 0, 0, 0, 0};
  EXPECT_EQ(session->Execute(Tgtd::kDisk, tooShort, IscsiDirection::None, {}).transport, IscsiTransport::Refused);
}

TEST_F(IscsiSessionTest, TheUnitAttentionOfANewSessionIsClearedAtLogin) {
  // Without the LUNs known, the first command meets the unit attention...
  auto bare = Session();
  ASSERT_TRUE(bare->Login()) << bare->LastError();
  const IscsiReply first = TestUnitReady(*bare, Tgtd::kDisk);
  EXPECT_EQ(first.status, STATUS_CHKCOND);
  EXPECT_EQ(SenseKey(first), 0x06);

  // ...with them, it is consumed at login, and again at every new login.
  auto session = Session();
  const std::uint16_t luns[] = {Tgtd::kDisk, Tgtd::kCdrom};
  session->UseLuns(luns);
  ASSERT_TRUE(session->Login()) << session->LastError();
  EXPECT_EQ(TestUnitReady(*session, Tgtd::kDisk).status, 0);
  EXPECT_EQ(TestUnitReady(*session, Tgtd::kCdrom).status, 0);
  ASSERT_TRUE(session->Login());
  EXPECT_EQ(TestUnitReady(*session, Tgtd::kDisk).status, 0);
}

TEST_F(IscsiSessionTest, ADroppedConnectionFailsItsCommandsAndTheNextOneLogsInAgain) {
  auto session = Session();
  const std::uint16_t luns[] = {Tgtd::kDisk};
  session->UseLuns(luns);
  ASSERT_TRUE(session->Login()) << session->LastError();
  ASSERT_EQ(TestUnitReady(*session, Tgtd::kDisk).status, 0);

  tgtd_.Stop();
  const IscsiReply during = TestUnitReady(*session, Tgtd::kDisk);
  EXPECT_EQ(during.transport, IscsiTransport::ConnectionLost);
  // While the target stays away every command fails at once, and the log
  // says so once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TestUnitReady(*session, Tgtd::kDisk).transport, IscsiTransport::NoConnection);
  const std::string url = "libwnaspi32: " + tgtd_.Url(Tgtd::kDevicesIqn) + ": ";
  // Each line names its own cause, in words, and no earlier command's.
  EXPECT_EQ(log_.str().find(url + "connection lost: the target closed the connection; the next command logs in again\n"),
            0u)
      << log_.str();
  EXPECT_NE(log_.str().find(url + "cannot log in (connection refused); the next command tries again\n"),
            std::string::npos)
      << log_.str();
  const std::string log = log_.str();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(session->LastError(), "");

  ASSERT_EQ(tgtd_.Restart(), "");
  const IscsiReply after = TestUnitReady(*session, Tgtd::kDisk);
  EXPECT_EQ(after.transport, IscsiTransport::Delivered);
  EXPECT_EQ(after.status, 0) << "the new session's unit attention reached the command";
  EXPECT_NE(log_.str().find(url + "logged in again\n"), std::string::npos) << log_.str();
  EXPECT_EQ(session->LastError(), "");
}

TEST_F(IscsiSessionTest, ACommandWithoutAnAnswerEndsAtItsBoundAndClosesTheConnection) {
  auto session = Session();
  ASSERT_TRUE(session->Login()) << session->LastError();
  std::vector<std::uint8_t> inquiry(36, 0xEE);
  const std::uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};

  tgtd_.Freeze();
  const IscsiReply r = session->Execute(Tgtd::kDisk, cdb, IscsiDirection::In, inquiry, Milliseconds(200));
  EXPECT_EQ(r.transport, IscsiTransport::TimedOut);
  EXPECT_NE(log_.str().find("got no answer in time; the connection is closed"), std::string::npos) << log_.str();
  // A login that gets no answer is bounded as well.
  EXPECT_EQ(session->Execute(Tgtd::kDisk, cdb, IscsiDirection::In, inquiry, Milliseconds(200)).transport,
            IscsiTransport::TimedOut);
  tgtd_.Thaw();

  // The late answer never lands in the buffer that was given back.
  EXPECT_EQ(inquiry, std::vector<std::uint8_t>(36, 0xEE));
  const IscsiReply again = session->Execute(Tgtd::kDisk, cdb, IscsiDirection::In, inquiry);
  EXPECT_EQ(again.transport, IscsiTransport::Delivered);
  EXPECT_EQ(inquiry[0] & 0x1F, 0);
}

TEST_F(IscsiSessionTest, ChapLoginsSucceedOnlyWithTheRightSecret) {
  ASSERT_EQ(tgtd_.ConfigureChap(), "");
  const std::string wrongSecret = "not-the-secret-7";
  const struct {
    const char* name;
    std::optional<ChapAccount> chap;
    const char* error;
  } cases[] = {
      {"right secret", ChapAccount{Tgtd::kChapUser, Tgtd::kChapSecret}, ""},
      {"wrong secret", ChapAccount{Tgtd::kChapUser, wrongSecret}, "CHAP failed: the target refused the account"},
      {"no account", std::nullopt, "login rejected: the target wants a CHAP account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = Session(Tgtd::kChapIqn, c.chap);
    const bool loggedIn = session->Login();
    EXPECT_EQ(loggedIn, *c.error == '\0');
    if (loggedIn) {
      EXPECT_EQ(TestUnitReady(*session, 1).transport, IscsiTransport::Delivered);
    } else {
      EXPECT_EQ(session->LastError(), c.error);
    }
    EXPECT_EQ(session->LastError().find(wrongSecret), std::string::npos);
  }
  EXPECT_EQ(log_.str().find(Tgtd::kChapSecret), std::string::npos);
}

class IscsiBackendTest : public IscsiSessionTest {
 protected:
  ScsiOutcome Run(IscsiBackend& backend, std::uint8_t adapter, std::uint8_t target, std::uint8_t lun,
                  std::vector<std::uint8_t> cdb, DataDirection direction, std::uint32_t length) {
    ScsiCommand command;
    command.adapter = adapter;
    command.target = target;
    command.lun = lun;
    command.cdb.Assign(cdb);
    command.direction = direction;
    buffer_.assign(length, 0);
    command.data = buffer_;
    return backend.Execute(command);
  }

  std::vector<std::uint8_t> buffer_;
};

TEST_F(IscsiBackendTest, OneAdapterPerTargetWithItsLunsAtTargetZero) {
  // LUN 9 is beyond what ASPI addresses: named on stderr, left out.
  const std::string extra = tgtd_.Dir().File("lun9.img");
  std::ofstream(extra).flush();
  std::filesystem::resize_file(extra, 1 << 20);
  ASSERT_EQ(tgtd_.Admin({"--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun", "9", "--backing-store",
                         extra}),
            "");
  ASSERT_EQ(tgtd_.ConfigureChap(), "");
  // The CHAP target without an account: its adapter stays, without devices.
  IscsiBackend backend({Address(tgtd_, Tgtd::kDevicesIqn), Address(tgtd_, Tgtd::kChapIqn)}, std::nullopt, log_);
  EXPECT_EQ(backend.StartupProblem(), "");
  ASSERT_EQ(backend.AdapterCount(), 2);
  AdapterInfo info;
  ASSERT_TRUE(backend.InquireAdapter(0, info));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.identifier.data())), "iSCSI 127.0.0.1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.managerId.data())), "QVL ASPI32");
  EXPECT_EQ(info.unique[3], 8);
  EXPECT_EQ(info.unique[4] | info.unique[5] << 8 | info.unique[6] << 16, 65536);
  EXPECT_FALSE(backend.InquireAdapter(2, info));

  const std::string devices = "libwnaspi32: " + tgtd_.Url(Tgtd::kDevicesIqn) + ": ";
  const std::string chap = "libwnaspi32: " + tgtd_.Url(Tgtd::kChapIqn) + ": ";
  EXPECT_NE(log_.str().find(devices + "LUN 9 left out: ASPI addresses LUNs 0 to 7\n"), std::string::npos)
      << log_.str();
  EXPECT_NE(log_.str().find(chap + "login rejected: the target wants a CHAP account; its adapter shows no devices\n"),
            std::string::npos)
      << log_.str();

  const std::vector<std::uint8_t> inquiry = {0x12, 0, 0, 0, 36, 0};
  for (std::uint8_t lun = 0; lun <= 5; ++lun) {
    const ScsiOutcome out = Run(backend, 0, 0, lun, inquiry, DataDirection::In, 36);
    EXPECT_EQ(out.srbStatus, SS_COMP) << int(lun);
    EXPECT_EQ(out.dataLength, 36u);
  }
  const ScsiOutcome shortInquiry = Run(backend, 0, 0, 1, {0x12, 0, 0, 0, 36, 0}, DataDirection::In, 96);
  EXPECT_EQ(shortInquiry.srbStatus, SS_COMP);
  EXPECT_LE(shortInquiry.dataLength, 96u) << "never more than was asked for";

  const struct {
    const char* name;
    std::uint8_t adapter, target, lun;
    std::vector<std::uint8_t> cdb;
    std::uint32_t length;
    std::uint8_t srbStatus;
  } refusals[] = {
      {"no such adapter", 2, 0, 0, inquiry, 36, SS_INVALID_HA},
      {"target other than 0", 0, 1, 0, inquiry, 36, SS_NO_DEVICE},
      {"LUN not reported", 0, 0, 6, inquiry, 36, SS_NO_DEVICE},
      {"LUN beyond ASPI", 0, 0, 9, inquiry, 36, SS_NO_DEVICE},
      {"adapter without devices", 1, 0, 1, inquiry, 36, SS_NO_DEVICE},
      {"CDB too short", 0, 0, 1, {0x12, 0, 0}, 36, SS_INVALID_SRB},
      {"transfer too long", 0, 0, 1, inquiry, 65537, SS_BUFFER_TOO_BIG},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Run(backend, r.adapter, r.target, r.lun, r.cdb, DataDirection::In, r.length).srbStatus, r.srbStatus);
  }

  // The empty CD-ROM: CHECK CONDITION with its fixed-format sense.
  const ScsiOutcome empty = Run(backend, 0, 0, Tgtd::kEmptyCdrom, {0, 0, 0, 0, 0, 0}, DataDirection::None, 0);
  EXPECT_EQ(empty.srbStatus, SS_ERR);
  EXPECT_EQ(empty.targStat, STATUS_CHKCOND);
  ASSERT_GE(empty.senseLength, 14u);
  EXPECT_EQ(empty.sense[0] & 0x7F, 0x70);
  EXPECT_EQ(empty.sense[2] & 0x0F, 0x02);
  EXPECT_EQ(empty.sense[12], 0x3A);

  // Dropped: a host status, then a login again on the next command.
  tgtd_.Stop();
  const ScsiOutcome lost = Run(backend, 0, 0, 1, {0, 0, 0, 0, 0, 0}, DataDirection::None, 0);
  EXPECT_EQ(lost.srbStatus, SS_ERR);
  EXPECT_EQ(lost.haStat, HASTAT_BUS_FREE);
  const ScsiOutcome away = Run(backend, 0, 0, 1, {0, 0, 0, 0, 0, 0}, DataDirection::None, 0);
  EXPECT_EQ(away.srbStatus, SS_ERR);
  EXPECT_EQ(away.haStat, HASTAT_SEL_TO);
  ASSERT_EQ(tgtd_.Restart(), "");
  EXPECT_EQ(Run(backend, 0, 0, 1, {0, 0, 0, 0, 0, 0}, DataDirection::None, 0).srbStatus, SS_COMP);
}

// A target that accepts the connection and never says a word, and one that
// is not there: each gets its own line, in words, within the login bound.
TEST_F(IscsiBackendTest, ASilentTargetAndARefusingOneEachGetTheirOwnLine) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);  // the kernel completes connections; nobody reads them
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const IscsiTargetAddress quiet{"127.0.0.1", ntohs(address.sin_port), "iqn.2026-12.org.quorvel.test:silent"};
  tgtd_.Stop();
  const IscsiTargetAddress gone = Address(tgtd_, Tgtd::kDevicesIqn);

  IscsiBackend backend({quiet, gone}, std::nullopt, log_, Milliseconds(300));
  EXPECT_EQ(backend.AdapterCount(), 0);
  EXPECT_EQ(log_.str(), "libwnaspi32: " + quiet.Url() + ": connected, but no login answer within the time bound\n"
                        "libwnaspi32: " + gone.Url() + ": connection refused\n");
  ::close(silent);
}

// No target answers: no adapter at all, and one line per target that says
// in words what failed.
TEST_F(IscsiBackendTest, NoTargetAnsweringIsAStartupProblem) {
  tgtd_.Stop();
  IscsiBackend backend({Address(tgtd_, Tgtd::kDevicesIqn)}, std::nullopt, log_);
  EXPECT_EQ(backend.AdapterCount(), 0);
  EXPECT_EQ(backend.StartupProblem(),
            "no iSCSI target answered (" + tgtd_.Url(Tgtd::kDevicesIqn) + ": connection refused)");
  EXPECT_EQ(log_.str(), "libwnaspi32: " + tgtd_.Url(Tgtd::kDevicesIqn) + ": connection refused\n");
}

}  // namespace
}  // namespace qvl::aspi
