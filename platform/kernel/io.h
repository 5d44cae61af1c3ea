// Driver and device objects, names and symbolic links, attachment, request
// packets with stack locations, completion, buffer descriptions (MDLs) and
// built requests.
//
// A request's stack locations follow the packet; the driver called first
// uses the last location, and each IofCallDriver moves one location down.
// Completion walks back up, running the completion routine each caller set,
// until a routine answers STATUS_MORE_PROCESSING_REQUIRED or the top is
// reached. Requests built with IoBuild*Request are finished by the kernel at
// the top: status block written, buffers copied back and unlocked, event set,
// packet freed. Requests from IoAllocateIrp belong to their allocator, whose
// completion routine must keep them (STATUS_MORE_PROCESSING_REQUIRED).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/kernel/lists.h"
#include "platform/kernel/sync.h"

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
struct IO_TIMER;
struct FILE_OBJECT;
struct SCSI_REQUEST_BLOCK;

using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;
using PFILE_OBJECT = FILE_OBJECT*;
using PIO_TIMER = IO_TIMER*;

using DEVICE_TYPE = ULONG;

// Request kinds (MajorFunction).
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CREATE_NAMED_PIPE = 0x01;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_SCSI = IRP_MJ_INTERNAL_DEVICE_CONTROL;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Device types and characteristics.
constexpr DEVICE_TYPE FILE_DEVICE_CONTROLLER = 0x00000004;
constexpr DEVICE_TYPE FILE_DEVICE_DISK = 0x00000007;
constexpr DEVICE_TYPE FILE_DEVICE_MASS_STORAGE = 0x0000002D;
constexpr ULONG FILE_REMOVABLE_MEDIA = 0x00000001;
constexpr ULONG FILE_READ_ONLY_DEVICE = 0x00000002;
constexpr ULONG FILE_FLOPPY_DISKETTE = 0x00000004;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;

// Device object flags.
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_EXCLUSIVE = 0x00000008;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;

// Alignment requirements (a mask of the low address bits that must be 0).
constexpr ULONG FILE_BYTE_ALIGNMENT = 0x00000000;
constexpr ULONG FILE_WORD_ALIGNMENT = 0x00000001;
constexpr ULONG FILE_LONG_ALIGNMENT = 0x00000003;

// Access rights for lookups.
constexpr ACCESS_MASK FILE_ANY_ACCESS = 0x0000;
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;

// Control codes: device type, function, transfer method and access.
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

using DRIVER_DISPATCH = NTSTATUS(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_DISPATCH = DRIVER_DISPATCH*;
using DRIVER_UNLOAD = void(PDRIVER_OBJECT driverObject);
using PDRIVER_UNLOAD = DRIVER_UNLOAD*;
using IO_COMPLETION_ROUTINE = NTSTATUS(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
using PIO_COMPLETION_ROUTINE = IO_COMPLETION_ROUTINE*;
using DRIVER_CANCEL = void(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_CANCEL = DRIVER_CANCEL*;
using IO_TIMER_ROUTINE = void(PDEVICE_OBJECT deviceObject, PVOID context);
using PIO_TIMER_ROUTINE = IO_TIMER_ROUTINE*;

struct DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first
  ULONG Flags;
  UNICODE_STRING DriverName;
  PDRIVER_UNLOAD DriverUnload;
  // Every entry starts at the kernel's default, which fails the request with
  // STATUS_INVALID_DEVICE_REQUEST.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;      // next device of the same driver
  PDEVICE_OBJECT AttachedDevice;  // the device attached on top of this one
  PIRP CurrentIrp;
  PIO_TIMER Timer;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;          // zero-filled at creation
  DEVICE_TYPE DeviceType;
  CCHAR StackSize;                // stack locations a request for this device needs
  ULONG AlignmentRequirement;
  ULONG SectorSize;
};

struct FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
};

// A described buffer. The stand-in's memory is always resident; locking is
// bookkeeping that the rules check.
struct MDL {
  MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
  PVOID MappedSystemVa;
};
using PMDL = MDL*;

constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };

