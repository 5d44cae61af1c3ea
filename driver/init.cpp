// Driver start: the request handlers, the control device, and a disk filter
// with its partition filters on every disk behind a SCSI port that is not
// one of the two standard ATA ports.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "driver/filter.h"
#include "settings/driver_store.h"

PDEVICE_OBJECT ControlDevice = nullptr;
ULONG GlobalPowerEnable = 0;
ULONG GlobalRwCache = 0;
ULONG StartToken = 0;
ULONG DisksAttached = 0;

namespace {

constexpr ULONG kAbsent = 0xFFFFFFFFu;
constexpr ULONG kAtaPrimary = 0x1F0;
constexpr ULONG kAtaSecondary = 0x170;
constexpr ULONG kFirstPartition = 1;
constexpr ULONG kLastPartition = 4;
constexpr char kControlName[] = "\\Device\\QVLPWR";
constexpr char kControlLink[] = "\\DosDevices\\QVLPWR";

// Clears DO_DEVICE_INITIALIZING: what was written to the device's extension
// before is seen by whoever sees the flag cleared.
void MarkSetUp(PDEVICE_OBJECT device) {
  PASSIVE_LEVEL_ONLY();
  std::atomic_ref<ULONG>(device->Flags).fetch_and(~DO_DEVICE_INITIALIZING, std::memory_order_release);
}

// The start's token and the global settings, read once when the filters
// first start (at load, or with the first disk that arrives later).
void ReadStartSettings() {
  PASSIVE_LEVEL_ONLY();
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  StartToken = now.u.LowPart;
  ReadDriverSetting("GlobalPowerEnable", &GlobalPowerEnable);
  if (GlobalPowerEnable == kAbsent) GlobalPowerEnable = 0;
  ReadDriverSetting("GlobalRwCache", &GlobalRwCache);
  if (GlobalRwCache == kAbsent) GlobalRwCache = 0;
}

void RecordNoDisks() {
  PASSIVE_LEVEL_ONLY();
  WriteDriverSetting("DriverEnable", 0);
  WriteDriverSetting("Token", kAbsent);
}

PDEVICE_OBJECT CreateFilter(PDRIVER_OBJECT driverObject) {
  PASSIVE_LEVEL_ONLY();
  PDEVICE_OBJECT filter = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driverObject, sizeof(FILTER_EXTENSION), nullptr, FILE_DEVICE_DISK, 0, FALSE,
                                 &filter))) {
    return nullptr;
  }
  filter->Flags |= DO_DIRECT_IO;
  return filter;
}

// Filters on partitions 1 to 4 of an attached disk; a partition that does
// not exist or cannot be attached to is left alone.
void AttachPartitionFilters(PDRIVER_OBJECT driverObject, PFILTER_EXTENSION disk) {
  PASSIVE_LEVEL_ONLY();
  for (ULONG k = kFirstPartition; k <= kLastPartition; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "\\Device\\Harddisk%u\\Partition%u", disk->DiskNumber, k);
    qvl::kernel::UnicodeName unicode(name);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT named = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(unicode.get(), FILE_READ_ATTRIBUTES, &file, &named))) continue;
    ObDereferenceObject(file);
    PDEVICE_OBJECT filter = CreateFilter(driverObject);
    if (filter == nullptr) continue;
    auto* ext = static_cast<PFILTER_EXTENSION>(filter->DeviceExtension);
    ext->DeviceObject = filter;
    ext->DiskFilter = disk;
    ext->DiskNumber = disk->DiskNumber;
    ext->PartitionNumber = k;
    ext->Removable = disk->Removable;
    ext->TimerRunning = 0;
    // The device below is written into the extension before the filter
    // becomes reachable: a request may arrive at once.
    if (!NT_SUCCESS(IoAttachDevice(filter, unicode.get(), &ext->LowerDevice))) {
      IoDeleteDevice(filter);
      continue;
    }
    filter->AlignmentRequirement = ext->LowerDevice->AlignmentRequirement;
    MarkSetUp(filter);
  }
}

