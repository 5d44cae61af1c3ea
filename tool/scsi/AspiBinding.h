// The two ASPI entry points, bound once at start-up and used by the command
// layer and the device scan.
#pragma once

#include "platform/aspi/aspi_names.h"
#include "platform/aspi/wnaspi32.h"
#include "platform/win32/loader.h"

extern GetASPI32SupportInfoFn pfnGetASPI32SupportInfo;
extern SendASPI32CommandFn pfnSendASPI32Command;
// The library's names of a device; null with a library that has none.
extern QvlAspiDescribeDeviceFn pfnQvlAspiDescribeDevice;

// Looks both entry points up in `library`, and the names entry point where
// the library has it. False when either of the two is missing; the bindings
// are then all cleared, so no command can run half-bound.
bool BindAspiEntryPoints(HMODULE library);

// A command-line program's start: loads the pass-through library and binds
// its entry points, or says on stderr why not (naming `program`) and returns
// nullptr.
HMODULE LoadAspiForCommandLine(const char* program);
void UnbindAspiEntryPoints();
