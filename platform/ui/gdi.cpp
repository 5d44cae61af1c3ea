/*
 * A GDI-style drawing layer over Qt. Bitmaps keep their pixels in an RGB32 QImage, and monochrome
 * ones hold only black and white. Brushes keep one colour. A CDC draws either into the bitmap
 * selected in a memory context or through a QPainter lent by a CPaintDC while its window paints.
 * Icons are loaded once per resource provider and number, and rendered at the requested size when
 * drawn. BitBlt evaluates any ternary raster operation pixel by pixel, converting between
 * monochrome and colour with the two contexts' background and text colours.
 */
#include "platform/ui/gdi.h"

#include <QPixmap>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/ui/dialog_units.h"
#include "platform/ui/paint_state.h"
#include "platform/ui/wnd.h"
#include "platform/ui/resource_provider.h"

namespace {

// The 24 colour bits of a QRgb: masking with it drops alpha, and in a monochrome bitmap it is the
// value of white.
constexpr QRgb kWhite = 0xFFFFFFu;

// COLORREF keeps red in its low byte; this rebuilds it as 0xRRGGBB with zero alpha, so it combines
// bitwise with pixels masked by kWhite.
QRgb Rgb24(COLORREF c) { return (QRgb(GetRValue(c)) << 16) | (QRgb(GetGValue(c)) << 8) | QRgb(GetBValue(c)); }

// The eight minterms of a ternary raster operation, applied to 24 bits at once.
QRgb Rop3(unsigned code, QRgb p, QRgb s, QRgb d) {
  QRgb result = 0;
  // Bit i of `code` is the result for pattern bit (i & 4), source bit (i & 2) and destination bit
  // (i & 1). Each set bit ORs in the positions matching that combination. For 0xCC, bits 2, 3, 6
  // and 7 are set, all with (i & 2), so the result is exactly s.
  for (unsigned i = 0; i < 8; ++i) {
    if (code & (1u << i)) {
      result |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
    }
  }
  // The complements also set the alpha byte, so it is cleared here.
  return result & kWhite;
}

// Compares the results for destination 1 (odd bits shifted down) with those for destination 0; if
// all pairs match, the destination cannot change the result. For 0xCC both sides are 0x44.
bool UsesDestination(unsigned code) { return ((code >> 1) & 0x55u) != (code & 0x55u); }
// The same test for the source, pairing bits two apart: 0xCC gives 0x33 against 0x00 and needs a
// source, while 0xF0 gives 0x30 on both sides and does not.
bool UsesSource(unsigned code) { return ((code >> 2) & 0x33u) != (code & 0x33u); }

QRgb ToMonochrome(QRgb colour) {
  // Weighted luma from 0 to 255 with a threshold of 128: pure red gives 76 and turns black, while
  // pure green gives 150 and turns white.
  int luma = (qRed(colour) * 30 + qGreen(colour) * 59 + qBlue(colour) * 11) / 100;
  return luma >= 128 ? kWhite : 0u;
}

QImage MakeMonochrome(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::black);
  return image;
}

}  // namespace

COLORREF ToColorRef(QRgb rgb) { return RGB(qRed(rgb), qGreen(rgb), qBlue(rgb)); }
// Opaque alpha, so the result compares equal to pixels of RGB32 and opaque ARGB32 images.
QRgb ToQRgb(COLORREF colour) { return 0xFF000000u | Rgb24(colour); }

// Only the large and small icon sizes are known; any other index gives 0.
int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    default: return 0;
  }
}

// ---- icons

QImage IconHandle::Render(QSize size) const { return resources ? resources->LoadIcon(id, size) : QImage(); }

HICON LoadIconResource(UINT id) {
  static std::mutex mutex;
  // By provider too: a handle stands for one program's icon.
  static std::map<std::pair<const qvl::ui::ResourceProvider*, UINT>, std::unique_ptr<IconHandle>> icons;
  // Lookup and insertion happen under one lock, so concurrent loads of one icon produce a single
  // handle.
  std::lock_guard lock(mutex);
  const auto key = std::make_pair(AfxGetResourceProvider(), id);
  auto it = icons.find(key);
  if (it != icons.end()) return it->second.get();
  // A failed load is not cached, so a later call for the same id tries again. A null provider
  // gives null.
  const QImage natural = key.first ? key.first->LoadIcon(id, QSize()) : QImage();
  if (natural.isNull()) return nullptr;
  auto handle = std::make_unique<IconHandle>();
  handle->resources = key.first;
  handle->id = id;
  handle->naturalSize = natural.size();
  handle->icon.addPixmap(QPixmap::fromImage(natural));
  // Besides its natural size, the icon keeps 16 x 16 and 32 x 32 renderings, the sizes
  // GetSystemMetrics reports.
  for (QSize size : {QSize(16, 16), QSize(32, 32)}) handle->icon.addPixmap(QPixmap::fromImage(handle->Render(size)));
  // The map keeps ownership for the rest of the process; the raw pointer handed out stays valid.
  HICON result = handle.get();
  icons.emplace(key, std::move(handle));
  return result;
}

