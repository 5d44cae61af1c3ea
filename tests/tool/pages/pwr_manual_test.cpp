// The manual power page, reached as a user reaches it: a disk in the tree,
// then "Power Management", then its tab. The buttons under each policy, the
// commands each button sends to emulated disks in every state that matters,
// what the disk does with them, and the pictures beside the buttons.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulation/sense.h"
#include "platform/ui/wait_cursor.h"
#include "power_pages_fixture.h"
#include "resources/pictures.h"
#include "tool/scsi/ScsiCommands.h"

namespace {

using qvl::test::DeviceAt;
using qvl::test::kStartStopUnit;
using qvl::test::kTestUnitReady;
using qvl::test::MachineBuilder;
using Ops = std::vector<std::uint8_t>;

constexpr char kTab[] = "Manual Power Controls";
constexpr int kRunning = 0, kStopped = 1, kEmpty = 2;

std::unique_ptr<qvl::emulation::Machine> Disks() {
  auto stopped = DeviceAt(kStopped, 0, 0, "ARDENT", "PARKED DISK");
  stopped.stopped = true;
  stopped.spinUpMs = 6000;
  auto empty = DeviceAt(kEmpty, 0, 0, "VORTAN", "EMPTY DRIVE");
  empty.rmb = true;
  empty.mediumPresent = false;
  auto running = DeviceAt(kRunning, 0, 0, "ARDENT", "FIXED DISK");
  running.spinDownMs = 1500;
  return MachineBuilder().Adapter("TESTBUS").Device(running).Device(stopped).Device(empty).Build();
}

class PwrManualTest : public qvl::test::PowerPageTest {
 protected:
  void SetUp() override {
    PowerPageTest::SetUp();
    if (HasFatalFailure()) return;
    StartDisks();
  }

  // The scan's readiness check starts a stopped disk: it is stopped again,
  // out of the record.
  void StartDisks() {
    Start(Disks());
    ASSERT_TRUE(ScsiStopUnit(DeviceOf(0, kStopped)));
    ASSERT_TRUE(Disk(kStopped).Stopped(NowMs()));
    Sent().Clear();
  }

  CPwrManual& Open(int target) {
    ClickView(kViewInformation);
    Select(DeviceOf(0, target));
    ClickView(kViewPower);
    TakeCalls();
    OpenTab(kTab);
    EXPECT_EQ(Dlg().m_pSheet->GetActivePage(), &Dlg().m_pwrManual);
    return Dlg().m_pwrManual;
  }

  qvl::emulation::Device& Disk(int target) { return *machine_->Find(0, static_cast<std::uint8_t>(target), 0); }
};

TEST_F(PwrManualTest, TheButtonsAreUsableOnlyUnderAnEnabledPolicy) {
  const struct {
    std::optional<std::uint32_t> global;
    bool enabled;
  } cases[] = {{1u, true}, {0u, false}, {2u, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.global ? std::to_string(*c.global) : "nothing");
    ClearStore();
    if (c.global) PutGlobal(*c.global);
    CPwrManual& page = Open(kRunning);
    EXPECT_EQ(Enabled(page, IDC_PWRMANUAL_POWER_DOWN), c.enabled);
    EXPECT_EQ(Enabled(page, IDC_PWRMANUAL_POWER_UP), c.enabled);
    // Opening reads the policy once, stores nothing and sends nothing.
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"read GlobalPowerEnable"});
    EXPECT_EQ(Global(), c.global);
    EXPECT_TRUE(Sent().Commands().empty());
    // A disabled button sends nothing when clicked.
    Click(page, IDC_PWRMANUAL_POWER_DOWN);
    EXPECT_EQ(Sent().Commands().empty(), !c.enabled);
    Sent().Clear();
  }
}

