/*
 * Tests the GDI calls drawn on Qt images: colour and monochrome conversion in BitBlt, raster
 * operations applied bit by bit, compatible bitmaps, painting in a window's context, and image
 * lists cut from a bitmap strip. Strip gives each test a one-row colour bitmap selected into a
 * memory context, so a test can blit from or into known pixels and read the row back as COLORREFs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/afxwin.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kGreen = RGB(0, 255, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kGrey = RGB(200, 200, 200);

// A memory context with a colour bitmap of the given pixels in one row.
struct Strip {
  explicit Strip(const std::vector<COLORREF>& pixels) {
    bitmap.CreateBitmap(static_cast<int>(pixels.size()), 1, 1, 32, nullptr);
    for (size_t x = 0; x < pixels.size(); ++x) bitmap.Image().setPixel(static_cast<int>(x), 0, ToQRgb(pixels[x]));
    dc.CreateCompatibleDC(nullptr);
    dc.SelectObject(&bitmap);
  }
  std::vector<COLORREF> Pixels() const {
    std::vector<COLORREF> out;
    for (int x = 0; x < bitmap.Image().width(); ++x) out.push_back(ToColorRef(bitmap.Image().pixel(x, 0)));
    return out;
  }
  CBitmap bitmap;
  CDC dc;
};

TEST(Gdi, ColourToMonochromeMarksTheSourcesBackgroundColourWhite) {
  // Only exact matches of the background colour turn white. RGB(0, 0, 254) differs from blue by
  // one and still becomes black, so pixels 0 and 2 are white and pixels 1 and 3 are black.
  Strip source({kBlue, kRed, kBlue, RGB(0, 0, 254)});
  source.dc.SetBkColor(kBlue);
  CBitmap mask;
  mask.CreateBitmap(4, 1, 1, 1, nullptr);
  CDC maskDC;
  maskDC.CreateCompatibleDC(nullptr);
  maskDC.SelectObject(&mask);
  ASSERT_TRUE(maskDC.BitBlt(0, 0, 4, 1, &source.dc, 0, 0, SRCCOPY));
  for (int x = 0; x < 4; ++x) EXPECT_EQ(maskDC.GetPixel(x, 0), x % 2 == 0 && x < 3 ? kWhite : kBlack) << x;
}

TEST(Gdi, MonochromeToColourTakesTheTargetsBackgroundAndTextColours) {
  CBitmap mask;
  // 0xA0 is 1010 0000, read one bit per pixel from the high bit, so pixels 0 and 2 are set. The
  // second byte holds no pixel of this four-wide row.
  const unsigned char bits[] = {0xA0, 0x00};  // white, black, white, black
  mask.CreateBitmap(4, 1, 1, 1, bits);
  CDC maskDC;
  maskDC.CreateCompatibleDC(nullptr);
  maskDC.SelectObject(&mask);
  Strip target({kBlack, kBlack, kBlack, kBlack});
  target.dc.SetBkColor(kGreen);
  target.dc.SetTextColor(kRed);
  // Set bits take the background colour and clear bits the text colour, which gives green, red,
  // green, red.
  ASSERT_TRUE(target.dc.BitBlt(0, 0, 4, 1, &maskDC, 0, 0, SRCCOPY));
  EXPECT_EQ(target.Pixels(), (std::vector<COLORREF>{kGreen, kRed, kGreen, kRed}));
}

// Raster operations by their truth tables: pattern, source, destination.
TEST(Gdi, RasterOperationsFollowTheirTruthTables) {
  struct Case {
    DWORD rop;
    std::vector<COLORREF> expected;
  };
  const std::vector<COLORREF> source = {kRed, kWhite, kBlack, kBlue};
  const std::vector<COLORREF> destination = {kGreen, kGreen, kRed, kBlack};
  const COLORREF brush = kBlue;
  // Expected rows are worked channel by channel. SRCINVERT XORs red with green to give yellow.
  // SRCAND keeps green where white meets green. NOTSRCCOPY turns blue into yellow. In the last
  // case, red source over green destination with a blue brush gives green: the red channel comes
  // from the brush (0), the green and blue channels from the destination.
  const Case cases[] = {
      {SRCCOPY, source},
      {PATCOPY, {kBlue, kBlue, kBlue, kBlue}},
      {BLACKNESS, {kBlack, kBlack, kBlack, kBlack}},
      {WHITENESS, {kWhite, kWhite, kWhite, kWhite}},
      {SRCINVERT, {RGB(255, 255, 0), RGB(255, 0, 255), kRed, kBlue}},
      {SRCAND, {kBlack, kGreen, kBlack, kBlack}},
      {NOTSRCCOPY, {RGB(0, 255, 255), kBlack, kWhite, RGB(255, 255, 0)}},
      // Brush where the source is set, destination elsewhere: the
      // transparent drawing's step.
      {0x00E20746u, {kGreen, kBlue, kRed, kBlue}},
  };
  // Each case gets fresh strips, since every blit overwrites the destination row.
  for (const Case& c : cases) {
    Strip from(source);
    Strip to(destination);
    CBrush pattern(brush);
    to.dc.SelectObject(&pattern);
    ASSERT_TRUE(to.dc.BitBlt(0, 0, 4, 1, &from.dc, 0, 0, c.rop)) << std::hex << c.rop;
    EXPECT_EQ(to.Pixels(), c.expected) << std::hex << c.rop;
  }
}

TEST(Gdi, CompatibleBitmapsFollowWhatTheContextHolds) {
  CDC fresh;
  fresh.CreateCompatibleDC(nullptr);
  CBitmap first;
  first.CreateCompatibleBitmap(&fresh, 3, 3);
  EXPECT_TRUE(first.IsMonochrome());  // a fresh memory context holds a monochrome bitmap
  Strip colour({kRed});
  CBitmap second;
  second.CreateCompatibleBitmap(&colour.dc, 3, 3);
  EXPECT_FALSE(second.IsMonochrome());
  BITMAP info{};
  ASSERT_TRUE(second.GetBitmap(&info));
  EXPECT_EQ(info.bmWidth, 3);
  EXPECT_EQ(info.bmHeight, 3);
}

// A window's context paints, starting from the window's own background
// colour; operations that read the window are not available.
class PaintingPage : public CDialog {
 public:
  PaintingPage() : CDialog(IDD_TEST_EMPTY) {}
  COLORREF background = 0;
  BOOL readBack = TRUE;
  int paints = 0;
  // Records the context's starting background and fills a 4x4 red square at (2, 2). It then tries
  // SRCAND, which has to combine with pixels already in the window.
  void OnPaint() override {
    CPaintDC dc(this);
    ++paints;
    background = dc.GetBkColor();
    dc.FillSolidRect(2, 2, 4, 4, kRed);
    Strip source({kBlue});
    readBack = dc.BitBlt(0, 0, 1, 1, &source.dc, 0, 0, SRCAND);
  }
};

TEST(Gdi, APaintContextStartsFromTheWindowsBackground) {
  HostDialog host;
  PaintingPage page;
  ASSERT_TRUE(page.Create(IDD_TEST_EMPTY, &host));
  // Grabbing runs the paint handler once. The shot shows red at (3, 3), inside the square, and the
  // background at (10, 10), outside it.
  QImage shot = page.GetSafeHwnd()->grab().toImage();
  EXPECT_EQ(page.paints, 1);
  QWidget* widget = page.GetSafeHwnd();
  EXPECT_EQ(page.background, ToColorRef(widget->palette().color(widget->backgroundRole()).rgb()));
  EXPECT_FALSE(page.readBack);
  EXPECT_EQ(ToColorRef(shot.pixel(3, 3)), kRed);
  EXPECT_EQ(ToColorRef(shot.pixel(10, 10)), page.background);
}

}  // namespace

namespace {

// An image list cut from a bitmap strip, the mask colour made transparent.
TEST(ImageList, AStripIsCutIntoImagesWithTheMaskColourClear) {
  CImageList list;
  // Cutting the 32-wide strip every 16 pixels gives two images, each keeping the strip's full
  // height of 32.
  ASSERT_TRUE(list.Create(IDB_TEST_STRIP, 16, 0, RGB(0, 0, 255)));  // 32 x 32: two images
  EXPECT_EQ(list.GetImageCount(), 2);
  EXPECT_EQ(list.GetImageSize(), QSize(16, 32));
  CBitmap strip;
  strip.LoadBitmap(IDB_TEST_STRIP);
  for (int image = 0; image < 2; ++image) {
    const QImage cut = list.GetImage(image).toImage();
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 16; ++x) {
        // Alpha is forced to opaque so only colour channels are compared. Pixels in the mask
        // colour must instead come out fully transparent.
        const QRgb source = strip.Image().pixel(image * 16 + x, y) | 0xFF000000u;
        if (source == ToQRgb(RGB(0, 0, 255))) {
          ASSERT_EQ(qAlpha(cut.pixel(x, y)), 0) << image << ":" << x << "," << y;
        } else {
          ASSERT_EQ(cut.pixel(x, y) | 0xFF000000u, source) << image << ":" << x << "," << y;
        }
      }
    }
  }
  // Icons go in at the list's size, each at the next index.
  CImageList icons;
  ASSERT_TRUE(icons.Create(16, 16, ILC_COLOR, 1, 0));
  EXPECT_EQ(icons.Add(LoadIconResource(IDI_TEST_ROUND)), 0);
  EXPECT_EQ(icons.Add(LoadIconResource(IDI_TEST_SQUARE)), 1);
  // A null icon is refused with -1.
  EXPECT_EQ(icons.Add(static_cast<HICON>(nullptr)), -1);
  EXPECT_EQ(icons.GetImage(1).size(), QSize(16, 16));
  EXPECT_EQ(LoadIconResource(IDI_TEST_SQUARE), LoadIconResource(IDI_TEST_SQUARE));  // one shared handle
  EXPECT_EQ(LoadIconResource(4242), nullptr);
}

}  // namespace
