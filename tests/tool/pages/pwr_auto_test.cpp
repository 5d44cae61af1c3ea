// The automatic spin-down page, reached as a user reaches it: a disk in the
// tree, then "Power Management", then its tab. What one opening reads and
// writes, what it shows for each stored value and policy, and what the box
// and the arrows store.
#include <gtest/gtest.h>

#include <QToolButton>
#include <optional>
#include <string>
#include <vector>

#include "power_pages_fixture.h"
#include "resources/pictures.h"

namespace {

using qvl::test::DeviceAt;
using qvl::test::MachineBuilder;

constexpr char kTab[] = "Automatic Power Management";
// The edit box, the spin control and its label must always be enabled or disabled together.
constexpr int kMinuteControls[] = {IDC_PWRAUTO_MINUTES, IDC_PWRAUTO_SPIN, IDC_PWRAUTO_MINUTES_LABEL};

class PwrAutoTest : public qvl::test::PowerPageTest {
 protected:
  void SetUp() override {
    PowerPageTest::SetUp();
    if (HasFatalFailure()) return;
    // Two disks on one adapter allow the test to check that each disk gets its own key and its own
    // page contents.
    Start(MachineBuilder()
              .Adapter("TESTBUS")
              .Device(DeviceAt(0, 0, 0, "ARDENT", "FIXED DISK"))
              .Device(DeviceAt(1, 0, 0, "ARDENT", "OTHER DISK"))
              .Build());
    disk_ = DeviceOf(0, 0);
    ASSERT_NE(disk_, nullptr);
    key_ = KeyOf(disk_);
  }

  // The disk, then the power view, then the tab: one new page, activated
  // once. The store calls of the way there are dropped.
  CPwrAuto& Open() {
    // The disk is selected under the information view before switching views. Only calls made
    // after that point are kept.
    ClickView(kViewInformation);
    Select(disk_);
    TakeCalls();
    ClickView(kViewPower);
    OpenTab(kTab);
    EXPECT_EQ(Dlg().m_pSheet->GetActivePage(), &Dlg().m_pwrAuto);
    return Dlg().m_pwrAuto;
  }

  void PutSpinDown(std::uint32_t value) { Put(key_, "SpinDown", value); }
  std::optional<std::uint32_t> SpinDown() { return Get(key_, "SpinDown"); }

  // Each of the three controls is checked against the first one's state, which is then returned.
  bool MinutesEnabled(CWnd& page) {
    const bool first = Enabled(page, kMinuteControls[0]);
    for (int id : kMinuteControls) EXPECT_EQ(Enabled(page, id), first) << id;
    return first;
  }

  // The up-down's arrow as the mouse clicks it.
  void Arrow(CPwrAuto& page, Qt::ArrowType which) {
    // The up-down control's arrows are tool buttons inside it, and the arrow type picks which one
    // to click.
    for (auto* button : page.GetDlgItem(IDC_PWRAUTO_SPIN)->GetSafeHwnd()->findChildren<QToolButton*>()) {
      if (button->arrowType() == which) {
        button->click();
        return;
      }
    }
    ADD_FAILURE() << "no arrow";
  }

  DeviceRecord* disk_ = nullptr;
  std::string key_;
};

// The policy word is inserted before two blanks. The rest of the text is the same for every case.
std::string Info(const char* policy) {
  return std::string("Global Power Management is ") + policy +
         "  Click on the 'SCSI Devices' icon to change the Global Power Management policy.\r\n\r\n"
         "This device will automatically spin down if there is no activity on the device for the specified "
         "number of minutes.\r\n\r\nSpecifying zero minutes will disable automatic spin down for this "
         "device.\r\n\r\nChanges will take effect when the computer is restarted.";
}

// Bit 31 of SpinDown marks spin-down off, and the low bits keep the minutes. So 0x8000000F shows
// 15 with the box unchecked. With policy 1, the stored value is read, then the policy, then the
// value again.
TEST_F(PwrAutoTest, OneOpeningShowsTheStoredSettingUnderThePolicy) {
  using Calls = std::vector<std::string>;
  const Calls enabledReads{"read SpinDown", "read GlobalPowerEnable", "read SpinDown"};
  const struct {
    const char* name;
    std::optional<std::uint32_t> global, stored;
    bool checked, boxEnabled;
    const char* minutes;
    bool minutesEnabled;
    Calls calls;
    std::uint32_t storedAfter;
  } cases[] = {
      {"15", 1u, 15u, true, true, "15", true, enabledReads, 15u},
      {"8000000Fh", 1u, 0x8000000Fu, false, true, "15", false, enabledReads, 0x8000000Fu},
      {"240", 1u, 240u, true, true, "240", true, enabledReads, 240u},
      // Never written by the tool: on, with zero minutes.
      {"0", 1u, 0u, true, true, "0", true, enabledReads, 0u},
      // The disk's first opening makes its key, switched off.
      {"no value yet", 1u, std::nullopt, false, true, "0", false,
       {"read SpinDown", "write SpinDown=80000000", "read GlobalPowerEnable", "read SpinDown"}, 0x80000000u},
      // Policy off, or not exactly 1: shown, not changeable, not written.
      {"policy off", 0u, 15u, false, false, "15", false, {"read SpinDown", "read GlobalPowerEnable"}, 15u},
      {"policy 2", 2u, 15u, false, false, "15", false, {"read SpinDown", "read GlobalPowerEnable"}, 15u},
      {"no policy", std::nullopt, 0x8000000Fu, false, false, "15", false,
       {"read SpinDown", "read GlobalPowerEnable"}, 0x8000000Fu},
      {"policy off, no value yet", 0u, std::nullopt, false, false, "0", false,
       {"read SpinDown", "write SpinDown=80000000", "read GlobalPowerEnable"}, 0x80000000u},
  };
  // Each case clears the store first, so values written by an earlier opening cannot leak into it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearStore();
    if (c.global) PutGlobal(*c.global);
    if (c.stored) PutSpinDown(*c.stored);
    CPwrAuto& page = Open();
    EXPECT_EQ(TakeCalls(), c.calls);
    EXPECT_EQ(page.IsDlgButtonChecked(IDC_PWRAUTO_CHECK), c.checked ? BST_CHECKED : BST_UNCHECKED);
    EXPECT_EQ(Enabled(page, IDC_PWRAUTO_CHECK), c.boxEnabled);
    EXPECT_EQ(Text(page, IDC_PWRAUTO_MINUTES), c.minutes);
    EXPECT_EQ(MinutesEnabled(page), c.minutesEnabled);
    // Only a stored policy of exactly 1 reads "ENABLED."; an absent policy compares unequal and
    // reads "DISABLED.".
    EXPECT_EQ(Text(page, IDC_PWRAUTO_INFO), Info(c.global == 1u ? "ENABLED." : "DISABLED."));
    EXPECT_EQ(SpinDown(), c.storedAfter);
  }
}