TEST_F(PwrManualTest, HeaderAndCaptions) {
  PutGlobal(1);
  CPwrManual& page = Open(kStopped);
  EXPECT_EQ(Text(page, IDC_PWRMANUAL_HEADER), "ARDENT   PARKED DISK     \r\nRevision: 1.00\r\nSCSI ID: 1  LUN: 0");
  EXPECT_EQ(Text(page, IDC_PWRMANUAL_DEVICE_GROUP), "Device");
  EXPECT_EQ(Text(page, IDC_PWRMANUAL_POWER_DOWN), "Power Down");
  EXPECT_EQ(Text(page, IDC_PWRMANUAL_POWER_UP), "Power Up");
  // Each later activation reads the policy again, once.
  OpenTab("Time Settings");
  TakeCalls();
  OpenTab(kTab);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"read GlobalPowerEnable"});
}

TEST_F(PwrManualTest, EachButtonSendsItsSequenceForTheDiskAsItIs) {
  namespace em = qvl::emulation;
  const auto notReady = em::FixedSense(em::sense::kNotReadyInitializingRequired);
  auto flagged = notReady;  // NOT READY with the ILI bit beside the key
  flagged[2] = 0x82;
  const auto ascEightyTwo = em::FixedSense(em::sense_key::kNotReady, 0x82, 0x00);
  const Ops ready5(5, kTestUnitReady);
  struct Case {
    const char* what;
    int target;
    std::function<void(em::Device&)> arrange;
    int button;
    Ops sent;
    std::vector<int> startBits;  // CDB byte 4 of each START STOP UNIT
    bool stoppedAfter;
  };
  const std::vector<Case> cases{
      {"down, running", kRunning, nullptr, IDC_PWRMANUAL_POWER_DOWN, {kTestUnitReady, kStartStopUnit}, {0}, true},
      {"down, already stopped", kStopped, nullptr, IDC_PWRMANUAL_POWER_DOWN, ready5, {}, true},
      {"down, no medium", kEmpty, nullptr, IDC_PWRMANUAL_POWER_DOWN, ready5, {}, false},
      {"down, ready at the last try", kRunning, [&](em::Device& d) { d.Faults().FailNext(kTestUnitReady, 4, 2, notReady); },
       IDC_PWRMANUAL_POWER_DOWN,
       {kTestUnitReady, kTestUnitReady, kTestUnitReady, kTestUnitReady, kTestUnitReady, kStartStopUnit}, {0}, true},
      {"down, sense byte 82h", kRunning, [&](em::Device& d) { d.Faults().FailNext(kTestUnitReady, 5, 2, flagged); },
       IDC_PWRMANUAL_POWER_DOWN, ready5, {}, false},
      {"up, running", kRunning, nullptr, IDC_PWRMANUAL_POWER_UP, {kTestUnitReady}, {}, false},
      {"up, stopped", kStopped, nullptr, IDC_PWRMANUAL_POWER_UP, {kTestUnitReady, kStartStopUnit, kTestUnitReady},
       {1}, false},
      {"up, no medium", kEmpty, nullptr, IDC_PWRMANUAL_POWER_UP, {kTestUnitReady}, {}, false},
      // Byte 2 is compared whole: a flag bit beside the key is no NOT READY.
      {"up, sense byte 82h", kRunning, [&](em::Device& d) { d.Faults().FailNext(kTestUnitReady, 1, 2, flagged); },
       IDC_PWRMANUAL_POWER_UP, {kTestUnitReady}, {}, false},
      {"up, NOT READY with ASC 82h", kRunning,
       [&](em::Device& d) { d.Faults().FailNext(kTestUnitReady, 1, 2, ascEightyTwo); }, IDC_PWRMANUAL_POWER_UP,
       {kTestUnitReady}, {}, false},
      {"up, still not ready after the start", kRunning,
       [&](em::Device& d) { d.Faults().FailNext(kTestUnitReady, 6, 2, notReady); }, IDC_PWRMANUAL_POWER_UP,
       {kTestUnitReady, kStartStopUnit, kTestUnitReady, kTestUnitReady, kTestUnitReady, kTestUnitReady,
        kTestUnitReady},
       {1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartDisks();
    PutGlobal(1);
    CPwrManual& page = Open(c.target);
    if (c.arrange) c.arrange(Disk(c.target));
    Sent().Clear();
    std::vector<bool> waiting;
    Sent().beforeSend = [&](const SRB_ExecSCSICmd&) { waiting.push_back(IsWaitCursorShown()); };
    Click(page, c.button);
    Sent().beforeSend = nullptr;
    EXPECT_EQ(Sent().Opcodes(), c.sent);
    std::vector<int> startBits;
    for (const auto& srb : Sent().Commands()) {
      if (srb.CDBByte[0] == kStartStopUnit) {
        startBits.push_back(srb.CDBByte[4]);
        // The stop and the start wait for the spindle: Immed is clear.
        EXPECT_EQ(srb.CDBByte[1], 0x00);
      }
    }
    EXPECT_EQ(startBits, c.startBits);
    EXPECT_EQ(Disk(c.target).Stopped(NowMs()), c.stoppedAfter);
    // The wait cursor stands for every command and goes with the handler.
    EXPECT_EQ(waiting, std::vector<bool>(c.sent.size(), true));
    EXPECT_FALSE(IsWaitCursorShown());
    // Nothing on the page tells how it went, and nothing is stored.
    EXPECT_TRUE(Enabled(page, c.button));
    EXPECT_EQ(Text(page, IDC_PWRMANUAL_POWER_DOWN), "Power Down");
  }
}

TEST_F(PwrManualTest, TheDiskStoppedByOneButtonIsStartedByTheOther) {
  PutGlobal(1);
  CPwrManual& page = Open(kRunning);
  Click(page, IDC_PWRMANUAL_POWER_DOWN);
  ASSERT_TRUE(Disk(kRunning).Stopped(NowMs()));
  Sent().Clear();
  Click(page, IDC_PWRMANUAL_POWER_UP);
  EXPECT_EQ(Sent().Opcodes(), (Ops{kTestUnitReady, kStartStopUnit, kTestUnitReady}));
  EXPECT_FALSE(Disk(kRunning).Stopped(NowMs()));
}

// Every non-key pixel of `source` (every other one) as drawn at left, top
// of the shot; key pixels show the page's background.
void ExpectDrawnAt(const QImage& shot, QRgb background, const QImage& source, int left, int top) {
  ASSERT_FALSE(source.isNull());
  int drawn = 0;
  for (int y = 0; y < source.height(); y += 2) {
    for (int x = 0; x < source.width(); x += 2) {
      const QRgb original = source.pixel(x, y) | 0xFF000000u;
      const QRgb shown = shot.pixel(left + x, top + y) | 0xFF000000u;
      const bool key = original == (qRgb(0, 0, 255) | 0xFF000000u);
      ASSERT_EQ(shown, key ? background : original) << x << "," << y;
      drawn += key ? 0 : 1;
    }
  }
  EXPECT_GT(drawn, 0) << "the picture is all key colour";
}

TEST_F(PwrManualTest, TheDiskAndEachButtonHaveTheirPictures) {
  PutGlobal(1);
  CPwrManual& page = Open(kRunning);
  QWidget* widget = page.GetSafeHwnd();
  const QImage shot = widget->grab().toImage();
  const QRgb background = widget->palette().color(widget->backgroundRole()).rgb() | 0xFF000000u;
  CRect pageRect, box;
  page.GetWindowRect(&pageRect);
  page.GetDlgItem(IDC_PWRMANUAL_DEVICE_GROUP)->GetWindowRect(&box);
  {
    SCOPED_TRACE("disk");
    ExpectDrawnAt(shot, background, qvl::res::RenderBitmap(IDB_DISK), box.left - pageRect.left + 15,
                  box.top - pageRect.top + 15);
  }
  const struct {
    int button;
    UINT bitmap;
    int right, up;  // from the button's right edge, above its top edge
  } pictures[] = {{IDC_PWRMANUAL_POWER_DOWN, IDB_POWERDOWN, 20, 2}, {IDC_PWRMANUAL_POWER_UP, IDB_POWERUP, 30, 10}};
  for (const auto& p : pictures) {
    SCOPED_TRACE(p.bitmap);
    CRect button;
    page.GetDlgItem(p.button)->GetWindowRect(&button);
    const QImage source = qvl::res::RenderBitmap(p.bitmap);
    EXPECT_EQ(source.size(), QSize(96, 48));
    ExpectDrawnAt(shot, background, source, button.right - pageRect.left + p.right,
                  button.top - pageRect.top - p.up);
  }
}

}  // namespace
