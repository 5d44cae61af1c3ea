// Request packets: allocation, stack locations, sending, completion,
// cancellation, buffer descriptions and the built requests.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/kernel/internal.h"
#include "platform/kernel/io.h"
#include "platform/kernel/quarantine.h"
#include "platform/kernel/sharded_table.h"

using qvl::kernel::Fault;
using qvl::kernel::ReportRule;
using qvl::kernel::Rule;
using qvl::kernel::internal::Describe;
using qvl::kernel::internal::RequireIrqlAtMost;

// A request passes through many services on its way down and back up,
// mostly on one thread. Each thread remembers the last few requests it
// found live (platform/kernel/io.h), so that while their shards stand the
// table need not be asked again.
namespace qvl::kernel::internal {
constinit std::atomic<std::uint64_t> g_noShard{1};
// Per-thread list of recently seen live requests, most recent first; each slot holds the request,
// its shard's generation counter and that counter's value when it was seen.
thread_local constinit std::array<SeenLive, kSeenLive> t_seenLive{};
}  // namespace qvl::kernel::internal

namespace {

// Type code written into every packet made by Allocate.
constexpr CSHORT kTypeIrp = 6;
constexpr CSHORT kTypeMdl = 8;

// kAllocated packets come from IoAllocateIrp and must be kept by their allocator's completion
// routine; kBuilt packets come from the build calls and are finished and freed by FinishBuilt.
enum class Origin { kAllocated, kBuilt };

// size is the whole calloc'ed packet, used when the packet is quarantined.
struct RequestRecord {
  Origin origin;
  std::size_t size;
  // Built buffered requests: the system buffer and where its answer goes.
  void* systemBuffer = nullptr;
  void* copyBackTo = nullptr;
  ULONG copyBackMax = 0;
};

// Requests and buffer descriptions are tracked in the shard of their
// address. A shard's quarantine keeps its recently freed requests.
struct RequestShard {
  // The packets whose addresses fall in this shard, keyed by address.
  std::unordered_map<PIRP, RequestRecord> live;
  // Up to 128 freed packets per shard; these let a late use be reported as use after free.
  qvl::kernel::internal::Quarantine freed{128};
  // Live buffer descriptions whose own addresses fall in this shard.
  std::unordered_set<PMDL> mdls;
};
using Requests = qvl::kernel::internal::ShardedTable<RequestShard>;

// Made when the library is loaded, before anything can send a request;
// never destroyed, since threads may still finish requests at exit.
Requests& g_requests = *new Requests;

Requests& TheRequests() { return g_requests; }

// The lock behind IoAcquireCancelSpinLock; ResetRequests sets it back to zero.
KSPIN_LOCK g_cancelLock = 0;

// The stack locations follow the packet header in the same allocation; location i is StackBase +
// i.
IO_STACK_LOCATION* StackBase(PIRP irp) { return reinterpret_cast<IO_STACK_LOCATION*>(irp + 1); }

using qvl::kernel::internal::SeenLiveHere;
using qvl::kernel::internal::SeenNextLocation;
using qvl::kernel::internal::kSeenLive;
using qvl::kernel::internal::t_seenLive;

// Caller holds the shard's mutex and found `irp` live in it.
void RememberLive(PIRP irp, const Requests::Locked& r) {
  unsigned last = 0;
  while (last + 1 < kSeenLive && t_seenLive[last].irp != irp) ++last;
  for (unsigned i = last; i > 0; --i) t_seenLive[i] = t_seenLive[i - 1];
  t_seenLive[0] = {irp, &r.generation, r.generation.load(std::memory_order_relaxed)};
}

// Same answer as CheckLive, but without reporting; used after a completion routine, where a
// missing packet is reported differently.
bool IsLive(PIRP irp) {
  if (SeenLiveHere(irp)) return true;
  auto& r = TheRequests().Of(irp);
  std::lock_guard lock(r.mutex);
  if (r.live.count(irp) == 0) return false;
  RememberLive(irp, r);
  return true;
}

// A quarantined address is a use after free; anything else is reported as not a request at all.
[[gnu::cold, gnu::noinline]] void ReportNotLive(PIRP irp, bool freed, const char* call) {
  ReportRule(freed ? Rule::kRequestUsedAfterFree : Rule::kBadArgument,
             std::string(call) + " on " + Describe(irp) + (freed ? "" : ", not a request"));
}

// CheckLive when this thread has not seen `irp` live in its shard's
// current generation: the table answers.
[[gnu::noinline]] bool CheckLiveInTable(PIRP irp, const char* call) {
  // Once a freed packet has left its shard's 128-entry quarantine, it is reported as not a
  // request.
  auto& r = TheRequests().Of(irp);
  std::unique_lock lock(r.mutex);
  if (r.live.count(irp)) {
    RememberLive(irp, r);
    return true;
  }
  bool freed = r.freed.Contains(irp);
  lock.unlock();
  ReportNotLive(irp, freed, call);
  return false;
}

// False (after reporting) when `irp` is not a live request.
inline bool CheckLive(PIRP irp, const char* call) { return SeenLiveHere(irp) || CheckLiveInTable(irp, call); }

// The level check of the services on the request path: this thread's level
// is read here, and the kernel's check (which reports) runs only when it is
// too high.
bool IrqlAtMost(KIRQL highest, const char* call) {
  return qvl::kernel::internal::t_irql <= highest || RequireIrqlAtMost(highest, call);
}

// The location below the current one; null (after reporting) when `irp` is
// not live or has none left.
[[gnu::cold, gnu::noinline]] void ReportNoLocation(PIRP irp, const char* call) {
  ReportRule(Rule::kNoStackLocation, std::string(call) + " on " + Describe(irp));
}

// CurrentLocation runs from 1 to StackCount + 1, and location n sits at StackBase + n - 1. With
// StackCount 3, a fresh packet has CurrentLocation 4, pointing one past the last location, and the
// next location is StackBase + 2. At 1 there is nothing below.
[[gnu::noinline]] PIO_STACK_LOCATION CheckedNextLocation(PIRP irp) {
  if (!CheckLive(irp, "IoGetNextIrpStackLocation")) return nullptr;
  if (irp->CurrentLocation <= 1) {
    ReportNoLocation(irp, "IoGetNextIrpStackLocation");
    return nullptr;
  }
  return irp->Tail.Overlay.CurrentStackLocation - 1;
}

PIO_STACK_LOCATION NextLocation(PIRP irp) {
  // A null from the inline lookup sends the call through the full checks.
  PIO_STACK_LOCATION next = SeenNextLocation(irp);
  return next != nullptr ? next : CheckedNextLocation(irp);
}

// A negative stack size is treated as zero. calloc zeroes every location, and CurrentLocation
// starts at StackCount + 1, which means no driver holds the packet yet. With stackSize 2, the size
// is sizeof(IRP) + 2 * sizeof(IO_STACK_LOCATION).
PIRP Allocate(CCHAR stackSize, Origin origin) {
  if (stackSize < 0) stackSize = 0;
  const std::size_t size = sizeof(IRP) + static_cast<std::size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
  auto* irp = static_cast<PIRP>(std::calloc(1, size));
  if (irp == nullptr) return nullptr;
  irp->Type = kTypeIrp;
  irp->Size = static_cast<USHORT>(size);
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = StackBase(irp) + stackSize;
  auto& r = TheRequests().Of(irp);
  std::lock_guard lock(r.mutex);
  r.live[irp] = RequestRecord{origin, size};
  r.Changed();
  // The new packet is remembered on this thread, so the services that follow here can skip the
  // table.
  RememberLive(irp, r);
  return irp;
}

// The caller must already have found irp live. The system buffer is freed here with the record,
// and the packet goes into quarantine with its full size.
void Free(PIRP irp) {
  auto& r = TheRequests().Of(irp);
  std::lock_guard lock(r.mutex);
  auto it = r.live.find(irp);
  std::size_t size = it->second.size;
  std::free(it->second.systemBuffer);
  r.live.erase(it);
  r.Changed();
  r.freed.Add(irp, size);
}

// Runs a routine and puts this thread back at the level it was called at
// if the routine did not.
template <typename Call>
auto AtSameIrql(const char* what, Call call) {
  using qvl::kernel::internal::t_irql;
  using qvl::kernel::internal::t_locksHeld;
  // The level and lock count before the call; CheckRoutineReturn runs only when either differs
  // afterwards.
  const KIRQL before = t_irql;
  const int locks = t_locksHeld;
  auto result = call();
  if (t_irql != before || t_locksHeld != locks) qvl::kernel::internal::CheckRoutineReturn(what, before, locks);
  return result;
}

// The kernel's own end of a built request: answer copied back, buffers
// unlocked, status block written, packet freed, and only then the event
// set, since the waiter may reuse everything once it wakes.
void FinishBuilt(PIRP irp) {
  // The record is copied under the lock, because Free below takes the same mutex again.
  RequestRecord record;
  {
    auto& r = TheRequests().Of(irp);
    std::lock_guard lock(r.mutex);
    record = r.live.at(irp);
  }
  // The answer is copied only when the packet asks for it (buffered reads, or buffered controls
  // with an output buffer) and only on success. The copy is capped: Information 100 with
  // copyBackMax 64 copies 64 bytes.
  if (record.systemBuffer != nullptr && record.copyBackTo != nullptr &&
      (irp->Flags & IRP_INPUT_OPERATION) && NT_SUCCESS(irp->IoStatus.Status)) {
    std::size_t n = std::min<std::size_t>(irp->IoStatus.Information, record.copyBackMax);
    std::memcpy(record.copyBackTo, record.systemBuffer, n);
  }
  for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
    // Next is read before IoFreeMdl releases the description.
    PMDL next = mdl->Next;
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    mdl = next;
  }
  irp->MdlAddress = nullptr;
  // The status block and the event are read before Free, because the packet's memory is
  // quarantined once freed.
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  PKEVENT event = irp->UserEvent;
  Free(irp);
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

void SetBufferedAnswer(PIRP irp, void* systemBuffer, void* copyBackTo, ULONG copyBackMax) {
  auto& r = TheRequests().Of(irp);
  std::lock_guard lock(r.mutex);
  // The packet was allocated just before, so this finds its existing record rather than making
  // one.
  RequestRecord& record = r.live[irp];
  record.systemBuffer = systemBuffer;
  record.copyBackTo = copyBackTo;
  record.copyBackMax = copyBackMax;
}

// Describes and locks `buffer` for `irp`; false when out of memory.
bool LockForRequest(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation) {
  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
  if (mdl == nullptr) return false;
  MmProbeAndLockPages(mdl, KernelMode, operation);
  return true;
}

// Undoes a packet whose building failed partway: no status block is written and no event is set.
void DiscardBuilt(PIRP irp) {
  for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
    PMDL next = mdl->Next;
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    mdl = next;
  }
  Free(irp);
}

}  // namespace

