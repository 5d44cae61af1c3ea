// What the class and port drivers of the machines behind the kernel share.
#pragma once

#include "platform/kernel/io.h"

namespace qvl::kernel {

// Ends `irp` here with `status` and `information`, and answers `status`.
inline NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The answer to a request the driver has nothing to do for (create, close).
inline NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_SUCCESS, 0); }

}  // namespace qvl::kernel