// Stack location control bits.
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      SCSI_REQUEST_BLOCK* Srb;
    } Scsi;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

// Request flags kept by the kernel.
constexpr ULONG IRP_NOCACHE = 0x00000001;
constexpr ULONG IRP_SYNCHRONOUS_API = 0x00000004;
constexpr ULONG IRP_BUFFERED_IO = 0x00000010;
constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x00000020;
constexpr ULONG IRP_INPUT_OPERATION = 0x00000040;

struct IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    PVOID SystemBuffer;
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CCHAR StackCount;
  CCHAR CurrentLocation;   // StackCount + 1 before the first IofCallDriver
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  PDRIVER_CANCEL CancelRoutine;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  PVOID UserBuffer;
  struct {
    struct {
      PVOID DriverContext[4];  // free for the driver that holds the request
      PVOID Thread;
      LIST_ENTRY ListEntry;    // free for the driver that holds the request
      PIO_STACK_LOCATION CurrentStackLocation;
    } Overlay;
  } Tail;
};

// --- driver objects, devices, names ------------------------------------

// The device joins its driver's list (newest first) at once, with
// DO_DEVICE_INITIALIZING set; its driver clears that flag when the device
// is set up.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                        PUNICODE_STRING deviceName, DEVICE_TYPE deviceType,
                        ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject);
// Removes the device from its driver's list and its name. Its memory stays
// valid until the kernel is reset, so a late request is reported, not
// undefined. Deleting a device that is still attached to another is a broken
// rule. Stops and drops the device's timer.
void IoDeleteDevice(PDEVICE_OBJECT deviceObject);

// Names compare without regard to case; "\??\X" and "\DosDevices\X" are one.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName);

// Looks up the named device (through links) and returns the top of its
// attachment stack, with a referenced file object the caller must drop with
// ObDereferenceObject. STATUS_OBJECT_NAME_NOT_FOUND if there is none.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK desiredAccess,
                                  PFILE_OBJECT* fileObject, PDEVICE_OBJECT* deviceObject);
void ObfDereferenceObject(PVOID object);
inline void ObDereferenceObject(PVOID object) { ObfDereferenceObject(object); }

// Attaches `sourceDevice` on top of the stack of the named device; requests
// for the name then reach it first. Sets the source's StackSize to one more
// than the device attached to, and its AlignmentRequirement and SectorSize
// to that device's. The device attached to is written to *attachedDevice
// before the source becomes reachable, so a driver that passes the field
// of its extension never shows a filter without the device below it.
// Passive level.
NTSTATUS IoAttachDevice(PDEVICE_OBJECT sourceDevice, PUNICODE_STRING targetDevice,
                        PDEVICE_OBJECT* attachedDevice);
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice,
                                           PDEVICE_OBJECT targetDevice);
// Removes what is attached on top of `targetDevice`.
void IoDetachDevice(PDEVICE_OBJECT targetDevice);
// The top of the stack `deviceObject` belongs to.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject);

struct CONFIGURATION_INFORMATION {
  ULONG DiskCount;
  ULONG FloppyCount;
  ULONG CdRomCount;
  ULONG TapeCount;
  ULONG ScsiPortCount;
  ULONG SerialCount;
  ULONG ParallelCount;
  BOOLEAN AtDiskPrimaryAddressClaimed;
  BOOLEAN AtDiskSecondaryAddressClaimed;
};
using PCONFIGURATION_INFORMATION = CONFIGURATION_INFORMATION*;
// Filled by whoever builds the machine; zero after a reset.
PCONFIGURATION_INFORMATION IoGetConfigurationInformation();

// --- requests ------------------------------------------------------------

