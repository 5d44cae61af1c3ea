/*
 * Builds the kernel-side view of an emulated machine: one SCSI port device per adapter, whose
 * requests go to a ScsiPort, the device map keys, and per disk or optical unit a set of disk class
 * devices, one per extent. The class devices turn partition reads and writes into READ(10) and
 * WRITE(10) request blocks sent to the port device below, answer IOCTL_SCSI_GET_ADDRESS, and pass
 * other request blocks straight down. Ports must exist before disks, since each class device is
 * wired to its port's device and copies its stack size and alignment. Each class request carries a
 * heap ClassBlock that its completion routine frees, and a failed transfer releases the frozen
 * unit queue with a request of its own.
 */
#include "platform/kernel/sim/machine.h"

#include <cstdio>
#include <cstring>

#include "platform/kernel/machine_drivers.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/scsi_port.h"
#include "platform/kernel/sim/port.h"
#include "platform/kernel/sync.h"
#include "platform/registry/machine_hive.h"

namespace qvl::kernel::sim {

namespace {

// Size of the sense buffer that every ClassBlock carries and offers the port for autosense.
constexpr std::size_t kSenseBytes = 18;
// TimeOutValue of class transfers: the port fails a request that never ends after this many
// seconds.
constexpr ULONG kClassTimeOutSeconds = 10;

// The port device's extension holds only the ScsiPort that PortScsi forwards to; BuildPorts fills
// it in after IoCreateDevice.
struct PortExtension {
  ScsiPort* port;
};

// The class driver's extension: the part other drivers may read first.
struct ClassExtension {
  DISK_CLASS_EXTENSION common;
  // Shared trace of the machine, set by BuildDisks; ClassDeviceControl records its events into it.
  Trace* trace;
  std::string name;  // constructed in place after IoCreateDevice
};

// A request block the class driver sends on its own.
struct ClassBlock {
  // Allocated per class request and freed by its completion routine, so the SRB and its sense
  // bytes outlive the call to the port.
  SCSI_REQUEST_BLOCK srb;
  UCHAR sense[kSenseBytes];
};

// Time of the installed clock in milliseconds, for trace events.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(CurrentClock().Now()).count();
}

// IRP_MJ_SCSI handler of every port device: hands the IRP to the ScsiPort stored in the device's
// extension.
NTSTATUS PortScsi(PDEVICE_OBJECT device, PIRP irp) {
  return static_cast<PortExtension*>(device->DeviceExtension)->port->DispatchScsi(irp);
}

ClassExtension* ClassOf(PDEVICE_OBJECT device) { return static_cast<ClassExtension*>(device->DeviceExtension); }

// Frees the class block and the IRP that ReleaseFrozenQueue allocated;
// STATUS_MORE_PROCESSING_REQUIRED tells the I/O manager to stop completing an IRP that no longer
// exists.
NTSTATUS ReleaseCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  delete static_cast<ClassBlock*>(context);
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// After one of its own requests failed, the class driver lets the unit's
// queue go again, as the real one does.
void ReleaseFrozenQueue(const DISK_CLASS_EXTENSION& disk) {
  // Sized for the port device only, since this IRP goes straight to the port with no class stack
  // location; if allocation fails the unit's queue stays frozen.
  PIRP irp = IoAllocateIrp(disk.PortDeviceObject->StackSize, FALSE);
  if (irp == nullptr) return;
  auto* block = new ClassBlock{};
  block->srb.Length = sizeof(SCSI_REQUEST_BLOCK);
  block->srb.Function = SRB_FUNCTION_RELEASE_QUEUE;
  block->srb.PathId = disk.PathId;
  block->srb.TargetId = disk.TargetId;
  block->srb.Lun = disk.Lun;
  block->srb.OriginalRequest = irp;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = &block->srb;
  IoSetCompletionRoutine(irp, ReleaseCompletion, block, TRUE, TRUE, TRUE);
  IofCallDriver(disk.PortDeviceObject, irp);
}

// Completion routine of transfers from ClassReadWrite. On success the IRP reports the byte count
// the port wrote back into DataTransferLength, which can be shorter than asked. On failure, valid
// autosense whose sense key (low nibble of byte 2 in fixed-format sense) is NOT READY becomes
// STATUS_DEVICE_NOT_READY; anything else becomes STATUS_IO_DEVICE_ERROR.
NTSTATUS TransferCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* block = static_cast<ClassBlock*>(context);
  const UCHAR srbStatus = block->srb.SrbStatus;
  if (SRB_STATUS(srbStatus) == SRB_STATUS_SUCCESS) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = block->srb.DataTransferLength;
  } else {
    const bool notReady = (srbStatus & SRB_STATUS_AUTOSENSE_VALID) && (block->sense[2] & 0x0F) == 0x02;
    irp->IoStatus.Status = notReady ? STATUS_DEVICE_NOT_READY : STATUS_IO_DEVICE_ERROR;
    irp->IoStatus.Information = 0;
  }
  // The status byte was copied above, so the block can be freed before the queue release, which
  // allocates its own.
  delete block;
  // The port freezes the unit on every failed request; without this release, later transfers to
  // the unit would stay in the port's queue.
  if (srbStatus & SRB_STATUS_QUEUE_FROZEN) ReleaseFrozenQueue(ClassOf(device)->common);
  // A completion routine must carry the pending mark up to its own stack location when the lower
  // driver returned STATUS_PENDING.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return irp->IoStatus.Status;
}

