/*
 * Tests drawing device pictures with a colour key. DrawTransparentBitmap copies a bitmap into a
 * device context and replaces each key-coloured pixel with the context's background colour,
 * leaving the bitmap and everything outside its rectangle untouched. DevicePictureId maps a node
 * kind and a record's type and removable class to a picture resource, and DrawDevicePicture draws
 * that picture with pure blue as the key. Targets are memory bitmaps pre-filled with a marker
 * colour, so a pixel still holding it was never painted. The last test paints on a real dialog
 * page and checks against that page's palette background.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/ui/afxwin.h"
#include "resources/pictures.h"
#include "resources/resource.h"
#include "tool/pages/DevicePicture.h"
#include "tool/model/device_records.h"

namespace {

// The main dialog's template as a parent for the picture's window.
class HostDialog : public CDialog {
 public:
  // Create runs in the constructor so the host already has a window when a page is created as its
  // child.
  HostDialog() : CDialog(IDD_QVLTOOLS_DIALOG) { Create(IDD_QVLTOOLS_DIALOG); }
};

constexpr COLORREF kKey = RGB(0, 0, 255);
constexpr COLORREF kPage = RGB(212, 208, 200);
// Fills each target before drawing, so a pixel that still holds it was not painted.
constexpr COLORREF kUntouched = RGB(9, 9, 9);

// A memory context over a colour bitmap, as a paint target whose background
// colour is the page's.
struct Target {
  Target(int width, int height) {
    bitmap.CreateBitmap(width, height, 1, 32, nullptr);
    bitmap.Image().fill(ToQRgb(kUntouched));
    dc.CreateCompatibleDC(nullptr);
    dc.SelectObject(&bitmap);
    // Key pixels must come out in this colour, the context's background.
    dc.SetBkColor(kPage);
  }
  COLORREF At(int x, int y) const { return ToColorRef(bitmap.Image().pixel(x, y)); }
  CBitmap bitmap;
  CDC dc;
};

TEST(DrawTransparentBitmap, KeyPixelsShowTheTargetsBackground) {
  // Key pixels, a pixel one step from the key, and ordinary colours.
  const COLORREF row0[] = {kKey, RGB(255, 0, 0), kKey, RGB(0, 0, 254)};
  const COLORREF row1[] = {RGB(0, 255, 0), kKey, RGB(0, 0, 0), RGB(255, 255, 255)};
  CBitmap picture;
  picture.CreateBitmap(4, 2, 1, 32, nullptr);
  for (int x = 0; x < 4; ++x) {
    picture.Image().setPixel(x, 0, ToQRgb(row0[x]));
    picture.Image().setPixel(x, 1, ToQRgb(row1[x]));
  }
  Target target(8, 4);
  // At offset (2, 1), picture pixel (x, y) lands on target (2 + x, 1 + y); for example, the key at
  // picture (0, 0) makes target (2, 1) show kPage.
  DrawTransparentBitmap(&target.dc, 2, 1, &picture, kKey);
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(target.At(2 + x, 1), row0[x] == kKey ? kPage : row0[x]) << x;
    EXPECT_EQ(target.At(2 + x, 2), row1[x] == kKey ? kPage : row1[x]) << x;
  }
  // Only the bitmap's rectangle is drawn.
  for (QPoint outside : {QPoint(1, 1), QPoint(6, 1), QPoint(2, 0), QPoint(2, 3)}) {
    EXPECT_EQ(target.At(outside.x(), outside.y()), kUntouched);
  }
  EXPECT_EQ(target.dc.GetBkColor(), kPage);
  EXPECT_EQ(picture.Image().pixel(0, 0), ToQRgb(kKey));  // the bitmap itself is left as it was
}

TEST(DrawTransparentBitmap, TheLogoLetsTheBackgroundThroughItsBlack) {
  CBitmap logo;
  ASSERT_TRUE(logo.LoadBitmap(180));
  Target target(210, 190);
  // Black is the key here, so the logo's black pixels must show kPage; every third pixel is
  // sampled.
  DrawTransparentBitmap(&target.dc, 0, 0, &logo, RGB(0, 0, 0));
  const QImage source = qvl::res::RenderBitmap(180);
  for (int y = 0; y < 190; y += 3) {
    for (int x = 0; x < 210; x += 3) {
      const COLORREF original = ToColorRef(source.pixel(x, y));
      ASSERT_EQ(target.At(x, y), original == RGB(0, 0, 0) ? kPage : original) << x << "," << y;
    }
  }
}

// Builds a zeroed record tagged as a device, with the given type and removable class.
DeviceRecord Device(BYTE type, std::int32_t removableClass) {
  DeviceRecord device{};
  device.kind = kDeviceRecordKind;
  device.deviceType = type;
  device.removableClass = removableClass;
  return device;
}

TEST(DrawDevicePicture, EachNodeGetsItsPicture) {
  struct Case {
    int kind;
    BYTE type;
    std::int32_t removableClass;
    UINT picture;
  };
  // For type 0, Zip and Jaz get their own pictures while HP falls back to 165; type 3 with HP gets
  // 171, the same as type 6.
  const Case cases[] = {
      {2, 0, kRemovableNone, 165}, {2, 0, kRemovableZip, 167}, {2, 0, kRemovableJaz, 177}, {2, 0, kRemovableHp, 165},
      {2, 1, kRemovableNone, 172}, {2, 2, kRemovableNone, 169}, {2, 3, kRemovableNone, 170}, {2, 3, kRemovableHp, 171},
      {2, 4, kRemovableNone, 173}, {2, 5, kRemovableNone, 166}, {2, 6, kRemovableNone, 171}, {2, 7, kRemovableNone, 168},
      {2, 8, kRemovableNone, 174},
      // No picture of their own: the SCSI devices picture.
      {2, 9, kRemovableNone, 164}, {2, 0x1F, kRemovableNone, 164},
  };
  for (const Case& c : cases) {
    DeviceRecord device = Device(c.type, c.removableClass);
    EXPECT_EQ(DevicePictureId(c.kind, &device), c.picture) << "type " << int(c.type) << " class " << c.removableClass;
  }
  AdapterRecord adapter{};
  adapter.kind = kAdapterRecordKind;
  EXPECT_EQ(DevicePictureId(0, nullptr), 164u);
  EXPECT_EQ(DevicePictureId(1, &adapter), 163u);
  // A null record for kind 2 gives 0, as does kind 3, so neither yields a picture.
  EXPECT_EQ(DevicePictureId(2, nullptr), 0u);
  EXPECT_EQ(DevicePictureId(3, &adapter), 0u);
}

TEST(DrawDevicePicture, DrawsThePictureOnTheBackgroundWithBlueAsKey) {
  DeviceRecord tape = Device(1, kRemovableNone);
  Target target(100, 50);
  // The loop compares the 96×48 area at this offset; a positive keyPixels count shows the key
  // substitution was actually exercised.
  DrawDevicePicture(2, &tape, &target.dc, 4, 2);
  const QImage source = qvl::res::RenderBitmap(172);
  int keyPixels = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 96; ++x) {
      const COLORREF original = ToColorRef(source.pixel(x, y));
      keyPixels += original == kKey;
      ASSERT_EQ(target.At(4 + x, 2 + y), original == kKey ? kPage : original) << x << "," << y;
    }
  }
  EXPECT_GT(keyPixels, 0);
  EXPECT_EQ(target.At(0, 0), kUntouched);
}

// On a page the key shows the page's own background.
class PicturePage : public CDialog {
 public:
  PicturePage() : CDialog(IDD_QVLPLY) {}
  DeviceRecord disk = Device(0, kRemovableNone);
  void OnPaint() override {
    CPaintDC dc(this);
    DrawDevicePicture(2, &disk, &dc, 15, 15);
  }
};

TEST(DrawDevicePicture, OnAPageTheKeyShowsThePageBackground) {
  HostDialog host;
  PicturePage page;
  ASSERT_TRUE(page.Create(IDD_QVLPLY, &host));
  // The shot is taken after Create, so it holds what OnPaint drew.
  const QImage shot = page.GetSafeHwnd()->grab().toImage();
  QWidget* widget = page.GetSafeHwnd();
  const QRgb background = widget->palette().color(widget->backgroundRole()).rgb();
  const QImage source = qvl::res::RenderBitmap(165);
  int checked = 0;
  for (int y = 0; y < 48; y += 2) {
    for (int x = 0; x < 96; x += 2) {
      // Setting the alpha byte to opaque keeps alpha differences between the grab and the
      // rendering out of the comparison.
      const QRgb original = source.pixel(x, y) | 0xFF000000u;
      const QRgb shown = shot.pixel(15 + x, 15 + y) | 0xFF000000u;
      ASSERT_EQ(shown, original == ToQRgb(kKey) ? (background | 0xFF000000u) : original) << x << "," << y;
      ++checked;
    }
  }
  // The sampling covers 48 × 24 = 1152 points, so this shows the loops ran.
  EXPECT_GT(checked, 1000);
}

}  // namespace
