/*
 * Checks how dialog units become pixels: MulDiv's rounding, the quarter-character-across and
 * eighth-down scale of DialogToPixels, and the base units BaseUnitsFor measures from a font. It
 * also checks that pages made from templates are sized and placed with their own font's units.
 * HostDialog from the fixture parents the pages.
 */
#include <gtest/gtest.h>

#include "platform/ui/afxwin.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

// A zero divisor gives -1 rather than a quotient.
TEST(DialogUnits, MulDivRoundsHalvesAwayFromZero) {
  struct Case {
    int a, b, c, expected;
  };
  const Case cases[] = {
      {10, 7, 4, 18},    // 17.5
      {1, 7, 4, 2},      // 1.75
      {3, 13, 8, 5},     // 4.875
      {5, 13, 8, 8},     // 8.125
      {-10, 7, 4, -18},  // -17.5
      {7, 0, 4, 0},
      {7, 3, 0, -1},     // no divisor
  };
  for (const Case& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
}

// Each edge is converted on its own: x and width scale by cx/4, y and height by cy/8. So 6 across
// becomes 6*7/4 = 10.5, rounded to 11, and height 17 becomes 17*13/8 = 27.625, rounded to 28.
TEST(DialogUnits, AQuarterCharacterAcrossAndAnEighthDown) {
  const DialogBaseUnits units{7, 13};
  struct Case {
    QRect du, px;
  };
  const Case cases[] = {
      {QRect(6, 7, 120, 17), QRect(11, 11, 210, 28)},
      {QRect(0, 0, 409, 239), QRect(0, 0, 716, 388)},
      {QRect(149, 169, 11, 14), QRect(261, 275, 19, 23)},
  };
  for (const Case& c : cases) EXPECT_EQ(DialogToPixels(c.du, units), c.px);
}

TEST(DialogUnits, BaseUnitsFollowTheFont) {
  const DialogBaseUnits small = BaseUnitsFor(DialogFont(8));
  const DialogBaseUnits large = BaseUnitsFor(DialogFont(16));
  EXPECT_GE(small.cx, 4);
  EXPECT_LE(small.cx, 10);
  EXPECT_GE(small.cy, 10);
  EXPECT_LE(small.cy, 18);
  EXPECT_GT(large.cx, small.cx);
  EXPECT_GT(large.cy, small.cy);
}

// Controls and dialogs land where their templates put them, in the units of
// the dialog's own font.
TEST(DialogUnits, TemplatesArePlacedWithTheDialogFontsUnits) {
  HostDialog host;
  CDialog page(IDD_TEST_TEXT);
  ASSERT_TRUE(page.Create(IDD_TEST_TEXT, &host));
  const DialogBaseUnits units = BaseUnitsFor(page.GetSafeHwnd()->font());
  EXPECT_EQ(page.GetSafeHwnd()->size(), DialogToPixels(QRect(0, 0, 200, 150), units).size());
  EXPECT_EQ(page.GetDlgItem(IDC_TEST_LIST)->GetSafeHwnd()->geometry(),
            DialogToPixels(QRect(18, 60, 160, 80), units));
  EXPECT_EQ(host.GetDlgItem(IDC_TEST_TREE)->GetSafeHwnd()->geometry(),
            DialogToPixels(QRect(6, 40, 120, 144), BaseUnitsFor(host.GetSafeHwnd()->font())));
  EXPECT_EQ(host.GetSafeHwnd()->size(),
            DialogToPixels(QRect(0, 0, 300, 200), BaseUnitsFor(host.GetSafeHwnd()->font())).size());

  // Only left and top are compared, because QRect::right() and bottom() report one less than the
  // edge a CRect holds.
  CRect mapped(18, 60, 18 + 160, 60 + 80);
  page.MapDialogRect(mapped);
  const QRect list = page.GetDlgItem(IDC_TEST_LIST)->GetSafeHwnd()->geometry();
  EXPECT_EQ(mapped.left, list.left());
  EXPECT_EQ(mapped.top, list.top());
}

}  // namespace
