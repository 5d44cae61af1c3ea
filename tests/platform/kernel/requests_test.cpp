/*
 * Checks how I/O requests travel through device stacks built from Node records: one Dispatch
 * routine serves every major function but flush, passing requests down through filters or
 * answering them at the bottom, at once or later. Each device's extension holds a pointer to its
 * Node, and the fixture's deque keeps those Nodes in place. Shared log lines show the order of
 * dispatches and completion routines. The tests cover built and allocated requests, completion
 * routine invocation and more-processing-required, pending propagation, buffered, direct and
 * neither transfers, cancel, reported misuses, reset leaks and completion from other threads.
 * Requests built with Build signal event_ and fill iosb_ when they finish.
 */
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/kernel/kernel_test_support.h"

namespace qvl::kernel::testing {
namespace {

// With METHOD_NEITHER the kernel copies no buffers, so tests that use this code deal only in
// status and information.
constexpr ULONG kNeitherCode = CTL_CODE(0x8300, 0x900, METHOD_NEITHER, FILE_ANY_ACCESS);
// A Node's completion routine runs for every outcome unless a test narrows invoke.
constexpr UCHAR kAllInvokes = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;

// The behaviour of one test device. A device with a `lower` passes requests
// down (setting a completion routine unless it skips its location); one
// without answers them itself, at once or later.
struct Node {
  std::string name;
  PDEVICE_OBJECT self = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  // Shared with the fixture's log_; null turns logging off for this node.
  std::vector<std::string>* log = nullptr;

  // What a bottom answers, either at once or when CompleteHeld runs.
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  // A pending bottom marks the request pending, keeps it in held and returns STATUS_PENDING.
  bool pend = false;
  std::vector<PIRP> held;
  // Runs before a bottom answers; tests use it to inspect the location, change the answer or set a
  // cancel routine.
  std::function<void(PIRP, PIO_STACK_LOCATION)> onRequest;

  // A filter that skips its location sets no completion routine, so nothing of its own runs on the
  // way up.
  bool skip = false;
  UCHAR invoke = kAllInvokes;
  // STATUS_MORE_PROCESSING_REQUIRED makes this filter keep the request and stops completion from
  // going further up.
  NTSTATUS routineAnswer = STATUS_SUCCESS;
};

// The extension holds one Node*, written by Make; it stays valid because deque emplace_back does
// not move existing elements.
Node& NodeOf(PDEVICE_OBJECT device) { return **static_cast<Node**>(device->DeviceExtension); }

void Log(Node& n, const std::string& what) {
  if (n.log != nullptr) n.log->push_back(n.name + " " + what);
}

// Logs "completion", plus " pending" when the level below returned pending, and passes that
// pending state up as WDM requires of a routine that does not keep the request.
NTSTATUS Completion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  Node& n = *static_cast<Node*>(context);
  Log(n, std::string("completion") + (irp->PendingReturned ? " pending" : ""));
  EXPECT_EQ(device, n.self) << n.name;
  EXPECT_LE(KeGetCurrentIrql(), DISPATCH_LEVEL);
  if (n.routineAnswer != STATUS_MORE_PROCESSING_REQUIRED && irp->PendingReturned) IoMarkIrpPending(irp);
  return n.routineAnswer;
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  Node& n = NodeOf(device);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  EXPECT_EQ(location->DeviceObject, device);
  Log(n, "dispatch");
  // A filter either reuses its location for the next device or copies it and sets Completion with
  // the invoke flags, then returns whatever the device below returns.
  if (n.lower != nullptr) {
    if (n.skip) {
      IoSkipCurrentIrpStackLocation(irp);
    } else {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, Completion, &n, (n.invoke & SL_INVOKE_ON_SUCCESS) != 0,
                             (n.invoke & SL_INVOKE_ON_ERROR) != 0, (n.invoke & SL_INVOKE_ON_CANCEL) != 0);
    }
    return IoCallDriver(n.lower, irp);
  }
  // A bottom lets onRequest act first, so a handler can still change status or information before
  // the answer below.
  if (n.onRequest) n.onRequest(irp, location);
  if (n.pend) {
    IoMarkIrpPending(irp);
    n.held.push_back(irp);
    return STATUS_PENDING;
  }
  irp->IoStatus.Status = n.status;
  irp->IoStatus.Information = n.information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Returns the same status it put in IoStatus, as a synchronous answer must.
  return n.status;
}

