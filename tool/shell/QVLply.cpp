#include "tool/shell/QVLply.h"

#include "tool/pages/DevicePicture.h"

CQVLply::CQVLply() = default;

CQVLply::~CQVLply() = default;

void CQVLply::OnPaint() {
  CPaintDC dc(this);
  CBitmap logo;
  if (!logo.LoadBitmap(IDB_LOGO)) return;
  // The logo is drawn on black; the page's own background shows through.
  DrawTransparentBitmap(&dc, 90, 65, &logo, RGB(0, 0, 0));
}