namespace qvl::kernel::internal {
// The services that only touch a location come in two halves: the work,
// done inline (platform/kernel/io.h) for a request this thread has just
// seen live, and the same behind the full checks, here, for any other.
void CheckedCopyToNext(PIRP irp) {
  PIO_STACK_LOCATION next = CheckedNextLocation(irp);
  if (next != nullptr) CopyToNext(next, irp->Tail.Overlay.CurrentStackLocation);
}

void CheckedSetRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                       BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
  PIO_STACK_LOCATION next = CheckedNextLocation(irp);
  if (next != nullptr) SetRoutine(next, routine, context, invokeOnSuccess, invokeOnError, invokeOnCancel);
}

// A CurrentLocation above StackCount means no driver's location is current, so there is no
// location to mark.
void CheckedMarkPending(PIRP irp) {
  if (!CheckLive(irp, "IoMarkIrpPending")) return;
  if (irp->CurrentLocation > irp->StackCount) {
    ReportRule(Rule::kBadArgument, "IoMarkIrpPending on " + Describe(irp) + ", held by no driver");
    return;
  }
  irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
}

// Used for a major function a driver does not handle; it completes the packet, so a built packet
// still reaches FinishBuilt and wakes its waiter.
NTSTATUS DefaultDispatch(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Releases every live packet, system buffer and description directly, without quarantine, then
// reports the counts once for all shards.
void ResetRequests() {
  std::size_t requests = 0, mdls = 0;
  TheRequests().ForEach([&](Requests::Locked& r) {
    requests += r.live.size();
    for (auto& [irp, record] : r.live) {
      std::free(record.systemBuffer);
      std::free(irp);
    }
    r.live.clear();
    r.freed.Clear();
    r.Changed();
    mdls += r.mdls.size();
    for (PMDL mdl : r.mdls) std::free(mdl);
    r.mdls.clear();
  });
  g_cancelLock = 0;
  if (requests != 0) ReportRule(Rule::kRequestLeaked, std::to_string(requests) + " request(s)");
  if (mdls != 0) ReportRule(Rule::kMdlLeaked, std::to_string(mdls) + " description(s)");
}

}  // namespace qvl::kernel::internal

