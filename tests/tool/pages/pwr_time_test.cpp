// The time-of-day page, reached as a user reaches it: a disk in the tree,
// then "Power Management", then its tab. What one opening reads and writes,
// what it shows for each pair of stored times and policy, and what the
// boxes and the arrows store.
#include <gtest/gtest.h>

#include <QToolButton>
#include <optional>
#include <string>
#include <vector>

#include "power_pages_fixture.h"

namespace {

using qvl::test::DeviceAt;
using qvl::test::MachineBuilder;
using Calls = std::vector<std::string>;

constexpr char kTab[] = "Time Settings";

// One of the two times: its value, box, edit and up-down.
struct Time {
  const char* name;
  int check, edit, spin;
};
constexpr Time kDown{"PowerDownTime", IDC_PWRTIME_DOWN_CHECK, IDC_PWRTIME_DOWN_EDIT, IDC_PWRTIME_DOWN_SPIN};
constexpr Time kUp{"PowerUpTime", IDC_PWRTIME_UP_CHECK, IDC_PWRTIME_UP_EDIT, IDC_PWRTIME_UP_SPIN};

class PwrTimeTest : public qvl::test::PowerPageTest {
 protected:
  void SetUp() override {
    PowerPageTest::SetUp();
    if (HasFatalFailure()) return;
    // A second LUN, so that the key and the header show both numbers.
    Start(MachineBuilder()
              .Adapter("TESTBUS")
              .Device(DeviceAt(2, 0, 0, "ARDENT", "FIRST LUN"))
              .Device(DeviceAt(2, 1, 0, "ARDENT", "FIXED DISK"))
              .Build());
    disk_ = DeviceOf(0, 2, 1);
    ASSERT_NE(disk_, nullptr);
    key_ = KeyOf(disk_);
  }

  // The disk, then the power view, then the tab. The store calls of the way
  // there (the spin-down page opens first) are dropped.
  CPwrTime& Open() {
    ClickView(kViewInformation);
    Select(disk_);
    ClickView(kViewPower);
    TakeCalls();
    OpenTab(kTab);
    EXPECT_EQ(Dlg().m_pSheet->GetActivePage(), &Dlg().m_pwrTime);
    return Dlg().m_pwrTime;
  }

  void PutTime(const Time& t, std::uint32_t value) { Put(key_, t.name, value); }
  std::optional<std::uint32_t> Stored(const Time& t) { return Get(key_, t.name); }

  // The time's box state, with its edit and up-down checked to follow it.
  bool On(CWnd& page, const Time& t) {
    const bool checked = page.IsDlgButtonChecked(t.check) == BST_CHECKED;
    EXPECT_EQ(Enabled(page, t.edit), checked) << t.name;
    EXPECT_EQ(Enabled(page, t.spin), checked) << t.name;
    return checked;
  }

