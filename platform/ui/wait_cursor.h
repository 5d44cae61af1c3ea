// The wait cursor, shown for as long as the object lives: a handler that
// blocks on a device declares one first.
#pragma once

class CWaitCursor {
 public:
  CWaitCursor();
  ~CWaitCursor();
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;
  // Shows the wait cursor again after something (a message box) replaced it.
  void Restore();

 private:
  bool m_shown = false;
};

// Whether a wait cursor is showing now.
bool IsWaitCursorShown();
