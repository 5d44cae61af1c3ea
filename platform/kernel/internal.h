// What the parts of the kernel stand-in share among themselves.
#pragma once

#include <string>

#include "platform/kernel/rules.h"
#include "platform/kernel/sync.h"

namespace qvl::kernel::internal {

// True when the next call of `fault`'s service is to fail.
bool TakeFault(Fault fault);
void ClearFaults();

// Reports kIrqlTooHigh when the caller runs above `highest`; returns false then.
bool RequireIrqlAtMost(KIRQL highest, const char* call);

// Sets this thread's level without the raise/lower checks, for the kernel's
// own threads and for reset.
void SetIrql(KIRQL irql);

// Hex text of a pointer, for rule details.
std::string Describe(const void* object);

// Reset steps, in the order ResetForTest runs them.
void ResetScheduling();  // stops threads, drops timers and queued items
void ResetObjects();     // devices, links, drivers, references, configuration
void ResetRequests();    // requests and buffer descriptions
void ResetPool();

}  // namespace qvl::kernel::internal

namespace qvl::kernel::internal {
// Spin locks this thread holds now.
int SpinLocksHeld();
// Runs a driver routine and checks that it returns at the level it was
// called at, holding no spin lock it took; puts the level back if not.
void CheckRoutineReturn(const char* what, KIRQL calledAt, int locksAtCall);

// Spin lock taking without a level change, for the interlocked lists.
bool AcquireInterlockedListLock(PKSPIN_LOCK lock, const char* call);
void ReleaseInterlockedListLock(PKSPIN_LOCK lock, const char* call);
}  // namespace qvl::kernel::internal

struct IRP;
struct DEVICE_OBJECT;
namespace qvl::kernel::internal {
enum class DeviceState { kLive, kDeleted, kUnknown };
[[gnu::visibility("hidden")]] DeviceState GetDeviceState(DEVICE_OBJECT* device);
// The kernel's answer to a request no driver handles.
NTSTATUS DefaultDispatch(DEVICE_OBJECT* device, IRP* irp);
// Stops and forgets a deleted device's timer.
void DropTimer(DEVICE_OBJECT* device);
}  // namespace qvl::kernel::internal
