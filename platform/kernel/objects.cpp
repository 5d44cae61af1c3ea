// Driver objects, device objects, the name space and attachment.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/kernel/internal.h"
#include "platform/kernel/sharded_table.h"
#include "platform/kernel/io.h"

using qvl::kernel::ReportRule;
using qvl::kernel::Rule;
using qvl::kernel::internal::Describe;
using qvl::kernel::internal::DeviceState;

namespace {

constexpr CSHORT kTypeDriver = 4;
constexpr CSHORT kTypeDevice = 3;
constexpr CSHORT kTypeFile = 5;
// A name may pass through at most this many lookups before it must reach a device.
constexpr int kMaxLinkDepth = 8;
constexpr std::size_t kCacheLine = 64;

// Kept for every device ever created, including deleted ones, so a second delete or a stale
// pointer can be told apart from a pointer that was never a device.
struct DeviceRecord {
  std::string name;              // as given; "" when unnamed
  PDEVICE_OBJECT attachedTo = nullptr;
  bool deleted = false;
};

struct DriverRecord {
  std::unique_ptr<DRIVER_OBJECT> object;
  std::u16string name;
};

// All driver, device, name, link and file state, guarded by the single mutex.
struct Objects {
  std::mutex mutex;
  std::vector<DriverRecord> drivers;
  std::unordered_map<PDEVICE_OBJECT, DeviceRecord> devices;  // live and deleted
  std::map<std::string, PDEVICE_OBJECT> names;               // key: NameKey
  std::map<std::string, std::string> links;                  // key: NameKey -> target as given
  std::set<PFILE_OBJECT> files;
  CONFIGURATION_INFORMATION configuration{};
};

// Allocated once and never destroyed, so it stays usable for code that runs during static
// destruction.
Objects& TheObjects() {
  static Objects* objects = new Objects;
  return *objects;
}

// Whether a device is live or deleted, copied out of the records above so
// that every request sent can ask without taking the objects' lock. Written
// with that lock held, read without it.
struct DeviceStateShard {
  std::unordered_map<PDEVICE_OBJECT, bool> deleted;
};
using DeviceStates = qvl::kernel::internal::ShardedTable<DeviceStateShard>;

DeviceStates& TheDeviceStates() {
  static DeviceStates* states = new DeviceStates;
  return *states;
}

// Moves after every change of any device's state, once the change is in
// the table: an answer read from the table after seeing a generation is at
// least as new as that generation.
using qvl::kernel::internal::g_deviceStatesGeneration;

// The release order means a reader that sees the new generation also sees the table write made
// before it.
void DeviceStatesChanged() { g_deviceStatesGeneration.fetch_add(1, std::memory_order_release); }

// The shard write is finished and its lock dropped before the generation moves, which keeps the
// rule stated above the generation.
void SetDeviceDeleted(PDEVICE_OBJECT device, bool deleted) {
  {
    auto& shard = TheDeviceStates().Of(device);
    std::lock_guard lock(shard.mutex);
    shard.deleted[device] = deleted;
  }
  DeviceStatesChanged();
}

// Names compare without case; "\??\" is the short form of "\DosDevices\".
std::string NameKey(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.rfind("\\??\\", 0) == 0) name = "\\DOSDEVICES\\" + name.substr(4);
  return name;
}

// The device a name (or a chain of links) leads to. Caller holds the mutex.
PDEVICE_OBJECT ResolveLocked(Objects& o, const std::string& name) {
  // A device name wins over a link of the same key. For a link A→B where B names a device, depth 0
  // follows A and depth 1 finds B; a chain longer than kMaxLinkDepth, or a loop, gives null.
  std::string key = NameKey(name);
  for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
    auto dev = o.names.find(key);
    if (dev != o.names.end()) return dev->second;
    auto link = o.links.find(key);
    if (link == o.links.end()) return nullptr;
    key = NameKey(link->second);
  }
  return nullptr;
}

// Follows AttachedDevice up to the device that has nothing on top of it.
PDEVICE_OBJECT TopLocked(PDEVICE_OBJECT device) {
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

bool IsLiveLocked(Objects& o, PDEVICE_OBJECT device) {
  auto it = o.devices.find(device);
  return it != o.devices.end() && !it->second.deleted;
}

}  // namespace

