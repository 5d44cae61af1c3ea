/*
 * Checks a property sheet's page life cycle against a log of notifications. A page gets a window
 * only when first made active. A switch runs leave on the old page, then init (first time only)
 * and active on the new one. Removing a page or destroying the sheet destroys the windows that
 * were made, while the page objects stay reusable. LoggingPage appends each notification to a
 * shared Log, and the fixture builds the sheet under HostDialog.
 */
#include <gtest/gtest.h>

#include <QTabBar>
#include <string>
#include <vector>

#include "platform/ui/afxwin.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

using Log = std::vector<std::string>;

class LoggingPage : public CPropertyPage {
 public:
  LoggingPage(std::string name, UINT templateId, UINT captionId, Log* log)
      : CPropertyPage(templateId, captionId), m_name(std::move(name)), m_log(log) {}

  bool allowLeave = true;

  BOOL OnInitDialog() override {
    m_log->push_back("init " + m_name);
    return CPropertyPage::OnInitDialog();
  }
  BOOL OnSetActive() override {
    m_log->push_back("active " + m_name);
    return CPropertyPage::OnSetActive();
  }
  BOOL OnKillActive() override {
    m_log->push_back("leave " + m_name);
    // With allowLeave false the base handler is skipped and FALSE refuses the switch.
    return allowLeave && CPropertyPage::OnKillActive();
  }
  void OnPaint() override {
    CPaintDC dc(this);
    // Records whether the context is valid, which it is only inside a paint notification.
    m_log->push_back("paint " + m_name + (dc.IsValid() ? "" : " without a context"));
  }
  void OnDestroy() override {
    m_log->push_back("destroy " + m_name);
    CPropertyPage::OnDestroy();
  }

 private:
  std::string m_name;
  Log* m_log;
};

class PropertySheetTest : public ::testing::Test {
 protected:
  Log log;
  HostDialog host;
  LoggingPage a{"A", IDD_TEST_EMPTY, IDS_TEST_EMPTY, &log};
  LoggingPage b{"B", IDD_TEST_TEXT, IDS_TEST_TEXT, &log};
  LoggingPage c{"C", IDD_TEST_CHOICE, IDS_TEST_CHOICE, &log};
  // Declared after the pages, so the sheet is destroyed before them when the fixture goes.
  CPropertySheet sheet{"My Prop Sheet"};

  void CreateWith(std::initializer_list<CPropertyPage*> pages) {
    for (CPropertyPage* page : pages) sheet.AddPage(page);
    ASSERT_TRUE(sheet.Create(&host, WS_CHILD | WS_VISIBLE, 0));
  }
  QTabBar* Tabs() { return sheet.GetSafeHwnd()->findChild<QTabBar*>(); }
  // What a click on a tab does.
  void ClickTab(int index) { Tabs()->setCurrentIndex(index); }
};

// Create makes and activates only page A. Tab texts come from each page's caption string.
TEST_F(PropertySheetTest, OnlyTheStartPageIsMadeWithTheSheet) {
  CreateWith({&a, &b, &c});
  EXPECT_EQ(log, (Log{"init A", "active A"}));
  EXPECT_NE(a.GetSafeHwnd(), nullptr);
  EXPECT_EQ(b.GetSafeHwnd(), nullptr);
  EXPECT_EQ(c.GetSafeHwnd(), nullptr);
  EXPECT_EQ(sheet.GetActiveIndex(), 0);
  EXPECT_EQ(sheet.GetActivePage(), &a);
  EXPECT_EQ(sheet.GetPageCount(), 3);
  EXPECT_EQ(sheet.GetParent(), &host);
  EXPECT_EQ(a.GetParent(), &sheet);
  EXPECT_EQ(sheet.GetTabText(0), "Empty");
  EXPECT_EQ(sheet.GetTabText(1), "Text and list");
  EXPECT_EQ(sheet.GetTabText(2), "Choices");
}

TEST_F(PropertySheetTest, APageIsMadeWhenFirstSelectedAndKeptWhileInTheSheet) {
  CreateWith({&a, &b, &c});
  log.clear();
  EXPECT_TRUE(sheet.SetActivePage(1));
  EXPECT_EQ(log, (Log{"leave A", "init B", "active B"}));
  // A's window is kept, only hidden, so going back to A later logs no second init.
  EXPECT_NE(a.GetSafeHwnd(), nullptr);
  EXPECT_FALSE(a.IsWindowVisible());
  EXPECT_TRUE(b.IsWindowVisible());

  log.clear();
  EXPECT_TRUE(sheet.SetActivePage(&a));
  EXPECT_EQ(log, (Log{"leave B", "active A"}));

  log.clear();
  // A tab click takes the same leave, init, active path as SetActivePage.
  ClickTab(2);
  EXPECT_EQ(log, (Log{"leave A", "init C", "active C"}));
  EXPECT_EQ(sheet.GetActivePage(), &c);
}

TEST_F(PropertySheetTest, RemovingAPageDestroysItsWindowAndKeepsTheObject) {
  CreateWith({&a, &b});
  sheet.SetActivePage(1);
  log.clear();
  sheet.RemovePage(&b);
  // The active page hands over to the one before it, then goes.
  EXPECT_EQ(log, (Log{"leave B", "active A", "destroy B"}));
  EXPECT_EQ(b.GetSafeHwnd(), nullptr);
  EXPECT_EQ(sheet.GetPageCount(), 1);
  EXPECT_EQ(sheet.GetActivePage(), &a);
  EXPECT_EQ(Tabs()->count(), 1);

  // The object is whole: added again, it gets a new window.
  log.clear();
  // B runs init again because its earlier window was destroyed.
  sheet.AddPage(&b);
  sheet.SetActivePage(1);
  EXPECT_EQ(log, (Log{"leave A", "init B", "active B"}));
  EXPECT_NE(b.GetSafeHwnd(), nullptr);
}

