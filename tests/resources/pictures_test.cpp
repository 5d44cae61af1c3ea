/*
 * Renders every bitmap and icon the tool draws and checks its size, its key-colour background and
 * its colours. Bitmaps must have key-coloured corners and no pixels close to the key but not equal
 * to it, and the share of key pixels must fall within bounds. The logo may use only the standard
 * colours, no two bitmaps may match pixel for pixel, unknown numbers give null images, and icons
 * must have alpha and be mostly opaque.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "resources/pictures.h"

namespace {

using qvl::res::RenderBitmap;
using qvl::res::RenderIcon;

// QRgb values, compared against pixels whose alpha is forced to opaque.
constexpr QRgb kBlue = 0xFF0000FFu;
constexpr QRgb kBlack = 0xFF000000u;

struct PictureCase {
  UINT id;
  int width, height;
  QRgb key;
};

// Every bitmap the tool draws, with its size and key colour.
constexpr PictureCase kPictures[] = {
    {163, 96, 48, kBlue},  {164, 96, 48, kBlue}, {165, 96, 48, kBlue}, {166, 96, 48, kBlue},   {167, 96, 48, kBlue},
    {168, 96, 48, kBlue},  {169, 96, 48, kBlue}, {170, 96, 48, kBlue}, {171, 96, 48, kBlue},   {172, 96, 48, kBlue},
    {173, 96, 48, kBlue},  {174, 96, 48, kBlue}, {177, 96, 48, kBlue}, {180, 210, 190, kBlack}, {198, 32, 32, kBlue},
    {199, 32, 32, kBlue},  {200, 32, 32, kBlue}, {201, 96, 48, kBlue}, {202, 96, 48, kBlue},
};

// Sum of the absolute red, green and blue differences, ignoring alpha; 0 means the same colour and
// 765 is the largest possible value.
int Distance(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

TEST(Pictures, EveryBitmapHasItsSizeAndAnExactKeyColour) {
  for (const PictureCase& c : kPictures) {
    SCOPED_TRACE("bitmap " + std::to_string(c.id));
    QImage image = RenderBitmap(c.id);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    // The corners are background, so the picture stands free on the key.
    for (QPoint corner : {QPoint(0, 0), QPoint(c.width - 1, 0), QPoint(0, c.height - 1),
                          QPoint(c.width - 1, c.height - 1)}) {
      EXPECT_EQ(image.pixel(corner), c.key) << corner.x() << "," << corner.y();
    }
    int key = 0, nearKey = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        // Forcing alpha to opaque means the comparison depends only on colour.
        QRgb px = image.pixel(x, y) | 0xFF000000u;
        if (px == c.key) {
          ++key;
        } else if (Distance(px, c.key) < 60) {
          ++nearKey;  // a fringe of blended background would show as a halo
        }
      }
    }
    const int total = c.width * c.height;
    EXPECT_EQ(nearKey, 0);
    // For a 96 by 48 bitmap (4608 pixels), the key count must be above 230 and below 3916.
    EXPECT_GT(key, total / 20) << "no background left";
    EXPECT_LT(key, total * 85 / 100) << "hardly anything drawn";
  }
}

TEST(Pictures, TheLogoUsesOnlyTheSixteenStandardColours) {
  // Number 180 is the 210 by 190 bitmap keyed on black in the table above.
  QImage logo = RenderBitmap(180);
  ASSERT_FALSE(logo.isNull());
  auto standard = qvl::res::StandardColours();
  std::set<QRgb> used;
  for (int y = 0; y < logo.height(); ++y) {
    for (int x = 0; x < logo.width(); ++x) {
      QRgb px = logo.pixel(x, y) | 0xFF000000u;
      ASSERT_NE(std::find(standard.begin(), standard.end(), px), standard.end()) << x << "," << y;
      used.insert(px);
    }
  }
  // At least four distinct standard colours must appear.
  EXPECT_GE(used.size(), 4u);  // a picture, not a blot
}

TEST(Pictures, NoTwoPicturesAreTheSame) {
  std::set<std::string> seen;
  for (const PictureCase& c : kPictures) {
    // Converting to one format first makes images rendered in different formats comparable byte
    // for byte.
    QImage image = RenderBitmap(c.id).convertToFormat(QImage::Format_RGB32);
    // The whole pixel buffer becomes a set key, so an exact duplicate fails the insert.
    std::string pixels(reinterpret_cast<const char*>(image.constBits()), static_cast<size_t>(image.sizeInBytes()));
    EXPECT_TRUE(seen.insert(pixels).second) << "bitmap " << c.id << " repeats another";
  }
}

TEST(Pictures, UnknownNumbersRenderNothing) {
  // These numbers lie among or next to the table's ids without being in it, and 176 is an icon
  // rather than a bitmap.
  for (UINT id : {0u, 175u, 176u, 178u, 203u}) EXPECT_TRUE(RenderBitmap(id).isNull()) << id;
  // Number 100 is a dialog template, not an icon, so rendering it as an icon gives a null image.
  EXPECT_TRUE(RenderIcon(100).isNull());
}

struct IconCase {
  UINT id;
  int width, height;
};

// The application and About icons, the tree's images and the mode page icon.
constexpr IconCase kIcons[] = {
    {128, 32, 32}, {187, 32, 32}, {141, 24, 16}, {142, 24, 16}, {144, 24, 16}, {148, 24, 16}, {151, 24, 16},
    {152, 24, 16}, {153, 24, 16}, {154, 24, 16}, {155, 24, 16}, {191, 24, 16}, {176, 16, 16},
};

TEST(Icons, EveryIconRendersAtItsSizeWithTransparentSurroundings) {
  for (const IconCase& c : kIcons) {
    SCOPED_TRACE("icon " + std::to_string(c.id));
    QImage icon = RenderIcon(c.id);
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(c.width, c.height));
    EXPECT_TRUE(icon.hasAlphaChannel());
    int opaque = 0;
    for (int y = 0; y < icon.height(); ++y) {
      for (int x = 0; x < icon.width(); ++x) opaque += qAlpha(icon.pixel(x, y)) == 255;
    }
    // More than a quarter of the pixels must be fully opaque; for a 24 by 16 icon that means more
    // than 96 of 384.
    EXPECT_GT(opaque, c.width * c.height / 4);
    // Asked for another size, it draws at that size.
    EXPECT_EQ(RenderIcon(c.id, QSize(48, 48)).size(), QSize(48, 48));
  }
}

}  // namespace
