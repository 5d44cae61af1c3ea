#include "platform/kernel/linux/machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/kernel/disk_class.h"
#include "platform/kernel/machine_drivers.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/scsi_port.h"
#include "platform/kernel/sync.h"
#include "platform/linux/scsi_disk.h"
#include "platform/registry/machine_hive.h"

namespace qvl::kernel::real {

namespace {

// Port n's IOAddress in the device map is this base plus the host number: host 2 gets 0x10002.
constexpr ULONG kPortIoAddressBase = 0x10000;

struct PortExtension {
  // The HostPort whose DispatchScsi serves every SCSI request sent to this port device; ports_
  // owns it.
  HostPort* port;
};

// One byte per part, host highest: 1:0:2:3 packs to 0x01000203. Keys are unique only while each
// part is at most 255, which Build checks before a disk gets an entry.
std::uint32_t PackAddress(unsigned host, unsigned channel, unsigned target, unsigned lun) {
  return host << 24 | channel << 16 | target << 8 | lun;
}

// snprintf cuts text longer than 95 characters; the callers' formats with two numbers stay far
// below that.
std::string Format(const char* format, unsigned a, unsigned b = 0) {
  char text[96];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// The port driver's IRP_MJ_SCSI entry: hands the request to the HostPort kept in the device's
// extension.
NTSTATUS PortScsi(PDEVICE_OBJECT device, PIRP irp) {
  return static_cast<PortExtension*>(device->DeviceExtension)->port->DispatchScsi(irp);
}

}  // namespace

// statFiles and last are indexed like disk.partitions, index 0 being the whole disk; gone and
// leftAtPass are set by Leave.
struct LinuxMachine::Entry {
  Disk disk;
  std::string label;                        // "1:0:0:0 (sdb)"
  std::atomic<bool> gone{false};
  std::uint64_t leftAtPass = 0;
  bool refusalSaid = false;
  std::atomic<std::size_t> activity{0};     // activity requests not yet completed
  std::vector<std::filesystem::path> statFiles;  // per class device
  std::vector<std::optional<IoCounters>> last;
};

namespace {

// The class driver's extension: the part other drivers may read first.
struct ClassExtension {
  // common must stay first, so that a driver reading the extension as a DISK_CLASS_EXTENSION finds
  // it at the extension's start.
  DISK_CLASS_EXTENSION common;
  LinuxMachine::Entry* entry;
  HostPort* port;
};

ClassExtension* ClassOf(PDEVICE_OBJECT device) { return static_cast<ClassExtension*>(device->DeviceExtension); }

NTSTATUS ClassDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Only the SCSI address question is answered; any other control code fails with
  // STATUS_INVALID_DEVICE_REQUEST.
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_SCSI_GET_ADDRESS) {
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  // The answer is copied into the system buffer, so a request without one, or with room for less
  // than one SCSI_ADDRESS, gets STATUS_BUFFER_TOO_SMALL and no bytes.
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(SCSI_ADDRESS) ||
      irp->AssociatedIrp.SystemBuffer == nullptr) {
    return CompleteWith(irp, STATUS_BUFFER_TOO_SMALL, 0);
  }
  const DISK_CLASS_EXTENSION& disk = ClassOf(device)->common;
  // Taken from the extension as Build filled it: PortNumber is the host, PathId the channel.
  SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), disk.PortNumber, disk.PathId, disk.TargetId, disk.Lun};
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &address, sizeof address);
  return CompleteWith(irp, STATUS_SUCCESS, sizeof(SCSI_ADDRESS));
}

// Request blocks from the driver above go to the port as they are.
NTSTATUS ClassScsi(PDEVICE_OBJECT device, PIRP irp) {
  // The port's stack location gets the same parameters, Srb included, without a completion
  // routine; the class device's StackSize is the port's plus one, so a location is left for it.
  IoCopyCurrentIrpStackLocationToNext(irp);
  return IofCallDriver(ClassOf(device)->common.PortDeviceObject, irp);
}

