#include "platform/linux/sg_io.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

namespace qvl::linux_scsi {

// Every layer must succeed. DRIVER_SENSE is still accepted, since sense data can come with a GOOD
// status.
bool SgReply::Good() const {
  if (error != 0 || hostStatus != kDidOk) return false;
  if (status != kStatusGood && status != kStatusConditionMet) return false;
  return driverStatus == kDriverOk || driverStatus == kDriverSense;
}

int RealSgIo(int fd, sg_io_hdr_t& hdr) { return ::ioctl(fd, SG_IO, &hdr) == 0 ? 0 : -errno; }

SgReply SendSgIo(int fd, const SgCommand& command, const SgIoCall& call) {
  SgReply reply;
  // Checked before the copy into the 16-byte buffer below.
  if (command.cdb.size() < 6 || command.cdb.size() > 16) {
    reply.error = EINVAL;
    return reply;
  }
  // The kernel takes non-const pointers but never writes the CDB.
  std::uint8_t cdb[16] = {};
  std::copy(command.cdb.begin(), command.cdb.end(), cdb);

  sg_io_hdr_t hdr{};
  hdr.interface_id = 'S';
  switch (command.direction) {
    case SgDirection::None: hdr.dxfer_direction = SG_DXFER_NONE; break;
    case SgDirection::FromDevice: hdr.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case SgDirection::ToDevice: hdr.dxfer_direction = SG_DXFER_TO_DEV; break;
  }
  hdr.cmd_len = static_cast<unsigned char>(command.cdb.size());
  hdr.cmdp = cdb;
  // The device's sense goes straight into the reply's 96-byte buffer, which fits in an unsigned
  // char.
  hdr.mx_sb_len = static_cast<unsigned char>(reply.sense.size());
  hdr.sbp = reply.sense.data();
  // With None, neither length nor pointer is sent, even if `data` is not empty.
  if (command.direction != SgDirection::None) {
    hdr.dxfer_len = static_cast<unsigned>(command.data.size());
    hdr.dxferp = command.data.empty() ? nullptr : command.data.data();
  }
  hdr.timeout = command.timeoutMs;

  const int rc = call(fd, hdr);
  // On failure, only `error` is set; the statuses stay zero.
  if (rc < 0) {
    reply.error = -rc;
    return reply;
  }
  reply.hostStatus = hdr.host_status;
  reply.driverStatus = hdr.driver_status & 0x0F;  // the upper half holds suggestions
  reply.status = hdr.status & 0xFE;               // bit 0 is reserved
  // Clamped to the buffer in case the count written exceeds it.
  reply.senseLength = static_cast<std::uint8_t>(std::min<std::size_t>(hdr.sb_len_wr, reply.sense.size()));
  if (command.direction == SgDirection::FromDevice) {
    // resid is what did not arrive; a driver may report nonsense, so clamp it.
    const auto length = static_cast<std::int64_t>(command.data.size());
    // With 512 bytes requested, a resid of 12 gives 496, a negative resid gives 512, and 1000
    // gives 0.
    reply.transferred = static_cast<std::uint32_t>(length - std::clamp<std::int64_t>(hdr.resid, 0, length));
  }
  return reply;
}

}  // namespace qvl::linux_scsi
