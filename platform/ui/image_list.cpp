/*
 * Image lists keep equally sized pixmaps in data held by shared pointer, so holders of Data() see
 * images added later. Images come from icons rendered at the list's size, or from a bitmap strip
 * cut left to right into cells after one colour or a monochrome mask is made transparent. Draw
 * paints one image onto a context's selected bitmap or through its painter.
 */
#include "platform/ui/image_list.h"

#include <QPainter>

#include "platform/ui/gdi.h"

BOOL CImageList::Create(int cx, int cy, UINT flags, int initial, int grow) {
  (void)grow;  // the list grows as needed
  // Non-positive sizes and negative counts are refused; `initial` only reserves space. Recreating
  // replaces the data, and existing holders keep the old images.
  if (cx <= 0 || cy <= 0 || initial < 0) return FALSE;
  m_data = std::make_shared<qvl::ui::ImageListData>();
  m_data->size = QSize(cx, cy);
  m_data->flags = flags;
  m_data->images.reserve(static_cast<size_t>(initial));
  return TRUE;
}

BOOL CImageList::Create(UINT bitmapId, int cx, int grow, COLORREF mask) {
  CBitmap bitmap;
  if (!bitmap.LoadBitmap(bitmapId)) return FALSE;
  // Each cell is as tall as the whole bitmap, and ILC_MASK is set so `mask` is applied.
  if (!Create(cx, bitmap.Image().height(), ILC_COLOR | ILC_MASK, 0, grow)) return FALSE;
  return Add(&bitmap, mask) >= 0;
}

BOOL CImageList::DeleteImageList() {
  if (!m_data) return FALSE;
  m_data.reset();
  return TRUE;
}

int CImageList::Add(HICON icon) {
  if (!m_data || !icon) return -1;
  m_data->images.push_back(QPixmap::fromImage(icon->Render(m_data->size)));
  return static_cast<int>(m_data->images.size()) - 1;
}

int CImageList::AddStrip(const QImage& strip) {
  const int width = m_data->size.width();
  // Cells are cut from the left, and a remainder narrower than a cell is dropped: a 50-pixel strip
  // with 16-pixel cells gives 3 images. Callers have checked m_data.
  const int count = strip.width() / width;
  if (count <= 0) return -1;
  const int first = static_cast<int>(m_data->images.size());
  for (int i = 0; i < count; ++i) {
    QImage cell(m_data->size, QImage::Format_ARGB32);
    // Cells start transparent, so a shorter strip leaves the bottom rows clear; rows below the
    // cell are cut off.
    cell.fill(Qt::transparent);
    QPainter painter(&cell);
    painter.drawImage(QPoint(0, 0), strip, QRect(i * width, 0, width, std::min(strip.height(), cell.height())));
    painter.end();
    m_data->images.push_back(QPixmap::fromImage(cell));
  }
  return first;
}

int CImageList::Add(CBitmap* bitmap, COLORREF mask) {
  if (!m_data || !bitmap || bitmap->IsNull()) return -1;
  QImage strip = bitmap->Image().convertToFormat(QImage::Format_ARGB32);
  if (m_data->flags & ILC_MASK) {
    // Both the converted strip and the key are opaque, so matching is exact on colour; matches
    // become fully transparent.
    const QRgb key = ToQRgb(mask);
    for (int y = 0; y < strip.height(); ++y) {
      for (int x = 0; x < strip.width(); ++x) {
        if (strip.pixel(x, y) == key) strip.setPixel(x, y, 0u);
      }
    }
  }
  return AddStrip(strip);
}

int CImageList::Add(CBitmap* bitmap, CBitmap* mask) {
  if (!m_data || !bitmap || bitmap->IsNull()) return -1;
  QImage strip = bitmap->Image().convertToFormat(QImage::Format_ARGB32);
  if (mask && !mask->IsNull() && (m_data->flags & ILC_MASK)) {
    const QImage& bits = mask->Image();
    // Only where mask and strip overlap; without ILC_MASK the mask is ignored.
    for (int y = 0; y < strip.height() && y < bits.height(); ++y) {
      for (int x = 0; x < strip.width() && x < bits.width(); ++x) {
        if ((bits.pixel(x, y) & 0xFFFFFFu) != 0) strip.setPixel(x, y, 0u);  // white in the mask: transparent
      }
    }
  }
  return AddStrip(strip);
}

int CImageList::GetImageCount() const { return m_data ? static_cast<int>(m_data->images.size()) : 0; }

QSize CImageList::GetImageSize() const { return m_data ? m_data->size : QSize(); }

QPixmap CImageList::GetImage(int index) const {
  // An out-of-range index gives a null pixmap, which makes Draw fail.
  if (!m_data || index < 0 || index >= static_cast<int>(m_data->images.size())) return {};
  return m_data->images[static_cast<size_t>(index)];
}

BOOL CImageList::Draw(CDC* dc, int index, POINT point, UINT style) {
  (void)style;  // transparency comes with the image
  QPixmap image = GetImage(index);
  if (!dc || image.isNull()) return FALSE;
  if (dc->IsMemoryDC() && dc->SelectedBitmap()) {
    QPainter painter(&dc->SelectedBitmap()->Image());
    painter.drawPixmap(QPoint(point.x, point.y), image);
    return TRUE;
  }
  if (!dc->Painter()) return FALSE;
  dc->Painter()->drawPixmap(QPoint(point.x, point.y), image);
  return TRUE;
}
