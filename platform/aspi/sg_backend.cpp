#include "platform/aspi/sg_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <tuple>
#include <utility>

#include "platform/aspi/sysfs_scan.h"
#include "platform/aspi/wnaspi32.h"
#include "platform/linux/sense_conversion.h"
#include "platform/linux/sg_io.h"

namespace qvl::aspi {
namespace {

constexpr char kManagerId[] = "QVL ASPI32";
constexpr std::uint8_t kDefaultScsiId = 7;
constexpr unsigned kMaxAdapters = 255;  // the count travels in one byte
constexpr unsigned kMaxTarget = 15;     // ASPI addresses targets 0-15
constexpr unsigned kMaxLun = 7;         // and LUNs 0-7
constexpr std::size_t kIdentifierLength = 15;  // byte 15 stays 0: the tool reads the path id there

using namespace linux_scsi;

// The command never finished on the bus: what the kernel's host byte says,
// in the host adapter status an ASPI caller knows.
std::uint8_t HaStatForHost(unsigned host) {
  switch (host) {
    case kDidNoConnect:
    case kDidBadTarget:
    case kDidTransportFailfast:  // the link to the target is gone
      return HASTAT_SEL_TO;
    case kDidTimeOut:
    case kDidAbort:  // the midlayer aborts what ran out of time
      return HASTAT_TIMEOUT;
    case kDidBusBusy:
    case kDidReset:
    case kDidImmRetry:
    case kDidRequeue:
    case kDidTransportDisrupted:  // dropped before completion; a retry may pass
      return HASTAT_BUS_FREE;
    default:
      return HASTAT_PHASE_ERR;
  }
}

std::uint8_t HaStatForDriver(unsigned driverByte) {
  switch (driverByte) {
    case kDriverTimeout: return HASTAT_TIMEOUT;
    case kDriverBusy: return HASTAT_BUS_FREE;
    default: return HASTAT_PHASE_ERR;
  }
}

// A failed open() or SG_IO: the command did not reach the device.
void SetFromErrno(int error, ScsiOutcome& out) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:  // node missing, or the device went away
      out.srbStatus = SS_NO_DEVICE;
      break;
    case ENOMEM:  // the kernel could not map a transfer this large
      out.srbStatus = SS_BUFFER_TOO_BIG;
      break;
    case EINVAL:
      out.srbStatus = SS_INVALID_SRB;
      break;
    case EINTR:  // the wait was interrupted; the kernel drops the request
      out.srbStatus = SS_ABORTED;
      break;
    default:  // EACCES, EPERM, EROFS, EBUSY, EIO...: as good as unreachable
      out.srbStatus = SS_ERR;
      out.haStat = HASTAT_SEL_TO;
      break;
  }
}

int RealOpen(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags);
  return fd >= 0 ? fd : -errno;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// The host's driver name, printable and short enough to leave a 0 after it.
std::array<std::uint8_t, 16> Identifier(const SysfsHost& host) {
  std::string name = host.procName.empty() ? "host" + std::to_string(host.number) : host.procName;
  name.resize(std::min(name.size(), kIdentifierLength));
  std::array<std::uint8_t, 16> id{};
  std::transform(name.begin(), name.end(), id.begin(), [](char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return b >= 0x20 && b < 0x7F ? b : std::uint8_t{'?'};
  });
  return id;
}

}  // namespace

SgBackend::SgBackend(std::filesystem::path sysRoot, std::filesystem::path devRoot)
    : SgBackend(std::move(sysRoot), std::move(devRoot), {}, std::cerr) {}

SgBackend::SgBackend(std::filesystem::path sysRoot, std::filesystem::path devRoot, SgSystemCalls calls,
                     std::ostream& errors)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)), calls_(std::move(calls)), errors_(&errors) {
  if (!calls_.open) calls_.open = RealOpen;
  if (!calls_.sgIo) calls_.sgIo = RealSgIo;
  Scan();
  if (!startupProblem_.empty()) errors << "libwnaspi32: sg backend " << startupProblem_ << '\n';
  errors << std::flush;
}

