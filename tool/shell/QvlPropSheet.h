// The property sheet embedded in the main dialog, to the right of the tree.
#pragma once

#include "platform/ui/afxwin.h"

class CQvlPropSheet : public CPropertySheet {
 public:
  explicit CQvlPropSheet(LPCSTR caption, CWnd* parent = nullptr, UINT selectPage = 0);
  ~CQvlPropSheet() override;

  BOOL OnInitDialog() override;
};
