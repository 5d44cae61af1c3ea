// The control device's codes as a client sends them: what each answers, and
// what a request that cannot be served answers instead, without touching a
// disk. Also which disk an address finds while the driver is starting.
#include <gtest/gtest.h>

#include "tests/driver/driver_fixture.h"

namespace qvl::driver_test {
namespace {

// One adapter with three devices; the one at target 5, LUN 0 is of type 3 and gets no disk filter,
// so disk index 1 below is target 5, LUN 1.
constexpr char kTwoDisks[] =
    "{\"adapters\": [{\"identifier\": \"HOST\", \"ioAddress\": \"0x330\", \"devices\": "
    "[{\"target\": 0, \"type\": 0, \"blocks\": 4096}, {\"target\": 5, \"lun\": 0, \"type\": 3}, "
    "{\"target\": 5, \"lun\": 1, \"type\": 0, \"blocks\": 4096}]}]}";

// One control request and what it must yield: the status and byte count of the answer, then the
// addressed disk's state and idle limit.
struct ControlCase {
  const char* name;
  ULONG code;
  std::vector<UCHAR> input;
  ULONG outputLength;
  NTSTATUS status;
  ULONG_PTR information;
  LONG stateAfter;   // of the disk at target 5, LUN 1 (starts PWR_ACTIVE, limit 600 s)
  // In seconds: the stored SpinDown of 10 minutes becomes 600.
  ULONG limitAfter;
  friend void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }
};

class ControlCodeTest : public DriverTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlCodeTest, AnswersAndChangesOnlyTheDiskAddressed) {
  const ControlCase& c = GetParam();
  // Both disks get SpinDown 10 with power management on, so each starts active with a 600 s limit.
  SetGlobal("GlobalPowerEnable", 1);
  Set(DeviceKey(0, 0, 0, 0), "SpinDown", 10);
  Set(DeviceKey(0, 0, 5, 1), "SpinDown", 10);
  ASSERT_EQ(Boot(kTwoDisks), STATUS_SUCCESS);
  PFILTER_EXTENSION first = DiskExtension(0);
  PFILTER_EXTENSION addressed = DiskExtension(1);
  ASSERT_NE(addressed, nullptr);
  // Cleared so that the final check sees only commands the request itself caused.
  machine_->trace().Clear();

  const ControlAnswer answer = Control(c.code, c.input, c.outputLength);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.information, c.information);
  // Only the GetState cases answer 4 bytes, each for an active disk, so the state arrives as a
  // little-endian 1.
  if (c.information == 4) {
    EXPECT_EQ(answer.output, (std::vector<UCHAR>{1, 0, 0, 0}));
  }
  EXPECT_EQ(StateOf(addressed), c.stateAfter);
  EXPECT_EQ(addressed->IdleLimit, c.limitAfter);
  // The disk at target 0 shares adapter and bus with the addressed one, yet must keep its state
  // and limit.
  EXPECT_EQ(StateOf(first), PWR_ACTIVE) << "another disk was touched";
  EXPECT_EQ(first->IdleLimit, 600u);
  EXPECT_EQ(Cdbs(), std::vector<std::string>{}) << "no command for an active disk";
}

// Pads the 24-byte record to 40 bytes with 5Ah; the answer must not change, since only the first
// 24 are read.
std::vector<UCHAR> Longer(std::vector<UCHAR> record) {
  record.resize(40, 0x5A);
  return record;
}
// Cuts the record to 23 bytes, one short, which must be refused with STATUS_INVALID_PARAMETER.
std::vector<UCHAR> Shorter(std::vector<UCHAR> record) {
  record.resize(23);
  return record;
}

// A code outside the IOCTL_PWR set, which still answers success.
constexpr ULONG kUnknownCode = 0x830020CC;