// Reads and writes reach the class device only as news of what the block
// layer already did: they succeed at once, unless the disk is gone.
NTSTATUS ClassReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  const ClassExtension* ext = ClassOf(device);
  // Gone either through the machine's own Leave or because the port found the unit gone on its
  // block device.
  if (ext->entry->gone || ext->port->UnitGone(ext->common.PathId, ext->common.TargetId, ext->common.Lun)) {
    return CompleteWith(irp, STATUS_NO_SUCH_DEVICE, 0);
  }
  // Read and Write parameters share one layout, so Read.Length is also the length of a write; the
  // full length is reported as transferred.
  return CompleteWith(irp, STATUS_SUCCESS, IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length);
}

// An activity request is the machine's own: freed here.
NTSTATUS ActivityDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  // Freed before the count drops, so once ActivityOutstanding reads zero no activity request is
  // still allocated.
  IoFreeIrp(irp);
  --static_cast<LinuxMachine::Entry*>(context)->activity;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Returns the descriptor, or the negative errno of the read-only attempt when both opens fail;
// Build turns it back into text with strerror(-fd).
int OpenBlockDevice(const std::filesystem::path& device) {
  // Write access lets MODE SELECT through the kernel's command filter; a
  // read-only node still serves the rest.
  int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

LinuxMachine::LinuxMachine(MachineOptions options) : options_(std::move(options)) {
  // Entries not set here keep the kernel's default, which fails the request.
  portDriver_ = CreateDriverObject("\\Driver\\ScsiPort");
  portDriver_->MajorFunction[IRP_MJ_SCSI] = PortScsi;
  portDriver_->MajorFunction[IRP_MJ_CREATE] = Succeed;
  portDriver_->MajorFunction[IRP_MJ_CLOSE] = Succeed;
  diskDriver_ = CreateDriverObject("\\Driver\\Disk");
  diskDriver_->MajorFunction[IRP_MJ_CREATE] = Succeed;
  diskDriver_->MajorFunction[IRP_MJ_CLOSE] = Succeed;
  diskDriver_->MajorFunction[IRP_MJ_READ] = ClassReadWrite;
  diskDriver_->MajorFunction[IRP_MJ_WRITE] = ClassReadWrite;
  diskDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ClassDeviceControl;
  diskDriver_->MajorFunction[IRP_MJ_SCSI] = ClassScsi;
  diskDriver_->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = Succeed;
  diskDriver_->MajorFunction[IRP_MJ_SHUTDOWN] = Succeed;

  // The device map describes this boot only: nothing of an earlier one stays.
  std::shared_ptr<registry::Hive> hive = registry::MachineHive();
  // The recursive delete removes the port keys of an earlier run; the Scsi key is made again just
  // after, so PortFor can add its subkeys.
  if (hive != nullptr) hive->DeleteKey(registry::Hive::kRootKey, "Hardware\\DeviceMap\\Scsi", true);
  std::u16string scsi = Widen("Scsi");
  RtlCreateRegistryKey(RTL_REGISTRY_DEVICEMAP, scsi.data());

  // The unnamed clock device only owns the timer; without a timer no pass ever runs and the disk
  // set stays as built here.
  if (IoCreateDevice(portDriver_, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &clockDevice_) == STATUS_SUCCESS) {
    clockDevice_->Flags &= ~DO_DEVICE_INITIALIZING;
    if (!NT_SUCCESS(IoInitializeTimer(clockDevice_, TimerRoutine, this))) {
      Say(3, "no timer for the machine: disks are not watched for activity or hot plug");
      IoDeleteDevice(clockDevice_);
      clockDevice_ = nullptr;
    }
  }

  // Build changes the entries, ports and refusals that passes read under this lock.
  std::lock_guard passLock(passMutex_);
  for (const DiskInfo& info : ScanDisks(options_.sysRoot)) Build(info);
}

LinuxMachine::~LinuxMachine() {
  // Stop halts the timer and waits for a running pass before the ports are released.
  Stop();
  ports_.clear();
}

void LinuxMachine::Say(int priority, const std::string& line) {
  if (options_.log) options_.log(priority, line);
}

HostPort* LinuxMachine::PortFor(unsigned host) {
  auto it = ports_.find(host);
  if (it != ports_.end()) return it->second.get();
  // A missing log is replaced by one that drops every line, so the port can always call its log.
  auto port = std::make_unique<HostPort>(host, options_.sgIo, options_.log ? options_.log : MachineLog([](int, const std::string&) {}));
  UnicodeName name(Format("\\Device\\ScsiPort%u", host).c_str());
  PDEVICE_OBJECT device = nullptr;
  // On failure the new HostPort is destroyed on return and ports_ is unchanged, so a later call
  // tries again.
  if (IoCreateDevice(portDriver_, sizeof(PortExtension), name.get(), FILE_DEVICE_CONTROLLER, 0, FALSE, &device) !=
      STATUS_SUCCESS) {
    return nullptr;
  }
  // The port and its device point at each other: the extension for PortScsi, port->device for the
  // class devices' PortDeviceObject and StackSize.
  static_cast<PortExtension*>(device->DeviceExtension)->port = port.get();
  port->device = device;
  device->Flags &= ~DO_DEVICE_INITIALIZING;

  std::u16string path = Widen(Format("Scsi\\Scsi Port %u", host).c_str());
  RtlCreateRegistryKey(RTL_REGISTRY_DEVICEMAP, path.data());
  ULONG ioAddress = kPortIoAddressBase + host;
  std::u16string value = Widen("IOAddress");
  RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, path.c_str(), value.c_str(), REG_DWORD, &ioAddress,
                        sizeof ioAddress);
  PCONFIGURATION_INFORMATION config = IoGetConfigurationInformation();
  // One past the highest host number seen, not the number of ports: hosts 0 and 3 give 4.
  config->ScsiPortCount = std::max<ULONG>(config->ScsiPortCount, host + 1);
  HostPort* raw = port.get();
  ports_[host] = std::move(port);
  return raw;
}

