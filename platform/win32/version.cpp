/*
 * Answers the version query with fixed NT-family numbers (4.0, build 1381), so callers that only
 * ask which family they run on take the NT path.
 */
#include "platform/win32/version.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

extern "C" BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) return FALSE;
  info->dwMajorVersion = 4;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 1381;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // The service-pack text carries the kernel that really runs underneath.
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  utsname name{};
  if (uname(&name) == 0) {
    // Each %.60s caps its field at 60 bytes, so both fields, the space and the terminator (122
    // bytes) fit the 128-byte field.
    std::snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%.60s %.60s", name.sysname, name.release);
  }
  return TRUE;
}
