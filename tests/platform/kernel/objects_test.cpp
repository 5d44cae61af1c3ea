/*
 * Checks device objects: what a new device starts with, name collisions and injected creation
 * failures, lookups by name through symbolic links and regardless of case, attachment stacks, and
 * deletion and reset. Lookups hand out a file object reference that the caller must drop;
 * ReferencesOutstanding counts these. Attachment sets the attached device's stack size one above
 * the device below, and the tests expect attachment to copy fields before the new top can be
 * found. Findings such as leaked references are caught through RuleRecorder or at the fixture's
 * reset.
 */
#include <vector>

#include "tests/platform/kernel/kernel_test_support.h"

namespace qvl::kernel::testing {
namespace {

// The base fixture is constructed first, so the clock is already installed when the driver object
// is created.
class KernelObjectsTest : public KernelTest {
 protected:
  PDRIVER_OBJECT driver_ = CreateDriverObject("\\Driver\\Test");
};

TEST_F(KernelObjectsTest, CreatedDeviceHasAZeroFilledExtensionAndItsDriversDefaults) {
  PDEVICE_OBJECT first = nullptr, second = nullptr;
  UnicodeName name("\\Device\\QVLPWR");
  // The device type and characteristics are passed through untouched, as the checks on them show.
  ASSERT_EQ(IoCreateDevice(driver_, 4096, name.get(), 0x8300, FILE_REMOVABLE_MEDIA, FALSE, &first),
            STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(driver_, 16, nullptr, FILE_DEVICE_DISK, 0, FALSE, &second), STATUS_SUCCESS);

  auto* ext = static_cast<unsigned char*>(first->DeviceExtension);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(ext, ext + 4096), std::vector<unsigned char>(4096, 0));
  // The extension is expected on a 16-byte boundary as well as zero-filled.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ext) % 16, 0u);
  EXPECT_EQ(first->DeviceType, 0x8300u);
  EXPECT_EQ(first->Characteristics, FILE_REMOVABLE_MEDIA);
  EXPECT_EQ(first->StackSize, 1);
  EXPECT_EQ(first->AlignmentRequirement, FILE_BYTE_ALIGNMENT);
  EXPECT_EQ(first->AttachedDevice, nullptr);
  EXPECT_EQ(first->DriverObject, driver_);
  // DO_DEVICE_INITIALIZING stays set until the driver clears it.
  EXPECT_EQ(first->Flags, DO_DEVICE_INITIALIZING) << "set up by its driver, which clears the flag";
  // The driver's list holds its devices newest first.
  EXPECT_EQ(driver_->DeviceObject, second);
  EXPECT_EQ(second->NextDevice, first);
  EXPECT_EQ(first->NextDevice, nullptr);
  EXPECT_EQ(DeviceName(first), "\\Device\\QVLPWR");