void SgBackend::Scan() {
  const SysfsScan scan = ScanSysfs(sysRoot_);
  if (!scan.hostsError.empty()) {
    startupProblem_ = "has no SCSI hosts: cannot read " + scan.hostsError;
    return;
  }

  std::map<unsigned, std::uint8_t> adapterOfHost;
  for (const SysfsHost& host : scan.hosts) {
    if (host.number >= kMaxAdapters) continue;  // named with its devices below
    Adapter adapter;
    adapter.present = true;
    adapter.info.scsiId = host.thisId && *host.thisId >= 0 && *host.thisId <= static_cast<int>(kMaxTarget)
                              ? static_cast<std::uint8_t>(*host.thisId)
                              : kDefaultScsiId;
    std::copy(std::begin(kManagerId), std::end(kManagerId) - 1, adapter.info.managerId.begin());
    adapter.info.identifier = Identifier(host);
    // Only 8 and 16 targets are accepted by the tool; Linux hosts rarely say.
    adapter.info.unique[3] = host.maxId && *host.maxId <= 8 ? 8 : 16;
    if (adapters_.size() <= host.number) adapters_.resize(host.number + 1);
    adapters_[host.number] = adapter;
    adapterOfHost[host.number] = static_cast<std::uint8_t>(host.number);
  }

  // Devices ASPI can address. The channel has no place in an ASPI address:
  // of two devices that differ only in channel, the lower channel is kept.
  // Whatever cannot be reached is named, so that it does not just vanish.
  // H:C:T:L with the whole LUN, which may be far beyond what ASPI takes.
  auto addressOf = [](const SysfsSgDevice& d) {
    return std::to_string(d.host) + ':' + std::to_string(d.channel) + ':' + std::to_string(d.target) + ':' +
           std::to_string(d.lun);
  };
  auto unreachable = [&](const SysfsSgDevice& d, const std::string& why) {
    *errors_ << "libwnaspi32: sg backend cannot address " << addressOf(d) << " (" << (devRoot_ / d.node).string()
             << "): " << why << '\n';
  };
  using Key = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>;
  std::map<Key, std::pair<unsigned, std::size_t>> chosen;
  for (std::size_t i = 0; i < scan.devices.size(); ++i) {
    const SysfsSgDevice& d = scan.devices[i];
    const auto adapter = adapterOfHost.find(d.host);
    if (adapter == adapterOfHost.end()) {
      unreachable(d, "its SCSI host is not listed, or its number is above the " + std::to_string(kMaxAdapters - 1) +
                         " that an ASPI adapter number holds");
      continue;
    }
    if (d.target > kMaxTarget) {
      unreachable(d, "target " + std::to_string(d.target) + " is above the 15 that ASPI addresses");
      continue;
    }
    if (d.lun > kMaxLun) {
      unreachable(d, "LUN " + std::to_string(d.lun) + " is above the 7 that ASPI addresses");
      continue;
    }
    const Key key{adapter->second, static_cast<std::uint8_t>(d.target), static_cast<std::uint8_t>(d.lun)};
    const auto [it, inserted] = chosen.try_emplace(key, d.channel, i);
    if (inserted) continue;
    const std::size_t dropped = d.channel < it->second.first ? std::exchange(it->second, {d.channel, i}).second : i;
    const SysfsSgDevice& kept = scan.devices[it->second.second];
    unreachable(scan.devices[dropped],
                "same target and LUN as " + addressOf(kept) + " on a lower channel, which is used instead");
  }
  // The tool's scan asks a target's LUNs in order and stops at the first that
  // does not answer: a LUN after a gap stays addressable, but no scan finds it.
  for (const auto& [key, pick] : chosen) {
    const auto [adapter, target, lun] = key;
    std::uint8_t missing = 0;
    while (missing < lun && chosen.count(Key{adapter, target, missing}) != 0) ++missing;
    if (missing < lun) {
      unreachable(scan.devices[pick.second], "the target has no LUN " + std::to_string(missing) +
                                                 ", and a scan stops at the first LUN that does not answer");
    }
  }

  std::vector<std::uint64_t> maxKb(adapters_.size(), 0);
  for (const auto& [key, pick] : chosen) {
    const SysfsSgDevice& d = scan.devices[pick.second];
    const auto [adapter, target, lun] = key;
    devices_.push_back(Device{adapter, target, lun, (devRoot_ / d.node).string(),
                              {d.host, d.channel, d.target, static_cast<unsigned>(d.lun)}, d.type,
                              d.deviceNode.empty() ? std::string{} : (devRoot_ / d.deviceNode).string()});
    if (d.maxSectorsKb != 0 && (maxKb[adapter] == 0 || d.maxSectorsKb < maxKb[adapter])) {
      maxKb[adapter] = d.maxSectorsKb;
    }
  }
  for (std::size_t a = 0; a < adapters_.size(); ++a) {
    const std::uint64_t kb = std::min<std::uint64_t>(maxKb[a], kMaxTransferCap / 1024);  // no overflow below
    const auto max = kb == 0 ? kDefaultMaxTransfer : static_cast<std::uint32_t>(kb * 1024);
    adapters_[a].maxTransfer = max;
    for (int i = 0; i < 4; ++i) adapters_[a].info.unique[4 + i] = static_cast<std::uint8_t>(max >> (8 * i));
  }

  if (!adapters_.empty() && !scan.sgError.empty()) {
    startupProblem_ = "sees no devices: cannot read " + scan.sgError + " (is the sg driver loaded?)";
    return;
  }
  // One line for nodes we cannot open, so that an empty device tree has a
  // visible reason (typically: not in the group that owns /dev/sg*).
  int failed = 0;
  std::string first;
  for (const Device& device : devices_) {
    const int fd = Open(device, DataDirection::None);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (failed++ == 0) first = device.node + ": " + std::strerror(-fd);
  }
  usable_ = static_cast<int>(devices_.size()) - failed;
  if (failed > 0) {
    startupProblem_ = "cannot open " + std::to_string(failed) + " of " + std::to_string(devices_.size()) +
                      " SCSI generic nodes (" + first + ")";
  }
}