namespace qvl::kernel {
// Sums the live packets over all shards; MdlsOutstanding does the same for descriptions.
std::size_t RequestsOutstanding() {
  std::size_t n = 0;
  TheRequests().ForEach([&](RequestShard& r) { n += r.live.size(); });
  return n;
}
std::size_t MdlsOutstanding() {
  std::size_t n = 0;
  TheRequests().ForEach([&](RequestShard& r) { n += r.mdls.size(); });
  return n;
}
}  // namespace qvl::kernel

// The second parameter is ignored.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
  if (!RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp")) return nullptr;
  if (qvl::kernel::internal::TakeFault(Fault::kIrpAllocation)) return nullptr;
  return Allocate(stackSize, Origin::kAllocated);
}

// Packets of either origin are freed alike.
void IoFreeIrp(PIRP irp) {
  if (!CheckLive(irp, "IoFreeIrp")) return;
  Free(irp);
}

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  if (!CheckLive(irp, "IoGetCurrentIrpStackLocation")) return nullptr;
  return irp->Tail.Overlay.CurrentStackLocation;
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return NextLocation(irp); }

// The same bound as CheckedNextLocation: at location 1 there is nothing below to move to.
void IoSetNextIrpStackLocation(PIRP irp) {
  if (!CheckLive(irp, "IoSetNextIrpStackLocation")) return;
  if (irp->CurrentLocation <= 1) {
    ReportRule(Rule::kNoStackLocation, "IoSetNextIrpStackLocation on " + Describe(irp));
    return;
  }
  --irp->CurrentLocation;
  --irp->Tail.Overlay.CurrentStackLocation;
}