// Completes every held request with the node's current status and information, then empties held
// so none is completed twice.
void CompleteHeld(Node& n) {
  for (PIRP irp : n.held) {
    irp->IoStatus.Status = n.status;
    irp->IoStatus.Information = n.information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  n.held.clear();
}

class KernelRequestsTest : public KernelTest {
 protected:
  KernelRequestsTest() {
    for (UCHAR mj = 0; mj <= IRP_MJ_MAXIMUM_FUNCTION; ++mj) {
      // Flush is left without a handler so that request falls to the driver's default answer.
      if (mj != IRP_MJ_FLUSH_BUFFERS) driver_->MajorFunction[mj] = Dispatch;
    }
  }

  // A device answering requests itself.
  Node& Bottom(const char* name, ULONG flags = 0) { return Make(name, nullptr, flags); }
  // A device passing requests to `lower`, as a filter attached on top of it.
  Node& Filter(const char* name, Node& lower) {
    // Filters are unnamed; IoAttachDeviceToDeviceStack returns the device it lands on, expected to
    // be lower itself since nothing else is attached on it yet.
    Node& n = Make(nullptr, nullptr, 0);
    n.name = name;
    n.lower = IoAttachDeviceToDeviceStack(n.self, lower.self);
    EXPECT_EQ(n.lower, lower.self);
    return n;
  }

  // A built device-control request for `top` with this test's event and
  // status block; METHOD_NEITHER so no buffers are involved.
  PIRP Build(Node& top, ULONG code = kNeitherCode) {
    // The event and status block are reset for each request; Status is preset so a test can see
    // the kernel overwrite it.
    KeInitializeEvent(&event_, NotificationEvent, FALSE);
    iosb_ = IO_STATUS_BLOCK{};
    iosb_.Status = 0x7777;
    // FALSE for internal makes this an IRP_MJ_DEVICE_CONTROL request.
    return IoBuildDeviceIoControlRequest(code, top.self, nullptr, 0, nullptr, 0, FALSE, &event_, &iosb_);
  }

  bool EventSet() { return KeReadStateEvent(&event_) != 0; }

  PDRIVER_OBJECT driver_ = CreateDriverObject("\\Driver\\Test");
  // A deque, so references returned by Bottom and Filter stay valid as more nodes are added.
  std::deque<Node> nodes_;
  std::vector<std::string> log_;
  KEVENT event_;
  IO_STATUS_BLOCK iosb_;

 private:
  // A null name gives an unnamed device; the extension is just big enough for the Node pointer.
  Node& Make(const char* name, Node*, ULONG flags) {
    Node& n = nodes_.emplace_back();
    n.name = name ? name : "";
    n.log = &log_;
    n.self = MakeDevice(driver_, name, sizeof(Node*), flags);
    *static_cast<Node**>(n.self->DeviceExtension) = &n;
    return n;
  }
};

struct InvokeCase {
  const char* name;
  NTSTATUS status;  // the bottom's answer; STATUS_CANCELLED rows are cancelled
  UCHAR invoke;
  bool invoked;
};

class KernelCompletionInvokeTest : public KernelRequestsTest,
                                   public ::testing::WithParamInterface<InvokeCase> {};

// A cancel routine is entered holding the cancel spin lock; releasing it with CancelIrql must
// bring the thread back to passive. Removing the request from held keeps CompleteHeld from
// completing it again.
void CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  Node& n = NodeOf(device);
  std::erase(n.held, irp);
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST_P(KernelCompletionInvokeTest, RoutineRunsOnlyForTheOutcomesItAskedFor) {
  const InvokeCase& c = GetParam();
  Node& bottom = Bottom("\\Device\\Bottom");
  Node& filter = Filter("filter", bottom);
  filter.invoke = c.invoke;
  // Cancelled rows pend at the bottom and set a cancel routine, so IoCancelIrp finishes the
  // request through CancelHeld instead of the bottom answering.
  const bool cancel = c.status == STATUS_CANCELLED;
  bottom.status = c.status;
  bottom.pend = cancel;
  if (cancel) {
    bottom.onRequest = [](PIRP irp, PIO_STACK_LOCATION) { IoSetCancelRoutine(irp, CancelHeld); };
  }
  PIRP irp = Build(filter);
  ASSERT_NE(irp, nullptr);
  NTSTATUS sent = IoCallDriver(filter.self, irp);
  if (cancel) {
    EXPECT_EQ(sent, STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(irp));
  }
  // Both log forms count, since a pended request is logged with " pending".
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "filter completion") +
                std::count(log_.begin(), log_.end(), "filter completion pending"),
            c.invoked ? 1 : 0);
  // Whether or not the routine ran, the request still finishes: the event is set and the status
  // reaches iosb_.
  EXPECT_TRUE(EventSet());
  EXPECT_EQ(iosb_.Status, c.status);
  EXPECT_EQ(RequestsOutstanding(), 0u);
}

// A routine runs only when its flag matches the outcome: success needs ON_SUCCESS, an error status
// ON_ERROR, a cancellation ON_CANCEL.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, KernelCompletionInvokeTest,
    ::testing::Values(InvokeCase{"success_on_success", STATUS_SUCCESS, SL_INVOKE_ON_SUCCESS, true},
                      InvokeCase{"success_on_error", STATUS_SUCCESS, SL_INVOKE_ON_ERROR, false},
                      InvokeCase{"error_on_error", STATUS_IO_DEVICE_ERROR, SL_INVOKE_ON_ERROR, true},
                      InvokeCase{"error_on_success", STATUS_IO_DEVICE_ERROR, SL_INVOKE_ON_SUCCESS, false},
                      InvokeCase{"cancel_on_cancel", STATUS_CANCELLED, SL_INVOKE_ON_CANCEL, true},
                      InvokeCase{"cancel_on_success", STATUS_CANCELLED, SL_INVOKE_ON_SUCCESS, false},
                      InvokeCase{"cancel_on_all", STATUS_CANCELLED, kAllInvokes, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelRequestsTest, MoreProcessingRequiredStopsTheWalkUntilTheRequestIsCompletedAgain) {
  Node& bottom = Bottom("\\Device\\Bottom");
  Node& lowerFilter = Filter("lower", bottom);
  Node& upperFilter = Filter("upper", lowerFilter);
  lowerFilter.routineAnswer = STATUS_MORE_PROCESSING_REQUIRED;
  PIRP irp = Build(upperFilter);
  ASSERT_EQ(upperFilter.self->StackSize, 3);

  // The bottom's status comes back even though the lower filter kept the request; upper's routine
  // has not run, the event stays clear and the request is still outstanding.
  EXPECT_EQ(IoCallDriver(upperFilter.self, irp), STATUS_SUCCESS);
  EXPECT_EQ(log_, (std::vector<std::string>{"upper dispatch", "lower dispatch",
                                            "\\Device\\Bottom dispatch", "lower completion"}));
  EXPECT_FALSE(EventSet());
  EXPECT_EQ(RequestsOutstanding(), 1u);

  // The lower filter owns the request again, at its own stack location.
  EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, lowerFilter.self);
  irp->IoStatus.Information = 5;
  // Completing again resumes the walk at the upper filter, and the Information set here reaches
  // iosb_.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(log_.back(), "upper completion");
  EXPECT_TRUE(EventSet());
  EXPECT_EQ(iosb_.Information, 5u);
  EXPECT_EQ(RequestsOutstanding(), 0u);
}

