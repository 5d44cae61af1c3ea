// Image lists: images of one size, added from icons or cut from a bitmap
// strip, shared with the tree and list controls that show them.
#pragma once

#include <QPixmap>
#include <memory>
#include <vector>

#include "platform/ui/afx_types.h"

class CBitmap;
class CDC;

namespace qvl::ui {
struct ImageListData {
  QSize size;
  UINT flags = 0;
  std::vector<QPixmap> images;
};
}  // namespace qvl::ui

class CImageList {
 public:
  CImageList() = default;
  CImageList(const CImageList&) = delete;
  CImageList& operator=(const CImageList&) = delete;

  BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
  // From bitmap `bitmapId`, cut into images `cx` wide; pixels of `mask`
  // become transparent.
  BOOL Create(UINT bitmapId, int cx, int grow, COLORREF mask);
  BOOL DeleteImageList();

  // Each returns the index of the (first) added image, or -1.
  int Add(HICON icon);
  int Add(CBitmap* bitmap, COLORREF mask);
  int Add(CBitmap* bitmap, CBitmap* mask);

  int GetImageCount() const;
  QSize GetImageSize() const;
  QPixmap GetImage(int index) const;
  BOOL Draw(CDC* dc, int index, POINT point, UINT style);

  BOOL IsNull() const { return !m_data; }
  const std::shared_ptr<qvl::ui::ImageListData>& Data() const { return m_data; }

 private:
  int AddStrip(const QImage& strip);
  std::shared_ptr<qvl::ui::ImageListData> m_data;
};