int SgBackend::AdapterCount() { return static_cast<int>(adapters_.size()); }

bool SgBackend::InquireAdapter(std::uint8_t adapter, AdapterInfo& info) {
  if (adapter >= adapters_.size() || !adapters_[adapter].present) return false;
  info = adapters_[adapter].info;
  return true;
}

bool SgBackend::DescribeDevice(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun, DeviceNames& names) {
  ScsiCommand at;
  at.adapter = adapter;
  at.target = target;
  at.lun = lun;
  const Device* device = Find(at);
  if (device == nullptr) return false;
  const auto& a = device->address;
  names = DeviceNames{a.host, a.channel, a.target, a.lun, device->type, device->node, device->deviceNode};
  return true;
}

const SgBackend::Device* SgBackend::Find(const ScsiCommand& command) const {
  const auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) {
    return d.adapter == command.adapter && d.target == command.target && d.lun == command.lun;
  });
  return it == devices_.end() ? nullptr : &*it;
}

// Read-write first; a node we may only read still serves commands that send
// no data (INQUIRY, MODE SENSE, TEST UNIT READY), as far as the kernel's
// read-only command filter allows.
int SgBackend::Open(const Device& device, DataDirection direction) const {
  constexpr int kCommon = O_NONBLOCK | O_CLOEXEC;  // no waiting behind an exclusive opener
  const int fd = calls_.open(device.node, O_RDWR | kCommon);
  if (fd >= 0 || direction == DataDirection::Out) return fd;
  if (fd != -EACCES && fd != -EPERM && fd != -EROFS) return fd;
  return calls_.open(device.node, O_RDONLY | kCommon);
}

namespace {

// START STOP UNIT that spins the unit down without ejecting: START and LOEJ
// clear, no power condition.
bool IsStop(const CdbBytes& cdb) {
  return cdb.size() >= 6 && cdb[0] == 0x1B && (cdb[4] & 0x03) == 0 && (cdb[4] >> 4) == 0;
}

}  // namespace

ScsiOutcome SgBackend::Execute(const ScsiCommand& command) {
  ScsiOutcome out;
  if (command.adapter >= adapters_.size() || !adapters_[command.adapter].present) {
    out.srbStatus = SS_INVALID_HA;
    return out;
  }
  const Device* device = Find(command);
  if (device == nullptr) {
    out.srbStatus = SS_NO_DEVICE;
    return out;
  }
  if (command.cdb.size() < 6 || command.cdb.size() > 16) {
    out.srbStatus = SS_INVALID_SRB;
    return out;
  }
  if (command.TransferLength() > adapters_[command.adapter].maxTransfer) {
    out.srbStatus = SS_BUFFER_TOO_BIG;
    return out;
  }
  if (IsStop(command.cdb)) {
    const RestartResult restart = AllowRestart(sysRoot_, device->address);
    if (restart.setting == RestartSetting::Refused) {
      std::lock_guard lock(errorsMutex_);
      *errors_ << "libwnaspi32: not stopping disk " << linux_scsi::AddressText(device->address) << " (" << device->node
               << "): cannot set allow_restart (" << restart.problem
               << "), and without it every read and write of the stopped disk would fail\n"
               << std::flush;
      out.srbStatus = SS_ERR;
      return out;
    }
  }

  const int fd = Open(*device, command.direction);
  if (fd < 0) {
    SetFromErrno(-fd, out);
    return out;
  }
  FdCloser closer(fd);

  SgCommand sg;
  sg.cdb = command.cdb;
  switch (command.direction) {
    case DataDirection::None: sg.direction = SgDirection::None; break;
    case DataDirection::In: sg.direction = SgDirection::FromDevice; break;
    case DataDirection::Out: sg.direction = SgDirection::ToDevice; break;
  }
  sg.data = command.data;
  sg.timeoutMs = kTimeoutMs;

  const SgReply reply = SendSgIo(fd, sg, calls_.sgIo);
  if (reply.error != 0) {
    SetFromErrno(reply.error, out);
    return out;
  }

  if (reply.hostStatus != kDidOk) {
    out.srbStatus = SS_ERR;
    out.haStat = HaStatForHost(reply.hostStatus);
  } else if (reply.status != STATUS_GOOD && reply.status != kStatusConditionMet) {
    out.srbStatus = SS_ERR;
    out.targStat = reply.status;
  } else if (reply.driverStatus != kDriverOk && reply.driverStatus != kDriverSense) {
    out.srbStatus = SS_ERR;
    out.haStat = HaStatForDriver(reply.driverStatus);
  } else {
    out.srbStatus = SS_COMP;
  }

  if (reply.senseLength > 0) {
    out.SetSense(ToFixedSense(std::span<const std::uint8_t>(reply.sense.data(), reply.senseLength)));
  }
  if (command.direction == DataDirection::In) {
    out.dataLength = std::min<std::uint32_t>(reply.transferred, command.TransferLength());
  }
  return out;
}

}  // namespace qvl::aspi
