// One iSCSI session to one target, through libiscsi: log in, list the LUNs,
// and run raw CDBs into and out of the caller's buffer. Nothing here knows
// request blocks; the session answers in SCSI terms and says how the
// transport fared.
//
// The connection is made by Login(). When it drops, the command that saw it
// fails; the next command logs in again first. Every command, a login it
// needs included, ends within its time bound: a command that runs out of
// time takes the connection down with it, so that the target can no longer
// write into the caller's buffer once Execute has returned.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/aspi/iscsi_config.h"

struct iscsi_context;

namespace qvl::aspi {

enum class IscsiDirection { None, In, Out };

// How far a command got.
enum class IscsiTransport {
  Delivered,       // the target answered; `status` holds its SCSI status
  NoConnection,    // no session, and a new one could not be made
  ConnectionLost,  // the connection dropped before the answer came
  TimedOut,        // the bound ran out; the connection was closed
  Refused,         // the command never left: a CDB or buffer the session cannot send
};

struct IscsiReply {
  static constexpr std::size_t kMaxSense = 96;

  IscsiTransport transport = IscsiTransport::NoConnection;
  std::uint8_t status = 0;  // SCSI status byte, with Delivered
  std::uint8_t senseLength = 0;
  std::array<std::uint8_t, kMaxSense> sense{};  // as the target sent it (fixed or descriptor)
  std::uint32_t transferred = 0;  // bytes that arrived in (or left) the buffer
};

// One LUN of REPORT LUNS as the target wrote it, and its number where the
// address is a single-level peripheral or flat LUN.
struct ReportedLun {
  std::array<std::uint8_t, 8> address{};
  std::optional<std::uint16_t> number;

  // "1", or the eight bytes in hex for an address without a plain number.
  std::string Text() const;
};

// The LUN list of REPORT LUNS parameter data (header and 8-byte entries);
// entries past the end of `data` are not read.
std::vector<ReportedLun> ParseReportLuns(std::span<const std::uint8_t> data);

struct IscsiSessionOptions {
  std::string initiatorName = "iqn.2026-12.org.quorvel:qvltools";
  std::optional<ChapAccount> chap;
  // Receives one line for each loss and recovery of the connection; never
  // the CHAP secret.
  std::ostream* log = nullptr;
};

class IscsiSession {
 public:
  using Milliseconds = std::chrono::milliseconds;
  static constexpr Milliseconds kCommandBound{15000};
  // REPORT LUNS lists at most this many LUNs here: far more than ASPI can
  // address, so no reply is truncated that matters.
  static constexpr std::size_t kMaxReportedLuns = 1024;

  IscsiSession(IscsiTargetAddress target, IscsiSessionOptions options);
  ~IscsiSession();
  IscsiSession(const IscsiSession&) = delete;
  IscsiSession& operator=(const IscsiSession&) = delete;

  const IscsiTargetAddress& Target() const { return target_; }

  // Connects and logs in (header digest none), then clears the unit
  // attentions a new session raises on the LUNs given to UseLuns. False with
  // LastError() set when the target cannot be reached or refuses the login.
  bool Login(Milliseconds bound = kCommandBound);

  // The LUNs commands will go to: from now on every login clears their unit
  // attentions (TEST UNIT READY until none is reported), so that the first
  // real command is not refused with one. Clears them at once when logged in.
  void UseLuns(std::span<const std::uint16_t> luns, Milliseconds bound = kCommandBound);

  // REPORT LUNS on LUN 0; nothing when the command fails (LastError() says
  // why).
  std::optional<std::vector<ReportedLun>> ReportLuns(Milliseconds bound = kCommandBound);

  // Sends `cdb` (6 to 16 bytes) to `lun`. With In, up to buffer.size() bytes
  // arrive in `buffer`; with Out, buffer.size() bytes are sent from it; the
  // expected transfer length is buffer.size(). Logs in first when the
  // previous connection was lost. Safe to call from several threads: one
  // command at a time runs on the session.
  IscsiReply Execute(std::uint16_t lun, std::span<const std::uint8_t> cdb, IscsiDirection direction,
                     std::span<std::uint8_t> buffer, Milliseconds bound = kCommandBound);

  // Why the last login or command failed on the transport; empty when it
  // did not.
  std::string LastError() const;

 private:
  // Bounds are kept on the steady clock rather than the process's Clock:
  // the wait is poll() on a real socket, which a virtual clock cannot move.
  using SteadyClock = std::chrono::steady_clock;
  enum class Pumped { Done, Broken, TimedOut };

  // Delivered when logged in, else NoConnection or TimedOut.
  IscsiTransport LoginLocked(SteadyClock::time_point deadline);
  IscsiReply ExecuteLocked(std::uint16_t lun, std::span<const std::uint8_t> cdb, IscsiDirection direction,
                           std::span<std::uint8_t> buffer, SteadyClock::time_point deadline);
  void ClearUnitAttentionsLocked(SteadyClock::time_point deadline);
  Pumped Pump(const bool& done, SteadyClock::time_point deadline);
  void Drop();
  void Say(const std::string& line);
  std::string ContextError() const;

  const IscsiTargetAddress target_;
  const IscsiSessionOptions options_;

  mutable std::mutex mutex_;
  iscsi_context* context_ = nullptr;  // logged in while non-null
  std::vector<std::uint16_t> luns_;   // whose unit attentions each login clears
  // What has been said about the connection since the last login, so that
  // a target that stays away costs one line, not one per command.
  bool lossSaid_ = false;
  bool loginFailureSaid_ = false;
  std::string lastError_;
};

}  // namespace qvl::aspi
