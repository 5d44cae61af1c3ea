// Win32 events and waits over the clock of clock.h, so that a test's virtual
// clock bounds every wait of the system.
//
// As on the platform, an event is closed by a thread that knows no other
// thread still uses its handle: creating and closing take no lock here.
#pragma once

#include "platform/win32/windows_types.h"

extern "C" {
// Unnamed events only: `name` must be null, `attributes` are ignored.
HANDLE CreateEventA(LPVOID attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);
BOOL CloseHandle(HANDLE event);
DWORD GetTickCount();
void Sleep(DWORD milliseconds);
}

namespace qvl::win32 {
// Makes the next `count` calls of CreateEventA fail, as they may when the
// system runs out of handles.
void FailNextCreateEvents(int count);
// SetEvent for a caller that already holds CurrentClock().Mutex().
void SetEventWhileLocked(HANDLE event);
// Events created and not yet closed; tests assert that nothing leaks.
int OpenEventCount();
}  // namespace qvl::win32