// Null when out of memory. The request has `stackSize` locations, all zero.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
// Frees a request (not its buffer descriptions). A request freed twice or
// used after it was freed is a broken rule.
void IoFreeIrp(PIRP irp);

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp);
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp);
void IoSetNextIrpStackLocation(PIRP irp);
void IoSkipCurrentIrpStackLocation(PIRP irp);

// The location services every filter calls on every request are inline, as
// the platform has them, with the kernel's checks kept: a request this
// thread has just seen live is worked on at once, any other goes through
// the full checks in the library.
namespace qvl::kernel::internal {
// The generation an empty entry is checked against: never its own.
extern std::atomic<std::uint64_t> g_noShard;
// A request this thread found live, with its shard's generation then: the
// generation moves with every request allocated or freed in the shard, so
// while it stands the request is still live.
struct SeenLive {
  PIRP irp = nullptr;
  const std::atomic<std::uint64_t>* shardGeneration = &g_noShard;
  std::uint64_t generation = 0;
};
constexpr unsigned kSeenLive = 4;
// Newest first; a request appears at most once; an empty entry names no
// request.
extern thread_local constinit std::array<SeenLive, kSeenLive> t_seenLive [[gnu::tls_model("initial-exec")]];

inline bool SeenLiveHere(PIRP irp) {
  for (const SeenLive& seen : t_seenLive) {
    if (seen.irp == irp) return seen.shardGeneration->load(std::memory_order_acquire) == seen.generation;
  }
  return false;
}

// The next location of a request seen live here that has one; null otherwise.
inline PIO_STACK_LOCATION SeenNextLocation(PIRP irp) {
  return SeenLiveHere(irp) && irp->CurrentLocation > 1 ? irp->Tail.Overlay.CurrentStackLocation - 1 : nullptr;
}

inline void CopyToNext(PIO_STACK_LOCATION next, const IO_STACK_LOCATION* current) {
  *next = *current;
  next->Control = 0;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
}

inline void SetRoutine(PIO_STACK_LOCATION next, PIO_COMPLETION_ROUTINE routine, PVOID context,
                       BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = static_cast<UCHAR>((invokeOnSuccess ? SL_INVOKE_ON_SUCCESS : 0) |
                                     (invokeOnError ? SL_INVOKE_ON_ERROR : 0) |
                                     (invokeOnCancel ? SL_INVOKE_ON_CANCEL : 0));
}

// The same services behind the full checks, which report a broken rule.
void CheckedCopyToNext(PIRP irp);
void CheckedSetRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                       BOOLEAN invokeOnError, BOOLEAN invokeOnCancel);
void CheckedMarkPending(PIRP irp);
}  // namespace qvl::kernel::internal

// Copies the current location to the next one, without completion routine.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  using namespace qvl::kernel::internal;
  if (PIO_STACK_LOCATION next = SeenNextLocation(irp)) [[likely]] {
    CopyToNext(next, irp->Tail.Overlay.CurrentStackLocation);
    return;
  }
  CheckedCopyToNext(irp);
}

// Sets `routine` in the next location, to run when the next driver's
// location is completed.
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                   BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
  using namespace qvl::kernel::internal;
  if (PIO_STACK_LOCATION next = SeenNextLocation(irp)) [[likely]] {
    SetRoutine(next, routine, context, invokeOnSuccess, invokeOnError, invokeOnCancel);
    return;
  }
  CheckedSetRoutine(irp, routine, context, invokeOnSuccess, invokeOnError, invokeOnCancel);
}

inline void IoMarkIrpPending(PIRP irp) {
  using namespace qvl::kernel::internal;
  if (SeenLiveHere(irp) && irp->CurrentLocation <= irp->StackCount) [[likely]] {
    irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
    return;
  }
  CheckedMarkPending(irp);
}

