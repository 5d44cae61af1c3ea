// The driver's start on simulated machines: which disks it takes, the
// filters it attaches, the initial power state and what it stores.
#include <gtest/gtest.h>

#include "tests/driver/driver_fixture.h"

namespace qvl::driver_test {
namespace {

using InitTest = DriverTest;

// Three adapters with one disk each become ports 0, 1 and 2 in that order; the disk at 0x1F0 is
// expected to be passed over, so only ports 0 and 2 get a filter and a device key.
TEST_F(InitTest, TakesDisksBehindSomePortButNotTheAtaPorts) {
  SetGlobal("GlobalPowerEnable", 1);
  // The token is the system time cut to 32 bits, read before Boot; the equality checks below hold
  // only if the driver stores that same reading at its start.
  const ULONG token = static_cast<ULONG>(clock_.SystemTime100ns());
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330"), AdapterWithDisk("0x1F0"), AdapterWithDisk("0xE800")})),
            STATUS_SUCCESS);

  EXPECT_NE(FilterOn(0, 0), nullptr);
  // Port 1 is the ATA adapter, so its disk gets no filter.
  EXPECT_EQ(FilterOn(1, 0), nullptr);
  EXPECT_NE(FilterOn(2, 0), nullptr);
  EXPECT_EQ(Get(DeviceKey(0, 0, 0, 0), "Token"), token);
  EXPECT_EQ(Get(DeviceKey(2, 0, 0, 0), "Token"), token);
  // Passing over a port also means no registry key is made for it, not only no filter.
  EXPECT_FALSE(KeyExists(kServiceKey + std::string("\\ScsiPort1"))) << "the ATA disk's key was touched";
  EXPECT_EQ(Get(kServiceKey, "DriverEnable"), 1u);
  EXPECT_EQ(Get(kServiceKey, "Token"), token);
  // DisksAttached counts whole disks taken, here the two on ports 0 and 2.
  EXPECT_EQ(DisksAttached, 2u);

  // The control device answers by its link, and matches no disk.
  PDEVICE_OBJECT control = kernel::FindNamedDevice("\\DosDevices\\QVLPWR");
  // The lookup goes by the DOS link, so a null here means either the link or the device is absent.
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control, ControlDevice);
  EXPECT_EQ(control->DeviceType, 0x8300u);
  auto* ext = static_cast<PFILTER_EXTENSION>(control->DeviceExtension);
  EXPECT_EQ(ext->PortNumber, 0xFF);
  EXPECT_EQ(ext->PathId, 0xFF);
  EXPECT_EQ(ext->TargetId, 0xFF);
  EXPECT_EQ(ext->Lun, 0xFF);
  EXPECT_EQ(ext->PartitionNumber, 255u);

  // The handlers are in place once a disk was taken.
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_CREATE], DispatchCreate);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_READ], DispatchReadWrite);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_WRITE], DispatchReadWrite);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL], DispatchDeviceControl);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_SHUTDOWN], DispatchShutdown);
  EXPECT_EQ(driver_->MajorFunction[IRP_MJ_FLUSH_BUFFERS], DispatchFlush);
  // A null unload routine means the driver is expected to stay loaded once it has started.
  EXPECT_EQ(driver_->DriverUnload, nullptr);
}

