// Message boxes. A test installs a hook that records each message and gives
// the answer, so nothing waits for a person.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/afx_types.h"

struct MessageBoxCall {
  HWND owner;
  std::string text;
  std::string caption;
  UINT type;  // MB_* buttons and icon
};

using MessageBoxHook = std::function<int(const MessageBoxCall&)>;

// Installs `hook` (an empty one restores the real message box) and returns
// the previous one.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

// Shows `text` and returns the button pressed (IDOK, IDCANCEL, IDYES, IDNO).
// A null caption gives the platform's default caption, "Error".
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
// Captioned with the application's name.
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);
// The text is string `promptId` of the string table.
int AfxMessageBox(UINT promptId, UINT type = MB_OK, UINT helpId = 0);
