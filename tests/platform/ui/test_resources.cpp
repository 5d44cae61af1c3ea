/*
 * Builds the test program's resources in memory and hands them out through one Provider. It holds
 * dialog templates made of constexpr control arrays, a table of strings, and pictures that are
 * painted on request. Each lookup searches its table by number and answers nullptr or an empty
 * QImage for a number it lacks. TestResources returns a single function-local Provider, which main
 * registers with AfxSetResourceProvider.
 */
#include "tests/platform/ui/test_resources.h"

#include <QPainter>
#include <algorithm>
#include <array>

#include "platform/ui/window_styles.h"

namespace {

using qvl::ui::ControlKind;
using qvl::ui::ControlTemplate;
using qvl::ui::DialogTemplate;
using K = ControlKind;

// Controls are created visible, so they show as soon as their dialog does.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// Page templates lack WS_VISIBLE, so a page stays hidden until ShowWindow is called.
constexpr DWORD kPage = WS_CHILD | WS_CAPTION | DS_SETFONT | DS_3DLOOK;
// LVS_NOSORTHEADER is why the list tests find the header sections not clickable.
constexpr DWORD kReport = kChild | LVS_REPORT | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP;
constexpr const char* kFont = "MS Sans Serif";

constexpr std::array<ControlTemplate, 1> kHost{{
    {IDC_TEST_TREE, K::TreeView, 6, 40, 120, 144,
     kChild | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 0, ""},
}};

// The text of the icon control is the same number as IDI_TEST_SQUARE.
constexpr std::array<ControlTemplate, 3> kAbout{{
    {-1, K::Icon, 8, 8, 20, 20, kChild | SS_ICON, 0, "9400"},
    {-1, K::Static, 36, 12, 100, 8, kChild | SS_LEFT, 0, "A box to close"},
    {IDOK, K::PushButton, 140, 8, 32, 14, kChild | BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, "OK"},
}};

constexpr std::array<ControlTemplate, 3> kText{{
    {IDC_TEST_GROUP, K::GroupBox, 8, 6, 184, 42, kChild | BS_GROUPBOX, 0, "Group"},
    {IDC_TEST_HEADER, K::Edit, 60, 17, 126, 24, kChild | ES_MULTILINE | ES_READONLY, 0, ""},
    {IDC_TEST_LIST, K::ListView, 18, 60, 160, 80, kReport, 0, ""},
}};

// The number edit is read-only, yet the tests still set its text by number.
constexpr std::array<ControlTemplate, 4> kNumber{{
    {IDC_TEST_CHECK, K::CheckBox, 10, 10, 80, 10, kChild | BS_AUTOCHECKBOX | WS_TABSTOP, 0, "Check"},
    {IDC_TEST_NUMBER, K::Edit, 100, 30, 30, 12, kChild | ES_AUTOHSCROLL | ES_READONLY | WS_BORDER, 0, ""},
    {IDC_TEST_SPIN, K::UpDown, 132, 29, 11, 14,
     kChild | UDS_WRAP | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | WS_TABSTOP, 0, ""},
    {IDC_TEST_LONE_SPIN, K::UpDown, 150, 60, 11, 15, kChild | UDS_WRAP | UDS_ARROWKEYS, 0, ""},
}};

// WS_GROUP on First starts the radio group; Second and Third lack it and so belong to First's
// group.
constexpr std::array<ControlTemplate, 4> kChoice{{
    {IDC_TEST_CHOICE_TREE, K::TreeView, 7, 10, 82, 100, kChild | TVS_HASLINES | WS_BORDER | WS_TABSTOP, 0, ""},
    {IDC_TEST_FIRST, K::RadioButton, 10, 120, 50, 10, kChild | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0, "First"},
    {IDC_TEST_SECOND, K::RadioButton, 70, 120, 50, 10, kChild | BS_AUTORADIOBUTTON, 0, "Second"},
    {IDC_TEST_THIRD, K::RadioButton, 130, 120, 50, 10, kChild | BS_AUTORADIOBUTTON, 0, "Third"},
}};

// Only the host template carries WS_VISIBLE and a minimise box; the about box must be shown by
// DoModal.
const std::array<DialogTemplate, 6> kTemplates{{
    {IDD_TEST_HOST, 0, 0, 300, 200,
     DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, "Host", kFont,
     8, kHost},
    {IDD_TEST_ABOUT, 0, 0, 180, 40, DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, "About",
     kFont, 8, kAbout},
    {IDD_TEST_EMPTY, 0, 0, 210, 160, kPage, 0, "", kFont, 8, {}},
    {IDD_TEST_TEXT, 0, 0, 200, 150, kPage, 0, "", kFont, 8, kText},
    {IDD_TEST_NUMBER, 0, 0, 200, 150, kPage, 0, "", kFont, 8, kNumber},
    {IDD_TEST_CHOICE, 0, 0, 200, 150, kPage, 0, "", kFont, 8, kChoice},
}};

struct StringEntry {
  UINT id;
  const char* text;
};
constexpr std::array<StringEntry, 3> kStrings{{
    {IDS_TEST_EMPTY, "Empty"},
    {IDS_TEST_TEXT, "Text and list"},
    {IDS_TEST_CHOICE, "Choices"},
}};

// Left half red, right half green, each with a blue (key) frame and a key
// pixel at every fourth place, so transparency shows on both images.
QImage Strip() {
  // RGB32 has no alpha channel, so transparency can come only from the blue key colour.
  QImage image(32, 32, QImage::Format_RGB32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int inHalf = x % 16;
      // At x=16, the column within the half is 0, so the pixel is key blue. At x=5, y=3, (5+3)%4
      // is 0, so that pixel is key blue as well.
      const bool key = inHalf == 0 || inHalf == 15 || y == 0 || y == 31 || (x + y) % 4 == 0;
      image.setPixel(x, y, key ? 0xFF0000FFu : (x < 16 ? 0xFFFF0000u : 0xFF00FF00u));
    }
  }
  return image;
}