// The JSON declares two partitions, but the driver sees three devices: index 0 is the whole disk,
// named Partition0, and it is filtered like the others.
TEST_F(InitTest, FiltersTheWholeDiskAndEachPartitionThatExists) {
  const std::string partitions =
      "\"partitions\": [{\"start\": 63, \"blocks\": 1000, \"type\": 7}, {\"start\": 2048, \"blocks\": 1000, "
      "\"type\": 6}]";
  const std::string json =
      "{\"adapters\": [{\"identifier\": \"HOST\", \"ioAddress\": \"0x330\", \"alignment\": 3, \"devices\": "
      "[{\"target\": 0, \"type\": 0, \"blocks\": 4096, \"removable\": true, " +
      partitions + "}]}]}";
  ASSERT_EQ(Boot(json), STATUS_SUCCESS);

  const auto& disk = machine_->Disks().at(0);
  // Three entries: the whole disk plus the two declared partitions.
  ASSERT_EQ(disk.partitions.size(), 3u);
  // Partition3 would be one past the last; its absence shows no extra partition device was made.
  EXPECT_EQ(kernel::FindNamedDevice("\\Device\\Harddisk0\\Partition3"), nullptr);
  PFILTER_EXTENSION diskExt = DiskExtension(0);
  ASSERT_NE(diskExt, nullptr);
  for (ULONG k = 0; k < 3; ++k) {
    SCOPED_TRACE("partition " + std::to_string(k));
    PDEVICE_OBJECT filter = FilterOn(0, k);
    ASSERT_NE(filter, nullptr);
    auto* ext = static_cast<PFILTER_EXTENSION>(filter->DeviceExtension);
    EXPECT_EQ(ext->DeviceObject, filter);
    EXPECT_EQ(ext->LowerDevice, disk.partitions[k]);
    EXPECT_EQ(ext->DiskFilter, diskExt);
    EXPECT_EQ(ext->DiskNumber, 0u);
    EXPECT_EQ(ext->PartitionNumber, k);
    EXPECT_EQ(ext->Removable, 1);
    // Only the whole-disk filter (k == 0) runs the timer; the partition filters reach the disk's
    // state through DiskFilter instead.
    EXPECT_EQ(ext->TimerRunning, k == 0 ? 1 : 0);
    EXPECT_EQ(GetDiskExtension(ext), diskExt);
    EXPECT_EQ(filter->DeviceType, FILE_DEVICE_DISK);
    EXPECT_TRUE(filter->Flags & DO_DIRECT_IO);
    // The 3 comes from the adapter's "alignment" in the JSON and is copied to every filter.
    EXPECT_EQ(filter->AlignmentRequirement, 3u);
    // One more stack location covers the filter's own frame above the device it sits on.
    EXPECT_EQ(filter->StackSize, disk.partitions[k]->StackSize + 1);
    // Requests for the partition's name reach the filter first.
    PFILE_OBJECT file;
    PDEVICE_OBJECT top;
    kernel::UnicodeName name(("\\Device\\Harddisk0\\Partition" + std::to_string(k)).c_str());
    // Opening the partition by name yields the top of its stack, which must be the filter and not
    // the partition device.
    ASSERT_EQ(IoGetDeviceObjectPointer(name.get(), FILE_READ_ATTRIBUTES, &file, &top), STATUS_SUCCESS);
    ObDereferenceObject(file);
    EXPECT_EQ(top, filter);
  }
}

// One row of the initial-state table: the registry inputs come first, with kAbsent leaving a value
// unwritten, then the disk fields expected after start.
struct StateCase {
  const char* name;
  ULONG globalPowerEnable;  // kAbsent: not stored
  ULONG spinDown;           // kAbsent: not stored
  // Quarters count 15-minute steps from midnight: 88 × 15 = 1320 minutes, 22:00, and 0 is midnight
  // itself.
  ULONG powerDown;
  ULONG powerUp;
  LONG state;
  // In seconds: a SpinDown of 10 yields 600, ten minutes.
  ULONG idleLimit;
  // -1 when no power-down quarter was set.
  LONG downQuarter;
  LONG upQuarter;
  friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
};

class InitialStateTest : public DriverTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(InitialStateTest, FollowsTheStoredSettings) {
  const StateCase& c = GetParam();
  // Every setting is stored before Boot, because the driver reads them at start.
  if (c.globalPowerEnable != kAbsent) SetGlobal("GlobalPowerEnable", c.globalPowerEnable);
  const std::string key = DeviceKey(0, 0, 0, 0);
  if (c.spinDown != kAbsent) Set(key, "SpinDown", c.spinDown);
  if (c.powerDown != kAbsent) Set(key, "PowerDownTime", c.powerDown);
  if (c.powerUp != kAbsent) Set(key, "PowerUpTime", c.powerUp);
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330")})), STATUS_SUCCESS);

