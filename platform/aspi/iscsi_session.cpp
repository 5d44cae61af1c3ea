#include "platform/aspi/iscsi_session.h"

#include "platform/aspi/iscsi_failure.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ostream>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace qvl::aspi {
namespace {

constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kReportLuns = 0xA0;
constexpr std::uint8_t kStatusCheckCondition = 0x02;
constexpr std::uint8_t kSenseUnitAttention = 0x06;
// A new session may have several unit attentions queued on one LUN (power
// on, then parameters or inquiry data changed); after this many the LUN is
// left to report the rest itself.
constexpr int kUnitAttentionRounds = 4;
// While libiscsi waits for nothing on the socket it still wants to be called
// now and then; never longer than this apart.
constexpr int kIdlePollMs = 100;

// What a libiscsi callback reports into; lives until the call it belongs to
// is over or the context is gone.
struct Completion {
  bool done = false;
  int status = SCSI_STATUS_ERROR;
};

void Completed(iscsi_context*, int status, void*, void* privateData) {
  auto* completion = static_cast<Completion*>(privateData);
  completion->status = status;
  completion->done = true;
}

std::uint8_t SenseKey(const IscsiReply& reply) {
  if (reply.senseLength < 3) return 0;
  const std::uint8_t code = reply.sense[0] & 0x7F;
  if (code == 0x72 || code == 0x73) return reply.sense[1] & 0x0F;
  return reply.sense[2] & 0x0F;
}

// CDB lengths iSCSI carries in the command PDU, and a transfer length that
// fits libiscsi's int.
bool Sendable(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> buffer) {
  return cdb.size() >= 6 && cdb.size() <= 16 && buffer.size() <= 0x7FFFFFFF;
}

// libiscsi ends its messages in a full stop or a newline; a line of ours
// goes on after it.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

// libiscsi writes to its socket with writev, which raises SIGPIPE when the
// target has closed the connection; that must fail the command, not end the
// program. The signal is held back on this thread while the session works
// and a SIGPIPE raised meanwhile is taken off again.
class SigpipeHeldBack {
 public:
  SigpipeHeldBack() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeHeldBack() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeldBack(const SigpipeHeldBack&) = delete;
  SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
};

}  // namespace

std::string ReportedLun::Text() const {
  if (number) return std::to_string(*number);
  char text[24];
  std::snprintf(text, sizeof text, "%02x%02x-%02x%02x-%02x%02x-%02x%02x", address[0], address[1], address[2],
                address[3], address[4], address[5], address[6], address[7]);
  return text;
}

std::vector<ReportedLun> ParseReportLuns(std::span<const std::uint8_t> data) {
  std::vector<ReportedLun> luns;
  if (data.size() < 8) return luns;
  const std::uint32_t listLength = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                   (std::uint32_t{data[2]} << 8) | data[3];
  const std::size_t available = std::min<std::size_t>(listLength, data.size() - 8) / 8;
  for (std::size_t i = 0; i < available; ++i) {
    ReportedLun lun;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(8 + 8 * i), 8, lun.address.begin());
    const auto& a = lun.address;
    const bool singleLevel = std::all_of(a.begin() + 2, a.end(), [](std::uint8_t b) { return b == 0; });
    const unsigned method = a[0] >> 6;
    if (singleLevel && method == 0 && (a[0] & 0x3F) == 0) {
      lun.number = a[1];  // peripheral device addressing, bus 0
    } else if (singleLevel && method == 1) {
      lun.number = static_cast<std::uint16_t>(((a[0] & 0x3F) << 8) | a[1]);  // flat space addressing
    }
    luns.push_back(lun);
  }
  return luns;
}

IscsiSession::IscsiSession(IscsiTargetAddress target, IscsiSessionOptions options)
    : target_(std::move(target)), options_(std::move(options)) {}