TEST_F(PwrAutoTest, HeaderAndCaptions) {
  PutGlobal(1);
  CPwrAuto& page = Open();
  EXPECT_EQ(Text(page, IDC_PWRAUTO_HEADER), "ARDENT   FIXED DISK      \r\nRevision: 1.00\r\nSCSI ID: 0  LUN: 0");
  EXPECT_EQ(Text(page, IDC_PWRAUTO_DEVICE_GROUP), "Device");
  EXPECT_EQ(Text(page, IDC_PWRAUTO_INFO_GROUP), "Information");
  EXPECT_EQ(Text(page, IDC_PWRAUTO_CONFIG_GROUP), "Configuration");
  EXPECT_EQ(Text(page, IDC_PWRAUTO_CHECK), "Spin down after");
  EXPECT_EQ(Text(page, IDC_PWRAUTO_MINUTES_LABEL), "minutes");
  // Each disk has its own key and its own page contents.
  EXPECT_EQ(KeyOf(disk_), "System\\CurrentControlSet\\Services\\QvlPwr\\ScsiPort0\\0000\\0000");
  // The same page object is reopened for the second disk. It must replace the first disk's header
  // and minutes.
  disk_ = DeviceOf(0, 1);
  key_ = KeyOf(disk_);
  PutSpinDown(7);
  Open();
  EXPECT_EQ(Text(page, IDC_PWRAUTO_HEADER), "ARDENT   OTHER DISK      \r\nRevision: 1.00\r\nSCSI ID: 1  LUN: 0");
  EXPECT_EQ(Text(page, IDC_PWRAUTO_MINUTES), "7");
  // The first disk's opening, with no value stored, left it switched off at zero minutes.
  EXPECT_EQ(Get(KeyOf(DeviceOf(0, 0)), "SpinDown"), 0x80000000u);
}

// Checking the box clears bit 31 and unchecking sets it again. The minutes text never changes.
// Each click reads SpinDown and then writes the result.
TEST_F(PwrAutoTest, TheBoxSwitchesTheStoredMinutesOnAndOff) {
  const struct {
    std::uint32_t stored;
    std::vector<std::uint32_t> afterClicks;  // checked, unchecked, checked...
  } cases[] = {
      {0x8000000Fu, {15u, 0x8000000Fu, 15u}},
      {15u, {0x8000000Fu, 15u}},
      // Zero minutes cannot be switched on: off is stored again.
      {0x80000000u, {0x80000000u, 0x80000000u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    PutGlobal(1);
    PutSpinDown(c.stored);
    CPwrAuto& page = Open();
    // The box starts checked exactly when bit 31 of the stored value is clear.
    bool on = (c.stored & 0x80000000u) == 0;
    const std::string minutes = Text(page, IDC_PWRAUTO_MINUTES);
    TakeCalls();
    for (std::uint32_t expected : c.afterClicks) {
      on = !on;
      Click(page, IDC_PWRAUTO_CHECK);
      char write[40];
      // Writes are recorded in uppercase hex without leading zeros. For example, 15 appears as "F"
      // and 0x8000000F as "8000000F".
      std::snprintf(write, sizeof write, "write SpinDown=%X", unsigned(expected));
      EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"read SpinDown", write}));
      EXPECT_EQ(SpinDown(), expected);
      EXPECT_EQ(page.IsDlgButtonChecked(IDC_PWRAUTO_CHECK), on ? BST_CHECKED : BST_UNCHECKED);
      EXPECT_EQ(MinutesEnabled(page), on);
      EXPECT_EQ(Text(page, IDC_PWRAUTO_MINUTES), minutes);
    }
  }
}