// The checks run in a fixed order: level, driver object, injected fault, then a name collision
// against both device names and link names. A failure leaves *deviceObject null.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                        PUNICODE_STRING deviceName, DEVICE_TYPE deviceType,
                        ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject) {
  *deviceObject = nullptr;
  if (!qvl::kernel::internal::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice")) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (driverObject == nullptr) {
    ReportRule(Rule::kBadArgument, "IoCreateDevice without a driver object");
    return STATUS_INVALID_PARAMETER;
  }
  if (qvl::kernel::internal::TakeFault(qvl::kernel::Fault::kDeviceCreation)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::string name = deviceName != nullptr ? qvl::kernel::Narrow(*deviceName) : "";
  Objects& o = TheObjects();
  std::lock_guard lock(o.mutex);
  if (!name.empty() && (o.names.count(NameKey(name)) || o.links.count(NameKey(name)))) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  // The extension follows the object, as on the real system, and starts zeroed.
  const std::size_t objectSize = (sizeof(DEVICE_OBJECT) + 15) / 16 * 16;
  // Each device on cache lines of its own: the devices of two disks are
  // worked on by different threads at once, and a driver's extension holds
  // the locks and counters that every request writes.
  const std::size_t lines = (objectSize + deviceExtensionSize + kCacheLine - 1) / kCacheLine * kCacheLine;
  // aligned_alloc needs a size that is a multiple of the alignment, which the rounding above
  // gives. For example, an object of 336 bytes with a 100-byte extension gives 436 bytes, which
  // rounds up to 448.
  auto* device = static_cast<PDEVICE_OBJECT>(std::aligned_alloc(kCacheLine, lines));
  if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroes the padding too, so the extension starts out all zeros.
  std::memset(device, 0, lines);
  device->Type = kTypeDevice;
  // Records the object plus the extension, without the padding that rounds up to a cache line.
  device->Size = static_cast<USHORT>(objectSize + deviceExtensionSize);
  device->DriverObject = driverObject;
  // The new device goes at the front of the driver's singly linked device list.
  device->NextDevice = driverObject->DeviceObject;
  driverObject->DeviceObject = device;
  // Still being set up: the creating driver clears the flag when the device
  // is ready, and whoever walks a driver's devices skips it until then.
  device->Flags = (exclusive ? DO_EXCLUSIVE : 0) | DO_DEVICE_INITIALIZING;
  device->Characteristics = deviceCharacteristics;
  // With an extension size of zero, DeviceExtension is null rather than pointing past the object.
  device->DeviceExtension = deviceExtensionSize ? reinterpret_cast<char*>(device) + objectSize : nullptr;
  device->DeviceType = deviceType;
  device->StackSize = 1;
  device->AlignmentRequirement = FILE_BYTE_ALIGNMENT;
  o.devices[device] = DeviceRecord{name};
  // The device is marked live in the lock-free table before the caller can obtain the pointer.
  SetDeviceDeleted(device, false);
  if (!name.empty()) o.names[NameKey(name)] = device;
  *deviceObject = device;
  return STATUS_SUCCESS;
}

// An unknown pointer or a second delete is only reported. The record and the memory stay until
// ResetObjects, which is what lets a second delete be recognised.
void IoDeleteDevice(PDEVICE_OBJECT device) {
  Objects& o = TheObjects();
  {
    std::unique_lock lock(o.mutex);
    auto it = o.devices.find(device);
    if (it == o.devices.end() || it->second.deleted) {
      lock.unlock();
      ReportRule(Rule::kBadArgument, "IoDeleteDevice of " + Describe(device) +
                                         (it == o.devices.end() ? ", not a device" : ", deleted before"));
      return;
    }
    DeviceRecord& record = it->second;
    if (record.attachedTo != nullptr) {
      // Detach so the stack below stays usable; the rule is still broken.
      record.attachedTo->AttachedDevice = nullptr;
      record.attachedTo = nullptr;
      // The rule is reported with the lock released, and the lock is taken again before unlinking
      // goes on.
      lock.unlock();
      ReportRule(Rule::kDeviceDeletedWhileAttached, "IoDeleteDevice of " + Describe(device));
      lock.lock();
    }
    // Walks a pointer to each link, so removing the head of the list needs no special case.
    for (PDEVICE_OBJECT* p = &device->DriverObject->DeviceObject; *p != nullptr; p = &(*p)->NextDevice) {
      if (*p == device) {
        *p = device->NextDevice;
        break;
      }
    }
    // Frees the name for a new device. Links that named it stay, and they resolve to nothing until
    // something takes the name again.
    if (!record.name.empty()) o.names.erase(NameKey(record.name));
    record.deleted = true;
    SetDeviceDeleted(device, true);
  }
  // Called after the objects' lock is released.
  qvl::kernel::internal::DropTimer(device);
}

// The target is stored as text and is not checked, so a link may be made before its device exists
// and is resolved only at lookup.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName) {
  if (qvl::kernel::internal::TakeFault(qvl::kernel::Fault::kSymbolicLink)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::string link = qvl::kernel::Narrow(*symbolicLinkName);
  std::string target = qvl::kernel::Narrow(*deviceName);
  if (link.empty()) return STATUS_OBJECT_NAME_INVALID;
  Objects& o = TheObjects();
  std::lock_guard lock(o.mutex);
  std::string key = NameKey(link);
  // A link name may not repeat an existing link or a device name.
  if (o.links.count(key) || o.names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  o.links[key] = target;
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName) {
  Objects& o = TheObjects();
  std::lock_guard lock(o.mutex);
  return o.links.erase(NameKey(qvl::kernel::Narrow(*symbolicLinkName))) ? STATUS_SUCCESS
                                                                        : STATUS_OBJECT_NAME_NOT_FOUND;
}

// The file object refers to the named device, and that device's count is raised, while the device
// handed back is the top of its stack.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK, PFILE_OBJECT* fileObject,
                                  PDEVICE_OBJECT* deviceObject) {
  *fileObject = nullptr;
  *deviceObject = nullptr;
  if (!qvl::kernel::internal::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceObjectPointer")) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  Objects& o = TheObjects();
  std::lock_guard lock(o.mutex);
  PDEVICE_OBJECT named = ResolveLocked(o, qvl::kernel::Narrow(*objectName));
  if (named == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* file = new FILE_OBJECT{kTypeFile, sizeof(FILE_OBJECT), named};
  o.files.insert(file);
  ++named->ReferenceCount;
  *fileObject = file;
  *deviceObject = TopLocked(named);
  return STATUS_SUCCESS;
}

// Tries the pointer first as a file object from IoGetDeviceObjectPointer, then as a device with a
// positive count; anything else is reported, not freed.
void ObfDereferenceObject(PVOID object) {
  Objects& o = TheObjects();
  std::unique_lock lock(o.mutex);
  auto* file = static_cast<PFILE_OBJECT>(object);
  if (o.files.erase(file)) {
    --file->DeviceObject->ReferenceCount;
    delete file;
    return;
  }
  auto* device = static_cast<PDEVICE_OBJECT>(object);
  if (o.devices.count(device) && device->ReferenceCount > 0) {
    --device->ReferenceCount;
    return;
  }
  lock.unlock();
  ReportRule(Rule::kBadArgument, "ObfDereferenceObject of " + Describe(object) +
                                     ", not a referenced object");
}

namespace {

// Guards only the observer, so it can be swapped without touching the objects' lock.
std::mutex g_attachObserverMutex;
std::function<void(PDEVICE_OBJECT, PDEVICE_OBJECT)> g_attachObserver;

// Puts `source` on top of `target`'s stack. Everything a reader of the stack
// takes from the source (its stack size, alignment and sector size, and the
// device it sits on, written to *attachedTo) is in place before the source
// becomes reachable. Caller holds the mutex; false for a broken rule.
bool AttachLocked(Objects& o, PDEVICE_OBJECT source, PDEVICE_OBJECT target, PDEVICE_OBJECT* attachedTo) {
  // The source must be live, the target must be live, and the source may not already sit on
  // another device.
  if (!IsLiveLocked(o, source) || !IsLiveLocked(o, target) || o.devices[source].attachedTo != nullptr) {
    return false;
  }
  // Attaches to the current top of the target's stack, not to the target itself.
  PDEVICE_OBJECT top = TopLocked(target);
  // One more than the device below: a source put on a lone device with StackSize 1 gets 2.
  source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  source->AlignmentRequirement = top->AlignmentRequirement;
  source->SectorSize = top->SectorSize;
  *attachedTo = top;
  o.devices[source].attachedTo = top;
  // From here on the source is reachable.
  top->AttachedDevice = source;
  return true;
}

// The observer is copied under its own mutex and then called with neither lock held.
void TellAttachment(PDEVICE_OBJECT source, PDEVICE_OBJECT top) {
  std::function<void(PDEVICE_OBJECT, PDEVICE_OBJECT)> observer;
  {
    std::lock_guard lock(g_attachObserverMutex);
    observer = g_attachObserver;
  }
  if (observer) observer(source, top);
}

}  // namespace

// Returns the device the source now sits on, or null after a broken rule.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice) {
  if (!qvl::kernel::internal::RequireIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack")) {
    return nullptr;
  }
  Objects& o = TheObjects();
  PDEVICE_OBJECT top = nullptr;
  {
    std::unique_lock lock(o.mutex);
    if (!AttachLocked(o, sourceDevice, targetDevice, &top)) {
      lock.unlock();
      ReportRule(Rule::kBadArgument, "attaching " + Describe(sourceDevice) + " to " +
                                         Describe(targetDevice));
      return nullptr;
    }
  }
  TellAttachment(sourceDevice, top);
  return top;
}

NTSTATUS IoAttachDevice(PDEVICE_OBJECT sourceDevice, PUNICODE_STRING targetDevice,
                        PDEVICE_OBJECT* attachedDevice) {
  *attachedDevice = nullptr;
  if (!qvl::kernel::internal::RequireIrqlAtMost(PASSIVE_LEVEL, "IoAttachDevice")) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  Objects& o = TheObjects();
  PDEVICE_OBJECT top = nullptr;
  {
    std::unique_lock lock(o.mutex);
    // The name is resolved and attached to in one step, so the stack
    // cannot change in between.
    PDEVICE_OBJECT named = ResolveLocked(o, qvl::kernel::Narrow(*targetDevice));
    if (named == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!AttachLocked(o, sourceDevice, named, attachedDevice)) {
      lock.unlock();
      ReportRule(Rule::kBadArgument, "attaching " + Describe(sourceDevice) + " to " + Describe(named));
      return STATUS_INVALID_PARAMETER;
    }
    top = *attachedDevice;
  }
  TellAttachment(sourceDevice, top);
  return STATUS_SUCCESS;
}

// Detaches whatever sits directly on the target device and clears that device's attachedTo record.
void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
  Objects& o = TheObjects();
  std::unique_lock lock(o.mutex);
  PDEVICE_OBJECT source = targetDevice->AttachedDevice;
  // A target with nothing attached, or with an unknown device attached, is only reported.
  if (source == nullptr || !o.devices.count(source)) {
    lock.unlock();
    ReportRule(Rule::kBadArgument, "IoDetachDevice of " + Describe(targetDevice) +
                                       ", nothing attached");
    return;
  }
  targetDevice->AttachedDevice = nullptr;
  o.devices[source].attachedTo = nullptr;
}

// Read under the lock, so the walk does not race an attach or detach.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject) {
  Objects& o = TheObjects();
  std::lock_guard lock(o.mutex);
  return TopLocked(deviceObject);
}

