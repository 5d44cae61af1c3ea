// The Linux SCSI generic transport: ASPI adapters are the SCSI hosts that
// sysfs lists, devices are the /dev/sgN nodes, and every command is one SG_IO.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/aspi/backend.h"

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
  // `errors` receives at most one line, at construction, when the backend
  // cannot reach the devices (no sysfs, no sg driver, nodes that do not open).
  SgBackend(std::filesystem::path sysRoot, std::filesystem::path devRoot, SgSystemCalls calls,
            std::ostream& errors);

  // The line written at construction, without its newline; empty when the
  // backend reached everything it found.
  const std::string& StartupProblem() const { return startupProblem_; }

  int AdapterCount() override;
  bool InquireAdapter(std::uint8_t adapter, AdapterInfo& info) override;
  bool ExecuteBlocks() const override { return true; }
  ScsiOutcome Execute(const ScsiCommand& command) override;

 private:
  struct Adapter {
    AdapterInfo info;
    std::uint32_t maxTransfer;
  };
  struct Device {
    std::uint8_t adapter, target, lun;
    std::string node;  // full path of the /dev node
  };

  void Scan();
  const Device* Find(const ScsiCommand& command) const;
  int Open(const Device& device, DataDirection direction) const;

  std::filesystem::path sysRoot_;
  std::filesystem::path devRoot_;
  SgSystemCalls calls_;
  // Fixed after construction; Execute may run on several threads at once.
  std::vector<Adapter> adapters_;
  std::vector<Device> devices_;
  std::string startupProblem_;
};

}  // namespace qvl::aspi