bool LinuxMachine::Build(const DiskInfo& info) {
  const std::string addressText = AddressText(info.address);
  const std::string label = addressText + " (" + info.blockName + ")";
  // A refusal is logged only when its reason differs from the last one given for this address, so
  // a disk refused every pass for the same reason is reported once.
  auto refuse = [&](const std::string& reason) {
    std::string& said = refusedBefore_[addressText];
    if (said != reason) Say(4, label + ": left unmanaged: " + reason);
    said = reason;
    return false;
  };
  const linux_scsi::ScsiDeviceAddress& a = info.address;
  // Each part is later narrowed to a UCHAR and packed into one byte by PackAddress.
  if (a.host > 255 || a.channel > 255 || a.target > 255 || a.lun > 255) {
    return refuse("its address does not fit a SCSI address of the driver (each part at most 255)");
  }
  const linux_scsi::RestartResult restart = linux_scsi::AllowRestart(options_.sysRoot, a);
  if (restart.setting != linux_scsi::RestartSetting::Allowed) {
    return refuse("the kernel cannot be told to restart it on demand (" +
                  (restart.problem.empty() ? std::string("no scsi_disk") : restart.problem) + ")");
  }
  // options_.open answers a descriptor or a negative errno, as OpenBlockDevice does.
  const int fd = options_.open(options_.devRoot / info.blockName);
  if (fd < 0) {
    return refuse("cannot open " + (options_.devRoot / info.blockName).string() + ": " + std::strerror(-fd));
  }
  HostPort* port = PortFor(a.host);
  if (port == nullptr) {
    ::close(fd);
    return refuse("no port device for its host");
  }
  // Success clears the remembered reason, so a later refusal of the same address is logged again.
  refusedBefore_.erase(addressText);

  auto entry = std::make_unique<Entry>();
  entry->label = label;
  Disk& disk = entry->disk;
  // Numbers are never reused: a disk that leaves and comes back gets a new one.
  disk.number = nextNumber_++;
  disk.address = a;
  disk.blockName = info.blockName;
  disk.removable = info.removable;
  port->AddUnit(static_cast<UCHAR>(a.channel), static_cast<UCHAR>(a.target), static_cast<UCHAR>(a.lun), fd, label,
                info.ata);

  struct Extent {
    unsigned number;
    std::string name;
    std::uint64_t start, sectors;
  };
  // Extent 0 is the whole disk, starting at sector 0, with an empty name.
  std::vector<Extent> extents{{0, "", 0, info.sectors}};
  for (const PartitionInfo& p : info.partitions) extents.push_back({p.number, p.name, p.startSector, p.sectors});
  for (const Extent& extent : extents) {
    UnicodeName name(Format("\\Device\\Harddisk%u\\Partition%u", disk.number, extent.number).c_str());
    PDEVICE_OBJECT device = nullptr;
    if (IoCreateDevice(diskDriver_, sizeof(ClassExtension), name.get(), FILE_DEVICE_DISK,
                       disk.removable ? FILE_REMOVABLE_MEDIA : 0, FALSE, &device) != STATUS_SUCCESS) {
      // An extent whose device cannot be made is skipped together with its stat file and counters,
      // keeping statFiles and last aligned with disk.partitions.
      continue;
    }
    // Reads and writes for this device describe their buffers with MDLs; clearing
    // DO_DEVICE_INITIALIZING marks the device set up.
    device->Flags = (device->Flags | DO_DIRECT_IO) & ~DO_DEVICE_INITIALIZING;
    // One location more than the port needs, used by ClassScsi's pass-down.
    device->StackSize = static_cast<CCHAR>(port->device->StackSize + 1);
    device->SectorSize = info.logicalBlockSize;
    ClassExtension* ext = ClassOf(device);
    ext->entry = entry.get();
    ext->port = port;
    ext->common.DeviceObject = device;
    ext->common.PortDeviceObject = port->device;
    ext->common.PortNumber = static_cast<UCHAR>(a.host);
    ext->common.PathId = static_cast<UCHAR>(a.channel);
    ext->common.TargetId = static_cast<UCHAR>(a.target);
    ext->common.Lun = static_cast<UCHAR>(a.lun);
    ext->common.DiskNumber = disk.number;
    ext->common.PartitionNumber = extent.number;
    ext->common.BytesPerSector = info.logicalBlockSize;
    // Start and length are counted in 512-byte units whatever the logical block size: a partition
    // at sector 2048 of 409600 sectors starts at 1048576 bytes and is 209715200 bytes long.
    ext->common.StartingOffset.QuadPart = static_cast<LONGLONG>(extent.start * 512);
    ext->common.PartitionLength.QuadPart = static_cast<LONGLONG>(extent.sectors * 512);
    disk.partitions.push_back(device);
    disk.partitionNames.push_back(extent.name);
    entry->statFiles.push_back(extent.number == 0 ? DiskStatFile(options_.sysRoot, info.blockName)
                                                  : PartitionStatFile(options_.sysRoot, info.blockName, extent.name));
    // The first counters are read now, so the first pass reports only I/O done after the disk is
    // built.
    entry->last.push_back(ReadCounters(entry->statFiles.back()));
  }
  // As numbers are never reused, this counts every number given out, gone disks included.
  IoGetConfigurationInformation()->DiskCount = nextNumber_;
  {
    std::lock_guard lock(mutex_);
    // BlockName reads names_ under mutex_ alone, not under passMutex_.
    names_[PackAddress(a.host, a.channel, a.target, a.lun)] = info.blockName;
  }
  Say(6, label + ": disk " + std::to_string(disk.number) + ", " + std::to_string(info.partitions.size()) +
             " partition" + (info.partitions.size() == 1 ? "" : "s") +
             (info.ata ? ", an ATA disk behind libata (its power state read with CHECK POWER MODE)"
                       : ", restarted by the kernel on demand"));
  entries_.push_back(std::move(entry));
  return true;
}

