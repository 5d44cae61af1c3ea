// The global power policy page, reached as a user reaches it: the root of
// the tree, then "Power Management". What opening it stores, whatever was
// there before, and what each click stores.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "power_pages_fixture.h"

namespace {

using qvl::test::DeviceAt;
using qvl::test::MachineBuilder;

class PwrGlobalTest : public qvl::test::PowerPageTest {
 protected:
  void SetUp() override {
    PowerPageTest::SetUp();
    if (HasFatalFailure()) return;
    Start(MachineBuilder().Adapter("TESTBUS").Device(DeviceAt(0, 0, 0)).Build());
    TakeCalls();
  }

  // The root, then the power view: the page is made and activated afresh.
  CPwrGlobal& Open() {
    ClickView(kViewInformation);
    Select(nullptr);
    TakeCalls();
    ClickView(kViewPower);
    OpenTab("Global Power Management Policy");
    EXPECT_EQ(Dlg().m_pSheet->GetPageCount(), 1);
    EXPECT_EQ(Dlg().m_pSheet->GetActivePage(), &Dlg().m_pwrGlobal);
    return Dlg().m_pwrGlobal;
  }
};

constexpr char kOn[] = "ENABLE Power Management for selected devices.";
constexpr char kOff[] = "DISABLE Power Management for all devices.";

TEST_F(PwrGlobalTest, OpeningShowsWhatIsStoredAndWritesItBackAsZeroOrOne) {
  const struct {
    std::optional<std::uint32_t> stored;
    bool checked;
    const char* text;
    const char* written;
  } cases[] = {
      {std::nullopt, false, kOff, "0"},
      {1u, true, kOn, "1"},
      // Only exactly 1 is on; the page puts anything else right.
      {2u, false, kOff, "0"},
      {0xFFFFFFFFu, false, kOff, "0"},
      {0u, false, kOff, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "nothing");
    if (c.stored) PutGlobal(*c.stored);
    CPwrGlobal& page = Open();
    EXPECT_EQ(page.IsDlgButtonChecked(IDC_PWRGLOBAL_ENABLE), c.checked ? BST_CHECKED : BST_UNCHECKED);
    EXPECT_EQ(Text(page, IDC_PWRGLOBAL_INFO), c.text);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"read GlobalPowerEnable",
                                                     std::string("write GlobalPowerEnable=") + c.written}));
    EXPECT_EQ(Global(), c.checked ? 1u : 0u);
  }
}

TEST_F(PwrGlobalTest, CaptionsAndTab) {
  CPwrGlobal& page = Open();
  EXPECT_EQ(Text(page, IDC_PWRGLOBAL_ENABLE), "Enable SCSI Power Management");
  EXPECT_EQ(Text(page, IDC_PWRGLOBAL_INFO_GROUP), "Information");
  EXPECT_EQ(Dlg().m_pSheet->GetTabText(0).str(), "Global Power Management Policy");
  EXPECT_TRUE(Enabled(page, IDC_PWRGLOBAL_ENABLE));
}

TEST_F(PwrGlobalTest, EachClickStoresTheBoxAndTheTextFollows) {
  for (bool startOn : {false, true}) {
    SCOPED_TRACE(startOn);
    PutGlobal(startOn ? 1 : 0);
    CPwrGlobal& page = Open();
    TakeCalls();
    for (bool on : {!startOn, startOn}) {
      Click(page, IDC_PWRGLOBAL_ENABLE);
      EXPECT_EQ(page.IsDlgButtonChecked(IDC_PWRGLOBAL_ENABLE), on ? BST_CHECKED : BST_UNCHECKED);
      EXPECT_EQ(Text(page, IDC_PWRGLOBAL_INFO), on ? kOn : kOff);
      EXPECT_EQ(TakeCalls(), std::vector<std::string>{on ? "write GlobalPowerEnable=1" : "write GlobalPowerEnable=0"});
      EXPECT_EQ(Global(), on ? 1u : 0u);
    }
  }
}

TEST_F(PwrGlobalTest, TheChoiceIsWhatTheNextOpeningShows) {
  CPwrGlobal& page = Open();
  Click(page, IDC_PWRGLOBAL_ENABLE);
  // A disk's power pages in between read the policy but leave it alone.
  Select(DeviceOf(0, 0));
  Select(nullptr);
  EXPECT_EQ(Dlg().m_pSheet->GetActivePage(), &Dlg().m_pwrGlobal);
  EXPECT_EQ(page.IsDlgButtonChecked(IDC_PWRGLOBAL_ENABLE), BST_CHECKED);
  EXPECT_EQ(Global(), 1u);
}

}  // namespace
