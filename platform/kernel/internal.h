// What the parts of the kernel stand-in share among themselves.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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
#pragma GCC visibility push(hidden)
namespace qvl::kernel::internal {
enum class DeviceState { kLive, kDeleted, kUnknown };

// Devices are created and deleted seldom and asked about with every request
// sent, so each thread keeps the answers it read, each with the generation
// seen before reading it; an answer is reused only while no device has
// changed since (objects.cpp moves the generation).
struct SeenState {
  DEVICE_OBJECT* device = nullptr;
  DeviceState state = DeviceState::kUnknown;
  std::uint64_t generation = 0;
};
constexpr unsigned kSeenStateBits = 5;
extern thread_local std::array<SeenState, 1u << kSeenStateBits> t_seenStates;
extern std::atomic<std::uint64_t> g_deviceStatesGeneration;

inline SeenState& SeenSlot(DEVICE_OBJECT* device) {
  const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(device));
  return t_seenStates[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kSeenStateBits)];
}

// GetDeviceState when this thread has no answer of the current generation:
// the table answers, and the answer is kept in `seen`.
DeviceState ReadDeviceState(DEVICE_OBJECT* device, std::uint64_t generation, SeenState& seen);

inline DeviceState GetDeviceState(DEVICE_OBJECT* device) {
  const std::uint64_t generation = g_deviceStatesGeneration.load(std::memory_order_acquire);
  SeenState& seen = SeenSlot(device);
  if (seen.device == device && seen.generation == generation) [[likely]] return seen.state;
  return ReadDeviceState(device, generation, seen);
}
}  // namespace qvl::kernel::internal
#pragma GCC visibility pop

namespace qvl::kernel::internal {
// The kernel's answer to a request no driver handles.
NTSTATUS DefaultDispatch(DEVICE_OBJECT* device, IRP* irp);
// Stops and forgets a deleted device's timer.
void DropTimer(DEVICE_OBJECT* device);
}  // namespace qvl::kernel::internal
