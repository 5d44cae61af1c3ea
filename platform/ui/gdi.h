// Drawing: device contexts over a window being painted or over a bitmap in
// memory, bitmaps (colour and monochrome), solid brushes, icons, and block
// transfers with any ternary raster operation.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <memory>

#include "platform/ui/afx_types.h"

class CWnd;
class CDC;
namespace qvl::ui {
class ResourceProvider;
}

// A shared icon resource, drawn again at any size from where it was loaded.
struct IconHandle {
  const qvl::ui::ResourceProvider* resources;
  UINT id;
  QSize naturalSize;
  QIcon icon;
  QImage Render(QSize size) const;
};

// Icon `id` from the resources; the same handle for every load, never freed.
// Null for an unknown number.
HICON LoadIconResource(UINT id);

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  void* bmBits;
};

class CGdiObject {
 public:
  virtual ~CGdiObject() = default;
  virtual BOOL DeleteObject() = 0;
};

class CBitmap : public CGdiObject {
 public:
  // Bitmap `id` from the resources.
  BOOL LoadBitmap(UINT id);
  // Planes x bits 1 makes a monochrome bitmap; `bits`, when given, are rows
  // of bits padded to 16-bit words, 1 = white.
  BOOL CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
  // A bitmap of the format of the bitmap selected in `dc`: colour for a
  // window's context, monochrome for a fresh memory context.
  BOOL CreateCompatibleBitmap(CDC* dc, int width, int height);
  int GetBitmap(BITMAP* info) const;
  BOOL DeleteObject() override;

  BOOL IsMonochrome() const { return m_monochrome; }
  // The pixels: RGB32 for a colour bitmap; for a monochrome one RGB32 too,
  // with only black and white.
  const QImage& Image() const { return m_image; }
  QImage& Image() { return m_image; }
  BOOL Attach(const QImage& image);
  BOOL IsNull() const { return m_image.isNull(); }

 private:
  QImage m_image;
  bool m_monochrome = false;
};

class CBrush : public CGdiObject {
 public:
  CBrush() = default;
  explicit CBrush(COLORREF colour) { CreateSolidBrush(colour); }
  BOOL CreateSolidBrush(COLORREF colour);
  BOOL DeleteObject() override;
  BOOL IsNull() const { return !m_valid; }
  COLORREF Colour() const { return m_colour; }

 private:
  COLORREF m_colour = 0;
  bool m_valid = false;
};

class CDC {
 public:
  CDC();
  virtual ~CDC();
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;

  // A memory context compatible with `dc` (or the screen when null); it
  // starts with a 1 x 1 monochrome bitmap selected.
  BOOL CreateCompatibleDC(CDC* dc);
  BOOL DeleteDC();

  CBitmap* SelectObject(CBitmap* bitmap);
  CBrush* SelectObject(CBrush* brush);

  COLORREF SetBkColor(COLORREF colour);
  COLORREF GetBkColor() const { return m_bkColour; }
  COLORREF SetTextColor(COLORREF colour);
  COLORREF GetTextColor() const { return m_textColour; }
  int SetBkMode(int mode);
  int GetBkMode() const { return m_bkMode; }

  // result = rop(pattern, source, destination) bit by bit. A monochrome
  // source on a colour target gives the target's background colour for
  // white and its text colour for black; a colour source on a monochrome
  // target gives white where the source equals the source's background
  // colour. On a window's context only operations that ignore the
  // destination are possible.
  BOOL BitBlt(int x, int y, int width, int height, CDC* source, int xSource, int ySource, DWORD rop);
  void FillSolidRect(int x, int y, int width, int height, COLORREF colour);
  void FillSolidRect(LPCRECT rect, COLORREF colour);
  BOOL TextOut(int x, int y, LPCSTR text, int length = -1);
  BOOL DrawIcon(int x, int y, HICON icon);
  COLORREF GetPixel(int x, int y) const;

  BOOL IsMemoryDC() const { return m_memory; }
  CBitmap* SelectedBitmap() const { return m_bitmap; }
  QPainter* Painter() const { return m_painter; }

 protected:
  // A context painting through `painter` with `background` as its starting
  // background colour.
  void AttachPainter(QPainter* painter, COLORREF background, const QFont& font);
  void ReleasePainter();

 private:
  bool m_memory = false;
  QPainter* m_painter = nullptr;
  QFont m_font;
  CBitmap* m_bitmap = nullptr;
  CBrush* m_brush = nullptr;
  std::unique_ptr<CBitmap> m_stockBitmap;
  COLORREF m_bkColour = RGB(255, 255, 255);
  COLORREF m_textColour = RGB(0, 0, 0);
  int m_bkMode = OPAQUE;
};

// The context of a window being painted; only inside its OnPaint. Its
// background colour is the colour the window's background is erased with.
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* window);
  ~CPaintDC() override;
  BOOL IsValid() const { return Painter() != nullptr; }

 private:
  std::unique_ptr<QPainter> m_owned;
};

COLORREF ToColorRef(QRgb rgb);
QRgb ToQRgb(COLORREF colour);