void LinuxMachine::Start(DiskListener* listener) {
  {
    std::lock_guard passLock(passMutex_);
    // Taken under passMutex_ so the listener does not change while a pass is using it.
    listener_ = listener;
  }
  // Passes begin only after the listener is set.
  if (clockDevice_ != nullptr) IoStartTimer(clockDevice_);
}

void LinuxMachine::Stop() {
  // The timer stops first; the lock then waits for a running pass, and after it no pass reaches
  // the listener.
  if (clockDevice_ != nullptr) IoStopTimer(clockDevice_);
  std::lock_guard passLock(passMutex_);
  listener_ = nullptr;
}

void LinuxMachine::TimerRoutine(PDEVICE_OBJECT, PVOID context) {
  auto* machine = static_cast<LinuxMachine*>(context);
  {
    std::lock_guard lock(machine->mutex_);
    // At most one pass work item is queued; ticks while one waits are dropped.
    if (machine->passQueued_) return;
    machine->passQueued_ = true;
  }
  // The one passItem_ is reused for every pass; the flag above keeps it from being queued twice at
  // once.
  ExInitializeWorkItem(&machine->passItem_, PassRoutine, machine);
  ExQueueWorkItem(&machine->passItem_, DelayedWorkQueue);
}

void LinuxMachine::PassRoutine(PVOID context) {
  auto* machine = static_cast<LinuxMachine*>(context);
  {
    std::lock_guard lock(machine->mutex_);
    // Cleared before the pass runs, so a tick during a long pass queues the next one; passes still
    // run one at a time under passMutex_.
    machine->passQueued_ = false;
  }
  machine->Pass();
}

