// The disk power-management filter: its device extension, power states and
// routines. One extension layout serves the control device, the disk
// filters (partition 0) and the partition filters (1 to 4).
#pragma once

#include "platform/kernel/kernel.h"

// Power states of a disk.
constexpr LONG PWR_STOPPED = 0;
constexpr LONG PWR_ACTIVE = 1;
constexpr LONG PWR_STOPPING = 2;
constexpr LONG PWR_STARTING = 3;
constexpr LONG PWR_UNMANAGED = 4;

// Reports what the driver decided about a disk on the kernel's debug output:
// the disk's SCSI address first, as the tools show it, then the text.
#define PWR_TRACE(level, disk, format, ...)                                                           \
  DbgPrintEx(DPFLTR_DEFAULT_ID, level, "%u:%u:%u:%u: " format, (unsigned)(disk)->PortNumber,        \
             (unsigned)(disk)->PathId, (unsigned)(disk)->TargetId, (unsigned)(disk)->Lun __VA_OPT__(, ) __VA_ARGS__)

// Every allocation of the driver carries this tag.
constexpr ULONG QVLPWR_POOL_TAG = qvl::kernel::PoolTag("ScsH");

constexpr DEVICE_TYPE FILE_DEVICE_QVLPWR = 0x8300;
constexpr ULONG PARTITION_CONTROL_DEVICE = 255;
constexpr ULONG MODE_BUFFER_SIZE = 24;
constexpr ULONG SENSE_BUFFER_SIZE = 18;

