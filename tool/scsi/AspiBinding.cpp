/*
 * Binds the pass-through library's entry points into three process-wide function pointers, which
 * stay null until a bind succeeds. The support-info and send entry points are both required, and
 * the describe entry point is optional. The command-line loader loads the library and binds it. If
 * binding fails it frees the library again, so its caller gets either a bound library or nullptr
 * with a message on stderr.
 */
#include "tool/scsi/AspiBinding.h"

#include <cstdio>

GetASPI32SupportInfoFn pfnGetASPI32SupportInfo = nullptr;
SendASPI32CommandFn pfnSendASPI32Command = nullptr;
QvlAspiDescribeDeviceFn pfnQvlAspiDescribeDevice = nullptr;

bool BindAspiEntryPoints(HMODULE library) {
  auto support = reinterpret_cast<GetASPI32SupportInfoFn>(GetProcAddress(library, "GetASPI32SupportInfo"));
  auto send = reinterpret_cast<SendASPI32CommandFn>(GetProcAddress(library, "SendASPI32Command"));
  // Both required pointers are looked up before any global is written, so a failed bind cannot
  // leave one set beside a null one.
  if (support == nullptr || send == nullptr) {
    UnbindAspiEntryPoints();
    return false;
  }
  pfnGetASPI32SupportInfo = support;
  pfnSendASPI32Command = send;
  pfnQvlAspiDescribeDevice =
      reinterpret_cast<QvlAspiDescribeDeviceFn>(GetProcAddress(library, "QvlAspiDescribeDevice"));
  return true;
}

void UnbindAspiEntryPoints() {
  pfnGetASPI32SupportInfo = nullptr;
  pfnSendASPI32Command = nullptr;
  pfnQvlAspiDescribeDevice = nullptr;
}

HMODULE LoadAspiForCommandLine(const char* program) {
  HMODULE library = LoadLibraryA("wnaspi32.dll");
  if (library == nullptr) {
    std::fprintf(stderr,
                 "%s: Required DLL not found: WNASPI32.DLL "
                 "(libwnaspi32.so is neither beside %s nor on the loader path)\n",
                 program, program);
    return nullptr;
  }
  if (!BindAspiEntryPoints(library)) {
    std::fprintf(stderr, "%s: libwnaspi32.so lacks GetASPI32SupportInfo or SendASPI32Command\n", program);
    FreeLibrary(library);
    return nullptr;
  }
  return library;
}