// Reads and writes of a partition become READ(10) and WRITE(10) of the
// disk's blocks.
NTSTATUS ClassReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  ClassExtension* ext = ClassOf(device);
  const DISK_CLASS_EXTENSION& disk = ext->common;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool write = stack->MajorFunction == IRP_MJ_WRITE;
  const ULONG length = stack->Parameters.Read.Length;
  const LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
  // A zero-length transfer succeeds at once without reaching the device.
  if (length == 0) return CompleteWith(irp, STATUS_SUCCESS, 0);
  const ULONG bps = disk.BytesPerSector;
  // Offset and length must be whole sectors and stay inside the partition: with 512-byte sectors,
  // offset 1000 is refused, while offset 1024 with length 2048 passes in a partition of at least
  // 3072 bytes.
  if (offset < 0 || offset % bps != 0 || length % bps != 0 ||
      offset + length > disk.PartitionLength.QuadPart) {
    return CompleteWith(irp, STATUS_INVALID_PARAMETER, 0);
  }
  // Class devices are created with DO_DIRECT_IO, so the MDL is the usual source; the system and
  // user buffers are only fallbacks.
  PVOID buffer = irp->MdlAddress != nullptr ? MmGetSystemAddressForMdl(irp->MdlAddress)
                 : irp->AssociatedIrp.SystemBuffer != nullptr ? irp->AssociatedIrp.SystemBuffer
                                                              : irp->UserBuffer;
  if (buffer == nullptr) return CompleteWith(irp, STATUS_INVALID_PARAMETER, 0);
  // The partition-relative offset becomes a disk block: a partition starting at byte 1048576 with
  // 512-byte sectors, offset 1024 and length 2048 give lba (1048576 + 1024) / 512 = 2050 and 4
  // blocks.
  const ULONGLONG lba = static_cast<ULONGLONG>(disk.StartingOffset.QuadPart + offset) / bps;
  const ULONG blocks = length / bps;
  // READ(10) and WRITE(10) hold a 32-bit block address and a 16-bit block count, so larger values
  // cannot be encoded.
  if (lba > 0xFFFFFFFFull || blocks > 0xFFFF) return CompleteWith(irp, STATUS_INVALID_PARAMETER, 0);

  auto* block = new ClassBlock{};
  SCSI_REQUEST_BLOCK& srb = block->srb;
  srb.Length = sizeof(SCSI_REQUEST_BLOCK);
  srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb.PathId = disk.PathId;
  srb.TargetId = disk.TargetId;
  srb.Lun = disk.Lun;
  srb.CdbLength = 10;
  srb.SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
  srb.DataTransferLength = length;
  srb.DataBuffer = buffer;
  srb.SenseInfoBuffer = block->sense;
  srb.SenseInfoBufferLength = kSenseBytes;
  srb.TimeOutValue = kClassTimeOutSeconds;
  srb.OriginalRequest = irp;
  // Opcodes of WRITE(10) and READ(10); byte 1 carries the LUN in its top three bits.
  srb.Cdb[0] = write ? 0x2A : 0x28;
  srb.Cdb[1] = static_cast<UCHAR>(disk.Lun << 5);
  // Block address big-endian in bytes 2 to 5 and block count in bytes 7 and 8: lba 2050 and 4
  // blocks give 00 00 08 02 and 00 04.
  srb.Cdb[2] = static_cast<UCHAR>(lba >> 24);
  srb.Cdb[3] = static_cast<UCHAR>(lba >> 16);
  srb.Cdb[4] = static_cast<UCHAR>(lba >> 8);
  srb.Cdb[5] = static_cast<UCHAR>(lba);
  srb.Cdb[7] = static_cast<UCHAR>(blocks >> 8);
  srb.Cdb[8] = static_cast<UCHAR>(blocks);
  // The class's own location stays current and the block goes into the next one, the port's, which
  // is why class devices have one stack location more than the port.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SCSI;
  next->Parameters.Scsi.Srb = &srb;
  IoSetCompletionRoutine(irp, TransferCompletion, block, TRUE, TRUE, TRUE);
  return IofCallDriver(disk.PortDeviceObject, irp);
}