// Steps for one disk; false when the disk is not taken (its filter is gone
// again by then).
bool AttachDisk(PDRIVER_OBJECT driverObject, ULONG number, PSCSI_ADDRESS address) {
  PASSIVE_LEVEL_ONLY();
  PDEVICE_OBJECT filter = CreateFilter(driverObject);
  if (filter == nullptr) return false;
  char name[64];
  std::snprintf(name, sizeof name, "\\Device\\Harddisk%u\\Partition0", number);
  if (!GetScsiAddress(name, address)) {
    IoDeleteDevice(filter);
    return false;
  }
  const ULONG ioAddress = ReadPortIoAddress(address->PortNumber);
  if (ioAddress == 0 || ioAddress == kAtaPrimary || ioAddress == kAtaSecondary) {
    DbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, "%u:%u:%u:%u: not taken: port %u is %s",
               address->PortNumber, address->PathId, address->TargetId, address->Lun, address->PortNumber,
               ioAddress == 0 ? "not in the device map" : "a standard ATA port");
    IoDeleteDevice(filter);
    return false;
  }

  // Everything a request may touch is valid before the filter is attached;
  // the attachment itself fills in the device below.
  auto* ext = static_cast<PFILTER_EXTENSION>(filter->DeviceExtension);
  ext->DiskFilter = ext;
  ext->DeviceObject = filter;
  ext->PortNumber = address->PortNumber;
  ext->PathId = address->PathId;
  ext->TargetId = address->TargetId;
  ext->Lun = address->Lun;
  ext->IdleSeconds = 0;
  ext->DiskNumber = number;
  ext->PartitionNumber = 0;
  InitializeListHead(&ext->HeldRequests);
  KeInitializeSpinLock(&ext->HeldRequestsLock);
  KeInitializeSpinLock(&ext->StateLock);
  ext->State = PWR_UNMANAGED;

  qvl::kernel::UnicodeName unicode(name);
  if (!NT_SUCCESS(IoAttachDevice(filter, unicode.get(), &ext->LowerDevice))) {
    IoDeleteDevice(filter);
    return false;
  }
  PDEVICE_OBJECT lower = ext->LowerDevice;
  filter->AlignmentRequirement = lower->AlignmentRequirement;

  if (GlobalRwCache != 0) ApplyCacheSettings(ext);

  const ULONG minutes = ReadSpinDownSetting(*address);
  const LONG down = ReadTimeSetting(*address, 0);
  const LONG up = ReadTimeSetting(*address, 1);
  KIRQL irql = KfAcquireSpinLock(&ext->StateLock);
  ext->State = (GlobalPowerEnable == 0 || (minutes == 0 && down == -1 && up == -1)) ? PWR_UNMANAGED : PWR_ACTIVE;
  const bool managed = ext->State == PWR_ACTIVE;
  KfReleaseSpinLock(&ext->StateLock, irql);
  // A managed disk may be stopped already (the driver restarted while it
  // was, or someone else stopped it): it is asked, with the one command that
  // does not start it, and then counted as it is.
  const bool foundStopped = managed && QueryDiskReadiness(ext) == DISK_STOPPED;
  if (foundStopped) {
    irql = KfAcquireSpinLock(&ext->StateLock);
    ext->State = PWR_STOPPED;
    KfReleaseSpinLock(&ext->StateLock, irql);
  }

  WriteDeviceToken(*address, StartToken);

  ext->Removable = (lower->Characteristics & FILE_REMOVABLE_MEDIA) ? 1 : 0;
  ext->IdleLimit = minutes * 60;
  ext->PowerDownQuarter = down;
  ext->PowerUpQuarter = up;

  if (!NT_SUCCESS(IoInitializeTimer(filter, IdleTimer, ext))) {
    // Without its timer the disk cannot be managed: it stays attached and
    // passes everything through.
    irql = KfAcquireSpinLock(&ext->StateLock);
    ext->State = PWR_UNMANAGED;
    KfReleaseSpinLock(&ext->StateLock, irql);
    ext->TimerRunning = 0;
  } else {
    LARGE_INTEGER now;
    LARGE_INTEGER local;
    TIME_FIELDS fields;
    KeQuerySystemTime(&now);
    ExSystemTimeToLocalTime(&now, &local);
    RtlTimeToTimeFields(&local, &fields);
    ext->QuarterTick = static_cast<ULONG>(fields.Minute % 15) * 60;
    IoStartTimer(filter);
    ext->TimerRunning = 1;
  }

  if (ext->State == PWR_UNMANAGED) {
    PWR_TRACE(DPFLTR_INFO_LEVEL, ext, "attached as disk %u, unmanaged%s", number,
              GlobalPowerEnable == 0 ? " (power management is off)" : "");
  } else {
    // An idle limit of 0 never stops the disk: said so, not as "0 s".
    char idle[32] = "no idle limit";
    if (ext->IdleLimit != 0) std::snprintf(idle, sizeof idle, "idle limit %u s", ext->IdleLimit);
    PWR_TRACE(DPFLTR_INFO_LEVEL, ext, "attached as disk %u, managed: %s, power-down quarter %d, power-up quarter %d%s",
              number, idle, static_cast<int>(down), static_cast<int>(up),
              foundStopped ? "; stopped already (NOT READY 04h/02h): PWR_STOPPED" : "");
  }

  // The disk is set up: from here on the control codes may find it.
  MarkSetUp(filter);
  AttachPartitionFilters(driverObject, ext);
  return true;
}