  PFILTER_EXTENSION disk = DiskExtension(0);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->State, c.state);
  EXPECT_EQ(disk->IdleLimit, c.idleLimit);
  EXPECT_EQ(disk->PowerDownQuarter, c.downQuarter);
  EXPECT_EQ(disk->PowerUpQuarter, c.upQuarter);
  EXPECT_EQ(disk->IdleSeconds, 0u);
  EXPECT_EQ(disk->TimerRunning, 1);
  EXPECT_EQ(Get(kServiceKey, "DriverEnable"), 1u);
}

// A GlobalPowerEnable that is absent or 0 keeps the disk unmanaged, though its idle limit and
// quarters are still read. The high bit on SpinDown drops the idle limit to 0, so the disk is
// managed only if a power-down time gives it work. Any non-zero enable, here 2, counts. A
// power-down value with its high bit set (0x80000058, 88 below it) is dropped while power-up 24 is
// kept. With no key at all the disk stays unmanaged.
INSTANTIATE_TEST_SUITE_P(
    Settings, InitialStateTest,
    ::testing::Values(
        StateCase{"GlobalPowerEnableAbsent", kAbsent, 10, kAbsent, kAbsent, PWR_UNMANAGED, 600, -1, -1},
        StateCase{"GlobalPowerEnableZero", 0, 10, 88, kAbsent, PWR_UNMANAGED, 600, 88, -1},
        StateCase{"SpinDownOffNoTimes", 1, 0x80000000u, kAbsent, kAbsent, PWR_UNMANAGED, 0, -1, -1},
        StateCase{"SpinDownZeroPowerDownAt2200", 1, 0, 88, kAbsent, PWR_ACTIVE, 0, 88, -1},
        StateCase{"SpinDownOffKeepsMinutesPowerDownAt2200", 1, 0x8000000Au, 88, kAbsent, PWR_ACTIVE, 0, 88, -1},
        StateCase{"SpinDownTenMinutes", 1, 10, kAbsent, kAbsent, PWR_ACTIVE, 600, -1, -1},
        StateCase{"PowerUpOnlyWithAnyNonZeroEnable", 2, kAbsent, 0x80000058u, 24, PWR_ACTIVE, 0, -1, 24},
        StateCase{"MidnightIsAQuarter", 1, kAbsent, 0, kAbsent, PWR_ACTIVE, 0, 0, -1},
        StateCase{"NoKeyAtAll", 1, kAbsent, kAbsent, kAbsent, PWR_UNMANAGED, 0, -1, -1}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// The start asks a managed disk, with the one command that does not start it,
// whether it spins, and counts it as it answers; an unmanaged disk is not
// asked. Nothing starts a stopped disk.
struct StoppedAtStartCase {
  const char* name;
  // The high bit here makes the disk unmanaged, as in the initial-state table.
  ULONG spinDown;
  bool stopped;
  LONG state;
  // What went down to the disk, in order; "00 00 00 00 00 00" is a TEST UNIT READY CDB.
  std::vector<std::string> sent;
  friend void PrintTo(const StoppedAtStartCase& c, std::ostream* os) { *os << c.name; }
};

class StoppedAtStartTest : public DriverTest, public ::testing::WithParamInterface<StoppedAtStartCase> {};

TEST_P(StoppedAtStartTest, CountsTheDiskAsItAnswersAndWakesNothing) {
  const StoppedAtStartCase& c = GetParam();
  SetGlobal("GlobalPowerEnable", 1);
  Set(DeviceKey(0, 0, 0, 0), "SpinDown", c.spinDown);
  // The stopped flag is put into the disk's JSON only when the case asks for it.
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330", c.stopped ? "\"stopped\": true" : "")})), STATUS_SUCCESS);
  ASSERT_NE(DiskExtension(0), nullptr);
  EXPECT_EQ(StateOf(DiskExtension(0)), c.state);
  EXPECT_EQ(Cdbs(), c.sent);
  // The disk is still as it was before the start, so the question did not start it.
  EXPECT_EQ(machine_->Disks()[0].device->Stopped(0), c.stopped);
  // Whether or not a RELEASE QUEUE went down, the port's queue must not be left frozen.
  EXPECT_FALSE(machine_->QueueFrozen(0, 0, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Disks, StoppedAtStartTest,
    ::testing::Values(
        StoppedAtStartCase{"ManagedStopped", 1, true, PWR_STOPPED, {"00 00 00 00 00 00", "RELEASE QUEUE"}},
        StoppedAtStartCase{"ManagedRunning", 1, false, PWR_ACTIVE, {"00 00 00 00 00 00"}},
        StoppedAtStartCase{"UnmanagedStopped", 0x80000001u, true, PWR_UNMANAGED, {}}),
    [](const ::testing::TestParamInfo<StoppedAtStartCase>& info) { return std::string(info.param.name); });

// With no key stored for the disk, the start writes one holding SpinDown 0x80000000, the value the
// table shows leaves a disk unmanaged, and the service's token.
TEST_F(InitTest, CreatesTheKeyOfADiskWithoutOne) {
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330")})), STATUS_SUCCESS);
  EXPECT_EQ(Get(DeviceKey(0, 0, 0, 0), "SpinDown"), 0x80000000u);
  EXPECT_EQ(Get(DeviceKey(0, 0, 0, 0), "Token"), Get(kServiceKey, "Token"));
  EXPECT_EQ(Get(kServiceKey, "DriverEnable"), 1u);
}

// A local start time and the QuarterTick expected from it.
struct TimeCase {
  int hour, minute, second;
  ULONG quarterTick;
  friend void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.hour << ":" << c.minute << ":" << c.second; }
};