TEST_F(PropertySheetTest, RemovingEveryPageLastFirstThenAddingShowsTheFirstAtOnce) {
  CreateWith({&a, &b, &c});
  sheet.SetActivePage(2);
  log.clear();
  for (int i = sheet.GetPageCount() - 1; i >= 0; --i) sheet.RemovePage(i);
  // Removing the active C hands over to B, made on the spot, before C is destroyed. Removing A,
  // the last page, has no page to hand to, so only its destroy is logged.
  EXPECT_EQ(log, (Log{"leave C", "init B", "active B", "destroy C", "leave B", "active A", "destroy B", "destroy A"}));
  EXPECT_EQ(sheet.GetPageCount(), 0);
  EXPECT_EQ(sheet.GetActivePage(), nullptr);

  log.clear();
  sheet.AddPage(&b);
  EXPECT_EQ(log, (Log{"init B", "active B"}));  // the only page shows at once
  sheet.AddPage(&c);
  EXPECT_EQ(log.size(), 2u);                    // a second one waits
  EXPECT_EQ(c.GetSafeHwnd(), nullptr);
  log.clear();
  sheet.SetActivePage(0);
  // Selecting the page already active still runs leave and active on it.
  EXPECT_EQ(log, (Log{"leave B", "active B"}));
}

TEST_F(PropertySheetTest, APageThatRefusesToLeaveStaysActive) {
  CreateWith({&a, &b});
  a.allowLeave = false;
  log.clear();
  ClickTab(1);
  // After the refusal only the leave entry is logged, the tab bar snaps back to 0, and B stays
  // unmade.
  EXPECT_EQ(log, (Log{"leave A"}));
  EXPECT_EQ(sheet.GetActiveIndex(), 0);
  EXPECT_EQ(Tabs()->currentIndex(), 0);
  EXPECT_EQ(b.GetSafeHwnd(), nullptr);
  EXPECT_FALSE(sheet.SetActivePage(1));

  // Removal does not ask.
  log.clear();
  sheet.RemovePage(&a);
  // OnKillActive runs and refuses, yet the page is removed and B takes over.
  EXPECT_EQ(log, (Log{"leave A", "init B", "active B", "destroy A"}));
}

TEST_F(PropertySheetTest, PaintReachesThePageWithAPaintContext) {
  CreateWith({&a, &b});
  log.clear();
  // Grabbing the page's widget paints it, which delivers OnPaint with a valid context.
  a.GetSafeHwnd()->grab();
  EXPECT_EQ(log, (Log{"paint A"}));
  CPaintDC outside(&a);
  EXPECT_FALSE(outside.IsValid());  // only inside the paint notification
}

TEST_F(PropertySheetTest, DestroyingTheSheetDestroysThePagesThatWereMade) {
  CreateWith({&a, &b, &c});
  sheet.SetActivePage(1);
  log.clear();
  sheet.DestroyWindow();
  // C never got a window, so only A and B log destroy. All three stay in the sheet.
  EXPECT_EQ(log, (Log{"destroy A", "destroy B"}));
  EXPECT_EQ(a.GetSafeHwnd(), nullptr);
  EXPECT_EQ(b.GetSafeHwnd(), nullptr);
  EXPECT_EQ(sheet.GetSafeHwnd(), nullptr);
  EXPECT_EQ(sheet.GetPageCount(), 3);
}

TEST_F(PropertySheetTest, TheSheetHoldsItsLargestPageWhole) {
  CreateWith({&a, &b, &c});
  sheet.SetActivePage(2);
  CRect sheetRect;
  sheet.GetWindowRect(sheetRect);
  // Only A and C have windows here, and both must lie within the sheet's rectangle.
  for (CPropertyPage* page : {&a, &c}) {
    CRect pageRect;
    page->GetWindowRect(pageRect);
    EXPECT_GE(pageRect.left, sheetRect.left);
    EXPECT_GE(pageRect.top, sheetRect.top);
    EXPECT_LE(pageRect.right, sheetRect.right);
    EXPECT_LE(pageRect.bottom, sheetRect.bottom);
  }
  QRect bar = Tabs()->geometry();
  CRect pageRect;
  a.GetWindowRect(pageRect);
  // Converts the page rectangle into sheet client coordinates so it can be compared with the tab
  // bar's geometry.
  sheet.ScreenToClient(pageRect);
  EXPECT_GE(pageRect.top, bar.bottom());  // pages sit below the tabs
}

TEST_F(PropertySheetTest, APageObjectGoingFirstLeavesTheSheetUsable) {
  CreateWith({&a});
  {
    // T is destroyed while it is the active page. The sheet must drop it and still switch back to
    // A.
    LoggingPage temporary{"T", IDD_TEST_TEXT, IDS_TEST_TEXT, &log};
    sheet.AddPage(&temporary);
    sheet.SetActivePage(1);
  }
  EXPECT_EQ(sheet.GetPageCount(), 1);
  EXPECT_EQ(Tabs()->count(), 1);
  EXPECT_TRUE(sheet.SetActivePage(0));
  EXPECT_EQ(sheet.GetActivePage(), &a);
}

}  // namespace
