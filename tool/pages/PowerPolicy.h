// The global power-management policy as the power pages read and describe
// it, the same on every page.
#pragma once

#include "platform/ui/afxwin.h"

// True only when "GlobalPowerEnable" is stored and is exactly 1.
BOOL GlobalPowerEnabled();

// "Global Power Management is ENABLED.  Click on ..." (or DISABLED), the
// first lines of a power page's information box.
CString GlobalPolicySentence(BOOL enabled);