QImage Icon(UINT id, QSize size) {
  // An empty requested size falls back to 32 by 32.
  if (size.isEmpty()) size = QSize(32, 32);
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setPen(Qt::NoPen);
  painter.setBrush(id == IDI_TEST_SQUARE ? Qt::darkCyan : Qt::darkMagenta);
  // The shape is inset by an eighth on each side: at 32 by 32 it covers x=4, y=4, 24 by 24.
  const QRect inner(size.width() / 8, size.height() / 8, size.width() * 3 / 4, size.height() * 3 / 4);
  if (id == IDI_TEST_SQUARE) {
    painter.drawRect(inner);
  } else {
    painter.drawEllipse(inner);
  }
  return image;
}

class Provider final : public qvl::ui::ResourceProvider {
 public:
  const DialogTemplate* FindDialogTemplate(UINT id) const override {
    auto it = std::find_if(kTemplates.begin(), kTemplates.end(), [id](const DialogTemplate& t) { return t.id == id; });
    // The pointer refers into a static array, so it stays valid for the whole program.
    return it == kTemplates.end() ? nullptr : &*it;
  }
  const char* FindString(UINT id) const override {
    auto it = std::find_if(kStrings.begin(), kStrings.end(), [id](const StringEntry& s) { return s.id == id; });
    return it == kStrings.end() ? nullptr : it->text;
  }
  // A new strip is painted on each call; any number other than IDB_TEST_STRIP gives a null image.
  QImage LoadBitmap(UINT id) const override { return id == IDB_TEST_STRIP ? Strip() : QImage(); }
  QImage LoadIcon(UINT id, QSize size) const override {
    return id == IDI_TEST_SQUARE || id == IDI_TEST_ROUND ? Icon(id, size) : QImage();
  }
};

}  // namespace

const qvl::ui::ResourceProvider& TestResources() {
  // The function-local static is built on the first call and shared by every later one.
  static const Provider provider;
  return provider;
}