IscsiSession::~IscsiSession() {
  std::lock_guard lock(mutex_);
  SigpipeHeldBack held;
  if (context_ != nullptr) {
    // A polite logout, bounded: the process may be ending because the
    // target stopped answering.
    Completion logout;
    if (iscsi_logout_async(context_, Completed, &logout) == 0) {
      Pump(logout.done, SteadyClock::now() + std::chrono::milliseconds(1000));
    }
    Drop();
  }
}

std::string IscsiSession::LastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

std::string IscsiSession::ContextError() const {
  const char* text = context_ != nullptr ? iscsi_get_error(context_) : nullptr;
  return text != nullptr && *text != '\0' ? Trimmed(text) : "no reason given";
}

void IscsiSession::Say(const std::string& line) {
  if (options_.log != nullptr) *options_.log << "libwnaspi32: " << target_.Url() << ": " << line << '\n' << std::flush;
}

void IscsiSession::Drop() {
  if (context_ == nullptr) return;
  // Cancels whatever is still queued; its callbacks run here, while the
  // caller's completion records still exist.
  iscsi_destroy_context(context_);
  context_ = nullptr;
}

IscsiSession::Pumped IscsiSession::Pump(const bool& done, SteadyClock::time_point deadline) {
  while (!done) {
    const auto now = SteadyClock::now();
    if (now >= deadline) return Pumped::TimedOut;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{iscsi_get_fd(context_), static_cast<short>(iscsi_which_events(context_)), 0};
    // No events asked for: libiscsi is between states and wants to be
    // called again soon rather than woken by the socket.
    const int timeout = pfd.events == 0 ? static_cast<int>(std::min<long long>(left, kIdlePollMs))
                                        : static_cast<int>(std::min<long long>(left, 1 << 30));
    const int ready = ::poll(&pfd, pfd.events == 0 ? 0 : 1, timeout);
    if (ready < 0 && errno != EINTR) return Pumped::Broken;
    if (ready < 0) continue;
    if (iscsi_service(context_, ready > 0 ? pfd.revents : 0) < 0) return Pumped::Broken;
  }
  return Pumped::Done;
}

bool IscsiSession::Login(Milliseconds bound) {
  std::lock_guard lock(mutex_);
  SigpipeHeldBack held;
  Drop();
  return LoginLocked(SteadyClock::now() + bound) == IscsiTransport::Delivered;
}

void IscsiSession::UseLuns(std::span<const std::uint16_t> luns, Milliseconds bound) {
  std::lock_guard lock(mutex_);
  SigpipeHeldBack held;
  luns_.assign(luns.begin(), luns.end());
  if (context_ != nullptr) ClearUnitAttentionsLocked(SteadyClock::now() + bound);
}