// Starting from 1, each arrow step writes once with no read. Going down from 1 gives 0, stored as
// 0x80000000, and going down again wraps to 240 (F0). Going up from 240 wraps back to 0.
TEST_F(PwrAutoTest, TheArrowsStoreEachStepAndWrapBetweenZeroAndTwoForty) {
  PutGlobal(1);
  PutSpinDown(1);
  CPwrAuto& page = Open();
  TakeCalls();
  const struct {
    Qt::ArrowType arrow;
    const char* shown;
    const char* write;
    std::uint32_t stored;
  } steps[] = {
      {Qt::DownArrow, "0", "write SpinDown=80000000", 0x80000000u},
      {Qt::DownArrow, "240", "write SpinDown=F0", 240u},
      {Qt::UpArrow, "0", "write SpinDown=80000000", 0x80000000u},
      {Qt::UpArrow, "1", "write SpinDown=1", 1u},
      {Qt::UpArrow, "2", "write SpinDown=2", 2u},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.shown);
    Arrow(page, s.arrow);
    EXPECT_EQ(Text(page, IDC_PWRAUTO_MINUTES), s.shown);
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{s.write});
    EXPECT_EQ(SpinDown(), s.stored);
    // Zero minutes is stored as off, but the box stays as the user left it.
    EXPECT_EQ(page.IsDlgButtonChecked(IDC_PWRAUTO_CHECK), BST_CHECKED);
  }
}

// A stored value with bit 31 set leaves the spin control disabled. A click on it neither writes
// nor changes the shown 15.
TEST_F(PwrAutoTest, TheArrowsDoNothingWhileSpinDownIsOff) {
  PutGlobal(1);
  PutSpinDown(0x8000000Fu);
  CPwrAuto& page = Open();
  TakeCalls();
  Arrow(page, Qt::UpArrow);
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(Text(page, IDC_PWRAUTO_MINUTES), "15");
  EXPECT_EQ(SpinDown(), 0x8000000Fu);
}

// The policy is changed directly in the store while the page is open. Returning to the tab must
// read it again before SpinDown, without writing anything.
TEST_F(PwrAutoTest, EveryActivationReadsThePolicyAgain) {
  PutGlobal(0);
  PutSpinDown(15);
  CPwrAuto& page = Open();
  EXPECT_EQ(Text(page, IDC_PWRAUTO_INFO), Info("DISABLED."));
  // Switched on elsewhere while the page stays open.
  PutGlobal(1);
  OpenTab("Time Settings");
  TakeCalls();
  OpenTab(kTab);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"read GlobalPowerEnable", "read SpinDown"}));
  EXPECT_EQ(Text(page, IDC_PWRAUTO_INFO), Info("ENABLED."));
  // With the policy now 1 and 15 stored with bit 31 clear, the box becomes checked and the minutes
  // become usable.
  EXPECT_EQ(page.IsDlgButtonChecked(IDC_PWRAUTO_CHECK), BST_CHECKED);
  EXPECT_TRUE(MinutesEnabled(page));
  EXPECT_EQ(SpinDown(), 15u);
}

TEST_F(PwrAutoTest, TheDiskPictureSitsInTheDeviceBox) {
  PutGlobal(1);
  CPwrAuto& page = Open();
  QWidget* widget = page.GetSafeHwnd();
  const QImage shot = widget->grab().toImage();
  // The alpha byte is forced to opaque on every colour, so grabbed pixels, bitmap pixels and the
  // palette colour compare alike.
  const QRgb background = widget->palette().color(widget->backgroundRole()).rgb() | 0xFF000000u;
  CRect pageRect, box;
  page.GetWindowRect(&pageRect);
  page.GetDlgItem(IDC_PWRAUTO_DEVICE_GROUP)->GetWindowRect(&box);
  const QImage source = qvl::res::RenderBitmap(165);
  ASSERT_FALSE(source.isNull());
  const int left = box.left - pageRect.left + 15;
  const int top = box.top - pageRect.top + 15;
  int drawn = 0;
  // Only every second pixel in each direction is compared. The picture is expected 15 pixels
  // inside the device group's corner.
  for (int y = 0; y < source.height(); y += 2) {
    for (int x = 0; x < source.width(); x += 2) {
      const QRgb original = source.pixel(x, y) | 0xFF000000u;
      const QRgb shown = shot.pixel(left + x, top + y) | 0xFF000000u;
      const bool key = original == (qRgb(0, 0, 255) | 0xFF000000u);
      ASSERT_EQ(shown, key ? background : original) << x << "," << y;
      drawn += key ? 0 : 1;
    }
  }
  // At least one non-transparent pixel must have been checked, so a picture that is all key colour
  // cannot pass on background pixels alone.
  EXPECT_GT(drawn, 0);
}

}  // namespace
