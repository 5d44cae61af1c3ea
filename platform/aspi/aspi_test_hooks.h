// Entry points of libwnaspi32.so for tests only: they put a machine the test
// holds (and injects faults into) behind the library, and take it away again.
#pragma once

#include "emulation/machine.h"
#include "platform/aspi/backend.h"

extern "C" {
// Why the transport could not start (it has said so on stderr), or null.
// Not only for tests: qvlscan uses it to tell a failure from an empty bus.
const char* QvlAspiStartupError();
// 1 when the library chose the emulated machine by itself (QVL_ASPI unset
// and no real device in reach), else 0. Not only for tests: the tool says so
// in its window, so that invented devices never pass for real ones.
int QvlAspiEmulatedFallback();
// The library answers from `machine` (not owned) from now on; the manager is
// rebuilt on the clock in use. Null goes back to the QVL_ASPI choice.
void QvlAspiUseMachine(qvl::emulation::Machine* machine);
// Same with any backend (owned by the library from now on).
void QvlAspiUseBackend(qvl::aspi::Backend* backend);
// Stops the library's thread; the next call starts afresh.
void QvlAspiShutdown();
// Requests in flight (neither completed nor aborted).
int QvlAspiPendingCount();
}

using QvlAspiStartupErrorFn = const char* (*)();
using QvlAspiEmulatedFallbackFn = int (*)();
using QvlAspiUseMachineFn = void (*)(qvl::emulation::Machine*);
using QvlAspiUseBackendFn = void (*)(qvl::aspi::Backend*);
using QvlAspiShutdownFn = void (*)();
using QvlAspiPendingCountFn = int (*)();