IscsiTransport IscsiSession::LoginLocked(SteadyClock::time_point deadline) {
  context_ = iscsi_create_context(options_.initiatorName.c_str());
  if (context_ == nullptr) {
    lastError_ = "cannot make an iSCSI context";
    return IscsiTransport::NoConnection;
  }
  iscsi_set_targetname(context_, target_.iqn.c_str());
  iscsi_set_session_type(context_, ISCSI_SESSION_NORMAL);
  iscsi_set_header_digest(context_, ISCSI_HEADER_DIGEST_NONE);
  // A lost connection is ours to handle: libiscsi would otherwise reconnect
  // on its own and resend commands we have already failed.
  iscsi_set_noautoreconnect(context_, 1);
  if (options_.chap) {
    iscsi_set_initiator_username_pwd(context_, options_.chap->user.c_str(), options_.chap->secret.c_str());
  }

  // The library's own text for a failed connection names its internals
  // ("iscsi_service_reconnect_if_loggedin..."): the cause is found by a
  // connection of our own.
  Completion connected;
  if (iscsi_connect_async(context_, target_.Portal().c_str(), Completed, &connected) != 0) {
    Drop();
    lastError_ = ProbeConnectFailure(target_, deadline);
    return IscsiTransport::NoConnection;
  }
  Pumped pumped = Pump(connected.done, deadline);
  if (pumped != Pumped::Done || connected.status != SCSI_STATUS_GOOD) {
    Drop();
    lastError_ = pumped == Pumped::TimedOut ? "no connection within the time bound"
                                            : ProbeConnectFailure(target_, deadline);
    return pumped == Pumped::TimedOut ? IscsiTransport::TimedOut : IscsiTransport::NoConnection;
  }

  Completion loggedIn;
  if (iscsi_login_async(context_, Completed, &loggedIn) != 0) {
    lastError_ = "cannot start a login";
    Drop();
    return IscsiTransport::NoConnection;
  }
  pumped = Pump(loggedIn.done, deadline);
  if (pumped != Pumped::Done || loggedIn.status != SCSI_STATUS_GOOD) {
    if (pumped == Pumped::TimedOut) {
      lastError_ = "connected, but no login answer within the time bound";
    } else if (pumped == Pumped::Broken || ContextError().find("Status:") == std::string::npos) {
      // No login response came: the connection ended before one.
      lastError_ = "connection lost during the login: " + ConnectionLossCause(iscsi_get_fd(context_));
    } else {
      lastError_ = LoginRejection(ContextError(), options_.chap.has_value());
    }
    Drop();
    return pumped == Pumped::TimedOut ? IscsiTransport::TimedOut : IscsiTransport::NoConnection;
  }

  ClearUnitAttentionsLocked(deadline);
  if (context_ == nullptr) return IscsiTransport::NoConnection;  // the connection went while clearing
  lastError_.clear();
  if (lossSaid_ || loginFailureSaid_) Say("logged in again");
  lossSaid_ = loginFailureSaid_ = false;
  return IscsiTransport::Delivered;
}

void IscsiSession::ClearUnitAttentionsLocked(SteadyClock::time_point deadline) {
  const std::uint8_t cdb[6] = {kTestUnitReady, 0, 0, 0, 0, 0};
  for (const std::uint16_t lun : luns_) {
    for (int round = 0; round < kUnitAttentionRounds; ++round) {
      const IscsiReply reply = ExecuteLocked(lun, cdb, IscsiDirection::None, {}, deadline);
      if (reply.transport != IscsiTransport::Delivered) return;  // ExecuteLocked has dropped the connection
      if (reply.status != kStatusCheckCondition || SenseKey(reply) != kSenseUnitAttention) break;
    }
  }
}

std::optional<std::vector<ReportedLun>> IscsiSession::ReportLuns(Milliseconds bound) {
  const std::size_t length = 8 + 8 * kMaxReportedLuns;
  std::vector<std::uint8_t> data(length);
  const std::uint8_t cdb[12] = {kReportLuns, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(length >> 24),
                                static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length), 0, 0};
  IscsiReply reply = Execute(0, cdb, IscsiDirection::In, data, bound);
  for (int round = 1; round < kUnitAttentionRounds && reply.transport == IscsiTransport::Delivered &&
                      reply.status == kStatusCheckCondition && SenseKey(reply) == kSenseUnitAttention;
       ++round) {
    reply = Execute(0, cdb, IscsiDirection::In, data, bound);
  }
  if (reply.transport != IscsiTransport::Delivered) return std::nullopt;
  if (reply.status != 0) {
    std::lock_guard lock(mutex_);
    char text[64];
    std::snprintf(text, sizeof text, "REPORT LUNS ended with status %02Xh, sense key %Xh", reply.status,
                  SenseKey(reply));
    lastError_ = text;
    return std::nullopt;
  }
  return ParseReportLuns(std::span<const std::uint8_t>(data.data(), reply.transferred));
}

IscsiReply IscsiSession::Execute(std::uint16_t lun, std::span<const std::uint8_t> cdb, IscsiDirection direction,
                                 std::span<std::uint8_t> buffer, Milliseconds bound) {
  IscsiReply reply;
  if (!Sendable(cdb, buffer)) {
    reply.transport = IscsiTransport::Refused;  // not worth a login
    return reply;
  }
  std::lock_guard lock(mutex_);
  SigpipeHeldBack held;
  const auto deadline = SteadyClock::now() + bound;
  if (context_ == nullptr) {
    const IscsiTransport login = LoginLocked(deadline);
    if (login != IscsiTransport::Delivered) {
      // Said once per loss; the commands that follow fail quietly until a
      // login succeeds.
      if (!loginFailureSaid_) Say("cannot log in (" + lastError_ + "); the next command tries again");
      loginFailureSaid_ = true;
      reply.transport = login;
      return reply;
    }
  }
  return ExecuteLocked(lun, cdb, direction, buffer, deadline);
}