  void Arrow(CWnd& page, const Time& t, Qt::ArrowType which) {
    for (auto* button : page.GetDlgItem(t.spin)->GetSafeHwnd()->findChildren<QToolButton*>()) {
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

std::string Info(const char* policy) {
  return std::string("Global Power Management is ") + policy +
         "  Click on the 'SCSI Devices' icon to change the Global Power Management policy.\r\n\r\n"
         "Changes will take effect when the computer is restarted.";
}

std::string Write(const char* name, std::uint32_t value) {
  char text[48];
  std::snprintf(text, sizeof text, "write %s=%X", name, unsigned(value));
  return text;
}

TEST_F(PwrTimeTest, OneOpeningShowsTheStoredTimesUnderThePolicy) {
  const Calls enabledReads{"read PowerDownTime", "read PowerUpTime", "read GlobalPowerEnable", "read PowerDownTime",
                           "read PowerUpTime"};
  const Calls disabledReads{"read PowerDownTime", "read PowerUpTime", "read GlobalPowerEnable"};
  struct Shown {
    std::optional<std::uint32_t> stored;
    bool on;
    const char* text;
    std::uint32_t storedAfter;
  };
  const struct {
    const char* name;
    std::optional<std::uint32_t> global;
    Shown down, up;
    bool boxesEnabled;
    Calls calls;
  } cases[] = {
      {"22:00 and 06:00", 1u, {88u, true, " 22:00", 88u}, {24u, true, " 06:00", 24u}, true, enabledReads},
      {"off at 22:00", 1u, {0x80000058u, false, " 22:00", 0x80000058u}, {95u, true, " 23:45", 95u}, true,
       enabledReads},
      // Midnight is a time: shown on, as the driver reads it.
      {"midnight", 1u, {0u, true, " 00:00", 0u}, {0x80000001u, false, " 00:15", 0x80000001u}, true, enabledReads},
      // A disk's first opening stores both times, switched off.
      {"no times yet", 1u, {std::nullopt, false, " 00:00", 0x80000000u}, {std::nullopt, false, " 00:00", 0x80000000u},
       true,
       {"read PowerDownTime", "write PowerDownTime=80000000", "read PowerUpTime", "write PowerUpTime=80000000",
        "read GlobalPowerEnable", "read PowerDownTime", "read PowerUpTime"}},
      // Policy off, or not exactly 1: shown, not changeable, not written.
      {"policy off", 0u, {88u, false, " 22:00", 88u}, {24u, false, " 06:00", 24u}, false, disabledReads},
      {"policy 2", 2u, {88u, false, " 22:00", 88u}, {24u, false, " 06:00", 24u}, false, disabledReads},
      {"no policy", std::nullopt, {0x80000058u, false, " 22:00", 0x80000058u}, {24u, false, " 06:00", 24u}, false,
       disabledReads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearStore();
    if (c.global) PutGlobal(*c.global);
    if (c.down.stored) PutTime(kDown, *c.down.stored);
    if (c.up.stored) PutTime(kUp, *c.up.stored);
    CPwrTime& page = Open();
    EXPECT_EQ(TakeCalls(), c.calls);
    for (const auto& [time, shown] : {std::pair{kDown, c.down}, std::pair{kUp, c.up}}) {
      SCOPED_TRACE(time.name);
      EXPECT_EQ(On(page, time), shown.on);
      EXPECT_EQ(Enabled(page, time.check), c.boxesEnabled);
      EXPECT_EQ(Text(page, time.edit), shown.text);
      EXPECT_EQ(Stored(time), shown.storedAfter);
    }
    EXPECT_EQ(Text(page, IDC_PWRTIME_INFO), Info(c.global == 1u ? "ENABLED." : "DISABLED."));
  }
}

TEST_F(PwrTimeTest, HeaderAndCaptions) {
  PutGlobal(1);
  CPwrTime& page = Open();
  EXPECT_EQ(Text(page, IDC_PWRTIME_HEADER), "ARDENT   FIXED DISK      \r\nRevision: 1.00\r\nSCSI ID: 2  LUN: 1");
  EXPECT_EQ(Text(page, IDC_PWRTIME_DEVICE_GROUP), "Device");
  EXPECT_EQ(Text(page, IDC_PWRTIME_INFO_GROUP), "Information");
  EXPECT_EQ(Text(page, IDC_PWRTIME_TIME_GROUP), "Time Of Day");
  EXPECT_EQ(Text(page, IDC_PWRTIME_DOWN_CHECK), "Power Down Time");
  EXPECT_EQ(Text(page, IDC_PWRTIME_UP_CHECK), "Power Up Time");
  EXPECT_EQ(KeyOf(disk_), "System\\CurrentControlSet\\Services\\QvlPwr\\ScsiPort0\\0000\\0201");
}

TEST_F(PwrTimeTest, EachBoxSwitchesItsTimeOnAndOffAndKeepsTheQuarterHour) {
  const struct {
    const Time& time;
    std::uint32_t stored;
    std::vector<std::uint32_t> afterClicks;  // one per click, the box flipping each time
  } cases[] = {
      {kDown, 0x80000058u, {88u, 0x80000058u, 88u}},
      {kUp, 24u, {0x80000018u, 24u}},
      // Off at midnight switched on is midnight, not off.
      {kDown, 0x80000000u, {0u, 0x80000000u}},
      {kUp, 0x80000000u, {0u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.time.name) + " " + std::to_string(c.stored));
    const Time& other = &c.time == &kDown ? kUp : kDown;
    ClearStore();
    PutGlobal(1);
    PutTime(c.time, c.stored);
    PutTime(other, 40u);
    CPwrTime& page = Open();
    bool on = (c.stored & 0x80000000u) == 0;
    const std::string shown = Text(page, c.time.edit);
    TakeCalls();
    for (std::uint32_t expected : c.afterClicks) {
      on = !on;
      Click(page, c.time.check);
      EXPECT_EQ(TakeCalls(), (Calls{std::string("read ") + c.time.name, Write(c.time.name, expected)}));
      EXPECT_EQ(Stored(c.time), expected);
      EXPECT_EQ(On(page, c.time), on);
      EXPECT_EQ(Text(page, c.time.edit), shown);
      // The other time is left alone.
      EXPECT_TRUE(On(page, other));
      EXPECT_EQ(Stored(other), 40u);
    }
  }
}

TEST_F(PwrTimeTest, TheArrowsStoreEachQuarterAndWrapAroundMidnight) {
  PutGlobal(1);
  PutTime(kDown, 0u);
  PutTime(kUp, 94u);
  CPwrTime& page = Open();
  TakeCalls();
  const struct {
    const Time& time;
    Qt::ArrowType arrow;
    const char* shown;
    std::uint32_t stored;
  } steps[] = {
      {kDown, Qt::DownArrow, " 23:45", 95u},
      {kDown, Qt::UpArrow, " 00:00", 0u},
      {kDown, Qt::UpArrow, " 00:15", 1u},
      {kUp, Qt::UpArrow, " 23:45", 95u},
      {kUp, Qt::UpArrow, " 00:00", 0u},
      {kUp, Qt::DownArrow, " 23:45", 95u},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.time.name) + s.shown);
    Arrow(page, s.time, s.arrow);
    EXPECT_EQ(Text(page, s.time.edit), s.shown);
    EXPECT_EQ(TakeCalls(), Calls{Write(s.time.name, s.stored)});
    EXPECT_EQ(Stored(s.time), s.stored);
    EXPECT_TRUE(On(page, s.time));
  }
}

TEST_F(PwrTimeTest, TheArrowsDoNothingWhileATimeIsOff) {
  PutGlobal(1);
  PutTime(kDown, 0x80000058u);
  PutTime(kUp, 0x80000018u);
  CPwrTime& page = Open();
  TakeCalls();
  for (const Time& t : {kDown, kUp}) Arrow(page, t, Qt::UpArrow);
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(Text(page, kDown.edit), " 22:00");
  EXPECT_EQ(Stored(kUp), 0x80000018u);
}

TEST_F(PwrTimeTest, EveryActivationReadsThePolicyAgain) {
  PutGlobal(0);
  PutTime(kDown, 88u);
  PutTime(kUp, 0x80000018u);
  CPwrTime& page = Open();
  EXPECT_FALSE(Enabled(page, kDown.check));
  // Switched on elsewhere while the page stays open.
  PutGlobal(1);
  OpenTab("Automatic Power Management");
  TakeCalls();
  OpenTab(kTab);
  EXPECT_EQ(TakeCalls(), (Calls{"read GlobalPowerEnable", "read PowerDownTime", "read PowerUpTime"}));
  EXPECT_EQ(Text(page, IDC_PWRTIME_INFO), Info("ENABLED."));
  EXPECT_TRUE(On(page, kDown));
  EXPECT_FALSE(On(page, kUp));
  EXPECT_EQ(Text(page, kUp.edit), " 06:00");
}

}  // namespace