// The increment undoes IofCallDriver's decrement, so the next driver gets this same location.
// There is no upper bound check here.
void IoSkipCurrentIrpStackLocation(PIRP irp) {
  if (!CheckLive(irp, "IoSkipCurrentIrpStackLocation")) return;
  ++irp->CurrentLocation;
  ++irp->Tail.Overlay.CurrentStackLocation;
}

// Why IofCallDriver will not send `irp` to `deviceObject`.
[[gnu::cold, gnu::noinline]] static void ReportRefusedCall(PDEVICE_OBJECT deviceObject, PIRP irp,
                                                           qvl::kernel::internal::DeviceState state) {
  switch (state) {
    case qvl::kernel::internal::DeviceState::kLive:
      ReportRule(Rule::kNoStackLocation, "IofCallDriver of " + Describe(irp) + " to " +
                                             qvl::kernel::DeviceName(deviceObject) + " " +
                                             Describe(deviceObject));
      return;
    case qvl::kernel::internal::DeviceState::kDeleted:
      ReportRule(Rule::kRequestToDeletedDevice, "IofCallDriver to " + Describe(deviceObject));
      return;
    case qvl::kernel::internal::DeviceState::kUnknown:
      ReportRule(Rule::kBadArgument, "IofCallDriver to " + Describe(deviceObject) + ", not a device");
      return;
  }
}

// From CurrentLocation 3 on a two-location packet, the call moves to location 2 and records the
// device there for completion and cancellation. A major function out of range, or without a
// handler, goes to DefaultDispatch.
NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "IofCallDriver")) return STATUS_INVALID_DEVICE_REQUEST;
  if (!CheckLive(irp, "IofCallDriver")) return STATUS_INVALID_DEVICE_REQUEST;
  const auto state = qvl::kernel::internal::GetDeviceState(deviceObject);
  if (state != qvl::kernel::internal::DeviceState::kLive || irp->CurrentLocation <= 1) {
    ReportRefusedCall(deviceObject, irp, state);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  --irp->CurrentLocation;
  PIO_STACK_LOCATION location = --irp->Tail.Overlay.CurrentStackLocation;
  location->DeviceObject = deviceObject;
  PDRIVER_DISPATCH dispatch = location->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION
                                  ? deviceObject->DriverObject->MajorFunction[location->MajorFunction]
                                  : nullptr;
  if (dispatch == nullptr) dispatch = qvl::kernel::internal::DefaultDispatch;
  return AtSameIrql("dispatch routine", [&] { return dispatch(deviceObject, irp); });
}

