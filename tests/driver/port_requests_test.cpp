// The driver's own commands: the caching page at start, the start of a
// disk with its held requests, and the release of a frozen queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "emulation/sense.h"
#include "tests/driver/driver_fixture.h"

namespace qvl::driver_test {
namespace {

using PortRequestTest = DriverTest;

// Two partitions of 1000 blocks at blocks 64 and 2048, so the first block of partition 1 is LBA
// 0x40 and that of partition 2 is LBA 0x800, as kReadPartition1 and kReadPartition2 spell out.
constexpr char kPartitions[] =
    "\"partitions\": [{\"start\": 64, \"blocks\": 1000, \"type\": 7}, {\"start\": 2048, \"blocks\": 1000, "
    "\"type\": 6}]";

// The current caching flags of the emulated disk 0 (byte 2 of the page).
UCHAR CachingFlags(SimulatedMachine& machine) {
  // Callers mask the result with 0x05 to keep only WCE (04h) and RCD (01h); the disk must have a
  // caching page, since the result of Find is used without a check.
  return machine.Disks().at(0).device->Pages().Find(0x08)->current[2];
}

// One row of the cache table: the three stored values, the exact commands the start must send, and
// the flags the disk must hold afterwards.
struct CacheCase {
  const char* name;
  ULONG writeCacheEnable;  // kAbsent: not stored
  ULONG readCacheDisable;
  ULONG globalRwCache;
  // Each entry is one CDB as Cdbs() prints it, in the order sent; an empty list means the driver
  // sent nothing at all.
  std::vector<std::string> cdbs;
  UCHAR flagsAfter;  // WCE 04h, RCD 01h
  friend void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }
};

// Gets each CacheCase through GetParam, on top of the usual driver fixture.
class CacheSettingsTest : public DriverTest, public ::testing::WithParamInterface<CacheCase> {};

// The emulated disk's caching page starts with WCE on and RCD off, and is
// 20 bytes long: 24 bytes with the header.
TEST_P(CacheSettingsTest, SwitchesTheCachesOnlyWhenAskedAndNeeded) {
  const CacheCase& c = GetParam();
  // Values equal to kAbsent are never written, so the driver finds no stored value at all rather
  // than a zero.
  if (c.globalRwCache != kAbsent) SetGlobal("GlobalRwCache", c.globalRwCache);
  if (c.writeCacheEnable != kAbsent) Set(DeviceKey(0, 0, 0, 0), "WriteCacheEnable", c.writeCacheEnable);
  if (c.readCacheDisable != kAbsent) Set(DeviceKey(0, 0, 0, 0), "ReadCacheDisable", c.readCacheDisable);
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330")})), STATUS_SUCCESS);
  EXPECT_EQ(Cdbs(), c.cdbs);
  // The mask ignores the other bits of byte 2 of the page.
  EXPECT_EQ(CachingFlags(*machine_) & 0x05, c.flagsAfter);
  // Every command the start sent, sense and select alike, must end in success.
  for (const TraceEvent& e : machine_->trace().Commands()) EXPECT_EQ(e.srbStatus, SRB_STATUS_SUCCESS);
}

// The first sense reads only 6 bytes: the 4-byte header plus the page code and page length. The
// second uses 4 + 2 + page length, here 4 + 2 + 18 = 24 (18h).
const std::string kSense6 = "1A 08 08 00 06 00";
const std::string kSense24 = "1A 08 08 00 18 00";

// The first three rows show the driver sends MODE SELECT only when the wanted flags differ from
// the sensed ones, and treats 7 and 9 as 1. The last three show it sends no command at all unless
// GlobalRwCache is nonzero and both wishes are stored.
INSTANTIATE_TEST_SUITE_P(
    Wishes, CacheSettingsTest,
    ::testing::Values(
        CacheCase{"AsTheDiskIs", 1, 0, 1, {kSense6, kSense24}, 0x04},
        CacheCase{"WriteCacheOff", 0, 0, 1, {kSense6, kSense24, "15 10 00 00 18 00"}, 0x00},
        CacheCase{"ReadCacheOffToo", 1, 1, 1, {kSense6, kSense24, "15 10 00 00 18 00"}, 0x05},
        CacheCase{"AnyNonZeroCounts", 7, 9, 1, {kSense6, kSense24, "15 10 00 00 18 00"}, 0x05},
        CacheCase{"OnlyOneWishStored", 0, kAbsent, 1, {}, 0x04},
        CacheCase{"GlobalRwCacheAbsent", 0, 1, kAbsent, {}, 0x04},
        CacheCase{"GlobalRwCacheZero", 0, 1, 0, {}, 0x04}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

TEST_F(PortRequestTest, ModeSelectSendsTheSensedPageWithHeaderAndSavableBitCleared) {
  SetGlobal("GlobalRwCache", 1);
  Set(DeviceKey(0, 0, 0, 0), "WriteCacheEnable", 0);
  Set(DeviceKey(0, 0, 0, 0), "ReadCacheDisable", 1);
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330")})), STATUS_SUCCESS);
  const auto commands = machine_->trace().Commands();
  ASSERT_EQ(commands.size(), 3u);
  const TraceEvent& sense = commands[1];
  const TraceEvent& select = commands[2];
  // The two flag values differ only in the direction bits: 0x40 data-in for the sense, 0x80
  // data-out for the select.
  EXPECT_EQ(sense.srbFlags, 0x5Cu);
  EXPECT_EQ(select.srbFlags, 0x9Cu);
  ASSERT_EQ(sense.data.size(), 24u);
  ASSERT_EQ(select.data.size(), 24u);
  EXPECT_NE(sense.data[4] & 0x80, 0) << "the emulated page is savable";
  std::vector<UCHAR> expected = sense.data;
  // The expected select data is the sensed data with the 4-byte header zeroed, the PS bit (80h) of
  // the page code cleared, and page byte 2 at offset 6 rewritten. With these wishes, 0x04 becomes
  // (0x04 & ~0x05) | 0x01 = 0x01.
  std::fill(expected.begin(), expected.begin() + 4, 0);
  expected[4] &= 0x7F;
  expected[6] = static_cast<UCHAR>((expected[6] & ~0x05) | 0x01);
  EXPECT_EQ(select.data, expected);
  // Not saved: SP is 0, the disk's saved page keeps the old flags.
  EXPECT_EQ(machine_->Disks()[0].device->Pages().Find(0x08)->saved[2] & 0x05, 0x04);
}

// A SCSI-2 disk whose caching page is 10 bytes long.
TEST_F(PortRequestTest, AShortCachingPageIsReadAndWrittenWithItsOwnLength) {
  SetGlobal("GlobalRwCache", 1);
  Set(DeviceKey(0, 0, 0, 0), "WriteCacheEnable", 1);
  Set(DeviceKey(0, 0, 0, 0), "ReadCacheDisable", 0);
  // The responder is installed between Build and Boot, so it answers the driver's very first
  // commands.
  SimulatedMachine& machine = Build(MachineJson({AdapterWithDisk("0x330")}));
  // Page code 88h is page 8 with PS set, and its length byte is 0Ah. Byte 2 is zero, so WCE is off
  // and the WriteCacheEnable wish forces a select.
  std::vector<UCHAR> page = {0x88, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x40, 0x00, 0x40};
  std::vector<UCHAR> selected;
  machine.SetResponder([&](UCHAR, UCHAR, UCHAR, const emulation::CommandRequest& request)
                           -> std::optional<emulation::CommandResult> {
    emulation::CommandResult result;
    if (request.cdb[0] == 0x1A) {
      std::vector<UCHAR> answer(4 + page.size(), 0);
      // The mode data length counts the bytes after itself: 3 + 12 = 15 for a 16-byte answer.
      answer[0] = static_cast<UCHAR>(3 + page.size());
      std::copy(page.begin(), page.end(), answer.begin() + 4);
      // The answer is cut to the allocation length in CDB byte 4, as a disk does, so the first
      // 6-byte sense gets just the page length.
      answer.resize(std::min<std::size_t>(answer.size(), request.cdb[4]));
      result.data = answer;
      return result;
    }
    if (request.cdb[0] == 0x15) {
      selected.assign(request.dataOut.begin(), request.dataOut.end());
      return result;
    }
    return std::nullopt;
  });
  ASSERT_EQ(Boot(""), STATUS_SUCCESS);
  // 10h = 16 = 4 header bytes + 2 + the 10 bytes the page reports.
  EXPECT_EQ(Cdbs(), (std::vector<std::string>{kSense6, "1A 08 08 00 10 00", "15 10 00 00 10 00"}));
  ASSERT_EQ(selected.size(), 16u);
  // 0x88 with PS cleared is 0x08.
  EXPECT_EQ(selected[4], 0x08) << "PS cleared";
  EXPECT_EQ(selected[5], 0x0A);
  EXPECT_EQ(selected[6], 0x04) << "WCE set, RCD clear";
}

TEST_F(PortRequestTest, ACachingPageLongerThanTheBufferIsLeftAlone) {
  SetGlobal("GlobalRwCache", 1);
  Set(DeviceKey(0, 0, 0, 0), "WriteCacheEnable", 0);
  Set(DeviceKey(0, 0, 0, 0), "ReadCacheDisable", 0);
  SimulatedMachine& machine = Build(MachineJson({AdapterWithDisk("0x330")}));
  machine.SetResponder([](UCHAR, UCHAR, UCHAR, const emulation::CommandRequest& request)
                           -> std::optional<emulation::CommandResult> {
    if (request.cdb[0] != 0x1A) return std::nullopt;
    emulation::CommandResult result;
    // The header says 35 more bytes and the page length is 1Eh, so the full page needs 4 + 2 + 30
    // = 36 bytes. The driver stops after the 6-byte sense and sends no reread and no select.
    result.data = {35, 0, 0, 0, 0x08, 0x1E};  // a 30-byte page
    result.data.resize(std::min<std::size_t>(result.data.size(), request.cdb[4]));
    return result;
  });
  ASSERT_EQ(Boot(""), STATUS_SUCCESS);
  EXPECT_EQ(Cdbs(), std::vector<std::string>{kSense6});
  // A page it cannot handle does not keep the disk's filter from being attached.
  EXPECT_NE(DiskExtension(0), nullptr);
}

TEST_F(PortRequestTest, AFailedModeSenseReleasesTheQueueAndSkipsTheRest) {
  SetGlobal("GlobalRwCache", 1);
  SetGlobal("GlobalPowerEnable", 1);
  Set(DeviceKey(0, 0, 0, 0), "WriteCacheEnable", 0);
  Set(DeviceKey(0, 0, 0, 0), "ReadCacheDisable", 0);
  Set(DeviceKey(0, 0, 0, 0), "SpinDown", 5);
  const std::string faults =
      "\"faults\": {\"failNext\": [{\"opcode\": 26, \"senseKey\": 5, \"asc\": 36, \"ascq\": 0}]}";
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330", faults)})), STATUS_SUCCESS);
  // The start goes on: the managed disk is asked whether it spins.
  EXPECT_EQ(Cdbs(), (std::vector<std::string>{kSense6, "RELEASE QUEUE", "00 00 00 00 00 00"}));
  EXPECT_FALSE(machine_->QueueFrozen(0, 0, 0, 0));
  ASSERT_NE(DiskExtension(0), nullptr);
  EXPECT_EQ(StateOf(DiskExtension(0)), PWR_ACTIVE) << "the start goes on";
}

TEST_F(PortRequestTest, ReadPortIoAddressReadsTheDeviceMap) {
  Build(MachineJson({AdapterWithDisk("0x330"), AdapterWithDisk(""), AdapterWithDisk("0x1F0")}));
  EXPECT_EQ(ReadPortIoAddress(0), 0x330u);
  // An adapter without an I/O address reads back as 0, the same as an index past the last adapter.
  EXPECT_EQ(ReadPortIoAddress(1), 0u);
  EXPECT_EQ(ReadPortIoAddress(2), 0x1F0u);
  EXPECT_EQ(ReadPortIoAddress(3), 0u) << "no such port";
}

// --- StartDisk and its held requests -----------------------------------

// Holds reads the way the request handler will for a starting disk.
NTSTATUS HoldRead(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<PFILTER_EXTENSION>(device->DeviceExtension);
  PFILTER_EXTENSION disk = GetDiskExtension(ext);
  // DriverContext[0] keeps the partition's extension, so the code that later releases the list can
  // tell which filter each held request came through.
  irp->Tail.Overlay.DriverContext[0] = ext;
  // The IRP is marked pending before it goes on the shared list, since another thread may take it
  // off and complete it once it is there.
  IoMarkIrpPending(irp);
  ExfInterlockedInsertTailList(&disk->HeldRequests, &irp->Tail.Overlay.ListEntry, &disk->HeldRequestsLock);
  return STATUS_PENDING;
}

struct Read {
  KEVENT event;
  IO_STATUS_BLOCK status{};
  // One 512-byte block, the size of each held read.
  std::vector<UCHAR> buffer = std::vector<UCHAR>(512);
};

class StartDiskTest : public DriverTest {
 protected:
  // Boots a one-disk machine with two partitions and holds a read of the
  // first block of partition 1, then of partition 2.
  void BootAndHold(const std::string& diskFields) {
    ASSERT_EQ(Boot(MachineJson({AdapterWithDisk("0x330", std::string(kPartitions) + diskFields)})),
              STATUS_SUCCESS);
    disk_ = DiskExtension(0);
    ASSERT_NE(disk_, nullptr);
    // From here reads on every filter are held instead of passed down, and State is forced to
    // PWR_STARTING as a starting disk would have it.
    driver_->MajorFunction[IRP_MJ_READ] = HoldRead;
    disk_->State = PWR_STARTING;
    for (int k = 0; k < 2; ++k) {
      PDEVICE_OBJECT top = FilterOn(0, k + 1);
      ASSERT_NE(top, nullptr);
      KeInitializeEvent(&reads_[k].event, NotificationEvent, FALSE);
      LARGE_INTEGER offset{};
      // Offset 0 on the filter of partition k + 1 is the first block of that partition.
      PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, top, reads_[k].buffer.data(), 512, &offset,
                                              &reads_[k].event, &reads_[k].status);
      ASSERT_NE(irp, nullptr);
      ASSERT_EQ(IofCallDriver(top, irp), STATUS_PENDING);
    }
    // Clearing the trace leaves only the commands that StartDisk causes in Cdbs().
    machine_->trace().Clear();
  }

  void WaitForReads() {
    // Each event is signalled when its read completes, so this returns only after both held reads
    // are done.
    for (Read& read : reads_) KeWaitForSingleObject(&read.event, Executive, KernelMode, FALSE, nullptr);
  }

  PFILTER_EXTENSION disk_ = nullptr;
  Read reads_[2];
};

const std::string kStart = "1B 00 00 00 01 00";
// LBA bytes 00 00 00 40 give 64, the start of partition 1; 00 00 08 00 in the next line give 2048.
const std::string kReadPartition1 = "28 00 00 00 00 40 00 00 01 00";
const std::string kReadPartition2 = "28 00 00 00 08 00 00 00 01 00";

TEST_F(StartDiskTest, ASuccessfulStartActivatesTheDiskThenReleasesTheHeldReadsInOrder) {
  BootAndHold(", \"stopped\": true, \"spinUpMs\": 3000");
  const auto before = clock_.Now();
  StartDisk(disk_);
  WaitForReads();
  // The clock is virtual, so the emulated 3000 ms spin-up shows up as elapsed time without the
  // test waiting.
  EXPECT_GE(clock_.Now() - before, std::chrono::milliseconds(3000)) << "the start took the spin-up time";
  EXPECT_EQ(Cdbs(), (std::vector<std::string>{kStart, kReadPartition1, kReadPartition2}));
  const auto commands = machine_->trace().Commands();
  // 0x28 includes 0x20, the autosense-disable bit, which is why a failed start reports no sense
  // data.
  EXPECT_EQ(commands[0].srbFlags, 0x28u);
  EXPECT_EQ(StateOf(disk_), PWR_ACTIVE);
  for (const Read& read : reads_) EXPECT_EQ(read.status.Status, STATUS_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&disk_->HeldRequests));
}

TEST_F(StartDiskTest, AStartOfAnUnmanagedDiskLeavesItUnmanaged) {
  BootAndHold("");
  disk_->State = PWR_UNMANAGED;
  // Even on an unmanaged disk the start is sent and the held reads are released, but the state is
  // left as it was.
  StartDisk(disk_);
  WaitForReads();
  EXPECT_EQ(StateOf(disk_), PWR_UNMANAGED);
  EXPECT_EQ(Cdbs(), (std::vector<std::string>{kStart, kReadPartition1, kReadPartition2}));
}

struct FailedStartCase {
  const char* name;
  bool removable;
  const char* release;
  friend void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.name; }
};

