#pragma once
// One emulated logical unit: answers CDBs as the real device type does.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emulation/command.h"
#include "emulation/faults.h"
#include "emulation/log_pages.h"
#include "emulation/mode_pages.h"
#include "emulation/sense.h"

namespace qvl::emulation {

// Peripheral device types.
namespace device_type {
inline constexpr std::uint8_t kDisk = 0x00;
inline constexpr std::uint8_t kTape = 0x01;
inline constexpr std::uint8_t kPrinter = 0x02;
inline constexpr std::uint8_t kProcessor = 0x03;
inline constexpr std::uint8_t kWorm = 0x04;
inline constexpr std::uint8_t kCdRom = 0x05;
inline constexpr std::uint8_t kScanner = 0x06;
inline constexpr std::uint8_t kOptical = 0x07;
inline constexpr std::uint8_t kChanger = 0x08;
inline constexpr std::uint8_t kCommunications = 0x09;
inline constexpr std::uint8_t kNoDevice = 0x7F;  // qualifier 3, type 1Fh: no LU here
}  // namespace device_type

struct PartitionModel {
  std::uint64_t startLba = 0;
  std::uint64_t blockCount = 0;
  std::uint8_t type = 0x06;
  friend bool operator==(const PartitionModel&, const PartitionModel&) = default;
};

// Bytes a machine file puts into one mode page.
struct ModePageOverride {
  std::uint8_t page = 0;
  std::vector<std::uint8_t> current;  // from the page code byte on; may be shorter than the page
  std::vector<std::uint8_t> saved;
  friend bool operator==(const ModePageOverride&, const ModePageOverride&) = default;
};

// Faults armed when the device is built (the same as the DeviceFaults calls).
struct FaultModel {
  struct Failure {
    std::uint8_t opcode = 0;
    int count = 1;
    std::uint8_t status = kStatusCheckCondition;
    std::vector<std::uint8_t> sense;
    std::uint8_t hostStatus = 0;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  struct Delay {
    std::uint8_t opcode = 0;
    std::int64_t ms = 0;
    friend bool operator==(const Delay&, const Delay&) = default;
  };
  std::vector<Failure> failNext;
  std::vector<std::uint8_t> neverComplete;
  std::vector<Delay> delays;
  bool unitAttention = false;
  friend bool operator==(const FaultModel&, const FaultModel&) = default;
};

// Everything that describes one logical unit before it runs.
struct DeviceModel {
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  std::uint8_t type = device_type::kDisk;
  // Standard INQUIRY fields; `inquiryRaw`, when not empty, is returned instead.
  std::string vendor = "QUORVEL";
  std::string product = "EMULATED DEVICE";
  std::string revision = "1.00";
  bool rmb = false;                    // byte 1 bit 7 (also makes the medium removable)
  std::uint8_t versions = 0x02;        // byte 2
  std::uint8_t responseFormat = 0x02;  // byte 3 low nibble
  std::uint8_t capabilities = 0x00;    // byte 7 (RelAdr, WBus32, WBus16, Sync, Linked, CmdQue, SftRe)
  std::vector<std::uint8_t> inquiryRaw;
  // Vital product data: with a serial number the unit answers INQUIRY with
  // EVPD for pages 00h, 80h and 83h; 83h holds an NAA designator when `naa`
  // is not zero, an EUI-64 one when `eui64` is not zero and a SCSI name
  // string when one is given. Without a serial number EVPD is refused.
  std::string serialNumber;
  std::uint64_t naa = 0;
  std::uint64_t eui64 = 0;
  std::string scsiName;
  bool mediumPresent = true;
  bool stopped = false;
  std::int64_t spinUpMs = 0;
  std::int64_t spinDownMs = 0;
  std::uint64_t blocks = 0;
  std::uint32_t blockSize = 512;
  std::vector<PartitionModel> partitions;
  bool savedPagesSupported = true;
  std::vector<std::uint8_t> pages;  // page codes to carry; empty: the type's usual set
  std::vector<ModePageOverride> pageOverrides;
  StartStopCycleModel startStopCycles;  // a disk's LOG SENSE page 0Eh
  // Pages in sub_page format (byte 0 with SPF set, 4-byte header, 16-bit
  // length), whole. A MODE SENSE for all pages returns them after the plain
  // pages, as SPC-3 targets do: the same bytes for current, default and
  // saved values, nothing changeable.
  std::vector<std::vector<std::uint8_t>> subpages;
  FaultModel faults;
  friend bool operator==(const DeviceModel&, const DeviceModel&) = default;
};

class Device {
 public:
  // A page override that does not fit leaves Valid() false; the machine
  // loader checks that before it accepts a file.
  explicit Device(DeviceModel model);

