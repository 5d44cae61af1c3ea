// The tool's bitmaps and icons. Each is drawn from an SVG source compiled into
// the program and rendered to the size the tool uses. Bitmaps are opaque: the
// background is the key colour, exactly, and no drawn pixel has that colour.
#pragma once

#include <QImage>
#include <QSize>
#include <span>

#include "platform/win32/windows_types.h"

namespace qvl::res {

struct BitmapInfo {
  UINT id;
  const char* source;   // resource path of the SVG
  int width, height;
  QRgb key;             // background (transparent) colour
  int colours;          // 16: only the 16 standard colours; 256: any colour
  const char* subject;  // what the picture shows
};

struct IconInfo {
  UINT id;
  const char* source;
  int width, height;    // natural size
  const char* subject;
};

std::span<const BitmapInfo> AllBitmaps();
const BitmapInfo* FindBitmap(UINT id);
std::span<const IconInfo> AllIcons();
const IconInfo* FindIcon(UINT id);

// Bitmap `id` at its size: RGB32, or Indexed8 with the 16 standard colours for
// a 16-colour bitmap. Null for an unknown number.
QImage RenderBitmap(UINT id);

// Icon `id` with its transparency (ARGB32), at `size` or its natural size.
// Null for an unknown number.
QImage RenderIcon(UINT id, QSize size = QSize());

// The 16 standard colours, in their usual order (black first).
std::span<const QRgb> StandardColours();

}  // namespace qvl::res
