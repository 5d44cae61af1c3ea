// The simulated machine as a driver above it sees it: devices and names,
// the device map, request blocks on a port, frozen queues, and reads and
// writes of a partition.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/sim/machine.h"
#include "platform/win32/clock.h"
#include "support/hive_fixture.h"

namespace qvl::kernel::sim {
namespace {

using registry::Hive;
using registry::HiveStatus;
using registry::HiveValue;

// Boots a simulated machine from a JSON description before each test and destroys it after, then
// turns any rule broken by the final kernel reset into a test failure. The fixture installs an
// auto-advancing virtual clock, so waits end at the virtual time the port finishes. Send wraps a
// request block in an IRP for port 0 and keeps what its completion saw in a heap-held Sent.
// Transfer builds a synchronous read or write for a named class device. Tests compare statuses,
// elapsed virtual time and the machine's trace of commands and events.
constexpr char kMachine[] = R"({"adapters": [
  {"identifier": "KESTREL", "ioAddress": "0x330", "alignment": 1, "devices": [
    {"target": 0, "type": 0, "blocks": 4096, "stopped": true, "spinUpMs": 2000,
     "partitions": [{"start": 100, "blocks": 1000, "type": 7}, {"start": 2000, "blocks": 500, "type": 6}]},
    {"target": 2, "type": 5, "removable": true, "blocks": 1000, "blockSize": 2048},
    {"target": 3, "type": 0, "removable": true, "blocks": 2048}]},
  {"identifier": "BARE", "devices": [{"target": 1, "lun": 0, "type": 3},
                                     {"target": 1, "lun": 1, "type": 7, "blocks": 100, "blockSize": 2048}]}]})";

class SimulatedMachineTest : public ::testing::Test {
 protected:
  SimulatedMachineTest() : clock_(/*autoAdvance=*/true) {
    SetClock(&clock_);
    SetScheduling(Scheduling::kManual);
    self_.emplace(clock_);
  }
  ~SimulatedMachineTest() override {
    // The participant is released before the clock is uninstalled, the reverse of the
    // constructor's order.
    self_.reset();
    SetClock(nullptr);
  }
  void SetUp() override {
    std::string error;
    // A description that fails to parse gives a null machine and fills error, and the ASSERT stops
    // the test before any use.
    machine_ = SimulatedMachine::FromJson(kMachine, error);
    ASSERT_NE(machine_, nullptr) << error;
  }
  void TearDown() override {
    // The machine goes first, so ResetForTest, which reports pool still allocated, runs with no
    // machine holding memory.
    machine_.reset();
    // While the recorder lives, broken rules are collected instead of stopping the program, so
    // each one found at reset becomes an ordinary failure naming it.
    RuleRecorder recorder;
    ResetForTest();
    for (const std::string& message : recorder.Messages()) ADD_FAILURE() << "at reset: " << message;
  }

