// One pass-through transport behind the ASPI manager. The manager owns the
// request blocks and their life; a backend only answers adapter inquiries and
// executes CDBs.
//
// A command costs no allocation on the way through this interface: the CDB
// travels in a fixed array, the data phase is a span, and the sense bytes
// come back in a fixed array. Where the data-in goes depends on the kind of
// backend:
//  - a backend that answers inside Execute (ExecuteBlocks() false) is handed
//    the caller's own buffer and writes an Immediate answer straight into it:
//    the one copy the data makes. Only a Delayed answer, which the caller must
//    not see before its completion time, is kept in `lateData` until then;
//  - a blocking backend is handed a buffer of the manager's, because the
//    caller may abort the request and reuse its buffer while the device is
//    still busy; the manager copies what arrived once the command returns.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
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

// The command bytes, in place. At most 16 bytes, as a request block holds.
class CdbBytes {
 public:
  static constexpr std::size_t kCapacity = 16;

  CdbBytes() = default;
  CdbBytes(std::initializer_list<std::uint8_t> bytes) { Assign(std::span(bytes.begin(), bytes.size())); }
  // More than kCapacity bytes: the CDB is left empty, which every backend refuses.
  void Assign(std::span<const std::uint8_t> bytes) {
    length_ = bytes.size() <= kCapacity ? static_cast<std::uint8_t>(bytes.size()) : 0;
    std::copy_n(bytes.begin(), length_, bytes_.begin());
  }
  // The first `length` bytes of a request block's CDB field (1 to 16, as the
  // manager has checked): the whole field is copied, in one move.
  void AssignField(const std::uint8_t (&field)[kCapacity], std::size_t length) {
    std::memcpy(bytes_.data(), field, kCapacity);
    length_ = static_cast<std::uint8_t>(length);
  }

  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  const std::uint8_t* data() const { return bytes_.data(); }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + length_; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  operator std::span<const std::uint8_t>() const { return {bytes_.data(), length_}; }

 private:
  std::array<std::uint8_t, kCapacity> bytes_{};
  std::uint8_t length_ = 0;
};

struct ScsiCommand {
  std::uint8_t adapter = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  CdbBytes cdb;
  DataDirection direction = DataDirection::None;
  // In: where the answer goes (its size is SRB_BufLen). Out: the bytes to
  // send. None: empty.
  std::span<std::uint8_t> data;

  std::uint32_t TransferLength() const { return static_cast<std::uint32_t>(data.size()); }
};

// What the command came back with. `srbStatus` is the ASPI status the
// manager reports (SS_COMP, SS_ERR, SS_NO_DEVICE...); the sense bytes are
// always fixed format.
struct ScsiOutcome {
  static constexpr std::size_t kSenseCapacity = 32;  // more than a request block takes

  std::uint8_t srbStatus = 0;
  std::uint8_t haStat = 0;
  std::uint8_t targStat = 0;
  std::uint32_t dataLength = 0;  // data-in bytes written into the command's span
  std::array<std::uint8_t, kSenseCapacity> sense{};
  std::uint8_t senseLength = 0;

  enum class Timing { Immediate, Delayed, Never };
  Timing timing = Timing::Immediate;
  Duration delay{0};  // with Timing::Delayed: time until completion
  // With Timing::Delayed or Never: the data-in, delivered at completion.
  std::vector<std::uint8_t> lateData;

  // Copies data-in into the command's span, as far as it reaches.
  void PutData(const ScsiCommand& command, std::span<const std::uint8_t> bytes) {
    dataLength = static_cast<std::uint32_t>(std::min(bytes.size(), command.data.size()));
    if (dataLength > 0) std::memcpy(command.data.data(), bytes.data(), dataLength);
  }
  void SetSense(std::span<const std::uint8_t> bytes) {
    senseLength = static_cast<std::uint8_t>(std::min(bytes.size(), sense.size()));
    std::copy_n(bytes.begin(), senseLength, sense.begin());
  }
  std::span<const std::uint8_t> Sense() const { return {sense.data(), senseLength}; }
};

// How the system names a device besides its ASPI address, where the
// transport knows: the kernel's H:C:T:L and the device's nodes.
struct DeviceNames {
  unsigned host = 0, channel = 0, target = 0, lun = 0;
  int peripheralType = -1;  // as the transport knows it without asking; -1 not known
  std::string generic;      // "/dev/sg3"; empty when none
  std::string device;       // "/dev/sdb", "/dev/sr0", "/dev/st0"; empty when none
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Fixed once the backend is built: the manager asks once.
  virtual int AdapterCount() = 0;

  // False when the adapter does not answer the inquiry.
  virtual bool InquireAdapter(std::uint8_t adapter, AdapterInfo& info) = 0;

  // True when Execute blocks the calling thread until the device answered
  // (a real transport): the manager then runs it on a thread of the target's
  // own, and Execute may run for several targets at once.
  virtual bool ExecuteBlocks() const = 0;

  virtual ScsiOutcome Execute(const ScsiCommand& command) = 0;

  // The names of the device at an address, from what the backend learnt when
  // it was built: no command is sent. False when it knows no device there.
  virtual bool DescribeDevice(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun, DeviceNames& names) {
    (void)adapter, (void)target, (void)lun, (void)names;
    return false;
  }
};

// Builds the backend that QVL_ASPI names (see the README). On failure returns
// a backend with no adapters and writes one line naming the problem to stderr.
std::unique_ptr<Backend> MakeBackendFromEnvironment();
// Why the last MakeBackendFromEnvironment fell back to no adapters, or null.
const char* StartupError();
// Whether it chose the emulated machine on its own, QVL_ASPI being unset.
bool FellBackToEmulated();

}  // namespace qvl::aspi
