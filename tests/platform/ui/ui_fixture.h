// A top-level dialog to put child pages and sheets in, as a program's main
// dialog does, made without a modal loop. It is made from the tests' own
// host template whichever provider is registered.
#pragma once

#include "platform/ui/afxwin.h"
#include "tests/platform/ui/test_resources.h"

class HostDialog : public CDialog {
 public:
  HostDialog() { CreateIndirect(*TestResources().FindDialogTemplate(IDD_TEST_HOST)); }
};
