// The two ASPI entry points, bound once at start-up and used by the command
// layer and the device scan.
#pragma once

#include "platform/aspi/wnaspi32.h"
#include "platform/win32/loader.h"

extern GetASPI32SupportInfoFn pfnGetASPI32SupportInfo;
extern SendASPI32CommandFn pfnSendASPI32Command;

// Looks both entry points up in `library`. False when either is missing; the
// bindings are then both cleared, so no command can run half-bound.
bool BindAspiEntryPoints(HMODULE library);

// A command-line program's start: loads the pass-through library and binds
// its entry points, or says on stderr why not (naming `program`) and returns
// nullptr.
HMODULE LoadAspiForCommandLine(const char* program);
void UnbindAspiEntryPoints();
