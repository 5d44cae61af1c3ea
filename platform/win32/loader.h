// LoadLibraryA and friends over dlopen. "name.dll" is looked for as
// libname.so (lower case) beside the running executable first, then through
// the dynamic loader's own search path.
#pragma once

#include "platform/win32/windows_types.h"

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using FARPROC = void (*)();

extern "C" {
HMODULE LoadLibraryA(LPCSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
}

namespace qvl::win32 {
// The shared-object name a DLL name maps to: "WNASPI32.DLL" -> "libwnaspi32.so".
const char* SharedObjectNameFor(LPCSTR dllName, char* out, unsigned outSize);
}  // namespace qvl::win32