NTSTATUS ClassDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  ClassExtension* ext = ClassOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Only IOCTL_SCSI_GET_ADDRESS is answered; every other control code fails.
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_SCSI_GET_ADDRESS) {
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  // Each address query is traced with its status, whether or not the buffer was big enough.
  TraceEvent event;
  event.kind = TraceEvent::Kind::kAddress;
  event.timeMs = NowMs();
  event.deviceName = ext->name;
  NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
  ULONG_PTR information = 0;
  // A missing buffer or one shorter than SCSI_ADDRESS leaves STATUS_BUFFER_TOO_SMALL and no bytes
  // returned.
  if (stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(SCSI_ADDRESS) &&
      irp->AssociatedIrp.SystemBuffer != nullptr) {
    const DISK_CLASS_EXTENSION& disk = ext->common;
    // Fields in order: length, port number, path, target, LUN.
    SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), disk.PortNumber, disk.PathId, disk.TargetId, disk.Lun};
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &address, sizeof address);
    event.address = address;
    status = STATUS_SUCCESS;
    information = sizeof(SCSI_ADDRESS);
  }
  event.status = status;
  ext->trace->Add(std::move(event));
  return CompleteWith(irp, status, information);
}

// Request blocks from the driver above go to the port as they are.
NTSTATUS ClassScsi(PDEVICE_OBJECT device, PIRP irp) {
  // No completion routine is set: the caller's block and its status travel to the port and back
  // without class handling.
  IoCopyCurrentIrpStackLocationToNext(irp);
  return IofCallDriver(ClassOf(device)->common.PortDeviceObject, irp);
}

