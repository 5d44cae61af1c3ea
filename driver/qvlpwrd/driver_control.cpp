// A control request from the socket, sent to the driver's control device.
#include <algorithm>

#include "driver/filter.h"
#include "driver/qvlpwrd/control_socket.h"

namespace qvl::qvlpwrd {

// Sends a device control request to the control device and waits for it. The reply carries the
// status, Information and that many output bytes, with both capped at kMaxControlOutput.
ControlReply DriverControl(std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outputLength) {
  ControlReply reply;
  // Until the control device exists there is nothing to send to, so the client sees
  // STATUS_NO_SUCH_DEVICE.
  if (ControlDevice == nullptr) {
    reply.status = static_cast<std::uint32_t>(STATUS_NO_SUCH_DEVICE);
    return reply;
  }
  std::vector<std::uint8_t> in = input;
  std::uint8_t out[kMaxControlOutput] = {};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, ControlDevice, in.empty() ? nullptr : in.data(),
                                           static_cast<ULONG>(in.size()), outputLength ? out : nullptr,
                                           std::min<std::uint32_t>(outputLength, kMaxControlOutput), FALSE, &event,
                                           &status);
  if (irp == nullptr) {
    reply.status = static_cast<std::uint32_t>(STATUS_INSUFFICIENT_RESOURCES);
    return reply;
  }
  // Only a pending request needs the wait; either way, the status block holds the result once this
  // returns.
  if (IofCallDriver(ControlDevice, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  reply.status = static_cast<std::uint32_t>(status.Status);
  reply.information = static_cast<std::uint32_t>(std::min<ULONG_PTR>(status.Information, kMaxControlOutput));
  reply.output.assign(out, out + reply.information);
  return reply;
}

}  // namespace qvl::qvlpwrd