class QuarterTickTest : public DriverTest, public ::testing::WithParamInterface<TimeCase> {};

// QuarterTick is the number of whole minutes into the current quarter hour, in seconds: 10:07:40
// gives 7 × 60 = 420 with the 40 seconds dropped, 10:14:59 gives 840, and 23:45:30 begins a
// quarter and gives 0.
TEST_P(QuarterTickTest, StartsAtTheMinuteOfTheQuarterHour) {
  const TimeCase& c = GetParam();
  StartAt(c.hour, c.minute, c.second);
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330")})), STATUS_SUCCESS);
  ASSERT_NE(DiskExtension(0), nullptr);
  EXPECT_EQ(DiskExtension(0)->QuarterTick, c.quarterTick);
  // The stored token follows the clock that StartAt set.
  EXPECT_EQ(Get(kServiceKey, "Token"), static_cast<ULONG>(LocalTime(c.hour, c.minute, c.second)));
}

INSTANTIATE_TEST_SUITE_P(LocalTimes, QuarterTickTest,
                         ::testing::Values(TimeCase{10, 7, 40, 420}, TimeCase{10, 0, 0, 0},
                                           TimeCase{10, 14, 59, 840}, TimeCase{23, 45, 30, 0}));

TEST_F(InitTest, QuarterTickUsesLocalTime) {
  clock_.SetLocalBias(-90LL * 60 * kUnitsPerSecond);  // 10:07:40 UTC is 08:37:40 here
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330")})), STATUS_SUCCESS);
  // 08:37:40 is 7 minutes into the 08:30 quarter, so 7 × 60 = 420.
  EXPECT_EQ(DiskExtension(0)->QuarterTick, 7u * 60);
}