void LinuxMachine::Leave(Entry& entry) {
  entry.gone = true;
  // Removal waits at least until the next pass, giving the listener one pass between DiskLeaving
  // and DiskReleased.
  entry.leftAtPass = passCount_;
  const auto& a = entry.disk.address;
  if (HostPort* port = PortFor(a.host)) {
    // From now on the class devices also answer reads and writes with STATUS_NO_SUCH_DEVICE
    // through the port's check.
    port->MarkUnitGone(static_cast<UCHAR>(a.channel), static_cast<UCHAR>(a.target), static_cast<UCHAR>(a.lun));
  }
  {
    std::lock_guard lock(mutex_);
    // BlockName answers an empty string for this address from here on.
    names_.erase(PackAddress(a.host, a.channel, a.target, a.lun));
  }
  Say(5, entry.label + ": gone; disk " + std::to_string(entry.disk.number) + " is taken down");
  if (listener_ != nullptr) listener_->DiskLeaving(entry.disk.number);
}

void LinuxMachine::SendActivity(Entry& entry) {
  // Partition I/O shows in the disk's counters too: what the partitions'
  // own stacks were told of is taken off the disk's share.
  std::uint64_t toldReads = 0, toldWrites = 0;
  std::uint64_t diskReads = 0, diskWrites = 0;
  // Each request is one sector at offset 0, sent to the top of the class device's stack, owned by
  // the machine and freed by ActivityDone.
  auto send = [&](PDEVICE_OBJECT classDevice, UCHAR major) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(classDevice);
    // The top's StackSize gives a location for every driver from the top down to the class device.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) return;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->Parameters.Read.Length = classDevice->SectorSize;
    next->Parameters.Read.ByteOffset.QuadPart = 0;
    IoSetCompletionRoutine(irp, ActivityDone, &entry, TRUE, TRUE, TRUE);
    // Counted before the call, since the completion routine can run and decrement inside
    // IofCallDriver.
    ++entry.activity;
    IofCallDriver(top, irp);
  };
  for (std::size_t k = 0; k < entry.statFiles.size(); ++k) {
    std::optional<IoCounters> now = ReadCounters(entry.statFiles[k]);
    std::optional<IoCounters> before = entry.last[k];
    entry.last[k] = now;
    // Without both readings (the stat file unreadable now or last pass) no difference is taken; a
    // counter that went down counts as 0.
    if (!now || !before) continue;
    const std::uint64_t reads = now->reads > before->reads ? now->reads - before->reads : 0;
    const std::uint64_t writes = now->writes > before->writes ? now->writes - before->writes : 0;
    // The disk's own counters include its partitions' I/O, so they are only kept here and weighed
    // after the loop.
    if (k == 0) {
      diskReads = reads;
      diskWrites = writes;
      continue;
    }
    PDEVICE_OBJECT device = entry.disk.partitions[k];
    // A partition nobody filters is news for the whole disk's stack.
    if (device->AttachedDevice == nullptr) continue;
    if (reads != 0) send(device, IRP_MJ_READ);
    if (writes != 0) send(device, IRP_MJ_WRITE);
    toldReads += reads;
    toldWrites += writes;
  }
  // If the disk read 10 and filtered partitions were told of 4, the whole disk's stack gets one
  // read. Each device gets at most one request of each kind per pass, however many I/Os there
  // were.
  if (diskReads > toldReads) send(entry.disk.partitions[0], IRP_MJ_READ);
  if (diskWrites > toldWrites) send(entry.disk.partitions[0], IRP_MJ_WRITE);
}

