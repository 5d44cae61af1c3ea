#include "tool/scsi/AspiBinding.h"

GetASPI32SupportInfoFn pfnGetASPI32SupportInfo = nullptr;
SendASPI32CommandFn pfnSendASPI32Command = nullptr;

bool BindAspiEntryPoints(HMODULE library) {
  auto support = reinterpret_cast<GetASPI32SupportInfoFn>(GetProcAddress(library, "GetASPI32SupportInfo"));
  auto send = reinterpret_cast<SendASPI32CommandFn>(GetProcAddress(library, "SendASPI32Command"));
  if (support == nullptr || send == nullptr) {
    UnbindAspiEntryPoints();
    return false;
  }
  pfnGetASPI32SupportInfo = support;
  pfnSendASPI32Command = send;
  return true;
}

void UnbindAspiEntryPoints() {
  pfnGetASPI32SupportInfo = nullptr;
  pfnSendASPI32Command = nullptr;
}
