/*
 * Keeps Qt's wait override cursor up while the object lives.
 */
#include "platform/ui/wait_cursor.h"

#include <QApplication>
#include <QCursor>

CWaitCursor::CWaitCursor() { Restore(); }

CWaitCursor::~CWaitCursor() {
  if (m_shown) QApplication::restoreOverrideCursor();
}

void CWaitCursor::Restore() {
  // The earlier entry is removed first, so repeated calls never leave more than one entry on Qt's
  // override stack.
  if (m_shown) QApplication::restoreOverrideCursor();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_shown = true;
}

bool IsWaitCursorShown() {
  const QCursor* cursor = QApplication::overrideCursor();
  return cursor && cursor->shape() == Qt::WaitCursor;
}