// None of the three adapters is taken: one has no I/O address and two sit at the ATA ports 0x170
// and 0x1F0.
TEST_F(InitTest, FailsToLoadWithoutAnEligibleDisk) {
  SetGlobal("GlobalPowerEnable", 1);
  const std::string json = MachineJson({AdapterWithDisk(""), AdapterWithDisk("0x170"), AdapterWithDisk("0x1F0")});
  EXPECT_EQ(Boot(json), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(Get(kServiceKey, "DriverEnable"), 0u);
  // After a failed start the token reads 0xFFFFFFFF instead of a time.
  EXPECT_EQ(Get(kServiceKey, "Token"), 0xFFFFFFFFu);
  EXPECT_EQ(kernel::FindNamedDevice("\\Device\\QVLPWR"), nullptr);
  EXPECT_EQ(kernel::SymbolicLinkTarget("\\DosDevices\\QVLPWR"), "");
  // A driver object's DeviceObject heads its list of devices, so null means every filter and the
  // control device made along the way were deleted.
  EXPECT_EQ(driver_->DeviceObject, nullptr) << "a filter or the control device stayed";
  EXPECT_FALSE(KeyExists(kServiceKey + std::string("\\ScsiPort0")));
  // The shutdown and flush handlers are installed only when the start succeeds.
  EXPECT_NE(driver_->MajorFunction[IRP_MJ_SHUTDOWN], DispatchShutdown);
  EXPECT_NE(driver_->MajorFunction[IRP_MJ_FLUSH_BUFFERS], DispatchFlush);
  for (std::size_t d = 0; d < machine_->Disks().size(); ++d) EXPECT_EQ(FilterOn(d, 0), nullptr);
}

TEST_F(InitTest, FailsToLoadOnAMachineWithoutDisks) {
  // The only device is type 5 at target 4, a CD-ROM in SCSI's peripheral types, not type 0 like
  // the disks elsewhere, so no disk is found.
  EXPECT_EQ(Boot("{\"adapters\": [{\"identifier\": \"HOST\", \"ioAddress\": \"0x330\", \"devices\": "
                 "[{\"target\": 4, \"type\": 5, \"removable\": true, \"blocks\": 1000}]}]}"),
            STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(Get(kServiceKey, "DriverEnable"), 0u);
  EXPECT_EQ(Get(kServiceKey, "Token"), 0xFFFFFFFFu);
}

// A kernel call to fail once while the driver starts.
struct EarlyFailure {
  const char* name;
  kernel::Fault fault;
  friend void PrintTo(const EarlyFailure& c, std::ostream* os) { *os << c.name; }
};

class EarlyFailureTest : public DriverTest, public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(EarlyFailureTest, LeavesNothingBehind) {
  // The machine is built before the fault is armed, so building it cannot use up that fault;
  // Boot("") then starts the driver on the machine already built.
  Build(MachineJson({AdapterWithDisk("0x330")}));
  kernel::FailNext(GetParam().fault, 1);
  EXPECT_EQ(Boot(""), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(Get(kServiceKey, "DriverEnable"), 0u);
  EXPECT_EQ(Get(kServiceKey, "Token"), 0xFFFFFFFFu);
  EXPECT_EQ(kernel::FindNamedDevice("\\Device\\QVLPWR"), nullptr);
  EXPECT_EQ(kernel::SymbolicLinkTarget("\\DosDevices\\QVLPWR"), "");
  EXPECT_EQ(driver_->DeviceObject, nullptr);
  EXPECT_EQ(FilterOn(0, 0), nullptr);
  EXPECT_FALSE(KeyExists(kServiceKey + std::string("\\ScsiPort0")));
}

// The three cases fail the address pool, the control device and its link; each must undo whatever
// the start had made before it.
INSTANTIATE_TEST_SUITE_P(
    Faults, EarlyFailureTest,
    ::testing::Values(EarlyFailure{"NoPoolForTheAddress", kernel::Fault::kPoolAllocation},
                      EarlyFailure{"NoControlDevice", kernel::Fault::kDeviceCreation},
                      EarlyFailure{"NoLink", kernel::Fault::kSymbolicLink}),
    [](const ::testing::TestParamInfo<EarlyFailure>& info) { return std::string(info.param.name); });

TEST_F(InitTest, ADiskWhoseTimerCannotBeSetStaysAttachedButUnmanaged) {
  SetGlobal("GlobalPowerEnable", 1);
  Set(DeviceKey(0, 0, 0, 0), "SpinDown", 10);
  const std::string partitions = "\"partitions\": [{\"start\": 63, \"blocks\": 1000, \"type\": 7}]";
  Build(MachineJson({AdapterWithDisk("0x330", partitions)}));
  // Only the timer setup fails; the disk filter and its partition filter are still created.
  kernel::FailNext(kernel::Fault::kTimerInitialization, 1);
  ASSERT_EQ(Boot(""), STATUS_SUCCESS);
  PFILTER_EXTENSION disk = DiskExtension(0);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->State, PWR_UNMANAGED);
  EXPECT_EQ(disk->TimerRunning, 0);
  // No timer was started for the disk.
  EXPECT_EQ(kernel::StartedTimers(), 0u);
  // Partition 1's filter stays attached even though the disk is unmanaged.
  EXPECT_NE(FilterOn(0, 1), nullptr);
  EXPECT_EQ(Get(kServiceKey, "DriverEnable"), 1u);
}

TEST_F(InitTest, TheTimerKeepsThePositionInTheQuarterHour) {
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330")})), STATUS_SUCCESS);
  EXPECT_EQ(kernel::StartedTimers(), 1u);
  // The tick counts modulo 900, the seconds in a quarter hour: 899 is the last second of a
  // quarter, and one more second wraps it to 0.
  kernel::RunTimerSeconds(479);
  EXPECT_EQ(DiskExtension(0)->QuarterTick, 899u);
  kernel::RunTimerSeconds(1);
  EXPECT_EQ(DiskExtension(0)->QuarterTick, 0u);
}

TEST_F(InitTest, FilteredRequestsReachTheDisk) {
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330")})), STATUS_SUCCESS);
  PDEVICE_OBJECT top = FilterOn(0, 0);
  ASSERT_NE(top, nullptr);
  std::vector<UCHAR> data(1024, 0x5A);
  for (UCHAR major : {IRP_MJ_WRITE, IRP_MJ_READ}) {
    if (major == IRP_MJ_READ) data.assign(1024, 0);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    LARGE_INTEGER offset;
    // Offset 2048 bytes with a 1024-byte buffer is block 4, two 512-byte blocks long; the CDBs
    // below carry LBA 00 00 00 04 and length 00 02.
    offset.QuadPart = 4 * 512;
    PIRP irp = IoBuildSynchronousFsdRequest(major, top, data.data(), 1024, &offset, &event, &status);
    ASSERT_NE(irp, nullptr);
    if (IofCallDriver(top, irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_EQ(status.Information, 1024u);
  }
  // The buffer was zeroed before the read, so the 0x5A bytes must come back from the disk.
  EXPECT_EQ(data, std::vector<UCHAR>(1024, 0x5A));
  // A WRITE(10) then a READ(10), opcodes 2A and 28.
  EXPECT_EQ(Cdbs(), (std::vector<std::string>{"2A 00 00 00 00 04 00 00 02 00", "28 00 00 00 00 04 00 00 02 00"}));
}

// Requests may reach a filter from the moment it sits on a disk's stack.
// The kernel lets the test look at that moment, on the attaching thread, as
// another thread could: it finds the filter on top and sends it a read.
TEST_F(InitTest, AFilterIsCompleteWhenItBecomesReachable) {
  // Two partitions mean three filters get attached: the whole disk and both partitions.
  Build(MachineJson({AdapterWithDisk(
      "0x330", "\"partitions\": [{\"start\": 64, \"blocks\": 1000, \"type\": 7}, "
               "{\"start\": 2048, \"blocks\": 1000, \"type\": 6}]")}));
  std::vector<std::string> reached;
  // Each check runs at the moment a device is attached, before the start goes on.
  kernel::SetAttachmentObserver([&](PDEVICE_OBJECT attached, PDEVICE_OBJECT below) {
    // Attachments made by other drivers are ignored.
    if (attached->DriverObject != driver_) return;
    const std::string name = kernel::DeviceName(below);
    SCOPED_TRACE(name);
    PDEVICE_OBJECT top = IoGetAttachedDevice(below);
    ASSERT_EQ(top, attached);
    auto* ext = static_cast<PFILTER_EXTENSION>(top->DeviceExtension);
    // An ASSERT leaves the lambda, so a missing lower device stops that attachment's checks before
    // a read is sent down.
    ASSERT_EQ(ext->LowerDevice, below) << "reachable without the device below it";
    EXPECT_EQ(ext->DeviceObject, top);
    EXPECT_NE(ext->DiskFilter, nullptr);
    EXPECT_EQ(top->AlignmentRequirement, below->AlignmentRequirement);

    std::vector<UCHAR> data(512);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    LARGE_INTEGER offset{};
    // Offset 0 and 512 bytes: block 0, one block long.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, top, data.data(), 512, &offset, &event, &status);
    ASSERT_NE(irp, nullptr);
    if (IofCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    reached.push_back(name);
  });
  // Boot("") starts the driver on the machine that Build made.
  ASSERT_EQ(Boot(""), STATUS_SUCCESS);
  // Filters are attached in partition order, with the whole disk first.
  EXPECT_EQ(reached, (std::vector<std::string>{"\\Device\\Harddisk0\\Partition0", "\\Device\\Harddisk0\\Partition1",
                                               "\\Device\\Harddisk0\\Partition2"}));
}

// The control device has nothing below it and no disk: reads, writes,
// flushes and shutdowns sent to it fail there, while the same requests for a
// filter reach the disk's device.
TEST_F(InitTest, TheControlDeviceRefusesDiskRequests) {
  // Each request goes first to the control device and then to partition 0's filter.
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330")})), STATUS_SUCCESS);
  for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_SHUTDOWN}) {
    for (PDEVICE_OBJECT target : {ControlDevice, FilterOn(0, 0)}) {
      SCOPED_TRACE(std::to_string(major) + (target == ControlDevice ? " control" : " filter"));
      std::vector<UCHAR> buffer(512);
      KEVENT event;
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      IO_STATUS_BLOCK status{};
      LARGE_INTEGER offset{};
      PIRP irp = IoBuildSynchronousFsdRequest(major, target, buffer.data(), 512, &offset, &event, &status);
      ASSERT_NE(irp, nullptr);
      if (IofCallDriver(target, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      }
      EXPECT_EQ(status.Status, target == ControlDevice ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS);
    }
  }
  // Of the filter's four requests only the read and the write send a CDB, each for LBA 0 and one
  // block; flush and shutdown send none here.
  EXPECT_EQ(Cdbs(), (std::vector<std::string>{"28 00 00 00 00 00 00 00 01 00", "2A 00 00 00 00 00 00 00 01 00"}))
      << "only the filter's read and write went down";
}

// Two disks on one port at target 3, LUN 0 and LUN 2, become Harddisk0 and Harddisk1 in that
// order.
TEST_F(InitTest, GetScsiAddressAnswersForDisksOnly) {
  Build("{\"adapters\": [{\"identifier\": \"HOST\", \"ioAddress\": \"0x330\", \"devices\": "
        "[{\"target\": 3, \"lun\": 0, \"type\": 0, \"blocks\": 100}, {\"target\": 3, \"lun\": 2, \"type\": 0, "
        "\"blocks\": 100}]}]}");
  SCSI_ADDRESS address{};
  ASSERT_TRUE(GetScsiAddress("\\Device\\Harddisk1\\Partition0", &address));
  EXPECT_EQ(address.Length, sizeof(SCSI_ADDRESS));
  EXPECT_EQ(address.PortNumber, 0);
  EXPECT_EQ(address.TargetId, 3);
  EXPECT_EQ(address.Lun, 2);
  // There is no third disk, so this lookup fails.
  EXPECT_FALSE(GetScsiAddress("\\Device\\Harddisk2\\Partition0", &address));
  // The port's own device is not a disk, so this lookup fails too.
  EXPECT_FALSE(GetScsiAddress("\\Device\\ScsiPort0", &address));
}

}  // namespace
}  // namespace qvl::driver_test