// ---- bitmaps and brushes

BOOL CBitmap::LoadBitmap(UINT id) {
  QImage image = qvl::ui::LoadBitmapImage(id);
  if (image.isNull()) return FALSE;
  // A loaded bitmap is always colour, converted to RGB32 whatever the resource's format.
  m_image = image.convertToFormat(QImage::Format_RGB32);
  m_monochrome = false;
  return TRUE;
}

BOOL CBitmap::CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
  if (width <= 0 || height <= 0) return FALSE;
  // Any planes x bits product of 1 makes a monochrome image.
  if (planes * bitsPerPixel == 1) {
    m_image = MakeMonochrome(width, height);
    m_monochrome = true;
    if (bits) {
      const auto* bytes = static_cast<const unsigned char*>(bits);
      // Source rows are padded to whole 16-bit words: width 10 takes 2 bytes per row, width 17
      // takes 4. Within a byte, the leftmost pixel is the most significant bit.
      const int stride = ((width + 15) / 16) * 2;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          bool white = bytes[y * stride + x / 8] & (0x80 >> (x % 8));
          m_image.setPixel(x, y, white ? 0xFFFFFFFFu : 0xFF000000u);
        }
      }
    }
    return TRUE;
  }
  m_image = QImage(width, height, QImage::Format_RGB32);
  m_image.fill(Qt::black);
  m_monochrome = false;
  // Colour bits are read only at 32 bits per pixel, as unpadded rows of width * 4 bytes. Any other
  // depth leaves the bitmap black.
  if (bits && bitsPerPixel == 32) {
    for (int y = 0; y < height; ++y) {
      std::memcpy(m_image.scanLine(y), static_cast<const char*>(bits) + y * width * 4, static_cast<size_t>(width) * 4);
    }
  }
  return TRUE;
}

BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height) {
  // Monochrome only for a memory context whose selected bitmap is monochrome or missing; a null or
  // window context gives colour.
  bool monochrome = dc && dc->IsMemoryDC() && (!dc->SelectedBitmap() || dc->SelectedBitmap()->IsMonochrome());
  return CreateBitmap(width, height, 1, monochrome ? 1 : 32, nullptr);
}

int CBitmap::GetBitmap(BITMAP* info) const {
  if (!info || m_image.isNull()) return 0;
  info->bmType = 0;
  info->bmWidth = m_image.width();
  info->bmHeight = m_image.height();
  info->bmPlanes = 1;
  info->bmBitsPixel = m_monochrome ? 1 : 32;
  info->bmWidthBytes = m_monochrome ? ((m_image.width() + 15) / 16) * 2 : m_image.width() * 4;
  info->bmBits = nullptr;
  return static_cast<int>(sizeof(BITMAP));
}

BOOL CBitmap::DeleteObject() {
  if (m_image.isNull()) return FALSE;
  m_image = QImage();
  m_monochrome = false;
  return TRUE;
}

BOOL CBitmap::Attach(const QImage& image) {
  if (image.isNull()) return FALSE;
  m_image = image.convertToFormat(QImage::Format_RGB32);
  m_monochrome = false;
  return TRUE;
}

BOOL CBrush::CreateSolidBrush(COLORREF colour) {
  m_colour = colour;
  m_valid = true;
  return TRUE;
}

BOOL CBrush::DeleteObject() {
  if (!m_valid) return FALSE;
  m_valid = false;
  return TRUE;
}

// ---- device contexts

CDC::CDC() : m_font(DialogFont()) {}

CDC::~CDC() { DeleteDC(); }

BOOL CDC::CreateCompatibleDC(CDC* dc) {
  (void)dc;  // every memory context here is compatible with every window
  DeleteDC();
  m_memory = true;
  // The context owns a 1 x 1 monochrome stock bitmap, so a bitmap is always selected and the first
  // SelectObject has a previous one to return.
  m_stockBitmap = std::make_unique<CBitmap>();
  m_stockBitmap->CreateBitmap(1, 1, 1, 1, nullptr);
  m_bitmap = m_stockBitmap.get();
  m_bkColour = RGB(255, 255, 255);
  m_textColour = RGB(0, 0, 0);
  return TRUE;
}