// Sends the request to the device's driver, one stack location down; the
// answer is STATUS_PENDING or the final status. At most DISPATCH_LEVEL. No
// location left, a deleted device or a freed request is a broken rule (the
// call then answers STATUS_INVALID_DEVICE_REQUEST without calling the
// driver).
NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  return IofCallDriver(deviceObject, irp);
}
// Completes the request at the current location with the status in
// Irp->IoStatus. At most DISPATCH_LEVEL. Completing a request that no
// driver holds (completed before, or never sent) is a broken rule and
// ignored.
void IofCompleteRequest(PIRP irp, KPRIORITY priorityBoost);
inline void IoCompleteRequest(PIRP irp, KPRIORITY priorityBoost) {
  IofCompleteRequest(irp, priorityBoost);
}

// Cancellation: the routine is called at DISPATCH_LEVEL holding the cancel
// lock, which it releases with IoReleaseCancelSpinLock(irp->CancelIrql).
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine);
BOOLEAN IoCancelIrp(PIRP irp);
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);

// A device-control request for `deviceObject`, to be sent with
// IofCallDriver. Buffered codes copy the input into a system buffer and the
// answer (IoStatus.Information bytes) back to `outputBuffer`; direct codes
// describe and lock the output buffer. The status goes to `ioStatusBlock`
// and `event` (optional) is set when the request is completed. Passive level.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject,
                                   PVOID inputBuffer, ULONG inputBufferLength,
                                   PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event,
                                   PIO_STATUS_BLOCK ioStatusBlock);
// A read, write, flush or shutdown request. Reads and writes for a device
// with DO_DIRECT_IO describe and lock `buffer` (unlocked and freed at
// completion); DO_BUFFERED_IO goes through a system buffer; otherwise
// UserBuffer is `buffer`. Passive or APC level.
PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject,
                                  PVOID buffer, ULONG length, PLARGE_INTEGER startingOffset,
                                  PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock);

// --- buffer descriptions ------------------------------------------------

// When `irp` is given and `secondaryBuffer` is false the description becomes
// the request's MdlAddress; a secondary one is chained after it.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer,
                   BOOLEAN chargeQuota, PIRP irp);
// Freeing a description whose pages are still locked is a broken rule.
void IoFreeMdl(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation);
// Unlocking pages that are not locked is a broken rule.
void MmUnlockPages(PMDL mdl);
PVOID MmGetSystemAddressForMdl(PMDL mdl);
inline PVOID MmGetMdlVirtualAddress(PMDL mdl) {
  return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }

namespace qvl::kernel {

// A counted name built from narrow text, owning its characters:
//   UnicodeName name("\\Device\\QVLPWR"); IoCreateDevice(..., name.get(), ...);
class UnicodeName {
 public:
  explicit UnicodeName(const char* text);
  UnicodeName(const UnicodeName&) = delete;
  UnicodeName& operator=(const UnicodeName&) = delete;
  PUNICODE_STRING get() { return &string_; }

 private:
  std::u16string text_;
  UNICODE_STRING string_;
};

// A driver object with every dispatch entry at the kernel's default; freed
// at reset. `name` like "\Driver\QvlPwr".
PDRIVER_OBJECT CreateDriverObject(const char* name);
// Tests only: called on the attaching thread as soon as an attachment has
// made `attached` reachable above `below`, before the attaching call
// returns; it stands for another thread that looks at that moment. Null
// removes it; ResetForTest does too.
void SetAttachmentObserver(std::function<void(PDEVICE_OBJECT attached, PDEVICE_OBJECT below)> observer);
// Looks up a device object by name (through links), without attachment:
// the device that has the name, not the top of its stack. Null if none.
PDEVICE_OBJECT FindNamedDevice(const char* name);
std::string DeviceName(PDEVICE_OBJECT deviceObject);  // "" when unnamed
// What a link points at, or "" if there is no such link.
std::string SymbolicLinkTarget(const char* linkName);

std::size_t RequestsOutstanding();  // allocated and not yet freed
std::size_t MdlsOutstanding();
std::size_t ReferencesOutstanding();  // file objects not yet dropped

}  // namespace qvl::kernel
