#include "tool/shell/QvlPropSheet.h"

CQvlPropSheet::CQvlPropSheet(LPCSTR caption, CWnd* parent, UINT selectPage)
    : CPropertySheet(caption, parent, selectPage) {}

CQvlPropSheet::~CQvlPropSheet() = default;

BOOL CQvlPropSheet::OnInitDialog() {
  // A control parent: the keyboard moves from the dialog's controls into the
  // controls of the page and back, as if they were one dialog.
  ModifyStyleEx(0, WS_EX_CONTROLPARENT);
  return CPropertySheet::OnInitDialog();
}