// Formats up to two ints into at most 95 characters; a format with one %d ignores the second.
std::string Format(const char* format, int a, int b = 0) {
  char text[96];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

SimulatedMachine::SimulatedMachine(std::unique_ptr<emulation::Machine> machine) : machine_(std::move(machine)) {
  // Disks need the port devices, so ports are built first; the registry observer goes in last,
  // after the device map is written.
  BuildPorts();
  WriteDeviceMap();
  BuildDisks();
  // Traces each registry call; it writes into trace_ by address, so the destructor removes it
  // before anything else.
  SetRegistryObserver([trace = &trace_](const RegistryCall& call) {
    TraceEvent event;
    event.kind = TraceEvent::Kind::kRegistry;
    event.timeMs = NowMs();
    event.registry = call;
    trace->Add(std::move(event));
  });
}

SimulatedMachine::~SimulatedMachine() {
  SetRegistryObserver(nullptr);
  // Clearing the ports stops their threads and completes whatever they still held, while the class
  // extensions those completions may reach are still whole.
  ports_.clear();
  for (const Disk& disk : disks_) {
    for (PDEVICE_OBJECT device : disk.partitions) {
      // The name string was built in raw extension memory with construct_at, so it is destroyed by
      // hand.
      std::destroy_at(&ClassOf(device)->name);
    }
  }
}

// The emulated machine's parser fills error; a null machine passes straight back as null.
std::unique_ptr<SimulatedMachine> SimulatedMachine::FromJson(const std::string& text, std::string& error) {
  std::unique_ptr<emulation::Machine> machine = emulation::Machine::FromJson(text, error);
  if (machine == nullptr) return nullptr;
  return std::make_unique<SimulatedMachine>(std::move(machine));
}

std::unique_ptr<SimulatedMachine> SimulatedMachine::FromFile(const std::string& path, std::string& error) {
  std::unique_ptr<emulation::Machine> machine = emulation::Machine::FromFile(path, error);
  if (machine == nullptr) return nullptr;
  return std::make_unique<SimulatedMachine>(std::move(machine));
}

void SimulatedMachine::BuildPorts() {
  portDriver_ = CreateDriverObject("\\Driver\\ScsiPort");
  portDriver_->MajorFunction[IRP_MJ_SCSI] = PortScsi;
  portDriver_->MajorFunction[IRP_MJ_CREATE] = Succeed;
  portDriver_->MajorFunction[IRP_MJ_CLOSE] = Succeed;
  // A ScsiPort exists per adapter even when its device cannot be created; its device then stays
  // null, BuildDisks skips the adapter, and ScsiPortCount still counts it.
  for (std::size_t i = 0; i < machine_->AdapterCount(); ++i) {
    auto port = std::make_unique<ScsiPort>(*machine_, static_cast<UCHAR>(i), trace_, responder_);
    UnicodeName name(Format("\\Device\\ScsiPort%d", static_cast<int>(i)).c_str());
    PDEVICE_OBJECT device = nullptr;
    if (IoCreateDevice(portDriver_, sizeof(PortExtension), name.get(), FILE_DEVICE_CONTROLLER, 0, FALSE, &device) ==
        STATUS_SUCCESS) {
      static_cast<PortExtension*>(device->DeviceExtension)->port = port.get();
      const auto& unique = machine_->Adapter(i).unique;
      device->AlignmentRequirement = static_cast<ULONG>(unique[0] | unique[1] << 8);
      port->device = device;
      // Cleared so the device can be opened and attached to.
      device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ports_.push_back(std::move(port));
  }
  IoGetConfigurationInformation()->ScsiPortCount = static_cast<ULONG>(ports_.size());
}

void SimulatedMachine::WriteDeviceMap() {
  // The device map describes this boot only: nothing of an earlier one stays.
  std::shared_ptr<registry::Hive> hive = registry::MachineHive();
  hive->DeleteKey(registry::Hive::kRootKey, "Hardware\\DeviceMap\\Scsi", true);
  std::u16string scsi = Widen("Scsi");
  // Parent key before the children: each adapter's key is created under it.
  RtlCreateRegistryKey(RTL_REGISTRY_DEVICEMAP, scsi.data());
  for (std::size_t i = 0; i < machine_->AdapterCount(); ++i) {
    std::u16string path = Widen(Format("Scsi\\Scsi Port %d", static_cast<int>(i)).c_str());
    RtlCreateRegistryKey(RTL_REGISTRY_DEVICEMAP, path.data());
    ULONG ioAddress = machine_->Adapter(i).ioAddress;
    // An adapter with no I/O address gets its key but no IOAddress value.
    if (ioAddress != 0) {
      std::u16string value = Widen("IOAddress");
      RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, path.c_str(), value.c_str(), REG_DWORD, &ioAddress,
                            sizeof ioAddress);
    }
  }
}

void SimulatedMachine::BuildDisks() {
  diskDriver_ = CreateDriverObject("\\Driver\\Disk");
  diskDriver_->MajorFunction[IRP_MJ_CREATE] = Succeed;
  diskDriver_->MajorFunction[IRP_MJ_CLOSE] = Succeed;
  diskDriver_->MajorFunction[IRP_MJ_READ] = ClassReadWrite;
  diskDriver_->MajorFunction[IRP_MJ_WRITE] = ClassReadWrite;
  diskDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ClassDeviceControl;
  diskDriver_->MajorFunction[IRP_MJ_SCSI] = ClassScsi;
  diskDriver_->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = Succeed;
  diskDriver_->MajorFunction[IRP_MJ_SHUTDOWN] = Succeed;
  // Disks are numbered in the order adapters and their unit lists give them, counting only units
  // that got at least one device.
  for (std::size_t a = 0; a < ports_.size(); ++a) {
    if (ports_[a]->device == nullptr) continue;
    for (emulation::Device* unit : machine_->Devices(static_cast<std::uint8_t>(a))) {
      // Only direct-access and optical units get class devices; others are reachable only through
      // the port.
      if (unit->Type() != emulation::device_type::kDisk && unit->Type() != emulation::device_type::kOptical) {
        continue;
      }
      Disk disk;
      disk.number = static_cast<ULONG>(disks_.size());
      disk.port = static_cast<UCHAR>(a);
      disk.pathId = machine_->Adapter(a).PathId();
      disk.targetId = unit->Target();
      disk.lun = unit->Lun();
      disk.removable = unit->Removable();
      disk.device = unit;
      disk.portDevice = ports_[a]->device;
      struct Extent {
        ULONGLONG start, blocks;
      };
      // Extent 0 spans the whole unit; partition i of the unit becomes extent i + 1.
      std::vector<Extent> extents{{0, unit->Blocks()}};
      for (const auto& p : unit->Partitions()) extents.push_back({p.startLba, p.blockCount});
      for (std::size_t k = 0; k < extents.size(); ++k) {
        std::string name = Format("\\Device\\Harddisk%d\\Partition%d", static_cast<int>(disk.number),
                                  static_cast<int>(k));
        UnicodeName unicode(name.c_str());
        PDEVICE_OBJECT device = nullptr;
        // A failed create skips only that extent; later extents keep their own k, so names and
        // PartitionNumber can have gaps.
        if (IoCreateDevice(diskDriver_, sizeof(ClassExtension), unicode.get(), FILE_DEVICE_DISK,
                           disk.removable ? FILE_REMOVABLE_MEDIA : 0, FALSE, &device) != STATUS_SUCCESS) {
          continue;
        }
        // Direct I/O makes reads and writes arrive with an MDL, the buffer ClassReadWrite prefers.
        device->Flags = (device->Flags | DO_DIRECT_IO) & ~DO_DEVICE_INITIALIZING;
        device->AlignmentRequirement = disk.portDevice->AlignmentRequirement;
        // One location more than the port: ClassReadWrite and ClassScsi hand the next location to
        // the port.
        device->StackSize = static_cast<CCHAR>(disk.portDevice->StackSize + 1);
        device->SectorSize = unit->BlockSize();
        ClassExtension* ext = ClassOf(device);
        ext->common.DeviceObject = device;
        ext->common.PortDeviceObject = disk.portDevice;
        ext->common.PortNumber = disk.port;
        ext->common.PathId = disk.pathId;
        ext->common.TargetId = disk.targetId;
        ext->common.Lun = disk.lun;
        ext->common.DiskNumber = disk.number;
        ext->common.PartitionNumber = static_cast<ULONG>(k);
        ext->common.BytesPerSector = unit->BlockSize();
        // Extent bounds in bytes: startLba 2048 with 512-byte blocks starts at byte 1048576.
        ext->common.StartingOffset.QuadPart = static_cast<LONGLONG>(extents[k].start * unit->BlockSize());
        ext->common.PartitionLength.QuadPart = static_cast<LONGLONG>(extents[k].blocks * unit->BlockSize());
        ext->trace = &trace_;
        // The name is kept for the trace events of ClassDeviceControl.
        std::construct_at(&ext->name, name);
        disk.partitions.push_back(device);
      }
      // A unit with no device created gets no Disk and takes no number.
      if (!disk.partitions.empty()) disks_.push_back(std::move(disk));
    }
  }
  IoGetConfigurationInformation()->DiskCount = static_cast<ULONG>(disks_.size());
}

void SimulatedMachine::SetResponder(Responder responder) { responder_ = std::move(responder); }

// Null for a port number out of range and for a port whose device could not be created.
PDEVICE_OBJECT SimulatedMachine::PortDevice(UCHAR port) const {
  return port < ports_.size() ? ports_[port]->device : nullptr;
}

// False for an unknown port and for a unit the port has never seen.
bool SimulatedMachine::QueueFrozen(UCHAR port, UCHAR pathId, UCHAR targetId, UCHAR lun) {
  return port < ports_.size() && ports_[port]->Frozen(pathId, targetId, lun);
}

// Sum over ports of waiting and running requests; each port is locked on its own in turn, so the
// total is not one instant's view.
std::size_t SimulatedMachine::RequestsInPorts() {
  std::size_t n = 0;
  for (auto& port : ports_) n += port->Outstanding();
  return n;
}

}  // namespace qvl::kernel::sim
