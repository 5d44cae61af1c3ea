/*
 * Presents iSCSI targets as ASPI host adapters. The constructor opens one IscsiSession per target,
 * logs in, lists and filters the target's LUNs, and fills the adapter's AdapterInfo. Execute
 * checks the address and the shape of the command, hands the command to the adapter's session, and
 * turns the IscsiReply into a ScsiOutcome through SetOutcome. NoteReach records per adapter which
 * LUNs have answered, so that a lost connection names, once, the LUNs it left unreached. When no
 * target answers, startupProblem_ is set and AdapterCount reports zero.
 */
#include "platform/aspi/iscsi_backend.h"

#include <algorithm>
#include <ostream>

#include "platform/linux/sense_conversion.h"
#include "platform/aspi/wnaspi32.h"

namespace qvl::aspi {
namespace {

constexpr char kManagerId[] = "QVL ASPI32";
constexpr std::uint8_t kInitiatorId = 7;
constexpr std::size_t kIdentifierLength = 15;  // byte 15 stays 0: the tool reads the path id there
constexpr std::uint8_t kStatusConditionMet = 0x04;
constexpr unsigned kMaxAdapters = 255;  // the count travels in one byte

// "iSCSI HOST", printable and cut to fit.
std::array<std::uint8_t, 16> Identifier(const IscsiTargetAddress& target) {
  // For a 12-character host, "iSCSI " plus the host is 18 characters, cut to 15; byte 15 of the
  // zero-filled array stays 0.
  std::string name = "iSCSI " + target.host;
  name.resize(std::min(name.size(), kIdentifierLength));
  std::array<std::uint8_t, 16> id{};
  std::transform(name.begin(), name.end(), id.begin(), [](char c) {
    const auto b = static_cast<std::uint8_t>(c);
    // Every byte outside printable ASCII, including the bytes of a non-ASCII host name, becomes
    // '?'.
    return b >= 0x20 && b < 0x7F ? b : std::uint8_t{'?'};
  });
  return id;
}

}  // namespace

void SetOutcome(const IscsiReply& reply, ScsiOutcome& out) {
  switch (reply.transport) {
    case IscsiTransport::Delivered: {
      // With bit 0 masked, a status of 0x05 reads as 0x04 (CONDITION MET) and completes.
      const std::uint8_t status = reply.status & 0xFE;  // bit 0 is reserved
      // CONDITION MET counts as success, like GOOD; targStat is set only on failure, so a
      // successful outcome keeps its default.
      if (status == STATUS_GOOD || status == kStatusConditionMet) {
        out.srbStatus = SS_COMP;
      } else {
        out.srbStatus = SS_ERR;
        out.targStat = status;
      }
      // Sense is converted to fixed format whatever the status, and senseLength bounds how much of
      // reply.sense is read.
      if (reply.senseLength > 0) {
        out.SetSense(linux_scsi::ToFixedSense(std::span<const std::uint8_t>(reply.sense.data(), reply.senseLength)));
      }
      return;
    }
    case IscsiTransport::NoConnection:  // the target cannot be reached: as a selection time-out
      out.srbStatus = SS_ERR;
      out.haStat = HASTAT_SEL_TO;
      return;
    case IscsiTransport::ConnectionLost:  // dropped before completion; a retry logs in again
      out.srbStatus = SS_ERR;
      out.haStat = HASTAT_BUS_FREE;
      return;
    case IscsiTransport::TimedOut:
      out.srbStatus = SS_ERR;
      out.haStat = HASTAT_TIMEOUT;
      return;
    // Refused means the session sent nothing (CDB length or buffer size out of range, or no task
    // could be made), so the outcome has no host status.
    case IscsiTransport::Refused:
      out.srbStatus = SS_INVALID_SRB;
      return;
  }
}

IscsiBackend::IscsiBackend(const std::vector<IscsiTargetAddress>& targets, const std::optional<ChapAccount>& chap,
                           std::ostream& errors, IscsiSession::Milliseconds loginBound)
    : errors_(errors) {
  std::string firstFailure;
  std::vector<std::string> unreached;  // one line per target that did not answer
  int reached = 0;
  for (const IscsiTargetAddress& target : targets) {
    // Once 255 adapters exist, every further target is named on errors and skipped without a
    // session.
    if (adapters_.size() == kMaxAdapters) {
      errors << "libwnaspi32: " << target.Url() << ": left out: ASPI counts at most " << kMaxAdapters
             << " host adapters\n";
      continue;
    }
    Adapter adapter;
    IscsiSessionOptions options;
    options.chap = chap;
    options.log = &errors;
    adapter.session = std::make_unique<IscsiSession>(target, std::move(options));
    adapter.info.scsiId = kInitiatorId;
    // Copies the name without its terminating null.
    std::copy(std::begin(kManagerId), std::end(kManagerId) - 1, adapter.info.managerId.begin());
    adapter.info.identifier = Identifier(target);
    adapter.info.unique[3] = 8;  // one target per adapter; 8 is the smaller count the tool accepts
    // kMaxTransfer goes little-endian into unique bytes 4 to 7: 65536 gives 00 00 01 00.
    for (int i = 0; i < 4; ++i) adapter.info.unique[4 + i] = static_cast<std::uint8_t>(kMaxTransfer >> (8 * i));

    std::optional<std::vector<ReportedLun>> reported;
    // ReportLuns runs only after a successful login; `reported` stays empty after either failure,
    // and LastError says which one.
    if (adapter.session->Login(loginBound)) reported = adapter.session->ReportLuns(loginBound);
    if (!reported) {
      const std::string why = adapter.session->LastError();
      unreached.push_back("libwnaspi32: " + target.Url() + ": " + why);
      if (firstFailure.empty()) firstFailure = target.Url() + ": " + why;
    } else {
      ++reached;
      // A LUN is kept only if it has a single-level number no greater than kMaxLun; repeats are
      // dropped.
      for (const ReportedLun& lun : *reported) {
        if (!lun.number) {
          errors << "libwnaspi32: " << target.Url() << ": LUN " << lun.Text()
                 << " left out: not a single-level LUN number, which ASPI cannot address\n";
        } else if (*lun.number > kMaxLun) {
          errors << "libwnaspi32: " << target.Url() << ": LUN " << *lun.number
                 << " left out: ASPI addresses LUNs 0 to " << kMaxLun << '\n';
        } else if (std::find(adapter.luns.begin(), adapter.luns.end(), *lun.number) == adapter.luns.end()) {
          adapter.luns.push_back(*lun.number);
        }
      }
      // Sorting keeps luns ascending; UseLuns then gives the session the list it clears unit
      // attentions on after each login.
      std::sort(adapter.luns.begin(), adapter.luns.end());
      adapter.session->UseLuns(adapter.luns);
    }
    // An unreached target still gets an adapter, with no LUNs, so adapter numbers follow the order
    // of the targets.
    adapters_.push_back(std::move(adapter));
  }
  // With none reached there is no adapter to show; with some, the others
  // stay as empty adapters, so that the numbering follows QVL_ASPI.
  for (const std::string& line : unreached)
    errors << line << (reached == 0 ? "\n" : "; its adapter shows no devices\n");
  errors << std::flush;
  // An empty target list leaves startupProblem_ empty and adapters_ empty.
  if (reached == 0 && !targets.empty()) startupProblem_ = "no iSCSI target answered (" + firstFailure + ")";
}

void IscsiBackend::NoteReach(Adapter& adapter, std::uint16_t lun, bool delivered) {
  // Execute may run on several threads for the same adapter, so answered and unreachedSaid change
  // only under this lock.
  std::lock_guard lock(reachMutex_);
  if (delivered) {
    // The shift fits the byte because luns holds only 0 to kMaxLun.
    adapter.answered |= static_cast<std::uint8_t>(1u << lun);
    // A delivered command re-arms the message, so the next loss is named again.
    adapter.unreachedSaid = false;
    return;
  }
  // Only the first undelivered command after a success reports; later ones return here.
  if (adapter.unreachedSaid) return;
  adapter.unreachedSaid = true;
  std::vector<std::uint16_t> left;
  for (const std::uint16_t l : adapter.luns)
    if ((adapter.answered & (1u << l)) == 0) left.push_back(l);
  // When every listed LUN has answered at some time, nothing is said.
  if (left.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < left.size(); ++i) {
    // The list reads "0", "0 and 3" or "0, 2 and 5".
    list += (i == 0 ? "" : i + 1 == left.size() ? " and " : ", ") + std::to_string(left[i]);
  }
  const std::string line = "libwnaspi32: " + adapter.session->Target().Url() + ": the connection is gone before " +
                           (left.size() == 1 ? "LUN " : "LUNs ") + list + (left.size() == 1 ? " was" : " were") +
                           " reached\n";
  errors_ << line << std::flush;
}

// A startup problem hides every adapter, even though adapters_ holds an entry for each unreached
// target.
int IscsiBackend::AdapterCount() { return startupProblem_.empty() ? static_cast<int>(adapters_.size()) : 0; }

bool IscsiBackend::InquireAdapter(std::uint8_t adapter, AdapterInfo& info) {
  if (adapter >= adapters_.size()) return false;
  info = adapters_[adapter].info;
  return true;
}

bool IscsiBackend::KnowsNoDevice(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun) const {
  if (adapter >= adapters_.size()) return false;
  const auto& luns = adapters_[adapter].luns;
  // Any target other than kTarget, or a LUN not listed, is known to have no device; an adapter
  // number out of range gives false.
  return target != kTarget || std::find(luns.begin(), luns.end(), lun) == luns.end();
}

ScsiOutcome IscsiBackend::Execute(const ScsiCommand& command) {
  ScsiOutcome out;
  if (command.adapter >= adapters_.size()) {
    out.srbStatus = SS_INVALID_HA;
    return out;
  }
  Adapter& adapter = adapters_[command.adapter];
  if (command.target != kTarget ||
      std::find(adapter.luns.begin(), adapter.luns.end(), command.lun) == adapter.luns.end()) {
    out.srbStatus = SS_NO_DEVICE;
    return out;
  }
  // The same 6-to-16-byte CDB range the session accepts, checked here so that a wrong length is
  // SS_INVALID_SRB before the session is reached.
  if (command.cdb.size() < 6 || command.cdb.size() > 16) {
    out.srbStatus = SS_INVALID_SRB;
    return out;
  }
  // Commands asking for more than 65536 bytes are turned away before anything is sent.
  if (command.TransferLength() > kMaxTransfer) {
    out.srbStatus = SS_BUFFER_TOO_BIG;
    return out;
  }

  // The data phase goes straight between the socket and the command's span
  // (the manager's buffer for a blocking transport).
  IscsiDirection direction = IscsiDirection::None;
  if (command.direction == DataDirection::In) direction = IscsiDirection::In;
  if (command.direction == DataDirection::Out) direction = IscsiDirection::Out;
  // A command with no data phase passes an empty span, whatever command.data holds.
  const std::span<std::uint8_t> data = direction == IscsiDirection::None ? std::span<std::uint8_t>() : command.data;
  const IscsiReply reply = adapter.session->Execute(command.lun, command.cdb, direction, data);
  // A refused command never went out, so it tells nothing about whether the LUN can be reached.
  if (reply.transport != IscsiTransport::Refused) NoteReach(adapter, command.lun, reply.transport == IscsiTransport::Delivered);
  SetOutcome(reply, out);
  if (command.direction == DataDirection::In) {
    // Only for data-in: the length is the smaller of what the session says arrived and the span's
    // size.
    out.dataLength = static_cast<std::uint32_t>(std::min<std::size_t>(reply.transferred, data.size()));
  }
  return out;
}

}  // namespace qvl::aspi