  // A request block sent straight to port 0, with what its completion saw.
  struct Sent {
    SCSI_REQUEST_BLOCK srb{};
    // Requests that fail with autosense copy their sense data here; the frozen-queue test reads
    // byte 12.
    UCHAR sense[18]{};
    // Completed signals this event; Done polls it and Wait blocks on it.
    KEVENT done;
    // Stays STATUS_PENDING until Completed copies the IRP's final status.
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = 0;
    // What IofCallDriver returned: STATUS_PENDING when the port queued the request instead of
    // finishing it inline.
    NTSTATUS returned = 0;
  };
  // Frees the IRP itself and returns STATUS_MORE_PROCESSING_REQUIRED, so the I/O manager does no
  // further completion work on the freed IRP. The event is set last, after status and IRQL are
  // stored, so a waiter sees both.
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* sent = static_cast<Sent*>(context);
    sent->status = irp->IoStatus.Status;
    sent->irql = KeGetCurrentIrql();
    IoFreeIrp(irp);
    KeSetEvent(&sent->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  std::unique_ptr<Sent> Send(UCHAR function, UCHAR target, std::vector<UCHAR> cdb, ULONG flags = 0,
                             void* data = nullptr, ULONG length = 0) {
    // Sent lives on the heap, so the request block, sense buffer and event keep their addresses
    // while the port holds them, even after the pointer is returned.
    auto sent = std::make_unique<Sent>();
    KeInitializeEvent(&sent->done, NotificationEvent, FALSE);
    SCSI_REQUEST_BLOCK& srb = sent->srb;
    srb.Length = sizeof srb;
    srb.Function = function;
    srb.TargetId = target;
    srb.CdbLength = static_cast<UCHAR>(cdb.size());
    // Release and flush requests send no command bytes, so the copy is skipped for an empty CDB.
    if (!cdb.empty()) std::memcpy(srb.Cdb, cdb.data(), cdb.size());
    srb.SrbFlags = flags;
    srb.DataBuffer = data;
    srb.DataTransferLength = length;
    srb.SenseInfoBuffer = sent->sense;
    srb.SenseInfoBufferLength = sizeof sent->sense;
    // The hung-command test measures this 30-second timeout.
    srb.TimeOutValue = 30;
    PDEVICE_OBJECT port = machine_->PortDevice(0);
    // The IRP gets one stack location per level of the port's stack, and the request block goes in
    // the next location, the one the port reads.
    PIRP irp = IoAllocateIrp(port->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &srb;
    // The routine runs on success, error and cancel, so every ending signals done.
    IoSetCompletionRoutine(irp, Completed, sent.get(), TRUE, TRUE, TRUE);
    srb.OriginalRequest = irp;
    sent->returned = IofCallDriver(port, irp);
    return sent;
  }
  // Polls without waiting; a nonzero state means Completed has run.
  static bool Done(Sent& sent) { return KeReadStateEvent(&sent.done) != 0; }
  // With the auto-advancing clock, this wait moves virtual time to when the port finishes the
  // request.
  static void Wait(Sent& sent) { KeWaitForSingleObject(&sent.done, Executive, KernelMode, FALSE, nullptr); }

  // A read or write built for a class device, sent and waited for.
  NTSTATUS Transfer(const char* name, UCHAR major, std::vector<UCHAR>& buffer, LONGLONG offset,
                    ULONG_PTR* information = nullptr) {
    PDEVICE_OBJECT device = FindNamedDevice(name);
    EXPECT_NE(device, nullptr) << name;
    // A missing device counts as a failure but returns a status instead of crashing, so the
    // caller's own check fails too.
    if (device == nullptr) return STATUS_NO_SUCH_DEVICE;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    LARGE_INTEGER start;
    start.QuadPart = offset;
    // The synchronous request sets event and fills status when it completes.
    PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer.data(), static_cast<ULONG>(buffer.size()),
                                            &start, &event, &status);
    // Waits only when the request is pending; one completed inline has already filled status.
    if (IofCallDriver(device, irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    if (information != nullptr) *information = status.Information;
    return status.Status;
  }

  VirtualClock clock_;
  std::optional<VirtualClock::Participant> self_;
  // The device-map test reads what the machine wrote from this hive.
  test::MemoryHive hive_;
  std::unique_ptr<SimulatedMachine> machine_;
};

const std::vector<UCHAR> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
// kStart is what brings the stopped unit at target 0 into service, after its 2000 ms spin-up.
const std::vector<UCHAR> kStart = {0x1B, 0, 0, 0, 1, 0};

TEST_F(SimulatedMachineTest, ShowsDisksAsTheClassDriverNamesThem) {
  // Direct-access and optical units are disks; the CD-ROM and processor are not.
  ASSERT_EQ(machine_->Disks().size(), 3u);
  EXPECT_EQ(IoGetConfigurationInformation()->DiskCount, 3u);
  EXPECT_EQ(IoGetConfigurationInformation()->ScsiPortCount, 2u);
  struct Expected {
    const char* name;
    ULONG disk, partition;
    UCHAR port, target, lun;
    bool removable;
    LONGLONG start, length;
  };
  // Partition0 spans the whole disk, and the other partitions come from the partitions list in
  // 512-byte blocks: Partition1 starts at 100 * 512 = 51200 and is 1000 * 512 long. Harddisk2 uses
  // its 2048-byte blocks, so it is 100 * 2048.
  for (const Expected& e : {
           Expected{"\\Device\\Harddisk0\\Partition0", 0, 0, 0, 0, 0, false, 0, 4096 * 512},
           Expected{"\\Device\\Harddisk0\\Partition1", 0, 1, 0, 0, 0, false, 100 * 512, 1000 * 512},
           Expected{"\\Device\\Harddisk0\\Partition2", 0, 2, 0, 0, 0, false, 2000 * 512, 500 * 512},
           Expected{"\\Device\\Harddisk1\\Partition0", 1, 0, 0, 3, 0, true, 0, 2048 * 512},
           Expected{"\\Device\\Harddisk2\\Partition0", 2, 0, 1, 1, 1, false, 0, 100 * 2048},
       }) {
    SCOPED_TRACE(e.name);
    PDEVICE_OBJECT device = FindNamedDevice(e.name);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceType, FILE_DEVICE_DISK);
    EXPECT_EQ((device->Characteristics & FILE_REMOVABLE_MEDIA) != 0, e.removable);
    EXPECT_TRUE(device->Flags & DO_DIRECT_IO);
    EXPECT_EQ(device->StackSize, 2);
    // Port 0's description gives alignment 1; port 1's gives none, and its disk reports 3.
    EXPECT_EQ(device->AlignmentRequirement, e.port == 0 ? 1u : 3u);
    auto* ext = static_cast<PDISK_CLASS_EXTENSION>(device->DeviceExtension);
    EXPECT_EQ(ext->DeviceObject, device);
    EXPECT_EQ(ext->PortDeviceObject, machine_->PortDevice(e.port));
    EXPECT_EQ(ext->PortNumber, e.port);
    EXPECT_EQ(ext->TargetId, e.target);
    EXPECT_EQ(ext->Lun, e.lun);
    EXPECT_EQ(ext->DiskNumber, e.disk);
    EXPECT_EQ(ext->PartitionNumber, e.partition);
    EXPECT_EQ(ext->StartingOffset.QuadPart, e.start);
    EXPECT_EQ(ext->PartitionLength.QuadPart, e.length);
  }
  // Harddisk0 has only two partitions and there are only three disks, so these names do not exist.
  EXPECT_EQ(FindNamedDevice("\\Device\\Harddisk0\\Partition3"), nullptr);
  EXPECT_EQ(FindNamedDevice("\\Device\\Harddisk3\\Partition0"), nullptr);
  EXPECT_NE(FindNamedDevice("\\Device\\ScsiPort1"), nullptr);
}

TEST_F(SimulatedMachineTest, WritesTheDeviceMapOfThisBootOnly) {
  Hive& hive = hive_.hive();
  // Reads the four-byte IOAddress value, or nullopt when either the key or the value is missing.
  auto ioAddress = [&](const char* key) -> std::optional<ULONG> {
    Hive::KeyId id;
    HiveValue value;
    if (hive.OpenKey(Hive::kRootKey, key, &id) != HiveStatus::kOk) return std::nullopt;
    if (hive.QueryValue(id, "IOAddress", &value) != HiveStatus::kOk) return std::nullopt;
    ULONG v;
    std::memcpy(&v, value.data.data(), 4);
    return v;
  };
  EXPECT_EQ(ioAddress("Hardware\\DeviceMap\\Scsi\\Scsi Port 0"), 0x330u);
  // Port 1's adapter has no ioAddress, so its key exists without the value.
  EXPECT_EQ(ioAddress("Hardware\\DeviceMap\\Scsi\\Scsi Port 1"), std::nullopt);
  Hive::KeyId id;
  EXPECT_EQ(hive.OpenKey(Hive::kRootKey, "Hardware\\DeviceMap\\Scsi\\Scsi Port 1", &id), HiveStatus::kOk);

  // A later boot of another machine leaves nothing of this one.
  machine_.reset();
  std::string error;
  machine_ = SimulatedMachine::FromJson(R"({"adapters": [{"identifier": "BARE"}]})", error);
  ASSERT_NE(machine_, nullptr) << error;
  // The second machine's single adapter has no address, so port 0's value is gone and port 1's key
  // is removed.
  EXPECT_EQ(ioAddress("Hardware\\DeviceMap\\Scsi\\Scsi Port 0"), std::nullopt);
  EXPECT_NE(hive.OpenKey(Hive::kRootKey, "Hardware\\DeviceMap\\Scsi\\Scsi Port 1", &id), HiveStatus::kOk);
}

TEST_F(SimulatedMachineTest, ReadsAndWritesOfAPartitionAddressItsBlocksOnTheDisk) {
  // The disk is started first so the transfers do not fail on the stopped unit, and the trace is
  // cleared so only the two transfers are counted.
  Wait(*Send(SRB_FUNCTION_EXECUTE_SCSI, 0, kStart));
  machine_->trace().Clear();
  std::vector<UCHAR> block(1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<UCHAR>(i * 7);
  ULONG_PTR moved = 0;
  // Offset 3 * 512 inside Partition1, which starts at block 100, is disk block 103, so the read
  // through Partition0 at 103 * 512 must return the same bytes.
  EXPECT_EQ(Transfer("\\Device\\Harddisk0\\Partition1", IRP_MJ_WRITE, block, 3 * 512, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, 1024u);
  std::vector<UCHAR> back(1024);
  EXPECT_EQ(Transfer("\\Device\\Harddisk0\\Partition0", IRP_MJ_READ, back, 103 * 512, &moved), STATUS_SUCCESS);
  EXPECT_EQ(back, block);
  const auto commands = machine_->trace().Commands();
  ASSERT_EQ(commands.size(), 2u);
  // Block 103 is 0x67 in the address bytes, and 1024 bytes is 2 blocks in the length bytes.
  EXPECT_EQ(HexBytes(commands[0].cdb), "2A 00 00 00 00 67 00 00 02 00");
  EXPECT_EQ(HexBytes(commands[1].cdb), "28 00 00 00 00 67 00 00 02 00");

  struct Bad {
    LONGLONG offset;
    std::size_t length;
  };
  // These are a read starting at the partition's end (block 1000), one running a block past it
  // (999 + 2), an offset that is not a multiple of 512, and a length that is not a multiple of
  // 512.
  for (const Bad& bad : {Bad{1000 * 512, 512}, Bad{999 * 512, 1024}, Bad{100, 512}, Bad{0, 100}}) {
    std::vector<UCHAR> buffer(bad.length);
    EXPECT_EQ(Transfer("\\Device\\Harddisk0\\Partition1", IRP_MJ_READ, buffer, bad.offset), STATUS_INVALID_PARAMETER)
        << bad.offset << " + " << bad.length;
  }
  EXPECT_EQ(machine_->trace().Commands().size(), 2u) << "refused transfers reach no device";
}

TEST_F(SimulatedMachineTest, ACommandThatTakesTimeCompletesLaterOnThePortsThread) {
  const auto before = clock_.Now();
  // Target 0 is stopped with spinUpMs 2000, so the start pends and completes 2000 virtual ms
  // later, at DISPATCH_LEVEL.
  auto start = Send(SRB_FUNCTION_EXECUTE_SCSI, 0, kStart);
  EXPECT_EQ(start->returned, STATUS_PENDING);
  EXPECT_FALSE(Done(*start));
  Wait(*start);
  EXPECT_EQ(clock_.Now() - before, std::chrono::milliseconds(2000));
  EXPECT_EQ(start->srb.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(start->status, STATUS_SUCCESS);
  EXPECT_EQ(start->irql, DISPATCH_LEVEL);
}

TEST_F(SimulatedMachineTest, RequestsForOneUnitRunOneAtATime) {
  // ready queues behind the spin-up on target 0 while target 3 answers at once; when ready ends,
  // start must already have ended.
  auto start = Send(SRB_FUNCTION_EXECUTE_SCSI, 0, kStart);
  auto ready = Send(SRB_FUNCTION_EXECUTE_SCSI, 0, kTestUnitReady);
  auto other = Send(SRB_FUNCTION_EXECUTE_SCSI, 3, kTestUnitReady);
  EXPECT_TRUE(Done(*other)) << "another unit does not wait";
  EXPECT_FALSE(Done(*ready));
  Wait(*ready);
  EXPECT_TRUE(Done(*start));
  EXPECT_EQ(ready->srb.SrbStatus, SRB_STATUS_SUCCESS) << "it ran after the spin-up";
}

// One way to let a frozen queue go, and the status the held request then ends with.
struct FreezeCase {
  const char* name;
  UCHAR release;
  UCHAR waitingStatus;  // of the request that waited behind the frozen queue
  friend void PrintTo(const FreezeCase& c, std::ostream* os) { *os << c.name; }
};

class FrozenQueueTest : public SimulatedMachineTest, public ::testing::WithParamInterface<FreezeCase> {};

TEST_P(FrozenQueueTest, AFailedRequestHoldsTheUnitsOtherRequestsUntilReleased) {
  const FreezeCase& c = GetParam();
  auto failed = Send(SRB_FUNCTION_EXECUTE_SCSI, 0, kTestUnitReady);  // the unit is stopped
  ASSERT_TRUE(Done(*failed));
  // The unit's queue freezes, and the sense data arrives with the failure.
  EXPECT_EQ(failed->srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_QUEUE_FROZEN | SRB_STATUS_AUTOSENSE_VALID);
  EXPECT_EQ(failed->srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(failed->sense[12], 0x04);
  EXPECT_TRUE(machine_->QueueFrozen(0, 0, 0, 0));

  // An ordinary request to the same unit now pends behind the frozen queue.
  auto waiting = Send(SRB_FUNCTION_EXECUTE_SCSI, 0, {0x12, 0, 0, 0, 36, 0});
  EXPECT_EQ(waiting->returned, STATUS_PENDING);
  EXPECT_FALSE(Done(*waiting));
  std::vector<UCHAR> sense(18);
  // A request flagged to bypass the frozen queue runs at once; the held request stays, and it
  // alone counts in RequestsInPorts.
  auto bypass = Send(SRB_FUNCTION_EXECUTE_SCSI, 0, {0x03, 0, 0, 0, 18, 0},
                     SRB_FLAGS_DATA_IN | SRB_FLAGS_BYPASS_FROZEN_QUEUE, sense.data(), 18);
  ASSERT_TRUE(Done(*bypass)) << "a request that bypasses the frozen queue runs";
  EXPECT_EQ(bypass->srb.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_FALSE(Done(*waiting));
  EXPECT_EQ(machine_->RequestsInPorts(), 1u);

  // Release lets the held request run and succeed, while flush ends it with
  // SRB_STATUS_REQUEST_FLUSHED; either way the queue thaws and the ports are left empty.
  auto release = Send(c.release, 0, {});
  EXPECT_TRUE(Done(*release));
  EXPECT_EQ(release->srb.SrbStatus, SRB_STATUS_SUCCESS);
  ASSERT_TRUE(Done(*waiting));
  EXPECT_EQ(waiting->srb.SrbStatus, c.waitingStatus);
  EXPECT_FALSE(machine_->QueueFrozen(0, 0, 0, 0));
  EXPECT_EQ(machine_->RequestsInPorts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Functions, FrozenQueueTest,
    ::testing::Values(FreezeCase{"Release", SRB_FUNCTION_RELEASE_QUEUE, SRB_STATUS_SUCCESS},
                      FreezeCase{"Flush", SRB_FUNCTION_FLUSH_QUEUE, SRB_STATUS_REQUEST_FLUSHED}),
    [](const ::testing::TestParamInfo<FreezeCase>& info) { return std::string(info.param.name); });

TEST_F(SimulatedMachineTest, ACommandThatNeverEndsTimesOut) {
  // The unit at port 0, target 3, lun 0 never completes a command whose first byte is 0x00, which
  // kTestUnitReady sends.
  machine_->Emulated().Find(0, 3, 0)->Faults().NeverComplete(0x00);
  const auto before = clock_.Now();
  auto hung = Send(SRB_FUNCTION_EXECUTE_SCSI, 3, kTestUnitReady);
  Wait(*hung);
  // The 30 seconds is the TimeOutValue that Send puts in every block; when it runs out, the port
  // fails the request and freezes the queue.
  EXPECT_EQ(clock_.Now() - before, std::chrono::seconds(30));
  EXPECT_EQ(hung->srb.SrbStatus, SRB_STATUS_TIMEOUT | SRB_STATUS_QUEUE_FROZEN);
  EXPECT_NE(hung->status, STATUS_SUCCESS);
}

TEST_F(SimulatedMachineTest, NoSuchUnitOrFunction) {
  // kMachine describes no unit at target 5, so the request ends at once.
  auto absent = Send(SRB_FUNCTION_EXECUTE_SCSI, 5, kTestUnitReady);
  EXPECT_EQ(absent->srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT | SRB_STATUS_QUEUE_FROZEN);
  // The port has no handling for a bus reset; the block gets invalid request and the IRP gets
  // STATUS_INVALID_DEVICE_REQUEST.
  auto unknown = Send(SRB_FUNCTION_RESET_BUS, 0, {});
  EXPECT_EQ(unknown->srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(unknown->status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(SimulatedMachineTest, ABlockThatMovesDataPastItsRequestsBufferIsABrokenRule) {
  // The unit is started first, so a stopped unit is not what fails this request.
  Wait(*Send(SRB_FUNCTION_EXECUTE_SCSI, 0, kStart));
  // A read built over 16 bytes, carrying a block that asks for 24.
  PDEVICE_OBJECT disk = FindNamedDevice("\\Device\\Harddisk0\\Partition0");
  std::vector<UCHAR> buffer(24);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  LARGE_INTEGER offset{};
  // The IRP covers 16 bytes of the 24-byte buffer, while the block below asks for all 24.
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, disk, buffer.data(), 16, &offset, &event, &status);
  SCSI_REQUEST_BLOCK srb{};
  srb.Length = sizeof srb;
  srb.CdbLength = 6;
  srb.Cdb[0] = 0x1A;
  srb.Cdb[2] = 0x08;
  srb.Cdb[4] = 24;
  srb.SrbFlags = SRB_FLAGS_DATA_IN;
  srb.DataBuffer = buffer.data();
  srb.DataTransferLength = 24;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = &srb;
  // The recorder keeps the broken rule from stopping the program, so the statuses after it can be
  // checked.
  RuleRecorder recorder;
  // The request is refused inside the call, so status is filled when it returns.
  IofCallDriver(disk, irp);
  EXPECT_TRUE(recorder.Saw(Rule::kBadArgument)) << recorder.Last();
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(status.Status, STATUS_INVALID_PARAMETER);
}

TEST_F(SimulatedMachineTest, TracesRegistryCallsAndAddressQuestions) {
  std::u16string path = Widen("Scsi\\Scsi Port 0");
  std::u16string name = Widen("IOAddress");
  ULONG value = 0, fallback = 0;
  // The zeroed second entry ends the table; fallback is the default used if the value is absent.
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = name.data();
  table[0].EntryContext = &value;
  table[0].DefaultType = REG_DWORD;
  table[0].DefaultData = &fallback;
  table[0].DefaultLength = 4;
  // The path is relative to the device map, and the trace records it in full.
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_DEVICEMAP, path.c_str(), table, nullptr, nullptr), STATUS_SUCCESS);

  PDEVICE_OBJECT disk = FindNamedDevice("\\Device\\Harddisk2\\Partition0");
  SCSI_ADDRESS address{};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  // kMachine places Harddisk2 at port 1, target 1, lun 1.
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_GET_ADDRESS, disk, nullptr, 0, &address, sizeof address, FALSE,
                                           &event, &status);
  IofCallDriver(disk, irp);
  EXPECT_EQ(status.Status, STATUS_SUCCESS);
  EXPECT_EQ(address.PortNumber, 1);
  EXPECT_EQ(address.TargetId, 1);
  EXPECT_EQ(address.Lun, 1);

  // Booting records no events, so the trace holds only this query and this address question, in
  // call order.
  const auto events = machine_->trace().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, TraceEvent::Kind::kRegistry);
  EXPECT_EQ(events[0].registry.path, "Hardware\\DeviceMap\\Scsi\\Scsi Port 0");
  EXPECT_EQ(events[0].registry.value, 0x330u);
  EXPECT_TRUE(events[0].registry.present);
  EXPECT_EQ(events[1].kind, TraceEvent::Kind::kAddress);
  EXPECT_EQ(events[1].deviceName, "\\Device\\Harddisk2\\Partition0");
}

}  // namespace
}  // namespace qvl::kernel::sim