// Walks up from the current location, popping one location per pass and clearing its routine,
// context and control, so a later completion finds none left. The walk stops at the top, or early
// when a routine keeps the packet.
void IofCompleteRequest(PIRP irp, KPRIORITY) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "IofCompleteRequest")) return;
  if (!CheckLive(irp, "IofCompleteRequest")) return;
  // No driver holds the packet, so completing it again is reported as completed twice.
  if (irp->CurrentLocation > irp->StackCount) {
    ReportRule(Rule::kRequestCompletedTwice, "IofCompleteRequest of " + Describe(irp) +
                                                 ", held by no driver");
    return;
  }
  // A cancel routine still set is reported, but completion carries on.
  if (std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine).load() != nullptr) {
    ReportRule(Rule::kRequestCancelRoutineSet, "IofCompleteRequest of " + Describe(irp));
  }
  for (;;) {
    PIO_STACK_LOCATION location = irp->Tail.Overlay.CurrentStackLocation;
    ++irp->CurrentLocation;
    ++irp->Tail.Overlay.CurrentStackLocation;
    irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    const bool success = NT_SUCCESS(irp->IoStatus.Status);
    const bool cancelled = std::atomic_ref<BOOLEAN>(irp->Cancel).load() != FALSE;
    const bool invoke = location->CompletionRoutine != nullptr &&
                        ((success && (location->Control & SL_INVOKE_ON_SUCCESS)) ||
                         (!success && (location->Control & SL_INVOKE_ON_ERROR)) ||
                         (cancelled && (location->Control & SL_INVOKE_ON_CANCEL)));
    PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
    PVOID context = location->Context;
    location->Control = 0;
    location->CompletionRoutine = nullptr;
    location->Context = nullptr;
    // top is true once the popped location was the highest one. With StackCount 2 and
    // CurrentLocation 1, the pop of location 1 leaves 2 (not top), and the pop of location 2
    // leaves 3 (top).
    const bool top = irp->CurrentLocation > irp->StackCount;
    if (invoke) {
      // The routine gets the device of the driver that set it, which is the
      // location now current; the originator above the top gets none.
      PDEVICE_OBJECT device = top ? nullptr : irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
      NTSTATUS status = AtSameIrql("completion routine", [&] { return routine(device, irp, context); });
      // The request now belongs to the routine's driver and may be gone.
      if (status == STATUS_MORE_PROCESSING_REQUIRED) return;
      // A routine that did not keep the packet must leave it live for the rest of the walk.
      if (!IsLive(irp)) {
        ReportRule(Rule::kRequestUsedAfterFree,
                   "a completion routine freed " + Describe(irp) +
                       " without answering STATUS_MORE_PROCESSING_REQUIRED");
        return;
      }
    } else if (irp->PendingReturned && !top) {
      irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
    }
    if (top) break;
  }
  Origin origin;
  {
    auto& r = TheRequests().Of(irp);
    std::lock_guard lock(r.mutex);
    origin = r.live.at(irp).origin;
  }
  // A built packet ends here; an allocated one should have been stopped by its allocator's routine
  // returning STATUS_MORE_PROCESSING_REQUIRED.
  if (origin == Origin::kBuilt) {
    FinishBuilt(irp);
  } else {
    ReportRule(Rule::kRequestRanPastOwner,
               "IofCompleteRequest of " + Describe(irp) +
                   ": no completion routine of its allocator kept it");
  }
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine) {
  // An atomic exchange, so when IoCancelIrp and a driver both clear the routine, only one of them
  // gets it back.
  return std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine).exchange(cancelRoutine);
}

void IoAcquireCancelSpinLock(PKIRQL irql) { *irql = KfAcquireSpinLock(&g_cancelLock); }

void IoReleaseCancelSpinLock(KIRQL irql) { KfReleaseSpinLock(&g_cancelLock, irql); }

// Cancel is set before the routine is taken, so a driver that later checks the flag sees it.
// Without a routine, the lock is released and FALSE returned; otherwise the saved level in
// CancelIrql is for the routine's release.
BOOLEAN IoCancelIrp(PIRP irp) {
  if (!CheckLive(irp, "IoCancelIrp")) return FALSE;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  std::atomic_ref<BOOLEAN>(irp->Cancel).store(TRUE);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  irp->CancelIrql = irql;
  PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount
                              ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                              : nullptr;
  routine(device, irp);  // releases the cancel lock
  return TRUE;
}