IscsiReply IscsiSession::ExecuteLocked(std::uint16_t lun, std::span<const std::uint8_t> cdb,
                                       IscsiDirection direction, std::span<std::uint8_t> buffer,
                                       SteadyClock::time_point deadline) {
  IscsiReply reply;
  if (!Sendable(cdb, buffer)) {
    reply.transport = IscsiTransport::Refused;
    return reply;
  }
  if (direction == IscsiDirection::None) buffer = {};

  std::uint8_t cdbBytes[16] = {};
  std::copy(cdb.begin(), cdb.end(), cdbBytes);
  const int xfer = direction == IscsiDirection::In    ? SCSI_XFER_READ
                   : direction == IscsiDirection::Out ? SCSI_XFER_WRITE
                                                      : SCSI_XFER_NONE;
  scsi_task* task = scsi_create_task(static_cast<int>(cdb.size()), cdbBytes, xfer, static_cast<int>(buffer.size()));
  if (task == nullptr) {
    reply.transport = IscsiTransport::Refused;
    return reply;
  }
  // The data moves straight between the socket and the caller's buffer.
  scsi_iovec iov{buffer.data(), buffer.size()};
  if (!buffer.empty()) {
    if (direction == IscsiDirection::In) scsi_task_set_iov_in(task, &iov, 1);
    if (direction == IscsiDirection::Out) scsi_task_set_iov_out(task, &iov, 1);
  }

  Completion completion;
  Pumped pumped = Pumped::Broken;
  if (iscsi_scsi_command_async(context_, lun, task, Completed, nullptr, &completion) == 0) {
    pumped = Pump(completion.done, deadline);
  }

  if (pumped == Pumped::Done && completion.status >= 0 && completion.status <= 0xFF) {
    reply.transport = IscsiTransport::Delivered;
    reply.status = static_cast<std::uint8_t>(completion.status);
    std::size_t moved = buffer.size();
    if (task->residual_status == SCSI_RESIDUAL_UNDERFLOW) moved -= std::min(task->residual, moved);
    reply.transferred = static_cast<std::uint32_t>(moved);
    // With CHECK CONDITION the response carries the sense data behind a
    // two-byte length.
    if (completion.status == kStatusCheckCondition && task->datain.data != nullptr && task->datain.size >= 2) {
      const std::size_t stated = (std::size_t{task->datain.data[0]} << 8) | task->datain.data[1];
      const std::size_t length =
          std::min({stated, static_cast<std::size_t>(task->datain.size) - 2, IscsiReply::kMaxSense});
      std::copy_n(task->datain.data + 2, length, reply.sense.begin());
      reply.senseLength = static_cast<std::uint8_t>(length);
    }
    scsi_free_scsi_task(task);
    return reply;
  }

  // Anything else ends the connection: after a time-out the target may
  // still answer into `buffer`, and after an error the session's state is
  // unknown. The next command logs in again.
  if (pumped == Pumped::TimedOut) {
    reply.transport = IscsiTransport::TimedOut;
    lastError_ = "no answer within the time bound";
    Say("a command to LUN " + std::to_string(lun) + " got no answer in time; the connection is closed");
  } else {
    reply.transport = IscsiTransport::ConnectionLost;
    // The library's error text may still be an earlier command's: the cause
    // is read from the socket now.
    lastError_ = "connection lost: " + ConnectionLossCause(iscsi_get_fd(context_));
    Say(lastError_ + "; the next command logs in again");
  }
  lossSaid_ = true;
  Drop();
  scsi_free_scsi_task(task);
  return reply;
}

}  // namespace qvl::aspi