// Worked cases: SetState with 0304h keeps only its low byte 04h, which reads as PWR_UNMANAGED.
// SetSpinDown with enable 0101h has low byte 1, so 3 minutes become a 180 s limit and the disk
// stays active. With 0100h the low byte is 0, so the disk goes unmanaged and its limit is
// untouched. States 5 and FFh are refused, and FFh in all four address bytes finds no disk.
INSTANTIATE_TEST_SUITE_P(
    Codes, ControlCodeTest,
    ::testing::Values(
        ControlCase{"GetState", IOCTL_PWR_GET_STATE, ControlRecord(0, 0, 0, 0, 0, 5, 1), 4, STATUS_SUCCESS, 4,
                    PWR_ACTIVE, 600},
        ControlCase{"GetStateReadsOnlyTheFirst24Bytes", IOCTL_PWR_GET_STATE,
                    Longer(ControlRecord(0, 0, 0, 0, 0, 5, 1)), 4, STATUS_SUCCESS, 4, PWR_ACTIVE, 600},
        ControlCase{"SetState", IOCTL_PWR_SET_STATE, ControlRecord(PWR_UNMANAGED, 0, 0, 0, 0, 5, 1), 0,
                    STATUS_SUCCESS, 0, PWR_UNMANAGED, 600},
        ControlCase{"SetStateTakesTheLowByte", IOCTL_PWR_SET_STATE, ControlRecord(0x0304, 0, 0, 0, 0, 5, 1), 0,
                    STATUS_SUCCESS, 0, PWR_UNMANAGED, 600},
        ControlCase{"SetSpinDownOnAManagedDiskChangesItsLimitOnly", IOCTL_PWR_SET_SPINDOWN,
                    ControlRecord(0, 0x0101, 3, 0, 0, 5, 1), 0, STATUS_SUCCESS, 0, PWR_ACTIVE, 180},
        ControlCase{"SetSpinDownOffOnAnActiveDiskSendsNothing", IOCTL_PWR_SET_SPINDOWN,
                    ControlRecord(0, 0x0100, 3, 0, 0, 5, 1), 0, STATUS_SUCCESS, 0, PWR_UNMANAGED, 600},
        ControlCase{"AnotherCodeSucceedsWithoutEffect", kUnknownCode, {}, 0, STATUS_SUCCESS, 0, PWR_ACTIVE, 600},
        // Requests that cannot be served.
        ControlCase{"StateAbove4", IOCTL_PWR_SET_STATE, ControlRecord(5, 0, 0, 0, 0, 5, 1), 0,
                    STATUS_INVALID_PARAMETER, 0, PWR_ACTIVE, 600},
        ControlCase{"StateFFh", IOCTL_PWR_SET_STATE, ControlRecord(0xFF, 0, 0, 0, 0, 5, 1), 0,
                    STATUS_INVALID_PARAMETER, 0, PWR_ACTIVE, 600},
        ControlCase{"RecordShorterThan24Bytes", IOCTL_PWR_SET_SPINDOWN,
                    Shorter(ControlRecord(0, 1, 1, 0, 0, 5, 1)), 0, STATUS_INVALID_PARAMETER, 0, PWR_ACTIVE,
                    600},
        ControlCase{"NoRecord", IOCTL_PWR_GET_STATE, {}, 4, STATUS_INVALID_PARAMETER, 0, PWR_ACTIVE, 600},
        ControlCase{"OutputShorterThan4Bytes", IOCTL_PWR_GET_STATE, ControlRecord(0, 0, 0, 0, 0, 5, 1), 3,
                    STATUS_BUFFER_TOO_SMALL, 0, PWR_ACTIVE, 600},
        ControlCase{"NoDiskAtTheAddress", IOCTL_PWR_SET_STATE, ControlRecord(PWR_UNMANAGED, 0, 0, 0, 0, 5, 2),
                    0, STATUS_NO_SUCH_DEVICE, 0, PWR_ACTIVE, 600},
        ControlCase{"TheControlDevicesOwnAddress", IOCTL_PWR_SET_STATE,
                    ControlRecord(PWR_UNMANAGED, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF), 0, STATUS_NO_SUCH_DEVICE, 0,
                    PWR_ACTIVE, 600}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.name); });

using FindDiskTest = DriverTest;

// A filter is in the driver's list from the moment it is created, its
// extension zero-filled, and stays half set up until its settings are read.
// The address search sees neither.
TEST_F(FindDiskTest, FindsOnlyDisksWhoseSetUpIsComplete) {
  SetGlobal("GlobalPowerEnable", 1);
  Build(kTwoDisks);
  std::vector<std::string> seen;
  // Called at each attachment, before the filter's settings are read; only this driver's
  // whole-disk filters, those with partition 0, are checked.
  kernel::SetAttachmentObserver([&](PDEVICE_OBJECT attached, PDEVICE_OBJECT below) {
    if (attached->DriverObject != driver_) return;
    auto* ext = static_cast<PFILTER_EXTENSION>(attached->DeviceExtension);
    if (ext->PartitionNumber != 0) return;
    // Attached, its address filled in, its settings not read yet.
    EXPECT_EQ(FindDiskByAddress(ext->PortNumber, ext->PathId, ext->TargetId, ext->Lun), nullptr)
        << kernel::DeviceName(below);
    seen.push_back(kernel::DeviceName(below));
  });
  // An empty text, since Boot builds a machine only when none is built yet.
  ASSERT_EQ(Boot(""), STATUS_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::string>{"\\Device\\Harddisk0\\Partition0", "\\Device\\Harddisk1\\Partition0"}));
  EXPECT_EQ(FindDiskByAddress(0, 0, 0, 0), FilterOn(0, 0));
  EXPECT_EQ(FindDiskByAddress(0, 0, 5, 1), FilterOn(1, 0));
  // The type-3 device at target 5, LUN 0 has no filter.
  EXPECT_EQ(FindDiskByAddress(0, 0, 5, 0), nullptr);
  EXPECT_EQ(FindDiskByAddress(0xFF, 0xFF, 0xFF, 0xFF), nullptr) << "the control device is no disk";

  // A filter just created is first in the list and reads as address 0.
  PDEVICE_OBJECT fresh = nullptr;
  // A new device goes to the head of the driver's list with a zeroed extension, so its address
  // reads 0:0:0:0, the same as disk 0.
  ASSERT_EQ(IoCreateDevice(driver_, sizeof(FILTER_EXTENSION), nullptr, FILE_DEVICE_DISK, 0, FALSE, &fresh),
            STATUS_SUCCESS);
  ASSERT_EQ(driver_->DeviceObject, fresh);
  EXPECT_EQ(FindDiskByAddress(0, 0, 0, 0), FilterOn(0, 0));
  // The record's address defaults to 0:0:0:0; the request must reach disk 0 and leave the fresh
  // filter's State at zero.
  const ControlAnswer answer = Control(IOCTL_PWR_SET_STATE, ControlRecord(PWR_UNMANAGED, 0, 0), 0);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(StateOf(DiskExtension(0)), PWR_UNMANAGED);
  EXPECT_EQ(static_cast<PFILTER_EXTENSION>(fresh->DeviceExtension)->State, 0) << "the fresh filter was written";
}

}  // namespace
}  // namespace qvl::driver_test
