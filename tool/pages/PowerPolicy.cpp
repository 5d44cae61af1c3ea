#include "tool/pages/PowerPolicy.h"

#include "settings/tool_store.h"

BOOL GlobalPowerEnabled() {
  DWORD global = 0;
  return ReadGlobalSetting("GlobalPowerEnable", &global) && global == 1 ? TRUE : FALSE;
}

CString GlobalPolicySentence(BOOL enabled) {
  CString text = "Global Power Management is ";
  text += enabled == 1 ? "ENABLED." : "DISABLED.";
  text += "  Click on the 'SCSI Devices' icon to change the Global Power Management policy.";
  return text;
}
