// What a simulated machine saw while a driver ran on it: every request block
// its SCSI ports finished, every address question its disk devices answered
// and every registry call of the kernel's components. Tools print it; the
// driver itself records nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/registry.h"
#include "platform/kernel/scsi_port.h"

namespace qvl::kernel::sim {

struct TraceEvent {
  enum class Kind { kCommand, kAddress, kRegistry };
  Kind kind = Kind::kCommand;
  std::int64_t timeMs = 0;  // virtual time when it finished

  // kCommand: one request block at port `port`.
  UCHAR port = 0;
  UCHAR pathId = 0;
  UCHAR targetId = 0;
  UCHAR lun = 0;
  UCHAR function = 0;          // SRB_FUNCTION_*
  ULONG srbFlags = 0;
  std::vector<UCHAR> cdb;      // CdbLength bytes
  ULONG transferLength = 0;    // as asked
  ULONG transferred = 0;       // as moved
  std::vector<UCHAR> data;     // the bytes moved (in or out), at most 64
  UCHAR srbStatus = 0;
  UCHAR scsiStatus = 0;
  std::vector<UCHAR> sense;    // fixed-format sense of a CHECK CONDITION
  std::int64_t issuedMs = 0;

  // kAddress: IOCTL_SCSI_GET_ADDRESS on a disk device.
  std::string deviceName;
  NTSTATUS status = STATUS_SUCCESS;
  SCSI_ADDRESS address{};

  // kRegistry.
  RegistryCall registry;
};

class Trace {
 public:
  void Add(TraceEvent event);
  std::vector<TraceEvent> Events() const;
  // Request blocks only, in the order they finished.
  std::vector<TraceEvent> Commands() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<TraceEvent> events_;
};

// "1A 08 08 00 06 00"
std::string HexBytes(const std::vector<UCHAR>& bytes);
// "MODE SENSE(6)" and the like, or "" for an opcode the tools do not name.
const char* CommandName(UCHAR opcode);
const char* SrbFunctionName(UCHAR function);

}  // namespace qvl::kernel::sim
