/*
 * Checks the up-down control wrapper against a page built from the test number template inside a
 * HostDialog. MinutesPage binds the spin and its edit buddy through DDX, sets the buddy and a 0 to
 * 240 range in OnInitDialog, and records each UDN_DELTAPOS notification together with the buddy's
 * text at that moment, refusing the step when asked. The tests drive the control as a user would:
 * they click the arrow buttons that Arrow finds among the control's child widgets, or press keys
 * in the buddy. They then compare the recorded notifications, the buddy's text and GetPos.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <QToolButton>
#include <string>
#include <vector>

#include "platform/ui/afxwin.h"
#include "platform/ui/surface.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

// The spin-down page's minutes: an up-down whose buddy shows the position.
class MinutesPage : public CDialog {
 public:
  // The template is named here and again in the fixture's Create call, which builds the window as
  // a child of the host.
  MinutesPage() : CDialog(IDD_TEST_NUMBER) {}

  // One record per notification; the defaulted == lets tests compare whole records with EXPECT_EQ.
  struct Seen {
    int pos;
    int delta;
    std::string buddy;  // what the buddy showed when the notification came
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // When set, OnDeltaPos answers nonzero, and the refusal cases expect that to leave both the
  // position and the buddy's text unchanged.
  bool refuse = false;
  CSpinButtonCtrl m_spin;
  CEdit m_minutes;

 protected:
  void DoDataExchange(CDataExchange* pDX) override {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_TEST_SPIN, m_spin);
    DDX_Control(pDX, IDC_TEST_NUMBER, m_minutes);
  }
  // CDialog::OnInitDialog runs the data exchange first, so both members are attached to their
  // controls before the buddy and range are set.
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    m_spin.SetBuddy(&m_minutes);
    m_spin.SetRange(0, 240);
    return TRUE;
  }
  // The buddy is read while the notification is being handled, so each record shows whether the
  // text had already moved; every case expects it still to show the old value.
  void OnDeltaPos(NMHDR* header, LRESULT* result) {
    auto* change = reinterpret_cast<NMUPDOWN*>(header);
    CString shown;
    m_minutes.GetWindowText(shown);
    seen.push_back({change->iPos, change->iDelta, shown.str()});
    *result = refuse ? 1 : 0;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(MinutesPage, CDialog)
ON_NOTIFY(UDN_DELTAPOS, IDC_TEST_SPIN, &MinutesPage::OnDeltaPos)
END_MESSAGE_MAP()

QToolButton* Arrow(CWnd& spin, Qt::ArrowType type) {
  // Searches all descendants of the control's widget for a tool button with the wanted arrow,
  // returning nullptr when none matches.
  for (QToolButton* button : spin.GetSafeHwnd()->findChildren<QToolButton*>()) {
    if (button->arrowType() == type) return button;
  }
  return nullptr;
}

class UpDownTest : public ::testing::Test {
 protected:
  // host is declared before page, so it exists when page is created as its child and is destroyed
  // after it.
  void SetUp() override { ASSERT_TRUE(page.Create(IDD_TEST_NUMBER, &host)); }
  std::string Shown() {
    CString text;
    page.GetDlgItemText(IDC_TEST_NUMBER, text);
    return text.str();
  }
  HostDialog host;
  MinutesPage page;
};

// The notification carries the position and the proposed change before the
// control moves; the parent may refuse; the ends wrap.
TEST_F(UpDownTest, TheParentHearsOfEveryStepBeforeTheMove) {
  struct Case {
    const char* start;
    Qt::ArrowType arrow;
    bool refuse;
    MinutesPage::Seen expected;
    const char* after;
  };
  const Case cases[] = {
      {"15", Qt::UpArrow, false, {15, +1, "15"}, "16"},
      {"15", Qt::DownArrow, false, {15, -1, "15"}, "14"},
      {"240", Qt::UpArrow, false, {240, +1, "240"}, "0"},
      {"0", Qt::DownArrow, false, {0, -1, "0"}, "240"},
      {"15", Qt::UpArrow, true, {15, +1, "15"}, "15"},
      {"0", Qt::DownArrow, true, {0, -1, "0"}, "0"},
  };
  for (const Case& c : cases) {
    // Labels failures with the case, for example "240 up" or "0 down refused".
    SCOPED_TRACE(std::string(c.start) + (c.arrow == Qt::UpArrow ? " up" : " down") + (c.refuse ? " refused" : ""));
    // No SetPos is called, so each case relies on the notification taking its position from this
    // text; for example, "240" gives iPos 240.
    page.SetDlgItemText(IDC_TEST_NUMBER, c.start);  // as the page sets it
    page.seen.clear();
    page.refuse = c.refuse;
    Arrow(page.m_spin, c.arrow)->click();
    // Exactly one notification per click; asserting the count also keeps seen[0] in range.
    ASSERT_EQ(page.seen.size(), 1u);
    EXPECT_EQ(page.seen[0], c.expected);
    EXPECT_EQ(Shown(), c.after);
    // The control's own position must agree with what the buddy shows, for example 0 after 240
    // wrapped upward.
    EXPECT_EQ(page.m_spin.GetPos(), std::stoi(c.after));
  }
}

TEST_F(UpDownTest, WithoutWrapTheEndHoldsAfterTheNotification) {
  // With UDS_WRAP cleared, 240 becomes a stop: the parent is still told of +1, but the buddy stays
  // at 240.
  page.m_spin.ModifyStyle(UDS_WRAP, 0);
  page.SetDlgItemText(IDC_TEST_NUMBER, "240");
  Arrow(page.m_spin, Qt::UpArrow)->click();
  ASSERT_EQ(page.seen.size(), 1u);
  EXPECT_EQ(page.seen[0], (MinutesPage::Seen{240, +1, "240"}));
  EXPECT_EQ(Shown(), "240");
}

TEST_F(UpDownTest, ArrowKeysInTheBuddyStepToo) {
  page.SetDlgItemText(IDC_TEST_NUMBER, "30");
  // An arrow key pressed in the buddy goes through the same notification as the down arrow button,
  // with delta -1.
  QTest::keyClick(page.m_minutes.GetSafeHwnd(), Qt::Key_Down);
  ASSERT_EQ(page.seen.size(), 1u);
  EXPECT_EQ(page.seen[0], (MinutesPage::Seen{30, -1, "30"}));
  EXPECT_EQ(Shown(), "29");
}

// SetPos clamps to the 0 to 240 range set in OnInitDialog (300 gives 240, -5 gives 0), updates the
// buddy, and sends no UDN_DELTAPOS.
TEST_F(UpDownTest, SetPosKeepsToTheRangeAndWritesTheBuddyWithoutNotifying) {
  page.m_spin.SetPos(300);
  EXPECT_EQ(page.m_spin.GetPos(), 240);
  EXPECT_EQ(Shown(), "240");
  page.m_spin.SetPos(-5);
  EXPECT_EQ(Shown(), "0");
  EXPECT_TRUE(page.seen.empty());
  // Starting at -1 means an untouched output cannot pass as the expected 0 or 240.
  int lower = -1, upper = -1;
  page.m_spin.GetRange(lower, upper);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 240);
}

// The dialog-unit rectangle 100,30,30,12 is converted with the page's base units; the spin fills
// the right end of it at full height, while the buddy keeps its left edge and is narrowed.
TEST_F(UpDownTest, ItSitsOnTheBuddysRightEdge) {
  const DialogBaseUnits units = qvl::ui::SurfaceOf(page.GetSafeHwnd())->Units();
  const QRect edit = DialogToPixels(QRect(100, 30, 30, 12), units);
  const QRect spin = page.m_spin.GetSafeHwnd()->geometry();
  const QRect buddy = page.m_minutes.GetSafeHwnd()->geometry();
  EXPECT_EQ(spin.right(), edit.right());
  EXPECT_EQ(spin.top(), edit.top());
  EXPECT_EQ(spin.height(), edit.height());
  EXPECT_LT(buddy.right(), edit.right());  // the buddy gave up the room
  EXPECT_EQ(buddy.left(), edit.left());
  EXPECT_EQ(page.m_spin.GetBuddy(), page.GetDlgItem(IDC_TEST_NUMBER));
}

// Without a range of its own an up-down counts down from 100 to 0, so its
// up arrow proposes -1; without a buddy it keeps the position itself.
TEST(UpDown, TheDefaultRangeRunsDownwards) {
  // A plain CDialog with no message map, whose lone spin has no buddy and no range of its own, so
  // the control's defaults show.
  HostDialog host;
  CDialog times(IDD_TEST_NUMBER);
  ASSERT_TRUE(times.Create(IDD_TEST_NUMBER, &host));
  auto* spin = static_cast<CSpinButtonCtrl*>(times.GetDlgItem(IDC_TEST_LONE_SPIN));
  int lower = 0, upper = 0;
  spin->GetRange(lower, upper);
  EXPECT_EQ(lower, 100);
  EXPECT_EQ(upper, 0);
  spin->SetPos(50);
  // In the 100..0 range the up arrow moves toward 0, so 50 becomes 49.
  Arrow(*spin, Qt::UpArrow)->click();
  EXPECT_EQ(spin->GetPos(), 49);
  spin->SetRange(0, 95);
  spin->SetPos(95);
  Arrow(*spin, Qt::UpArrow)->click();
  EXPECT_EQ(spin->GetPos(), 0);  // 1101 wraps
}

}  // namespace