class KernelPendingTest : public KernelRequestsTest, public ::testing::WithParamInterface<bool> {};

// Log entries 0 to 2 are the three dispatches, so 3 and 4 are the lower and upper completions.
// When the bottom pends, each routine marks pending in turn, so upper also sees pending returned.
TEST_P(KernelPendingTest, PendingReturnedTellsEachRoutineHowTheLevelBelowAnswered) {
  const bool pend = GetParam();
  Node& bottom = Bottom("\\Device\\Bottom");
  Node& lowerFilter = Filter("lower", bottom);
  Node& upperFilter = Filter("upper", lowerFilter);
  bottom.pend = pend;
  bottom.information = 3;
  PIRP irp = Build(upperFilter);

  NTSTATUS sent = IoCallDriver(upperFilter.self, irp);
  if (pend) {
    EXPECT_EQ(sent, STATUS_PENDING);
    EXPECT_FALSE(EventSet());
    // Answered later, from another thread at dispatch level.
    std::thread([&] {
      KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
      CompleteHeld(bottom);
      KfLowerIrql(old);
    }).join();
    EXPECT_EQ(KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(log_[3], "lower completion pending");
    EXPECT_EQ(log_[4], "upper completion pending");
  } else {
    EXPECT_EQ(sent, STATUS_SUCCESS);
    EXPECT_EQ(log_[3], "lower completion");
    EXPECT_EQ(log_[4], "upper completion");
  }
  EXPECT_EQ(iosb_.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb_.Information, 3u);
}

INSTANTIATE_TEST_SUITE_P(Answers, KernelPendingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "pending" : "at_once"; });

TEST_F(KernelRequestsTest, PassingDownCopiesOrSkipsTheLocationButTheParametersArrive) {
  // Each pass makes a fresh bottom with its own name, since a repeated name would collide.
  for (bool skip : {false, true}) {
    log_.clear();
    Node& bottom = Bottom(skip ? "\\Device\\B1" : "\\Device\\B0");
    Node& filter = Filter("filter", bottom);
    filter.skip = skip;
    ULONG seenCode = 0;
    PVOID seenInput = nullptr;
    bottom.onRequest = [&](PIRP, PIO_STACK_LOCATION location) {
      seenCode = location->Parameters.DeviceIoControl.IoControlCode;
      seenInput = location->Parameters.DeviceIoControl.Type3InputBuffer;
    };
    char input[4];
    KeInitializeEvent(&event_, NotificationEvent, FALSE);
    // TRUE for internal gives IRP_MJ_INTERNAL_DEVICE_CONTROL, and with METHOD_NEITHER the caller's
    // input pointer reaches the bottom as Type3InputBuffer.
    PIRP irp = IoBuildDeviceIoControlRequest(kNeitherCode, filter.self, input, sizeof input, nullptr, 0,
                                             TRUE, &event_, &iosb_);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    IoCallDriver(filter.self, irp);
    EXPECT_EQ(seenCode, kNeitherCode) << "skip=" << skip;
    EXPECT_EQ(seenInput, input) << "skip=" << skip;
    // When skipping, the filter set no routine, so the last log line is the bottom's dispatch.
    EXPECT_EQ(log_.back(), skip ? bottom.name + " dispatch" : "filter completion") << "skip=" << skip;
    EXPECT_TRUE(EventSet());
  }
}