  // Deleting a device unlinks it from its driver's list; removing the newest leaves first at the
  // head.
  IoDeleteDevice(second);
  EXPECT_EQ(driver_->DeviceObject, first);
  IoDeleteDevice(first);
  EXPECT_EQ(driver_->DeviceObject, nullptr);
}

TEST_F(KernelObjectsTest, CreationFailsOnATakenNameOrWhenOutOfMemory) {
  MakeDevice(driver_, "\\Device\\Harddisk0\\Partition0");
  // Differs from the existing name only in case, so creation must collide.
  UnicodeName same("\\device\\HARDDISK0\\partition0");
  // Preset to a non-null value so the test sees the failed creation write null into it.
  PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
  EXPECT_EQ(IoCreateDevice(driver_, 0, same.get(), FILE_DEVICE_DISK, 0, FALSE, &device),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(device, nullptr);
  // Only the next creation fails; the one after succeeds again.
  FailNext(Fault::kDeviceCreation, 1);
  EXPECT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
}

struct LookupCase {
  const char* name;
  NTSTATUS status;
};

TEST_F(KernelObjectsTest, LookupByNameGoesThroughLinksAndIgnoresCase) {
  PDEVICE_OBJECT control = MakeDevice(driver_, "\\Device\\QVLPWR");
  UnicodeName link("\\DosDevices\\QVLPWR"), target("\\Device\\QVLPWR");
  ASSERT_EQ(IoCreateSymbolicLink(link.get(), target.get()), STATUS_SUCCESS);
  // The same link name a second time collides, just as device names do.
  EXPECT_EQ(IoCreateSymbolicLink(link.get(), target.get()), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(SymbolicLinkTarget("\\DosDevices\\QVLPWR"), "\\Device\\QVLPWR");

  const LookupCase cases[] = {
      {"\\Device\\QVLPWR", STATUS_SUCCESS},
      {"\\DEVICE\\qvlpwr", STATUS_SUCCESS},
      {"\\DosDevices\\QVLPWR", STATUS_SUCCESS},
      {"\\??\\QVLPWR", STATUS_SUCCESS},
      {"\\Device\\QVLPWR2", STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\Device\\Harddisk0\\Partition5", STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const LookupCase& c : cases) {
    UnicodeName name(c.name);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoGetDeviceObjectPointer(name.get(), FILE_READ_ATTRIBUTES, &file, &device), c.status)
        << c.name;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(device, control) << c.name;
      // Each successful lookup holds one reference until its file object is dereferenced, so the
      // count goes 1 then back to 0.
      EXPECT_EQ(ReferencesOutstanding(), 1u);
      ObDereferenceObject(file);
    } else {
      EXPECT_EQ(device, nullptr);
    }
  }
  EXPECT_EQ(ReferencesOutstanding(), 0u);

  EXPECT_EQ(IoDeleteSymbolicLink(link.get()), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(link.get()), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(FindNamedDevice("\\DosDevices\\QVLPWR"), nullptr);
  IoDeleteDevice(control);
  EXPECT_EQ(FindNamedDevice("\\Device\\QVLPWR"), nullptr);
}

TEST_F(KernelObjectsTest, AttachedDevicesStackOnTopOfTheNamedOne) {
  PDRIVER_OBJECT disk = CreateDriverObject("\\Driver\\Disk");
  PDEVICE_OBJECT partition0 = MakeDevice(disk, "\\Device\\Harddisk0\\Partition0");
  // Each attach sets the new device's stack size to one above the device it lands on: 2 gives 3
  // for filter, then 4 for second.
  partition0->StackSize = 2;  // class over port
  PDEVICE_OBJECT filter = MakeDevice(driver_);
  PDEVICE_OBJECT second = MakeDevice(driver_);
  UnicodeName name("\\Device\\Harddisk0\\Partition0");

  PDEVICE_OBJECT lower = nullptr;
  ASSERT_EQ(IoAttachDevice(filter, name.get(), &lower), STATUS_SUCCESS);
  EXPECT_EQ(lower, partition0);
  EXPECT_EQ(filter->StackSize, 3);
  ASSERT_EQ(IoAttachDevice(second, name.get(), &lower), STATUS_SUCCESS);
  // The second attach lands on filter, the current top, not on the named device.
  EXPECT_EQ(lower, filter);
  EXPECT_EQ(second->StackSize, 4);

  // Requests for the name reach the top of the stack; the name itself still
  // belongs to the device that has it.
  PFILE_OBJECT file;
  PDEVICE_OBJECT top;
  ASSERT_EQ(IoGetDeviceObjectPointer(name.get(), FILE_READ_ATTRIBUTES, &file, &top), STATUS_SUCCESS);
  ObDereferenceObject(file);
  EXPECT_EQ(top, second);
  // Requests reach the top of the stack, while FindNamedDevice still answers with the device that
  // owns the name.
  EXPECT_EQ(IoGetAttachedDevice(partition0), second);
  EXPECT_EQ(FindNamedDevice("\\Device\\Harddisk0\\Partition0"), partition0);

  // IoDetachDevice takes the device below: detaching from filter unlinks second, which can then be
  // deleted without a deleted-while-attached report.
  IoDetachDevice(filter);
  IoDeleteDevice(second);
  EXPECT_EQ(IoGetAttachedDevice(partition0), filter);

  UnicodeName missing("\\Device\\Harddisk1\\Partition0");
  PDEVICE_OBJECT other = MakeDevice(driver_);
  // A name that does not exist fails the attach and writes null into lower.
  EXPECT_EQ(IoAttachDevice(other, missing.get(), &lower), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(lower, nullptr);
  // Detaching from partition0 unlinks filter, so no device is attached when the fixture resets.
  IoDetachDevice(partition0);
}

// Whoever finds a device on a stack may use it at once: what it takes from
// the device below, and the caller's record of that device, are in place
// before it can be found.
TEST_F(KernelObjectsTest, AnAttachedDeviceIsCompleteWhenItCanBeFound) {
  PDRIVER_OBJECT disk = CreateDriverObject("\\Driver\\Disk");
  PDEVICE_OBJECT partition0 = MakeDevice(disk, "\\Device\\Harddisk0\\Partition0");
  partition0->StackSize = 2;
  partition0->AlignmentRequirement = FILE_LONG_ALIGNMENT;
  partition0->SectorSize = 2048;
  // The extension holds one pointer, the filter's record of the device below; it is
  // IoAttachDevice's out parameter at the attach call.
  PDEVICE_OBJECT filter = MakeDevice(driver_, nullptr, sizeof(PDEVICE_OBJECT));
  auto* below = static_cast<PDEVICE_OBJECT*>(filter->DeviceExtension);
  UnicodeName name("\\Device\\Harddisk0\\Partition0");
  int seen = 0;
  // The observer runs once the filter is on the stack; inside it a lookup already reaches the
  // filter, and the stack size, alignment, sector size and recorded lower device must already be
  // in place.
  SetAttachmentObserver([&](PDEVICE_OBJECT attached, PDEVICE_OBJECT attachedTo) {
    ++seen;
    EXPECT_EQ(attached, filter);
    EXPECT_EQ(attachedTo, partition0);
    PFILE_OBJECT file;
    PDEVICE_OBJECT top;
    ASSERT_EQ(IoGetDeviceObjectPointer(name.get(), FILE_READ_ATTRIBUTES, &file, &top), STATUS_SUCCESS);
    ObDereferenceObject(file);
    EXPECT_EQ(top, filter);
    EXPECT_EQ(*below, partition0);
    EXPECT_EQ(top->StackSize, 3);
    EXPECT_EQ(top->AlignmentRequirement, FILE_LONG_ALIGNMENT);
    EXPECT_EQ(top->SectorSize, 2048u);
  });
  ASSERT_EQ(IoAttachDevice(filter, name.get(), below), STATUS_SUCCESS);
  EXPECT_EQ(seen, 1);
  // Detaches filter from partition0 so nothing is left attached at reset.
  IoDetachDevice(partition0);
}

TEST_F(KernelObjectsTest, DeletingAnAttachedDeviceIsReportedAndLeavesTheStackBelowUsable) {
  PDEVICE_OBJECT named = MakeDevice(driver_, "\\Device\\Harddisk0\\Partition1");
  PDEVICE_OBJECT filter = MakeDevice(driver_);
  UnicodeName name("\\Device\\Harddisk0\\Partition1");
  PDEVICE_OBJECT lower;
  ASSERT_EQ(IoAttachDevice(filter, name.get(), &lower), STATUS_SUCCESS);
  RuleRecorder recorder;
  // Deleting a device that is still attached is reported, and the device below has its
  // AttachedDevice cleared so it stays usable.
  IoDeleteDevice(filter);
  EXPECT_EQ(recorder.Rules(), std::vector<Rule>{Rule::kDeviceDeletedWhileAttached});
  EXPECT_EQ(named->AttachedDevice, nullptr);
}

TEST_F(KernelObjectsTest, ALookupReferenceNeverDroppedIsReportedAtReset) {
  MakeDevice(driver_, "\\Device\\Harddisk0\\Partition0");
  UnicodeName name("\\Device\\Harddisk0\\Partition0");
  PFILE_OBJECT file;
  PDEVICE_OBJECT device;
  ASSERT_EQ(IoGetDeviceObjectPointer(name.get(), FILE_READ_ATTRIBUTES, &file, &device), STATUS_SUCCESS);
  RuleRecorder recorder;
  // Resetting here, inside the recorder, catches the leaked reference in this test instead of
  // failing it at teardown.
  ResetForTest();
  EXPECT_EQ(recorder.Rules(), std::vector<Rule>{Rule::kReferenceLeaked});
}

TEST_F(KernelObjectsTest, ResetRemovesDevicesLinksAndConfiguration) {
  MakeDevice(driver_, "\\Device\\QVLPWR");
  UnicodeName link("\\DosDevices\\QVLPWR"), target("\\Device\\QVLPWR");
  IoCreateSymbolicLink(link.get(), target.get());
  IoGetConfigurationInformation()->DiskCount = 3;
  // This reset is expected to report nothing while clearing named devices, symbolic links and the
  // configuration counts.
  ResetAndCheck();
  EXPECT_EQ(FindNamedDevice("\\Device\\QVLPWR"), nullptr);
  EXPECT_EQ(SymbolicLinkTarget("\\DosDevices\\QVLPWR"), "");
  EXPECT_EQ(IoGetConfigurationInformation()->DiskCount, 0u);
}

}  // namespace
}  // namespace qvl::kernel::testing
