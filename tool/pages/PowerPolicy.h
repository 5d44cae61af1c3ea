// The global power-management policy as the power pages describe it, the
// same on every page (the store's GlobalPowerEnabled reads it).
#pragma once

#include "platform/ui/afxwin.h"

// "Global Power Management is ENABLED.  Click on ..." (or DISABLED), the
// first lines of a power page's information box.
CString GlobalPolicySentence(BOOL enabled);