// The control device's codes: device type 8300h, buffered, any access.
constexpr ULONG IOCTL_PWR_GET_STATE = CTL_CODE(FILE_DEVICE_QVLPWR, 0x830, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PWR_SET_STATE = CTL_CODE(FILE_DEVICE_QVLPWR, 0x831, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PWR_SET_SPINDOWN = CTL_CODE(FILE_DEVICE_QVLPWR, 0x832, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_PWR_GET_STATE == 0x830020C0 && IOCTL_PWR_SET_STATE == 0x830020C4 &&
              IOCTL_PWR_SET_SPINDOWN == 0x830020C8);

// The input record of the control codes, little-endian.
struct PWR_CONTROL {
  ULONG Reserved0;
  ULONG NewState;   // IOCTL_PWR_SET_STATE: the low byte
  ULONG Reserved8;
  ULONG Enable;     // IOCTL_PWR_SET_SPINDOWN: the low byte, 0 = let the disk go
  ULONG Minutes;    // IOCTL_PWR_SET_SPINDOWN with enable: the idle limit
  UCHAR PortNumber;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
};
static_assert(sizeof(PWR_CONTROL) == 24);
using PPWR_CONTROL = PWR_CONTROL*;

struct FILTER_EXTENSION {
  PDEVICE_OBJECT DeviceObject;
  PDEVICE_OBJECT LowerDevice;
  KSPIN_LOCK StateLock;            // State, IdleSeconds, IdleLimit
  WORK_QUEUE_ITEM WorkItem;
  KEVENT SyncEvent;                // the disk's synchronous port requests
  IO_STATUS_BLOCK SyncIoStatus;
  LIST_ENTRY HeldRequests;
  KSPIN_LOCK HeldRequestsLock;
  UCHAR PortNumber;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  SCSI_REQUEST_BLOCK Srb;
  UCHAR SenseBuffer[SENSE_BUFFER_SIZE];
  UCHAR ModeBuffer[MODE_BUFFER_SIZE];
  ULONG IdleLimit;                 // seconds; 0 = no idle spin-down
  ULONG IdleSeconds;
  LONG State;                      // PWR_*
  UCHAR TimerRunning;
  ULONG QuarterTick;               // seconds into the quarter hour, 0..899
  LONG PowerDownQuarter;           // 0..95 or -1
  LONG PowerUpQuarter;             // 0..95 or -1
  LARGE_INTEGER SystemTimeScratch;
  LARGE_INTEGER LocalTimeScratch;
  UCHAR Removable;
  FILTER_EXTENSION* DiskFilter;    // the disk's filter; itself on a disk filter
  ULONG DiskNumber;
  ULONG PartitionNumber;           // 0 disk, 1..4 partition, 255 control device
  UCHAR WorkQueued;                // WorkItem queued and its routine not yet started (StateLock)
  ULONG CheckSeconds;              // ticks since the disk was last asked whether it spins (StateLock)
};
using PFILTER_EXTENSION = FILTER_EXTENSION*;

// The block of an asynchronous port request; it frees itself in its
// completion routine.
struct PORT_REQUEST {
  PVOID Owner;  // the disk's extension (start) or the lower device (queue release)
  SCSI_REQUEST_BLOCK Srb;
};
using PPORT_REQUEST = PORT_REQUEST*;

// What the driver keeps from its start.
extern PDEVICE_OBJECT ControlDevice;
extern ULONG GlobalPowerEnable;
extern ULONG GlobalRwCache;
extern ULONG StartToken;
extern ULONG DisksAttached;

// Initialisation.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
ULONG InitializeFilters(PDRIVER_OBJECT DriverObject);
BOOLEAN GetScsiAddress(PCSTR DeviceName, PSCSI_ADDRESS Address);

// Request handling.
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchFlush(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PassDownCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// Inline: every read and write asks it.
inline PFILTER_EXTENSION GetDiskExtension(PFILTER_EXTENSION Extension) {
  IRQL_AT_MOST(DISPATCH_LEVEL);
  return Extension->PartitionNumber == 0 ? Extension : Extension->DiskFilter;
}
// The disk filter with this SCSI address whose set-up is complete, or null.
PDEVICE_OBJECT FindDiskByAddress(UCHAR PortNumber, UCHAR PathId, UCHAR TargetId, UCHAR Lun);
void ReleaseHeldRequests(PFILTER_EXTENSION Disk);
// Completes every held request with an error, for when they cannot go down
// (the unit's queue stayed frozen).
void FailHeldRequests(PFILTER_EXTENSION Disk);

// Port requests.
// What TEST UNIT READY tells of a disk's spindle. It is the one command for
// which the system below never starts a stopped disk, so asking does not
// change the answer.
enum DISK_READINESS : LONG {
  DISK_READY,      // GOOD: it spins
  DISK_STOPPED,    // NOT READY, initializing command required (04h/02h)
  DISK_NOT_READY,  // any other failure: spinning up, no medium, an error
  DISK_NOT_ASKED,  // no request could be built
};
// Sends TEST UNIT READY and waits for it; a frozen queue is let go.
DISK_READINESS QueryDiskReadiness(PFILTER_EXTENSION Disk);
// The SrbStatus of a START STOP UNIT sent and waited for; FALSE in *Sent
// when no request could be built for it.
UCHAR SendStartStopUnit(PFILTER_EXTENSION Disk, BOOLEAN Start, BOOLEAN* Sent);
void StartDisk(PFILTER_EXTENSION Disk);
NTSTATUS StartDiskCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
BOOLEAN SendModeSense(PFILTER_EXTENSION Disk, ULONG AllocationLength);
BOOLEAN SendModeSelect(PFILTER_EXTENSION Disk, ULONG ParameterListLength);
BOOLEAN ApplyCacheSettings(PFILTER_EXTENSION Disk);
// TRUE when the release (or flush) request went to the port.
BOOLEAN ReleaseQueue(PDEVICE_OBJECT LowerDevice);
NTSTATUS ReleaseQueueCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
ULONG ReadPortIoAddress(ULONG PortNumber);

// Disks that come and go while the driver runs, as the system reports them.
// AddDisk attaches to the disk class device "\Device\Harddisk<Number>\Partition0"
// and its partitions as the driver's start does; TRUE when the disk is taken.
// A disk that goes away leaves in two steps: BeginRemoveDisk stops its timer,
// takes it out of management and hides it from the control codes;
// CompleteRemoveDisk, called at a later pass (after the timers have ticked
// once more), deletes its filters once its work item has run and no request
// of the disk is at the port (the caller counts those), and answers FALSE
// while that is not so yet. TRUE when no filter of the disk is left.
BOOLEAN AddDisk(PDRIVER_OBJECT DriverObject, ULONG Number);
void BeginRemoveDisk(PDRIVER_OBJECT DriverObject, ULONG Number);
BOOLEAN CompleteRemoveDisk(PDRIVER_OBJECT DriverObject, ULONG Number, ULONG PortRequestsOutstanding);

// Power.
void IdleTimer(PDEVICE_OBJECT DeviceObject, PVOID Context);
void PowerWorker(PVOID Parameter);