PCONFIGURATION_INFORMATION IoGetConfigurationInformation() { return &TheObjects().configuration; }

namespace qvl::kernel {

// Passing nullptr removes the observer, as ResetObjects does.
void SetAttachmentObserver(std::function<void(PDEVICE_OBJECT, PDEVICE_OBJECT)> observer) {
  std::lock_guard lock(g_attachObserverMutex);
  g_attachObserver = std::move(observer);
}

// string_ points into text_ and is only valid while this object lives.
UnicodeName::UnicodeName(const char* text) : text_(Widen(text)) {
  RtlInitUnicodeString(&string_, text_.c_str());
}

PDRIVER_OBJECT CreateDriverObject(const char* name) {
  Objects& o = TheObjects();
  std::lock_guard lock(o.mutex);
  DriverRecord record{std::make_unique<DRIVER_OBJECT>(), Widen(name)};
  DRIVER_OBJECT* driver = record.object.get();
  *driver = DRIVER_OBJECT{};
  driver->Type = kTypeDriver;
  driver->Size = sizeof(DRIVER_OBJECT);
  // Every major function starts at the default dispatch until the driver fills in its own.
  for (auto& entry : driver->MajorFunction) entry = internal::DefaultDispatch;
  o.drivers.push_back(std::move(record));
  // Set after the record is moved into the list, so it points at the stored name and not at the
  // moved-from local record.
  RtlInitUnicodeString(&driver->DriverName, o.drivers.back().name.c_str());
  return driver;
}

// Resolves links as IoGetDeviceObjectPointer does, but returns the named device, not the top of
// its stack.
PDEVICE_OBJECT FindNamedDevice(const char* name) {
  Objects& o = TheObjects();
  std::lock_guard lock(o.mutex);
  return ResolveLocked(o, name);
}

// Also answers for deleted devices, whose records remain; an unknown pointer or an unnamed device
// gives "".
std::string DeviceName(PDEVICE_OBJECT deviceObject) {
  Objects& o = TheObjects();
  std::lock_guard lock(o.mutex);
  auto it = o.devices.find(deviceObject);
  return it == o.devices.end() ? "" : it->second.name;
}

// Returns the target as stored, not resolved; "" when there is no such link.
std::string SymbolicLinkTarget(const char* linkName) {
  Objects& o = TheObjects();
  std::lock_guard lock(o.mutex);
  auto it = o.links.find(NameKey(linkName));
  return it == o.links.end() ? "" : it->second;
}

// Counts only file objects from IoGetDeviceObjectPointer that have not been dereferenced.
std::size_t ReferencesOutstanding() {
  Objects& o = TheObjects();
  std::lock_guard lock(o.mutex);
  return o.files.size();
}

namespace internal {

std::atomic<std::uint64_t> g_deviceStatesGeneration{0};
// Each thread has its own table of 2^kSeenStateBits remembered answers.
thread_local std::array<SeenState, 1u << kSeenStateBits> t_seenStates{};

// A pointer that was never created reads as kUnknown. The answer is stored in `seen` with the
// generation the caller passes in.
DeviceState ReadDeviceState(DEVICE_OBJECT* device, std::uint64_t generation, SeenState& seen) {
  DeviceState state;
  {
    auto& shard = TheDeviceStates().Of(device);
    std::lock_guard lock(shard.mutex);
    auto it = shard.deleted.find(device);
    state = it == shard.deleted.end() ? DeviceState::kUnknown
            : it->second              ? DeviceState::kDeleted
                                      : DeviceState::kLive;
  }
  seen = SeenState{device, state, generation};
  return state;
}

void ResetObjects() {
  SetAttachmentObserver(nullptr);
  Objects& o = TheObjects();
  std::size_t leakedFiles;
  {
    std::lock_guard lock(o.mutex);
    leakedFiles = o.files.size();
    for (PFILE_OBJECT f : o.files) delete f;
    o.files.clear();
    // Frees the memory of every device, deleted ones included, since IoDeleteDevice keeps it.
    for (auto& [device, record] : o.devices) std::free(device);
    o.devices.clear();
    TheDeviceStates().ForEach([](DeviceStateShard& shard) { shard.deleted.clear(); });
    // Clearing the table is counted as a state change, so the generation moves as it does for any
    // other change.
    DeviceStatesChanged();
    o.names.clear();
    o.links.clear();
    o.drivers.clear();
    o.configuration = CONFIGURATION_INFORMATION{};
  }
  // Reported after the lock is released, with the count taken while it was held.
  if (leakedFiles != 0) {
    ReportRule(Rule::kReferenceLeaked,
               std::to_string(leakedFiles) + " file object(s) from IoGetDeviceObjectPointer");
  }
}

}  // namespace internal
}  // namespace qvl::kernel
