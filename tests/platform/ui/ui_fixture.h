// A top-level dialog to put child pages and sheets in, as the main dialog
// does, made without a modal loop.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class HostDialog : public CDialog {
 public:
  HostDialog() : CDialog(IDD_QVLTOOLS_DIALOG) { Create(IDD_QVLTOOLS_DIALOG); }
};
