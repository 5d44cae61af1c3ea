// The driver's side of disks that come and go while qvlpwrd runs: the
// machine below reports them, and the driver takes or lets go of them.
// Control requests from the socket and these changes take one lock, so a
// request never reaches a disk whose filters are being deleted, nor the
// control device while the first disk creates it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "driver/filter.h"
#include "driver/qvlpwrd/control_socket.h"

namespace qvl::qvlpwrd {

// A control request's path id that stands for "the channel of the disk at
// this port, target and LUN", for a client that named the disk without it.
constexpr unsigned char kAnyChannel = 0xFF;

class DiskAttachment {
 public:
  explicit DiskAttachment(PDRIVER_OBJECT driver) : driver_(driver) {}

  void Arrived(ULONG number);
  void Leaving(ULONG number);
  bool Released(ULONG number, ULONG portRequests);
  // A disk that refuses START STOP UNIT is let go: no spin-down or spin-up
  // is sent to it again, and a request for it waits for nothing.
  void RefusesStartStop(ULONG number);

  // A control request, as the socket hands it over.
  ControlReply Control(std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outputLength);

 private:
  PDRIVER_OBJECT driver_;
  std::mutex mutex_;
};

}  // namespace qvl::qvlpwrd