void LinuxMachine::DeleteClassDevices(Entry& entry) {
  // The pointers are dropped too, so the entry holds no deleted device.
  for (PDEVICE_OBJECT device : entry.disk.partitions) IoDeleteDevice(device);
  entry.disk.partitions.clear();
}

void LinuxMachine::Pass() {
  std::lock_guard passLock(passMutex_);
  // Leave records this count, for the one-pass wait below.
  ++passCount_;
  const std::vector<DiskInfo> scan = ScanDisks(options_.sysRoot);
  // A disk is present only with the same address and the same block name; the same address under
  // another name counts as a different disk.
  auto present = [&](const Entry& entry) {
    return std::any_of(scan.begin(), scan.end(), [&](const DiskInfo& info) {
      return PackAddress(info.address.host, info.address.channel, info.address.target, info.address.lun) ==
                 PackAddress(entry.disk.address.host, entry.disk.address.channel, entry.disk.address.target,
                             entry.disk.address.lun) &&
             info.blockName == entry.disk.blockName;
    });
  };

  // Disks that went away, and those that went away earlier and may go now.
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = **it;
    const auto& a = entry.disk.address;
    if (!entry.gone) {
      HostPort* port = PortFor(a.host);
      // A disk whose block device says it is gone is taken down even while
      // sysfs still shows it; if it stays, it is found again as a new disk.
      if (!present(entry) || (port != nullptr && port->UnitGone(static_cast<UCHAR>(a.channel),
                                                                static_cast<UCHAR>(a.target),
                                                                static_cast<UCHAR>(a.lun)))) {
        Leave(entry);
      } else {
        SendActivity(entry);
        // Said once per entry, and the listener hears it once.
        if (!entry.refusalSaid && port != nullptr &&
            port->RefusesStartStop(static_cast<UCHAR>(a.channel), static_cast<UCHAR>(a.target),
                                   static_cast<UCHAR>(a.lun))) {
          entry.refusalSaid = true;
          Say(4, entry.label + ": left unmanaged: it refuses START STOP UNIT");
          if (listener_ != nullptr) listener_->DiskRefusesStartStop(entry.disk.number);
        }
      }
      ++it;
      continue;
    }
    // Left in this very pass: wait for the next one.
    if (entry.leftAtPass == passCount_) {
      ++it;
      continue;
    }
    HostPort* port = PortFor(a.host);
    const UCHAR path = static_cast<UCHAR>(a.channel), target = static_cast<UCHAR>(a.target),
                lun = static_cast<UCHAR>(a.lun);
    // The unit's requests still outstanding at the port go to the listener; while it answers false
    // the entry stays.
    const ULONG atPort = port != nullptr ? port->Outstanding(path, target, lun) : 0;
    if (listener_ != nullptr && !listener_->DiskReleased(entry.disk.number, atPort)) {
      ++it;
      continue;
    }
    const bool attached = std::any_of(entry.disk.partitions.begin(), entry.disk.partitions.end(),
                                      [](PDEVICE_OBJECT d) { return d->AttachedDevice != nullptr; });
    // Removal also waits for every filter to detach, every activity request to finish and the port
    // to reap the unit; any of these failing keeps the entry for a later pass.
    if (attached || entry.activity != 0 || (port != nullptr && !port->ReapUnit(path, target, lun))) {
      ++it;
      continue;
    }
    DeleteClassDevices(entry);
    Say(6, entry.label + ": disk " + std::to_string(entry.disk.number) + " removed");
    it = entries_.erase(it);
  }

  // Disks that came. One whose address is still being taken down waits.
  for (const DiskInfo& info : scan) {
    const std::uint32_t key =
        PackAddress(info.address.host, info.address.channel, info.address.target, info.address.lun);
    // Any entry holding the address, gone ones included, makes the disk wait; it is built in the
    // pass after its old entry is removed.
    const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const std::unique_ptr<Entry>& e) {
      return PackAddress(e->disk.address.host, e->disk.address.channel, e->disk.address.target,
                         e->disk.address.lun) == key;
    });
    if (known) continue;
    if (!Build(info)) continue;
    Say(5, entries_.back()->label + ": appeared");
    if (listener_ != nullptr) listener_->DiskArrived(entries_.back()->disk.number);
  }
  // Refusals of disks no longer there are forgotten, so a disk that comes
  // back is told about again.
  for (auto it = refusedBefore_.begin(); it != refusedBefore_.end();) {
    // Keys are address texts, as refuse stores them.
    const bool there = std::any_of(scan.begin(), scan.end(),
                                   [&](const DiskInfo& info) { return AddressText(info.address) == it->first; });
    it = there ? std::next(it) : refusedBefore_.erase(it);
  }
}

std::vector<LinuxMachine::Disk> LinuxMachine::Disks() {
  std::lock_guard passLock(passMutex_);
  std::vector<Disk> disks;
  for (const auto& entry : entries_) {
    // Disks still being taken down are left out; the caller gets copies.
    if (!entry->gone) disks.push_back(entry->disk);
  }
  return disks;
}

std::string LinuxMachine::BlockName(UCHAR port, UCHAR pathId, UCHAR targetId, UCHAR lun) {
  std::lock_guard lock(mutex_);
  // Empty when no disk has this address, or its disk has left.
  auto it = names_.find(PackAddress(port, pathId, targetId, lun));
  return it == names_.end() ? std::string() : it->second;
}

std::size_t LinuxMachine::PortRequestsOutstanding() {
  std::lock_guard passLock(passMutex_);
  std::size_t n = 0;
  // Counts every host's port, whichever disks remain.
  for (const auto& [host, port] : ports_) n += port->Outstanding();
  return n;
}

std::size_t LinuxMachine::ActivityOutstanding() {
  std::lock_guard passLock(passMutex_);
  std::size_t n = 0;
  for (const auto& entry : entries_) n += entry->activity;
  return n;
}

}  // namespace qvl::kernel::real