TEST_F(KernelRequestsTest, BufferedControlRequestCopiesTheInputInAndTheAnswerBack) {
  Node& bottom = Bottom("\\Device\\Harddisk0\\Partition0");
  constexpr ULONG kInOut = CTL_CODE(0x8300, 0x830, METHOD_BUFFERED, FILE_ANY_ACCESS);
  bottom.onRequest = [&](PIRP irp, PIO_STACK_LOCATION location) {
    EXPECT_EQ(location->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    auto* system = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
    if (location->Parameters.DeviceIoControl.IoControlCode == IOCTL_SCSI_GET_ADDRESS) {
      EXPECT_EQ(location->Parameters.DeviceIoControl.InputBufferLength, 0u);
      EXPECT_EQ(location->Parameters.DeviceIoControl.OutputBufferLength, 16u);
      SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), 2, 0, 5, 1};
      std::memcpy(system, &address, sizeof address);
      // SCSI_ADDRESS is 8 bytes, so only out[0..7] are copied back and out[8] keeps its 0xEE.
      bottom.information = sizeof address;
    } else {
      // Input and output share one system buffer, which starts with the copied "abc"; answering 1
      // byte copies back only the 'X', giving "Xbc".
      EXPECT_EQ(std::string(reinterpret_cast<char*>(system), 3), "abc");
      system[0] = 'X';
      bottom.information = 1;
    }
  };

  unsigned char out[16];
  std::memset(out, 0xEE, sizeof out);
  KeInitializeEvent(&event_, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_GET_ADDRESS, bottom.self, nullptr, 0, out,
                                           sizeof out, FALSE, &event_, &iosb_);
  EXPECT_EQ(IoCallDriver(bottom.self, irp), STATUS_SUCCESS);
  EXPECT_EQ(iosb_.Information, 8u);
  SCSI_ADDRESS got;
  std::memcpy(&got, out, sizeof got);
  EXPECT_EQ(got.PortNumber, 2);
  EXPECT_EQ(got.TargetId, 5);
  EXPECT_EQ(got.Lun, 1);
  EXPECT_EQ(out[8], 0xEE) << "only the answered bytes are copied back";

  char inout[8] = "abc";
  KeInitializeEvent(&event_, NotificationEvent, FALSE);
  irp = IoBuildDeviceIoControlRequest(kInOut, bottom.self, inout, 3, inout, 8, FALSE, &event_, &iosb_);
  IoCallDriver(bottom.self, irp);
  EXPECT_EQ(std::string(inout), "Xbc");

  // A failed request copies nothing back.
  bottom.status = STATUS_IO_DEVICE_ERROR;
  std::memset(out, 0xEE, sizeof out);
  KeInitializeEvent(&event_, NotificationEvent, FALSE);
  irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_GET_ADDRESS, bottom.self, nullptr, 0, out, sizeof out,
                                      FALSE, &event_, &iosb_);
  EXPECT_EQ(IoCallDriver(bottom.self, irp), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(iosb_.Status, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(RequestsOutstanding(), 0u);
}

TEST_F(KernelRequestsTest, InternalRequestRetargetedToScsiCarriesItsBlock) {
  Node& port = Bottom("\\Device\\ScsiPort0");
  SCSI_REQUEST_BLOCK srb{};
  port.onRequest = [&](PIRP irp, PIO_STACK_LOCATION location) {
    EXPECT_EQ(location->MajorFunction, IRP_MJ_SCSI);
    ASSERT_EQ(location->Parameters.Scsi.Srb, &srb);
    EXPECT_EQ(location->Parameters.Scsi.Srb->OriginalRequest, irp);
    location->Parameters.Scsi.Srb->SrbStatus = SRB_STATUS_SUCCESS;
  };
  KeInitializeEvent(&event_, NotificationEvent, FALSE);
  // The request is built as an internal control request, then its next location is rewritten to
  // IRP_MJ_SCSI carrying the block.
  PIRP irp = IoBuildDeviceIoControlRequest(0x0E, port.self, nullptr, 0, nullptr, 0, TRUE, &event_, &iosb_);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = &srb;
  // The port checks that the block points back at the request that carries it.
  srb.OriginalRequest = irp;
  EXPECT_EQ(IoCallDriver(port.self, irp), STATUS_SUCCESS);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
}

struct TransferCase {
  const char* name;
  UCHAR major;
  ULONG deviceFlags;
};

class KernelTransferTest : public KernelRequestsTest, public ::testing::WithParamInterface<TransferCase> {};

// Device flags pick the transfer: direct I/O gives a locked MDL over the caller's own buffer,
// buffered I/O a separate system buffer copied back on reads, and neither gives UserBuffer as the
// caller's buffer.
TEST_P(KernelTransferTest, BuiltReadOrWriteReachesTheCallersBufferAsTheDeviceWants) {
  const TransferCase& c = GetParam();
  Node& disk = Bottom("\\Device\\Harddisk0\\Partition0", c.deviceFlags);
  unsigned char buffer[16];
  // Writes pre-fill 0x40+i so the device can check them; reads start at 0 and the device fills
  // 0x80+i.
  for (int i = 0; i < 16; ++i) buffer[i] = static_cast<unsigned char>(c.major == IRP_MJ_WRITE ? 0x40 + i : 0);
  disk.information = 16;
  disk.onRequest = [&](PIRP irp, PIO_STACK_LOCATION location) {
    EXPECT_EQ(location->MajorFunction, c.major);
    EXPECT_EQ(location->Parameters.Read.Length, 16u);
    EXPECT_EQ(location->Parameters.Read.ByteOffset.QuadPart, 512);
    unsigned char* data = nullptr;
    if (c.deviceFlags & DO_DIRECT_IO) {
      ASSERT_NE(irp->MdlAddress, nullptr);
      EXPECT_TRUE(irp->MdlAddress->MdlFlags & MDL_PAGES_LOCKED);
      EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), 16u);
      data = static_cast<unsigned char*>(MmGetSystemAddressForMdl(irp->MdlAddress));
      EXPECT_EQ(data, buffer);
    } else if (c.deviceFlags & DO_BUFFERED_IO) {
      data = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
      EXPECT_NE(data, buffer);
    } else {
      data = static_cast<unsigned char*>(irp->UserBuffer);
      EXPECT_EQ(data, buffer);
    }
    for (int i = 0; i < 16; ++i) {
      if (c.major == IRP_MJ_READ) {
        data[i] = static_cast<unsigned char>(0x80 + i);
      } else {
        EXPECT_EQ(data[i], 0x40 + i);
      }
    }
  };
  KeInitializeEvent(&event_, NotificationEvent, FALSE);
  LARGE_INTEGER offset{.QuadPart = 512};
  PIRP irp = IoBuildSynchronousFsdRequest(c.major, disk.self, buffer, sizeof buffer, &offset, &event_, &iosb_);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoCallDriver(disk.self, irp), STATUS_SUCCESS);
  EXPECT_TRUE(EventSet());
  EXPECT_EQ(iosb_.Information, 16u);
  if (c.major == IRP_MJ_READ) {
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], 0x80 + i);
  }
  // No MDL or request is left once a built request completes.
  EXPECT_EQ(MdlsOutstanding(), 0u);
  EXPECT_EQ(RequestsOutstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transfers, KernelTransferTest,
                         ::testing::Values(TransferCase{"read_direct", IRP_MJ_READ, DO_DIRECT_IO},
                                           TransferCase{"write_direct", IRP_MJ_WRITE, DO_DIRECT_IO},
                                           TransferCase{"read_buffered", IRP_MJ_READ, DO_BUFFERED_IO},
                                           TransferCase{"write_buffered", IRP_MJ_WRITE, DO_BUFFERED_IO},
                                           TransferCase{"read_neither", IRP_MJ_READ, 0},
                                           TransferCase{"write_neither", IRP_MJ_WRITE, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// An asynchronous request that its sender allocates, and that frees itself,
// with its block from the pool, in its completion routine.
struct OwnBlock {
  PIRP irp;
  SCSI_REQUEST_BLOCK srb;
};

// Set to the port before each send; the owner's routine is expected to overwrite it with null.
PDEVICE_OBJECT g_ownerSawDevice;

NTSTATUS OwnerCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* block = static_cast<OwnBlock*>(context);
  EXPECT_EQ(irp, block->irp);
  EXPECT_EQ(block->srb.SrbStatus, SRB_STATUS_SUCCESS);
  g_ownerSawDevice = device;
  ExFreePool(block);
  IoFreeIrp(irp);
  // The request is already freed, so the routine must keep it from the kernel with
  // STATUS_MORE_PROCESSING_REQUIRED.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Keeps the request so the test can free it after IoCallDriver returns.
NTSTATUS KeepingCompletion(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

TEST_F(KernelRequestsTest, AllocatedRequestIsKeptAndFreedByItsOwnersCompletion) {
  for (bool pend : {false, true}) {
    Node& port = Bottom(pend ? "\\Device\\ScsiPort1" : "\\Device\\ScsiPort0");
    port.pend = pend;
    port.onRequest = [](PIRP, PIO_STACK_LOCATION location) {
      location->Parameters.Scsi.Srb->SrbStatus = SRB_STATUS_SUCCESS;
    };
    auto* block = static_cast<OwnBlock*>(
        ExAllocatePoolWithTag(NonPagedPoolMustSucceed, sizeof(OwnBlock), PoolTag("ScsH")));
    std::memset(block, 0, sizeof *block);
    // Sized to the port's stack, so the first next location is the port's and the routine set here
    // belongs to the sender, which has no device.
    PIRP irp = IoAllocateIrp(port.self->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    block->irp = irp;
    PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(irp);
    first->MajorFunction = IRP_MJ_SCSI;
    first->Parameters.Scsi.Srb = &block->srb;
    IoSetCompletionRoutine(irp, OwnerCompletion, block, TRUE, TRUE, TRUE);
    g_ownerSawDevice = port.self;
    IoCallDriver(port.self, irp);
    if (pend) {
      EXPECT_EQ(RequestsOutstanding(), 1u);
      CompleteHeld(port);
    }
    EXPECT_EQ(g_ownerSawDevice, nullptr) << "the sender has no device of its own in the request";
    EXPECT_EQ(RequestsOutstanding(), 0u);
    EXPECT_EQ(PoolBytesOutstanding(PoolTag("ScsH")), 0u);
  }
}

TEST_F(KernelRequestsTest, UnhandledRequestGetsTheKernelsDefaultAnswer) {
  Node& disk = Bottom("\\Device\\Harddisk0\\Partition0");
  KeInitializeEvent(&event_, NotificationEvent, FALSE);
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, disk.self, nullptr, 0, nullptr, &event_, &iosb_);
  // Flush has no handler, so the request fails with STATUS_INVALID_DEVICE_REQUEST without touching
  // any Node; the event is still set.
  EXPECT_EQ(IoCallDriver(disk.self, irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(iosb_.Status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(EventSet());
  EXPECT_TRUE(log_.empty());
}

TEST_F(KernelRequestsTest, FailedAllocationsLeaveNothingBehind) {
  Node& disk = Bottom("\\Device\\Harddisk0\\Partition0", DO_DIRECT_IO);
  char buffer[8];
  // Two IRP failures: one for IoAllocateIrp and one for the IRP inside Build. The later MDL
  // failure makes the direct-I/O read build return null and leave no IRP behind.
  FailNext(Fault::kIrpAllocation, 2);
  EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
  EXPECT_EQ(Build(disk), nullptr);
  FailNext(Fault::kMdlAllocation, 1);
  EXPECT_EQ(IoBuildSynchronousFsdRequest(IRP_MJ_READ, disk.self, buffer, 8, nullptr, &event_, &iosb_), nullptr);
  EXPECT_EQ(RequestsOutstanding(), 0u);
  EXPECT_EQ(MdlsOutstanding(), 0u);
}

// --- the rules ------------------------------------------------------------

class KernelRequestRulesTest;

struct RequestMisuse {
  const char* name;
  std::function<void(KernelRequestRulesTest&, Node& bottom, Node& filter)> misuse;
  Rule rule;
};

// These using declarations make the protected helpers public so the misuse lambdas outside the
// class can call them through the fixture.
class KernelRequestRulesTest : public KernelRequestsTest,
                               public ::testing::WithParamInterface<RequestMisuse> {
 public:
  using KernelRequestsTest::Bottom;
  using KernelRequestsTest::Build;
  using KernelRequestsTest::driver_;
};

TEST_P(KernelRequestRulesTest, BreakingTheRuleIsReported) {
  Node& bottom = Bottom("\\Device\\Bottom");
  Node& filter = Filter("filter", bottom);
  RuleRecorder recorder;
  GetParam().misuse(*this, bottom, filter);
  std::vector<Rule> rules = recorder.Rules();
  ASSERT_FALSE(rules.empty());
  // A misuse may be reported more than once; every report must be the expected rule, and IRQL must
  // be back at passive.
  for (Rule r : rules) EXPECT_EQ(r, GetParam().rule) << recorder.Last();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Global because the capture-less routine that takes it is converted to a function pointer.
KSPIN_LOCK g_leakedLock;

// A sender's own request, sized to the target's stack, with a routine for every outcome and a null
// context.
PIRP OwnedRequest(Node& target, PIO_COMPLETION_ROUTINE routine) {
  PIRP irp = IoAllocateIrp(target.self->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SCSI;
  IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
  return irp;
}

INSTANTIATE_TEST_SUITE_P(
    Misuses, KernelRequestRulesTest,
    ::testing::Values(
        RequestMisuse{"no_stack_location",
                      [](auto&, Node& bottom, Node&) {
                        // With no stack location there is nothing to dispatch to; the call fails
                        // and is reported.
                        PIRP irp = IoAllocateIrp(0, FALSE);
                        EXPECT_EQ(IoCallDriver(bottom.self, irp), STATUS_INVALID_DEVICE_REQUEST);
                        IoFreeIrp(irp);
                      },
                      Rule::kNoStackLocation},
        RequestMisuse{"request_sized_for_the_device_below",
                      [](auto&, Node& bottom, Node& filter) {
                        // Sized for the bottom's single location, so the filter passing it down
                        // finds none left.
                        PIRP irp = IoAllocateIrp(bottom.self->StackSize, FALSE);
                        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SCSI;
                        IoCallDriver(filter.self, irp);  // the filter finds no location for the bottom
                        IoFreeIrp(irp);
                      },
                      Rule::kNoStackLocation},
        RequestMisuse{"completed_again_after_its_owner_kept_it",
                      [](auto&, Node& bottom, Node&) {
                        // KeepingCompletion kept the request, so completing it again is reported
                        // as a second completion.
                        PIRP irp = OwnedRequest(bottom, KeepingCompletion);
                        IoCallDriver(bottom.self, irp);
                        IoCompleteRequest(irp, IO_NO_INCREMENT);
                        IoFreeIrp(irp);
                      },
                      Rule::kRequestCompletedTwice},
        RequestMisuse{"completed_before_it_was_sent",
                      [](auto&, Node&, Node&) {
                        PIRP irp = IoAllocateIrp(1, FALSE);
                        IoCompleteRequest(irp, IO_NO_INCREMENT);
                        IoFreeIrp(irp);
                      },
                      Rule::kRequestCompletedTwice},
        RequestMisuse{"built_request_completed_twice",
                      [](KernelRequestRulesTest& t, Node& bottom, Node&) {
                        // The kernel completes and frees a built request, so completing it again
                        // is use after free.
                        PIRP irp = t.Build(bottom);
                        IoCallDriver(bottom.self, irp);  // completed and freed by the kernel
                        IoCompleteRequest(irp, IO_NO_INCREMENT);
                      },
                      Rule::kRequestUsedAfterFree},
        RequestMisuse{"freed_twice",
                      [](auto&, Node&, Node&) {
                        PIRP irp = IoAllocateIrp(1, FALSE);
                        IoFreeIrp(irp);
                        IoFreeIrp(irp);
                      },
                      Rule::kRequestUsedAfterFree},
        RequestMisuse{"sent_after_it_was_freed",
                      [](auto&, Node& bottom, Node&) {
                        PIRP irp = IoAllocateIrp(1, FALSE);
                        IoFreeIrp(irp);
                        EXPECT_EQ(IoCallDriver(bottom.self, irp), STATUS_INVALID_DEVICE_REQUEST);
                      },
                      Rule::kRequestUsedAfterFree},
        RequestMisuse{"used_here_after_another_thread_freed_it",
                      [](auto&, Node& bottom, Node&) {
                        // Used on this thread first, so that the services
                        // have seen it live here before it goes.
                        PIRP irp = OwnedRequest(bottom, KeepingCompletion);
                        std::thread([irp] { IoFreeIrp(irp); }).join();
                        IoCopyCurrentIrpStackLocationToNext(irp);
                        IoSetCompletionRoutine(irp, KeepingCompletion, nullptr, TRUE, TRUE, TRUE);
                        IoMarkIrpPending(irp);
                        EXPECT_EQ(IoCallDriver(bottom.self, irp), STATUS_INVALID_DEVICE_REQUEST);
                      },
                      Rule::kRequestUsedAfterFree},
        RequestMisuse{"sent_to_a_device_another_thread_deleted_after_it_answered",
                      [](KernelRequestRulesTest& t, Node&, Node&) {
                        Node& gone = t.Bottom("\\Device\\Gone");
                        PIRP irp = OwnedRequest(gone, KeepingCompletion);
                        // The first send succeeds, showing the device works before another thread
                        // deletes it.
                        EXPECT_EQ(IoCallDriver(gone.self, irp), STATUS_SUCCESS);
                        IoFreeIrp(irp);
                        irp = OwnedRequest(gone, KeepingCompletion);
                        std::thread([&] { IoDeleteDevice(gone.self); }).join();
                        EXPECT_EQ(IoCallDriver(gone.self, irp), STATUS_INVALID_DEVICE_REQUEST);
                        IoFreeIrp(irp);
                      },
                      Rule::kRequestToDeletedDevice},
        RequestMisuse{"owner_routine_lets_its_request_run_on",
                      [](auto&, Node& bottom, Node&) {
                        // Returning success lets completion run on past the owner's location,
                        // which is reported.
                        PIRP irp = OwnedRequest(bottom, [](PDEVICE_OBJECT, PIRP, PVOID) {
                          return STATUS_SUCCESS;
                        });
                        IoCallDriver(bottom.self, irp);
                        IoFreeIrp(irp);
                      },
                      Rule::kRequestRanPastOwner},
        RequestMisuse{"routine_frees_without_keeping",
                      [](auto&, Node& bottom, Node& filter) {
                        // One location more than the filter's stack, so the sender gets a location
                        // for its routine. That routine frees the request but returns success, so
                        // completion goes on with a freed request.
                        PIRP irp = IoAllocateIrp(filter.self->StackSize + 1, FALSE);
                        PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(irp);
                        first->MajorFunction = IRP_MJ_SCSI;
                        IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP irp, PVOID) {
                          IoFreeIrp(irp);
                          return STATUS_SUCCESS;
                        }, nullptr, TRUE, TRUE, TRUE);
                        IoCallDriver(filter.self, irp);
                        (void)bottom;
                      },
                      Rule::kRequestUsedAfterFree},
        RequestMisuse{"completed_with_a_cancel_routine_set",
                      [](auto&, Node& bottom, Node&) {
                        // The bottom leaves a cancel routine set when it completes, which is
                        // reported.
                        bottom.onRequest = [](PIRP irp, PIO_STACK_LOCATION) {
                          IoSetCancelRoutine(irp, CancelHeld);
                        };
                        PIRP irp = OwnedRequest(bottom, KeepingCompletion);
                        IoCallDriver(bottom.self, irp);
                        IoFreeIrp(irp);
                      },
                      Rule::kRequestCancelRoutineSet},
        RequestMisuse{"completed_above_dispatch_level",
                      [](auto&, Node& bottom, Node&) {
                        // Pending keeps the request so the test can complete it itself at
                        // HIGH_LEVEL.
                        bottom.pend = true;
                        PIRP irp = OwnedRequest(bottom, KeepingCompletion);
                        IoCallDriver(bottom.self, irp);
                        KIRQL old = KfRaiseIrql(HIGH_LEVEL);
                        IoCompleteRequest(irp, IO_NO_INCREMENT);
                        KfLowerIrql(old);
                        // Emptying held drops the bottom's pointer so nothing completes the
                        // request again.
                        bottom.held.clear();
                        IoFreeIrp(irp);
                      },
                      Rule::kIrqlTooHigh},
        RequestMisuse{"dispatch_returns_at_dispatch_level",
                      [](auto&, Node& bottom, Node&) {
                        // Dispatch returns with IRQL still raised, which is reported.
                        bottom.onRequest = [](PIRP, PIO_STACK_LOCATION) { KfRaiseIrql(DISPATCH_LEVEL); };
                        PIRP irp = OwnedRequest(bottom, [](PDEVICE_OBJECT, PIRP irp, PVOID) {
                          IoFreeIrp(irp);
                          return STATUS_MORE_PROCESSING_REQUIRED;
                        });
                        IoCallDriver(bottom.self, irp);
                      },
                      Rule::kIrqlNotRestored},
        RequestMisuse{"completion_routine_returns_holding_a_spin_lock",
                      [](auto&, Node& bottom, Node&) {
                        KeInitializeSpinLock(&g_leakedLock);
                        // The routine returns holding g_leakedLock; the test releases it
                        // afterwards.
                        PIRP irp = OwnedRequest(bottom, [](PDEVICE_OBJECT, PIRP irp, PVOID) {
                          IoFreeIrp(irp);
                          KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
                          KeAcquireSpinLockAtDpcLevel(&g_leakedLock);
                          KfLowerIrql(old);
                          return STATUS_MORE_PROCESSING_REQUIRED;
                        });
                        IoCallDriver(bottom.self, irp);
                        KeReleaseSpinLockFromDpcLevel(&g_leakedLock);
                      },
                      Rule::kSpinLockHeldOnReturn},
        RequestMisuse{"sent_to_a_deleted_device",
                      [](KernelRequestRulesTest& t, Node&, Node&) {
                        PDEVICE_OBJECT gone = MakeDevice(t.driver_);
                        IoDeleteDevice(gone);
                        PIRP irp = IoAllocateIrp(1, FALSE);
                        IoCallDriver(gone, irp);
                        IoFreeIrp(irp);
                      },
                      Rule::kRequestToDeletedDevice},
        RequestMisuse{"description_freed_with_its_pages_locked",
                      [](auto&, Node&, Node&) {
                        char buffer[4];
                        // Pages locked and never unlocked before the MDL is freed.
                        PMDL mdl = IoAllocateMdl(buffer, 4, FALSE, FALSE, nullptr);
                        MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
                        IoFreeMdl(mdl);
                      },
                      Rule::kMdlPagesStillLocked},
        RequestMisuse{"pages_unlocked_twice",
                      [](auto&, Node&, Node&) {
                        char buffer[4];
                        PMDL mdl = IoAllocateMdl(buffer, 4, FALSE, FALSE, nullptr);
                        MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
                        MmUnlockPages(mdl);
                        // A second unlock is reported under the same rule as freeing with the
                        // pages locked.
                        MmUnlockPages(mdl);
                        IoFreeMdl(mdl);
                      },
                      Rule::kMdlPagesStillLocked}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelRequestsTest, ResetReportsRequestsAndDescriptionsLeftBehind) {
  PIRP irp = IoAllocateIrp(2, FALSE);
  char buffer[4];
  // The MDL is tied to the request, and reset is expected to report the request, then the MDL.
  IoAllocateMdl(buffer, 4, FALSE, FALSE, irp);
  RuleRecorder recorder;
  ResetForTest();
  EXPECT_EQ(recorder.Rules(), (std::vector<Rule>{Rule::kRequestLeaked, Rule::kMdlLeaked}));
  EXPECT_EQ(RequestsOutstanding(), 0u);
}

// --- real threads ---------------------------------------------------------

// A lower driver that answers every request later, from its own thread at
// dispatch level, with the control code as the answer's length.
struct AsyncDisk {
  // The mutex guards queue and stop; cv wakes the completer for either.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<PIRP> queue;
  bool stop = false;
  std::thread completer;
};

// Global because AsyncDispatch is a plain function with nowhere else to find its disk.
AsyncDisk* g_asyncDisk;

NTSTATUS AsyncDispatch(PDEVICE_OBJECT, PIRP irp) {
  // Marked pending before it is queued, so the completer cannot complete it first.
  IoMarkIrpPending(irp);
  {
    std::lock_guard lock(g_asyncDisk->mutex);
    g_asyncDisk->queue.push_back(irp);
  }
  g_asyncDisk->cv.notify_one();
  return STATUS_PENDING;
}

TEST_F(KernelRequestsTest, RequestsCompletedOnAnotherThreadReachTheirOwnWaiters) {
  constexpr int kPerSender = 150;
  AsyncDisk disk;
  g_asyncDisk = &disk;
  PDRIVER_OBJECT diskDriver = CreateDriverObject("\\Driver\\AsyncDisk");
  diskDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = AsyncDispatch;
  // Made with its own driver so its device control requests go to AsyncDispatch; the Node is built
  // by hand only so Filter can attach to it.
  PDEVICE_OBJECT diskDevice = MakeDevice(diskDriver, "\\Device\\Harddisk0\\Partition0");
  Node& bottomNode = nodes_.emplace_back();
  bottomNode.self = diskDevice;
  Node& filter = Filter("filter", bottomNode);
  // Two senders run the filter's Completion at once, and log_ is a plain vector, so logging is
  // turned off.
  filter.log = nullptr;

  disk.completer = std::thread([&] {
    std::unique_lock lock(disk.mutex);
    for (;;) {
      // Wakes for work or stop; it returns only when the queue is empty, so queued requests are
      // drained before stopping.
      disk.cv.wait(lock, [&] { return disk.stop || !disk.queue.empty(); });
      if (disk.queue.empty()) return;
      PIRP irp = disk.queue.front();
      disk.queue.pop_front();
      // The mutex is released while completing so AsyncDispatch can queue more.
      lock.unlock();
      KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
      irp->IoStatus.Status = STATUS_SUCCESS;
      // The answer's length is the request's own control code, which lets each sender check that
      // it got its own answer.
      irp->IoStatus.Information = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      KfLowerIrql(old);
      lock.lock();
    }
  });

  auto send = [&](ULONG base) {
    for (int i = 0; i < kPerSender; ++i) {
      // Codes run from 0x100 and 0x400, 150 each, so 0x100+149 = 0x195 never reaches the other
      // sender's range.
      ULONG code = CTL_CODE(0x8300, base + i, METHOD_NEITHER, FILE_ANY_ACCESS);
      KEVENT event;
      IO_STATUS_BLOCK iosb{};
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      PIRP irp = IoBuildDeviceIoControlRequest(code, filter.self, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
      // Only a pending answer needs the wait; otherwise iosb is already filled.
      if (IoCallDriver(filter.self, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      }
      EXPECT_EQ(iosb.Information, code);
    }
  };
  std::thread a(send, 0x100), b(send, 0x400);
  a.join();
  b.join();
  {
    std::lock_guard lock(disk.mutex);
    // stop is set under the mutex, so the completer cannot miss it between its check and its wait.
    disk.stop = true;
  }
  disk.cv.notify_one();
  disk.completer.join();
  // Every request both senders built was completed and freed.
  EXPECT_EQ(RequestsOutstanding(), 0u);
}

}  // namespace
}  // namespace qvl::kernel::testing