BOOL CDC::DeleteDC() {
  // Reports whether there was anything to delete; colours, mode and font are kept.
  bool had = m_memory || m_painter;
  m_memory = false;
  m_bitmap = nullptr;
  m_brush = nullptr;
  m_stockBitmap.reset();
  m_painter = nullptr;
  return had;
}

void CDC::AttachPainter(QPainter* painter, COLORREF background, const QFont& font) {
  m_painter = painter;
  m_bkColour = background;
  m_font = font;
}

void CDC::ReleasePainter() { m_painter = nullptr; }

CBitmap* CDC::SelectObject(CBitmap* bitmap) {
  // Only a memory context takes a bitmap, and only a non-empty one, so m_bitmap is set whenever
  // m_memory is. A refusal returns null and keeps the selection. The context does not own what it
  // selects.
  if (!m_memory || !bitmap || bitmap->IsNull()) return nullptr;
  CBitmap* previous = m_bitmap;
  m_bitmap = bitmap;
  return previous;
}

// Any brush may be selected, null included; a null or deleted brush blits as a black pattern.
CBrush* CDC::SelectObject(CBrush* brush) {
  CBrush* previous = m_brush;
  m_brush = brush;
  return previous;
}

COLORREF CDC::SetBkColor(COLORREF colour) {
  COLORREF previous = m_bkColour;
  m_bkColour = colour;
  return previous;
}

COLORREF CDC::SetTextColor(COLORREF colour) {
  COLORREF previous = m_textColour;
  m_textColour = colour;
  return previous;
}

int CDC::SetBkMode(int mode) {
  int previous = m_bkMode;
  m_bkMode = mode;
  return previous;
}

BOOL CDC::BitBlt(int x, int y, int width, int height, CDC* source, int xSource, int ySource, DWORD rop) {
  // The ternary operation code is bits 16 to 23 of the raster-operation value.
  const unsigned code = (rop >> 16) & 0xFFu;
  const bool needsSource = UsesSource(code);
  const bool needsDestination = UsesDestination(code);
  if (width <= 0 || height <= 0) return TRUE;
  if (needsSource && (!source || !source->m_memory || !source->m_bitmap)) return FALSE;
  if (!m_memory && !m_painter) return FALSE;
  // A window's pixels cannot be read back, so operations that use the destination fail there.
  if (!m_memory && needsDestination) return FALSE;

  const bool destinationMono = m_memory && m_bitmap->IsMonochrome();
  // Without a usable brush the pattern is black; on a monochrome target it is thresholded.
  QRgb pattern = m_brush && !m_brush->IsNull() ? Rgb24(m_brush->Colour()) : 0u;
  if (destinationMono) pattern = ToMonochrome(pattern);

  const QImage* sourceImage = needsSource ? &source->m_bitmap->Image() : nullptr;
  const bool sourceMono = needsSource && source->m_bitmap->IsMonochrome();
  const QRgb sourceBk = needsSource ? Rgb24(source->m_bkColour) : 0u;
  const QRgb ownBk = Rgb24(m_bkColour);
  const QRgb ownText = Rgb24(m_textColour);

  QImage* target = m_memory ? &m_bitmap->Image() : nullptr;
  QImage scratch;
  // On a window, the result is built in a scratch image at the origin and drawn at (x, y)
  // afterwards.
  if (!m_memory) {
    scratch = QImage(width, height, QImage::Format_RGB32);
    scratch.fill(Qt::black);
  }

  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      int tx = m_memory ? x + col : col;
      int ty = m_memory ? y + row : row;
      QImage& out = m_memory ? *target : scratch;
      // Pixels outside the target are skipped. So are pixels whose source lies outside the source
      // bitmap: they leave the target unchanged, or leave the scratch black, which is still drawn
      // on a window.
      if (tx < 0 || ty < 0 || tx >= out.width() || ty >= out.height()) continue;
      QRgb s = 0;
      if (needsSource) {
        int sx = xSource + col, sy = ySource + row;
        if (sx < 0 || sy < 0 || sx >= sourceImage->width() || sy >= sourceImage->height()) continue;
        QRgb raw = sourceImage->pixel(sx, sy) & kWhite;
        // Monochrome to colour: white becomes this context's background colour and black its text
        // colour. Colour to monochrome: a pixel equal to the source context's background colour
        // becomes white.
        if (sourceMono && !destinationMono) {
          s = raw ? ownBk : ownText;
        } else if (!sourceMono && destinationMono) {
          s = raw == sourceBk ? kWhite : 0u;
        } else {
          s = raw;
        }
      }
      QRgb d = needsDestination ? (out.pixel(tx, ty) & kWhite) : 0u;
      QRgb result = Rop3(code, pattern, s, d);
      // Monochrome operands have all-ones or all-zero channels, so bit 0 decides the whole pixel.
      if (destinationMono) result = (result & 1u) ? kWhite : 0u;
      out.setPixel(tx, ty, 0xFF000000u | result);
    }
  }
  if (!m_memory) m_painter->drawImage(QPoint(x, y), scratch);
  return TRUE;
}