class FailedStartTest : public StartDiskTest, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStartTest, ReleasesTheFrozenQueueThenPassesTheHeldReadsDown) {
  const FailedStartCase& c = GetParam();
  BootAndHold(std::string(c.removable ? ", \"removable\": true" : "") +
              ", \"faults\": {\"failNext\": [{\"opcode\": 27, \"senseKey\": 4, \"asc\": 68, \"ascq\": 0}]}");
  StartDisk(disk_);
  WaitForReads();
  // A removable disk's frozen queue is flushed, while a fixed disk's queue is released. Either way
  // the held reads go down afterwards.
  EXPECT_EQ(Cdbs(), (std::vector<std::string>{kStart, c.release, kReadPartition1, kReadPartition2}));
  const auto commands = machine_->trace().Commands();
  EXPECT_EQ(commands[0].srbStatus, SRB_STATUS_ERROR | SRB_STATUS_QUEUE_FROZEN) << "no autosense asked for";
  EXPECT_EQ(StateOf(disk_), PWR_STOPPED);
  EXPECT_FALSE(machine_->QueueFrozen(0, 0, 0, 0));
  for (const Read& read : reads_) EXPECT_EQ(read.status.Status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Media, FailedStartTest,
                         ::testing::Values(FailedStartCase{"FixedDisk", false, "RELEASE QUEUE"},
                                           FailedStartCase{"RemovableMedia", true, "FLUSH QUEUE"}),
                         [](const ::testing::TestParamInfo<FailedStartCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(StartDiskTest, AStartThatCannotBeSentStillReleasesTheHeldReads) {
  BootAndHold("");
  // The one failed allocation is the start's IRP, so no start is sent, the state becomes stopped
  // and the reads still pass down.
  kernel::FailNext(kernel::Fault::kIrpAllocation, 1);
  StartDisk(disk_);
  WaitForReads();
  EXPECT_EQ(Cdbs(), (std::vector<std::string>{kReadPartition1, kReadPartition2}));
  EXPECT_EQ(StateOf(disk_), PWR_STOPPED);
}

TEST_F(StartDiskTest, HeldReadsFailWhenTheFrozenQueueCannotBeReleased) {
  BootAndHold(
      ", \"faults\": {\"failNext\": [{\"opcode\": 27, \"senseKey\": 4, \"asc\": 68, \"ascq\": 0}], "
      "\"delay\": [{\"opcode\": 27, \"ms\": 500}]}");
  StartDisk(disk_);  // answered later, on the port's thread
  // This is armed only after StartDisk returns, so the start's own IRP is built. The 500 ms delay
  // means the next allocation is the one for the queue release, on the port's thread.
  kernel::FailNext(kernel::Fault::kIrpAllocation, 1);
  WaitForReads();
  EXPECT_EQ(Cdbs(), std::vector<std::string>{kStart});
  // The reads are held behind a queue that is still frozen, so they fail with the release's status
  // instead of being sent.
  for (const Read& read : reads_) EXPECT_EQ(read.status.Status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(StateOf(disk_), PWR_STOPPED);
}

TEST_F(PortRequestTest, ADiskAtLunOneCarriesItsLunInEveryCommand) {
  SetGlobal("GlobalRwCache", 1);
  Set(DeviceKey(0, 0, 2, 1), "WriteCacheEnable", 0);
  Set(DeviceKey(0, 0, 2, 1), "ReadCacheDisable", 0);
  ASSERT_EQ(Boot("{\"adapters\": [{\"identifier\": \"HOST\", \"ioAddress\": \"0x330\", \"devices\": "
                 "[{\"target\": 2, \"lun\": 0, \"type\": 3}, {\"target\": 2, \"lun\": 1, \"type\": 0, "
                 "\"blocks\": 4096}]}]}"),
            STATUS_SUCCESS);
  PFILTER_EXTENSION disk = DiskExtension(0);
  ASSERT_NE(disk, nullptr);
  // The LUN 0 device is type 3, not a disk, so the only disk extension is the one at LUN 1.
  EXPECT_EQ(disk->Lun, 1);
  EXPECT_EQ(Get(DeviceKey(0, 0, 2, 1), "Token"), Get(kServiceKey, "Token"));
  BOOLEAN sent = FALSE;
  EXPECT_EQ(SendStartStopUnit(disk, FALSE, &sent), SRB_STATUS_SUCCESS);
  EXPECT_TRUE(sent);
  EXPECT_EQ(SendStartStopUnit(disk, TRUE, &sent), SRB_STATUS_SUCCESS);
  // The LUN sits in bits 5 to 7 of CDB byte 1: 0x20 alone in the starts and stops, 0x20 | 0x08 in
  // the senses and 0x20 | 0x10 in the select.
  EXPECT_EQ(Cdbs(), (std::vector<std::string>{"1A 28 08 00 06 00", "1A 28 08 00 18 00", "15 30 00 00 18 00",
                                              "1B 20 00 00 00 00", "1B 20 00 00 01 00"}));
  for (const TraceEvent& e : machine_->trace().Commands()) {
    EXPECT_EQ(e.targetId, 2);
    EXPECT_EQ(e.lun, 1);
  }
  // commands[3] is the stop sent through SendStartStopUnit, whose flags are not StartDisk's 0x28.
  EXPECT_EQ(machine_->trace().Commands()[3].srbFlags, 0x04u);
}

TEST_F(PortRequestTest, SynchronousStartStopReportsAFailureAndANotBuiltRequest) {
  ASSERT_EQ(Boot(MachineJson({AdapterWithDisk(
                "0x330", "\"faults\": {\"failNext\": [{\"opcode\": 27, \"senseKey\": 2, \"asc\": 4, \"ascq\": 0}]}")})),
            STATUS_SUCCESS);
  PFILTER_EXTENSION disk = DiskExtension(0);
  BOOLEAN sent = FALSE;
  const UCHAR status = SendStartStopUnit(disk, TRUE, &sent);
  EXPECT_TRUE(sent);
  // Unlike StartDisk, this path asks for autosense, so the status carries AUTOSENSE_VALID and the
  // extension's SenseBuffer is filled.
  EXPECT_EQ(status, SRB_STATUS_ERROR | SRB_STATUS_QUEUE_FROZEN | SRB_STATUS_AUTOSENSE_VALID);
  // Fixed-format sense: the key is in the low nibble of byte 2 and the additional sense code is in
  // byte 12.
  EXPECT_EQ(disk->SenseBuffer[2] & 0x0F, 0x02);
  EXPECT_EQ(disk->SenseBuffer[12], 0x04);
  EXPECT_TRUE(ReleaseQueue(disk->LowerDevice));
  EXPECT_FALSE(machine_->QueueFrozen(0, 0, 0, 0));
  kernel::FailNext(kernel::Fault::kIrpAllocation, 1);
  // With the IRP allocation failing, the call reports through sent that nothing reached the port.
  // The returned status is not checked.
  SendStartStopUnit(disk, TRUE, &sent);
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace qvl::driver_test
