// The Linux SCSI generic transport: ASPI adapters are the SCSI hosts that
// sysfs lists, devices are the /dev/sgN nodes, and every command is one SG_IO.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "platform/aspi/backend.h"
#include "platform/linux/scsi_disk.h"

namespace qvl::aspi {

// The two system calls the transport makes, replaceable so that tests can
// answer SG_IO with recorded results. Both return a negative errno on failure.
struct SgSystemCalls {
  std::function<int(const std::string& path, int flags)> open;  // -> fd
  std::function<int(int fd, sg_io_hdr_t& hdr)> sgIo;            // ioctl(fd, SG_IO)

  // Members left empty use the real call.
};

class SgBackend final : public Backend {
 public:
  static constexpr unsigned kTimeoutMs = 60000;
  static constexpr std::uint32_t kDefaultMaxTransfer = 65536;
  // Upper bound on what we advertise and accept: each command's private
  // buffer is allocated whole, so a wild length must not reach the allocator.
  static constexpr std::uint32_t kMaxTransferCap = 16u << 20;

  explicit SgBackend(std::filesystem::path sysRoot = "/sys", std::filesystem::path devRoot = "/dev");
  // `errors` receives, at construction, one line when the backend cannot
  // reach the devices (no sysfs, no sg driver, nodes that do not open) and one
  // line for each device the kernel lists that no ASPI address reaches; later,
  // one line for each stop it refuses to send (see Execute). It must outlive
  // the backend.
  SgBackend(std::filesystem::path sysRoot, std::filesystem::path devRoot, SgSystemCalls calls,
            std::ostream& errors);

  // The line written at construction, without its newline; empty when the
  // backend reached everything it found.
  const std::string& StartupProblem() const { return startupProblem_; }
  // Devices with an ASPI address whose node opened at construction.
  int UsableDevices() const { return usable_; }

  int AdapterCount() override;
  bool InquireAdapter(std::uint8_t adapter, AdapterInfo& info) override;
  bool ExecuteBlocks() const override { return true; }
  // A stop (START STOP UNIT with START and LOEJ clear) for a SCSI disk is
  // sent only once the disk's allow_restart is 1, so that its block device
  // starts it again on the next read or write instead of failing them. When
  // the attribute cannot be set the stop is not sent: the request ends with
  // SS_ERR and neither a host adapter nor a target status, and one line on
  // the error stream says why.
  ScsiOutcome Execute(const ScsiCommand& command) override;
  bool DescribeDevice(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun, DeviceNames& names) override;

 private:
  // Adapter N is SCSI host N, so that an address keeps naming the same device
  // (and its stored settings the same disk) while other hosts come and go. A
  // number no host has is a gap: its inquiry fails and it has no devices.
  struct Adapter {
    bool present = false;
    AdapterInfo info;
    std::uint32_t maxTransfer = kDefaultMaxTransfer;
  };
  struct Device {
    std::uint8_t adapter, target, lun;
    std::string node;  // full path of the /dev node
    linux_scsi::ScsiDeviceAddress address;  // the kernel's H:C:T:L
    int type;                                // as sysfs reports it; -1 unknown
    std::string deviceNode;                  // full path of the block or tape node, or empty
  };

  void Scan();
  const Device* Find(const ScsiCommand& command) const;
  int Open(const Device& device, DataDirection direction) const;

  std::filesystem::path sysRoot_;
  std::filesystem::path devRoot_;
  SgSystemCalls calls_;
  std::ostream* errors_;
  std::mutex errorsMutex_;  // lines from several targets' threads
  // Fixed after construction; Execute may run on several threads at once.
  std::vector<Adapter> adapters_;
  std::vector<Device> devices_;
  std::string startupProblem_;
  int usable_ = 0;
};

}  // namespace qvl::aspi