void CDC::FillSolidRect(int x, int y, int width, int height, COLORREF colour) {
  QColor fill = QColor::fromRgb(ToQRgb(colour));
  if (m_memory) {
    if (m_bitmap->IsMonochrome()) fill = QColor::fromRgb(0xFF000000u | ToMonochrome(Rgb24(colour)));
    QPainter painter(&m_bitmap->Image());
    painter.fillRect(QRect(x, y, width, height), fill);
  } else if (m_painter) {
    m_painter->fillRect(QRect(x, y, width, height), fill);
  }
  // On a window context without a painter nothing is drawn, but the background colour still
  // changes.
  m_bkColour = colour;  // the original sets the background colour to fill
}

void CDC::FillSolidRect(LPCRECT rect, COLORREF colour) {
  if (rect) FillSolidRect(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, colour);
}

BOOL CDC::TextOut(int x, int y, LPCSTR text, int length) {
  if (!text) return FALSE;
  // A negative length means a NUL-terminated string, read as UTF-8.
  QString string = length < 0 ? QString::fromUtf8(text) : QString::fromUtf8(text, length);
  auto draw = [&](QPainter& painter) {
    painter.setFont(m_font);
    QFontMetrics metrics(m_font);
    // In opaque mode, a box as wide as the text's advance and as tall as the font is first filled
    // with the background colour.
    if (m_bkMode == OPAQUE) {
      painter.fillRect(QRect(x, y, metrics.horizontalAdvance(string), metrics.height()),
                       QColor::fromRgb(ToQRgb(m_bkColour)));
    }
    painter.setPen(QColor::fromRgb(ToQRgb(m_textColour)));
    // Qt draws at the baseline, so adding the ascent keeps (x, y) as the text's top-left.
    painter.drawText(QPoint(x, y + metrics.ascent()), string);
  };
  if (m_memory) {
    QPainter painter(&m_bitmap->Image());
    draw(painter);
    return TRUE;
  }
  if (!m_painter) return FALSE;
  // The borrowed painter is saved and restored, so the font and pen set here do not leak into the
  // window's own painting.
  m_painter->save();
  draw(*m_painter);
  m_painter->restore();
  return TRUE;
}

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
  if (!icon) return FALSE;
  // Icons are always drawn at the large icon size, 32 x 32.
  QImage image = icon->Render(QSize(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)));
  if (m_memory) {
    QPainter painter(&m_bitmap->Image());
    painter.drawImage(QPoint(x, y), image);
    return TRUE;
  }
  if (!m_painter) return FALSE;
  m_painter->drawImage(QPoint(x, y), image);
  return TRUE;
}

COLORREF CDC::GetPixel(int x, int y) const {
  if (!m_memory || !m_bitmap) return 0xFFFFFFFFu;  // CLR_INVALID
  const QImage& image = m_bitmap->Image();
  if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) return 0xFFFFFFFFu;
  return ToColorRef(image.pixel(x, y));
}

CPaintDC::CPaintDC(CWnd* window) {
  QWidget* widget = window ? window->GetSafeHwnd() : nullptr;
  // A painter is opened only while this window's own paint is in progress; otherwise IsValid is
  // false.
  if (!widget || qvl::ui::PaintingWidget() != widget) return;
  m_owned = std::make_unique<QPainter>(widget);
  // Qt may refuse to begin painting; the inactive painter is dropped, so the context stays
  // invalid.
  if (!m_owned->isActive()) {
    m_owned.reset();
    return;
  }
  m_owned->setFont(widget->font());
  AttachPainter(m_owned.get(), ToColorRef(widget->palette().color(widget->backgroundRole()).rgb()), widget->font());
}

CPaintDC::~CPaintDC() {
  // The base lets go of the painter before it is destroyed, so the base destructor's DeleteDC
  // never sees a freed painter.
  ReleasePainter();
  m_owned.reset();
}