  CommandResult Execute(const CommandRequest& request);

  std::uint8_t Type() const { return model_.type; }
  std::uint8_t Target() const { return model_.target; }
  std::uint8_t Lun() const { return model_.lun; }
  const DeviceModel& Model() const { return model_; }
  bool Removable() const { return model_.rmb; }
  bool MediumPresent() const { return mediumPresent_; }
  // State as seen at `nowMs` (a spin-up or spin-down may still be under way).
  bool Stopped(std::int64_t nowMs) const;
  bool SpinningUp(std::int64_t nowMs) const;
  bool MediumPrevented() const { return prevented_; }
  std::uint64_t Blocks() const { return model_.blocks; }
  std::uint32_t BlockSize() const { return model_.blockSize; }
  const std::vector<PartitionModel>& Partitions() const { return model_.partitions; }
  const ModePageSet& Pages() const { return pages_; }
  // The 36 (or more) bytes INQUIRY returns.
  std::vector<std::uint8_t> InquiryData() const;
  // Number of blocks the sparse medium actually holds (written ones).
  std::size_t StoredBlocks() const { return blocksStore_.size(); }
  // True when the page overrides of the model all fitted.
  bool Valid() const { return valid_; }

  DeviceFaults& Faults() { return faults_; }

 private:
  enum class Spin { Running, Stopped, SpinningUp, SpinningDown };

  void Settle(std::int64_t nowMs);
  CommandResult Dispatch(const CommandRequest& request);
  CommandResult Check(SenseCode code);
  CommandResult Good(std::vector<std::uint8_t> data, std::uint32_t allocation,
                     std::uint32_t transferLength);
  bool IsBlockDevice() const;
  bool MediaAccessAllowed(CommandResult& refusal, std::int64_t nowMs);

  CommandResult Inquiry(const CommandRequest& request);
  CommandResult TestUnitReady(const CommandRequest& request);
  CommandResult RequestSense(const CommandRequest& request);
  CommandResult StartStopUnit(const CommandRequest& request);
  CommandResult LoadUnload(const CommandRequest& request);
  CommandResult ChangeSpin(bool start, bool loadEject, bool immediate, std::int64_t nowMs);
  bool HasBlockDescriptor() const;
  CommandResult PreventAllow(const CommandRequest& request);
  CommandResult ModeSense6(const CommandRequest& request);
  CommandResult LogSense(const CommandRequest& request);
  CommandResult ModeSelect6(const CommandRequest& request);
  CommandResult ReadCapacity10(const CommandRequest& request);
  CommandResult ReadCapacity16(const CommandRequest& request);
  CommandResult VitalProductData(const CommandRequest& request);
  CommandResult ReadWrite(const CommandRequest& request, bool write, std::uint64_t lba,
                          std::uint32_t count);
  std::vector<std::uint8_t> ReadBlock(std::uint64_t lba) const;
  std::vector<std::uint8_t> BootBlock() const;

  DeviceModel model_;
  ModePageSet pages_;
  DeviceFaults faults_;
  bool valid_ = true;
  bool mediumPresent_ = true;
  bool mediumEjected_ = false;  // the medium sits in the open tray and a load brings it back
  bool prevented_ = false;
  Spin spin_ = Spin::Running;
  std::uint32_t startStopCycles_ = 0;
  std::int64_t spinDoneMs_ = 0;
  std::vector<std::uint8_t> pendingSense_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> blocksStore_;
};

}  // namespace qvl::emulation
