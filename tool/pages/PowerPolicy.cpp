/*
 * Builds the policy sentence shared by the power pages; only exactly 1 reads as ENABLED.
 */
#include "tool/pages/PowerPolicy.h"

CString GlobalPolicySentence(BOOL enabled) {
  CString text = "Global Power Management is ";
  text += enabled == 1 ? "ENABLED." : "DISABLED.";
  text += "  Click on the 'SCSI Devices' icon to change the Global Power Management policy.";
  return text;
}