void SetDispatchEntries(PDRIVER_OBJECT driverObject) {
  PASSIVE_LEVEL_ONLY();
  driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driverObject->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
  driverObject->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
  driverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
}

// The control device and its link; false (and neither left) when either
// cannot be made.
bool CreateControlDevice(PDRIVER_OBJECT driverObject) {
  PASSIVE_LEVEL_ONLY();
  qvl::kernel::UnicodeName controlName(kControlName);
  if (!NT_SUCCESS(IoCreateDevice(driverObject, sizeof(FILTER_EXTENSION), controlName.get(), FILE_DEVICE_QVLPWR, 0,
                                 FALSE, &ControlDevice))) {
    ControlDevice = nullptr;
    return false;
  }
  qvl::kernel::UnicodeName controlLink(kControlLink);
  if (!NT_SUCCESS(IoCreateSymbolicLink(controlLink.get(), controlName.get()))) {
    // A control device nobody can open is of no use: it goes too.
    IoDeleteDevice(ControlDevice);
    ControlDevice = nullptr;
    return false;
  }
  auto* control = static_cast<PFILTER_EXTENSION>(ControlDevice->DeviceExtension);
  control->DeviceObject = ControlDevice;
  control->PortNumber = 0xFF;
  control->PathId = 0xFF;
  control->TargetId = 0xFF;
  control->Lun = 0xFF;
  control->PartitionNumber = PARTITION_CONTROL_DEVICE;
  MarkSetUp(ControlDevice);
  return true;
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING /*RegistryPath*/) {
  PASSIVE_LEVEL_ONLY();
  SetDispatchEntries(DriverObject);
  if (InitializeFilters(DriverObject) == 0) {
    DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] = nullptr;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = nullptr;
    return STATUS_NO_SUCH_DEVICE;
  }
  return STATUS_SUCCESS;
}

ULONG InitializeFilters(PDRIVER_OBJECT DriverObject) {
  PASSIVE_LEVEL_ONLY();
  DisksAttached = 0;
  auto* address = static_cast<PSCSI_ADDRESS>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SCSI_ADDRESS),
                                                                    QVLPWR_POOL_TAG));
  if (address == nullptr) {
    RecordNoDisks();
    return 0;
  }

  if (!CreateControlDevice(DriverObject)) {
    ExFreePool(address);
    RecordNoDisks();
    return 0;
  }

  ReadStartSettings();

  const ULONG diskCount = IoGetConfigurationInformation()->DiskCount;
  for (ULONG n = 0; n < diskCount; ++n) {
    if (AttachDisk(DriverObject, n, address)) ++DisksAttached;
  }

  ExFreePool(address);

  if (DisksAttached != 0) {
    WriteDriverSetting("DriverEnable", 1);
    WriteDriverSetting("Token", StartToken);
  } else {
    RecordNoDisks();
    qvl::kernel::UnicodeName controlLink(kControlLink);
    IoDeleteSymbolicLink(controlLink.get());
    IoDeleteDevice(ControlDevice);
    ControlDevice = nullptr;
  }
  return DisksAttached;
}

BOOLEAN GetScsiAddress(PCSTR DeviceName, PSCSI_ADDRESS Address) {
  PASSIVE_LEVEL_ONLY();
  qvl::kernel::UnicodeName name(DeviceName);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(IoGetDeviceObjectPointer(name.get(), FILE_READ_ATTRIBUTES, &file, &device))) return FALSE;
  ObDereferenceObject(file);

  KEVENT event;
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_GET_ADDRESS, device, nullptr, 0, Address,
                                           sizeof(SCSI_ADDRESS), FALSE, &event, &ioStatus);
  if (irp == nullptr) return FALSE;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  NTSTATUS status = IofCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  return NT_SUCCESS(status) ? TRUE : FALSE;
}

BOOLEAN AddDisk(PDRIVER_OBJECT DriverObject, ULONG Number) {
  PASSIVE_LEVEL_ONLY();
  // A driver that found no disk at its start has no control device and no
  // handlers: the first disk that arrives brings them, with the settings of
  // this moment.
  if (ControlDevice == nullptr) {
    SetDispatchEntries(DriverObject);
    if (!CreateControlDevice(DriverObject)) return FALSE;
    ReadStartSettings();
  }
  auto* address = static_cast<PSCSI_ADDRESS>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SCSI_ADDRESS),
                                                                    QVLPWR_POOL_TAG));
  if (address == nullptr) return FALSE;
  const bool taken = AttachDisk(DriverObject, Number, address);
  ExFreePool(address);
  if (!taken) return FALSE;
  if (++DisksAttached == 1) {
    WriteDriverSetting("DriverEnable", 1);
    WriteDriverSetting("Token", StartToken);
  }
  return TRUE;
}
