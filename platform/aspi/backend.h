// One pass-through transport behind the ASPI manager. The manager owns the
// request blocks and their life; a backend only answers adapter inquiries and
// executes CDBs, into buffers of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/clock.h"

namespace qvl::aspi {

struct AdapterInfo {
  std::uint8_t scsiId = 7;
  std::array<std::uint8_t, 16> managerId{};
  std::array<std::uint8_t, 16> identifier{};
  std::array<std::uint8_t, 16> unique{};
};

enum class DataDirection { None, In, Out };

struct ScsiCommand {
  std::uint8_t adapter = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  std::vector<std::uint8_t> cdb;
  DataDirection direction = DataDirection::None;
  std::uint32_t transferLength = 0;      // SRB_BufLen
  std::vector<std::uint8_t> dataOut;     // with DataDirection::Out: the bytes to send
};

// What the command came back with. `srbStatus` is the ASPI status the
// manager reports (SS_COMP, SS_ERR, SS_NO_DEVICE...); the sense bytes are
// always fixed format.
struct ScsiOutcome {
  std::uint8_t srbStatus = 0;
  std::uint8_t haStat = 0;
  std::uint8_t targStat = 0;
  std::vector<std::uint8_t> dataIn;  // never longer than transferLength
  std::vector<std::uint8_t> sense;

  enum class Timing { Immediate, Delayed, Never };
  Timing timing = Timing::Immediate;
  Duration delay{0};  // with Timing::Delayed: time until completion
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual int AdapterCount() = 0;

  // False when the adapter does not answer the inquiry.
  virtual bool InquireAdapter(std::uint8_t adapter, AdapterInfo& info) = 0;

  // True when Execute blocks the calling thread until the device answered
  // (a real transport): the manager then runs it on its own thread.
  virtual bool ExecuteBlocks() const = 0;

  virtual ScsiOutcome Execute(const ScsiCommand& command) = 0;
};

// Builds the backend that QVL_ASPI names (see the README). On failure returns
// a backend with no adapters and writes one line naming the problem to stderr.
std::unique_ptr<Backend> MakeBackendFromEnvironment();
// Why the last MakeBackendFromEnvironment fell back to no adapters, or null.
const char* StartupError();

}  // namespace qvl::aspi
