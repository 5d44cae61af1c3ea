// The logo page: what the sheet shows when a node has nothing to offer in
// the chosen view. It only paints the logo.
#pragma once

#include "platform/ui/afxwin.h"
#include "resources/resource.h"

class CQVLply : public CPropertyPage {
 public:
  enum { IDD = IDD_QVLPLY };
  CQVLply();
  ~CQVLply() override;

 protected:
  void OnPaint() override;
};
