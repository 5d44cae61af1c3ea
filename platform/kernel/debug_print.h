// The kernel's debug output: a driver reports what it decided with
// DbgPrintEx, as it would to an attached debugger. Whoever hosts the kernel
// (a daemon, a tool, a test) installs the sink that receives each line; with
// none installed the lines are dropped.
#pragma once

#include <functional>
#include <string>

#include "platform/kernel/nt_types.h"

// Components and levels of DbgPrintEx.
constexpr ULONG DPFLTR_DEFAULT_ID = 101;
constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
constexpr ULONG DPFLTR_INFO_LEVEL = 3;

// printf-style; one call is one line (a trailing newline is dropped). Any
// IRQL. Returns STATUS_SUCCESS.
ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR format, ...) __attribute__((format(printf, 3, 4)));
ULONG DbgPrint(PCSTR format, ...) __attribute__((format(printf, 1, 2)));

namespace qvl::kernel {

// Receives every line with its level. Called on the thread that printed,
// possibly at DISPATCH_LEVEL and holding spin locks: it must not wait.
using DebugPrintSink = std::function<void(ULONG level, const std::string& line)>;
// Null removes it. Lines printed while the sink is replaced go to the old
// or the new one, never to a destroyed one.
void SetDebugPrintSink(DebugPrintSink sink);

}  // namespace qvl::kernel