// A synchronous request built for a caller that waits on `event` for the
// answer in `ioStatusBlock`.
static PIRP AllocateBuilt(PDEVICE_OBJECT deviceObject, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
  if (qvl::kernel::internal::TakeFault(Fault::kIrpAllocation)) return nullptr;
  PIRP irp = Allocate(deviceObject->StackSize, Origin::kBuilt);
  if (irp == nullptr) return nullptr;
  irp->RequestorMode = KernelMode;
  irp->UserIosb = ioStatusBlock;
  irp->UserEvent = event;
  irp->Flags = IRP_SYNCHRONOUS_API;
  return irp;
}

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject,
                                   PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
  if (!RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest")) return nullptr;
  PIRP irp = AllocateBuilt(deviceObject, event, ioStatusBlock);
  if (irp == nullptr) return nullptr;
  // The top location, which IofCallDriver makes current.
  PIO_STACK_LOCATION next = irp->Tail.Overlay.CurrentStackLocation - 1;
  next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
  // The low two bits of the code select the transfer method.
  const ULONG method = ioControlCode & 3;
  // Neither buffer is copied or described; the driver gets the raw addresses.
  if (method == METHOD_NEITHER) {
    next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    irp->UserBuffer = outputBuffer;
    return irp;
  }
  // A buffered control gets room for both directions: input 8 and output 32 give a zeroed 32-byte
  // buffer holding the 8 input bytes. The direct methods buffer only the input.
  const ULONG systemLength =
      method == METHOD_BUFFERED ? std::max(inputBufferLength, outputBufferLength) : inputBufferLength;
  if (systemLength != 0) {
    void* system = std::calloc(1, systemLength);
    if (system == nullptr) {
      DiscardBuilt(irp);
      return nullptr;
    }
    if (inputBuffer != nullptr && inputBufferLength != 0) std::memcpy(system, inputBuffer, inputBufferLength);
    irp->AssociatedIrp.SystemBuffer = system;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    // Only a buffered control with output has an answer to copy back at finish.
    const bool answerInSystemBuffer = method == METHOD_BUFFERED && outputBufferLength != 0;
    if (answerInSystemBuffer) irp->Flags |= IRP_INPUT_OPERATION;
    SetBufferedAnswer(irp, system, answerInSystemBuffer ? outputBuffer : nullptr, outputBufferLength);
  }
  irp->UserBuffer = outputBuffer;
  // The direct methods describe the output buffer: IN_DIRECT reads from it, OUT_DIRECT writes into
  // it.
  if (method != METHOD_BUFFERED && outputBuffer != nullptr && outputBufferLength != 0) {
    LOCK_OPERATION op = method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess;
    if (!LockForRequest(irp, outputBuffer, outputBufferLength, op)) {
      DiscardBuilt(irp);
      return nullptr;
    }
  }
  return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer,
                                  ULONG length, PLARGE_INTEGER startingOffset, PKEVENT event,
                                  PIO_STATUS_BLOCK ioStatusBlock) {
  if (!RequireIrqlAtMost(APC_LEVEL, "IoBuildSynchronousFsdRequest")) return nullptr;
  const bool transfer = majorFunction == IRP_MJ_READ || majorFunction == IRP_MJ_WRITE;
  // Only reads, writes, flushes and shutdowns can be built; flush and shutdown carry no
  // parameters.
  if (!transfer && majorFunction != IRP_MJ_FLUSH_BUFFERS && majorFunction != IRP_MJ_SHUTDOWN) {
    ReportRule(Rule::kBadArgument, "IoBuildSynchronousFsdRequest for major function " +
                                       std::to_string(majorFunction));
    return nullptr;
  }
  PIRP irp = AllocateBuilt(deviceObject, event, ioStatusBlock);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = irp->Tail.Overlay.CurrentStackLocation - 1;
  next->MajorFunction = static_cast<UCHAR>(majorFunction);
  if (!transfer) return irp;
  next->Parameters.Read.Length = length;
  next->Parameters.Read.ByteOffset.QuadPart = startingOffset ? startingOffset->QuadPart : 0;
  const bool read = majorFunction == IRP_MJ_READ;
  // A buffered device gets a zeroed copy buffer of at least one byte. A write copies the caller's
  // data in, and a read's answer is copied back at finish, up to length bytes.
  if (deviceObject->Flags & DO_BUFFERED_IO) {
    void* system = std::calloc(1, length == 0 ? 1 : length);
    if (system == nullptr) {
      DiscardBuilt(irp);
      return nullptr;
    }
    if (!read && length != 0) std::memcpy(system, buffer, length);
    irp->AssociatedIrp.SystemBuffer = system;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (read ? IRP_INPUT_OPERATION : 0);
    SetBufferedAnswer(irp, system, read ? buffer : nullptr, length);
    irp->UserBuffer = buffer;
  } else if (deviceObject->Flags & DO_DIRECT_IO) {
    // A read writes into the caller's memory, a write reads from it.
    if (!LockForRequest(irp, buffer, length, read ? IoWriteAccess : IoReadAccess)) {
      DiscardBuilt(irp);
      return nullptr;
    }
  } else {
    irp->UserBuffer = buffer;
  }
  return irp;
}

