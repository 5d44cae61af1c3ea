// The iSCSI transport: each target named in QVL_ASPI is one host adapter,
// its LUNs (as REPORT LUNS lists them) devices at target 0. The adapter only
// translates between the manager's commands and one IscsiSession per target.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/aspi/backend.h"
#include "platform/aspi/iscsi_config.h"
#include "platform/aspi/iscsi_session.h"

namespace qvl::aspi {

// The manager's view of what a session answered: status and sense as the
// SG_IO transport reports them (sense always fixed format), data cut to
// what arrived.
void SetOutcome(const IscsiReply& reply, ScsiOutcome& out);

class IscsiBackend final : public Backend {
 public:
  static constexpr std::uint32_t kMaxTransfer = 65536;
  static constexpr std::uint8_t kTarget = 0;
  static constexpr std::uint16_t kMaxLun = 7;  // ASPI addresses LUNs 0-7

  // Logs in to every target and lists its LUNs. `errors` receives one line
  // per target that cannot be reached and per LUN that ASPI cannot address,
  // and later the sessions' lines about lost connections.
  // `loginBound` bounds each target's first login and LUN listing.
  IscsiBackend(const std::vector<IscsiTargetAddress>& targets, const std::optional<ChapAccount>& chap,
               std::ostream& errors, IscsiSession::Milliseconds loginBound = IscsiSession::kCommandBound);

  // Not empty when no target could be reached at all.
  const std::string& StartupProblem() const { return startupProblem_; }

  int AdapterCount() override;
  bool InquireAdapter(std::uint8_t adapter, AdapterInfo& info) override;
  bool ExecuteBlocks() const override { return true; }
  ScsiOutcome Execute(const ScsiCommand& command) override;
  bool KnowsNoDevice(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun) const override;

 private:
  struct Adapter {
    std::unique_ptr<IscsiSession> session;
    AdapterInfo info;
    std::vector<std::uint16_t> luns;  // addressable, ascending
    // Under reachMutex_: the LUNs that have answered a command (bit n: LUN
    // n), and whether the LUNs a lost connection left unreached were named.
    std::uint8_t answered = 0;
    bool unreachedSaid = false;
  };

  // After a command: a LUN that answered is reached; a connection that is
  // gone names, once, the LUNs it left unreached.
  void NoteReach(Adapter& adapter, std::uint16_t lun, bool delivered);

  // Fixed after construction; Execute may run on several threads at once
  // (each session takes one command at a time).
  std::vector<Adapter> adapters_;
  std::string startupProblem_;
  std::ostream& errors_;
  std::mutex reachMutex_;
};

}  // namespace qvl::aspi
