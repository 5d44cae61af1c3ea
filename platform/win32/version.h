// Version information of the platform, as GetVersionExA gives it. The tool
// only asks which family it runs on; here that is the NT family, whose
// settings layout the daemon reads as well.
#pragma once

#include "platform/win32/windows_types.h"

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};
using LPOSVERSIONINFOA = OSVERSIONINFOA*;
static_assert(sizeof(OSVERSIONINFOA) == 148);

extern "C" {
// Fills `info` when its size field names the structure (148 bytes); FALSE
// and nothing filled otherwise.
BOOL GetVersionExA(LPOSVERSIONINFOA info);
}