// The fourth parameter is ignored. The description is tracked in the shard of its own address.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, PIRP irp) {
  if (!RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl")) return nullptr;
  if (qvl::kernel::internal::TakeFault(Fault::kMdlAllocation)) return nullptr;
  if (irp != nullptr && !CheckLive(irp, "IoAllocateMdl")) return nullptr;
  auto* mdl = static_cast<PMDL>(std::calloc(1, sizeof(MDL)));
  if (mdl == nullptr) return nullptr;
  mdl->Size = sizeof(MDL);
  mdl->StartVa = virtualAddress;
  mdl->ByteCount = length;
  {
    auto& r = TheRequests().Of(mdl);
    std::lock_guard lock(r.mutex);
    r.mdls.insert(mdl);
  }
  if (irp != nullptr) {
    // A primary description goes to the head, keeping the old chain behind it; a secondary one
    // goes to the tail, or to the head when the chain is empty.
    if (!secondaryBuffer || irp->MdlAddress == nullptr) {
      mdl->Next = secondaryBuffer ? nullptr : irp->MdlAddress;
      irp->MdlAddress = mdl;
    } else {
      PMDL last = irp->MdlAddress;
      while (last->Next != nullptr) last = last->Next;
      last->Next = mdl;
    }
  }
  return mdl;
}

// An unknown or already freed description is reported and left alone. One with locked pages is
// reported and still freed, and it is freed directly, without quarantine.
void IoFreeMdl(PMDL mdl) {
  auto& r = TheRequests().Of(mdl);
  std::unique_lock lock(r.mutex);
  if (!r.mdls.erase(mdl)) {
    lock.unlock();
    ReportRule(Rule::kBadArgument, "IoFreeMdl of " + Describe(mdl) + ", not a live description");
    return;
  }
  lock.unlock();
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
    ReportRule(Rule::kMdlPagesStillLocked, "IoFreeMdl of " + Describe(mdl) + " with its pages locked");
  }
  std::free(mdl);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  // The system address is StartVa itself; no mapping is made.
  mdl->MappedSystemVa = mdl->StartVa;
}

// Locking only sets flags and the system address; the access mode and operation are ignored. A
// second lock is reported and changes nothing.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION) {
  if (!RequireIrqlAtMost(DISPATCH_LEVEL, "MmProbeAndLockPages")) return;
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
    ReportRule(Rule::kMdlPagesStillLocked, "MmProbeAndLockPages of " + Describe(mdl) + ", already locked");
    return;
  }
  mdl->MdlFlags |= MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
  mdl->MappedSystemVa = mdl->StartVa;
}

void MmUnlockPages(PMDL mdl) {
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    ReportRule(Rule::kMdlPagesStillLocked, "MmUnlockPages of " + Describe(mdl) + ", not locked");
    return;
  }
  mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

// Requires pages locked by MmProbeAndLockPages or a description built for non-paged pool.
PVOID MmGetSystemAddressForMdl(PMDL mdl) {
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
    ReportRule(Rule::kBadArgument, "MmGetSystemAddressForMdl of " + Describe(mdl) +
                                       ", neither locked nor from non-paged pool");
    return nullptr;
  }
  return mdl->MappedSystemVa;
}
