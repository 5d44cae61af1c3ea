// The removable media page, reached as a user reaches it: the drive in the
// tree, the information view, the "Removable Media" tab. What each button
// sends, what the emulated drive does with it, and the pictures beside the
// buttons.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "page_host_fixture.h"
#include "resources/pictures.h"

namespace {

using qvl::test::DeviceAt;
using qvl::test::kPreventAllow;
using qvl::test::kStartStopUnit;
using qvl::test::kTestUnitReady;
using qvl::test::MachineBuilder;
using Ops = std::vector<std::uint8_t>;

// Builds a removable device at the given target on LUN 0. Both the product name and mediumPresent
// follow `loaded`, so the header text shows which drive a test opened. `rmb` marks the medium as
// removable.
qvl::emulation::DeviceModel Cartridge(std::uint8_t target, bool loaded) {
  auto m = DeviceAt(target, 0, 0, "VORTAN", loaded ? "CARTRIDGE" : "EMPTY DRIVE");
  m.rmb = true;
  m.mediumPresent = loaded;
  return m;
}

// Each test starts on a fresh machine on adapter "TESTBUS" with two removable drives: target 0
// holds a cartridge and target 1 is empty. Open walks the user's path to the page, and Drive
// reaches the emulated device behind a target to check the state it ends in.
class RmvMediaTest : public qvl::test::PageHostTest {
 protected:
  void SetUp() override {
    PageHostTest::SetUp();
    // The machine is only started when the base setup has not already failed fatally.
    if (HasFatalFailure()) return;
    Start(MachineBuilder().Adapter("TESTBUS").Device(Cartridge(0, true)).Device(Cartridge(1, false)).Build());
  }

  // The view, the tree node and the tab are chosen in the order a user would choose them. The
  // EXPECT checks that the tab switch really made the removable media page active. The returned
  // reference is the dialog's own page member, which later clicks act on.
  CRmvMedia& Open(int target) {
    ClickView(kViewInformation);
    Select(DeviceOf(0, target));
    OpenTab("Removable Media");
    EXPECT_EQ(Dlg().m_pSheet->GetActivePage(), &Dlg().m_rmvMedia);
    return Dlg().m_rmvMedia;
  }

  // Looks up adapter 0, the given target and LUN 0, and dereferences the result without a check,
  // so it is meant only for targets 0 and 1, which SetUp and each case create.
  qvl::emulation::Device& Drive(int target) { return *machine_->Find(0, static_cast<std::uint8_t>(target), 0); }
};

// In the header, the vendor is padded to 8 characters and the product to 16, followed by revision,
// SCSI ID and LUN lines joined by CR LF.
TEST_F(RmvMediaTest, OpeningThePageShowsTheDriveAndSendsNothing) {
  CRmvMedia& page = Open(0);
  EXPECT_TRUE(Sent().Commands().empty());
  EXPECT_EQ(Text(page, IDC_RMVMEDIA_HEADER), "VORTAN   CARTRIDGE       \r\nRevision: 1.00\r\nSCSI ID: 0  LUN: 0");
  EXPECT_EQ(Text(page, IDC_RMVMEDIA_DEVICE_GROUP), "Device");
  EXPECT_EQ(Text(page, IDC_RMVMEDIA_LOCK), "Lock Media");
  EXPECT_EQ(Text(page, IDC_RMVMEDIA_UNLOCK), "Unlock Media");
  EXPECT_EQ(Text(page, IDC_RMVMEDIA_EJECT), "Eject Media");
}

// The cases show the wait rule: a button sends TEST UNIT READY until the drive is ready, giving up
// after five tries. For eject only, a missing medium counts as ready. In cdb4, PREVENT ALLOW byte
// 4 is 1 to prevent removal and 0 to allow it. START STOP UNIT byte 4 of 2 sets LoEj with Start
// clear, which is an eject.
TEST_F(RmvMediaTest, EachButtonWaitsForTheDriveThenActs) {
  const auto noMedium = qvl::emulation::FixedSense(qvl::emulation::sense::kMediumNotPresent);
  const auto hardware = qvl::emulation::FixedSense(qvl::emulation::sense_key::kHardwareError, 0x44, 0x00);
  // This is the whole trace of a button that gave up waiting: five TEST UNIT READY commands and
  // nothing after them.
  const Ops ready5(5, kTestUnitReady);
  struct Case {
    const char* what;
    int target;
    std::function<void(qvl::emulation::Device&)> arrange;
    std::vector<int> buttons;
    Ops sent;               // by the last button
    std::vector<int> cdb4;  // CDB byte 4 of its PREVENT ALLOW and START STOP
    bool prevented, present;
  };
  // Worked case: in "lock after a unit attention", the first TEST UNIT READY fails once and the
  // second succeeds. PREVENT ALLOW then goes out with byte 4 set to 1, so the trace is TUR, TUR,
  // PREVENT and the drive ends prevented.
  const std::vector<Case> cases{
      {"lock", 0, nullptr, {IDC_RMVMEDIA_LOCK}, {kTestUnitReady, kPreventAllow}, {1}, true, true},
      {"unlock after lock", 0, nullptr, {IDC_RMVMEDIA_LOCK, IDC_RMVMEDIA_UNLOCK},
       {kTestUnitReady, kPreventAllow}, {0}, false, true},
      {"lock after a unit attention", 0, [](qvl::emulation::Device& d) { d.Faults().UnitAttentionOnce(); },
       {IDC_RMVMEDIA_LOCK}, {kTestUnitReady, kTestUnitReady, kPreventAllow}, {1}, true, true},
      {"eject of a locked cartridge allows removal first", 0, nullptr, {IDC_RMVMEDIA_LOCK, IDC_RMVMEDIA_EJECT},
       {kTestUnitReady, kPreventAllow, kStartStopUnit}, {0, 2}, false, false},
      {"lock without a cartridge", 1, nullptr, {IDC_RMVMEDIA_LOCK}, ready5, {}, false, false},
      {"unlock without a cartridge", 1, nullptr, {IDC_RMVMEDIA_UNLOCK}, ready5, {}, false, false},
      {"eject without a cartridge still opens the drive", 1, nullptr, {IDC_RMVMEDIA_EJECT},
       {kTestUnitReady, kPreventAllow, kStartStopUnit}, {0, 2}, false, false},
      {"no eject from a drive that keeps failing", 0,
       [&](qvl::emulation::Device& d) { d.Faults().FailNext(kTestUnitReady, 5, 2, hardware); },
       {IDC_RMVMEDIA_EJECT}, ready5, {}, false, true},
      {"no medium counts as ready for the eject only", 0,
       [&](qvl::emulation::Device& d) { d.Faults().FailNext(kTestUnitReady, 1, 2, noMedium); },
       {IDC_RMVMEDIA_EJECT}, {kTestUnitReady, kPreventAllow, kStartStopUnit}, {0, 2}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine per case keeps one case's lock or eject from carrying into the next.
    Start(MachineBuilder().Adapter("TESTBUS").Device(Cartridge(0, true)).Device(Cartridge(1, false)).Build());
    CRmvMedia& page = Open(c.target);
    // Faults are armed after the page is open and before any click, so they land on the button's
    // own commands.
    if (c.arrange) c.arrange(Drive(c.target));
    for (int button : c.buttons) {
      // Clearing before every click leaves only the last button's commands. In "unlock after lock"
      // this drops the lock's TUR and PREVENT, leaving TUR and PREVENT with byte 4 set to 0.
      Sent().Clear();
      Click(page, button);
    }
    EXPECT_EQ(Sent().Opcodes(), c.sent);
    std::vector<int> cdb4;
    for (const auto& srb : Sent().Commands())
      if (srb.CDBByte[0] != kTestUnitReady) cdb4.push_back(srb.CDBByte[4]);
    EXPECT_EQ(cdb4, c.cdb4);
    // The emulated drive's end state is checked as well as the commands sent, so a command that
    // was sent but had no effect is caught.
    EXPECT_EQ(Drive(c.target).MediumPrevented(), c.prevented);
    EXPECT_EQ(Drive(c.target).MediumPresent(), c.present);
    // The eject does not wait for the tray: Immed is set.
    for (const auto& srb : Sent().Commands()) {
      if (srb.CDBByte[0] == kStartStopUnit) {
        // The whole byte is compared, so every bit of byte 1 other than Immed must be clear.
        EXPECT_EQ(srb.CDBByte[1], 0x01);
      }
    }
    // Nothing on the page tells how it went.
    EXPECT_EQ(Text(page, IDC_RMVMEDIA_LOCK), "Lock Media");
    // The eject button stays enabled whatever the outcome, including after the drive that keeps
    // failing.
    EXPECT_TRUE(Enabled(page, IDC_RMVMEDIA_EJECT));
  }
}

// The page is grabbed as an image. Each button's bitmap is expected 20 pixels right of the
// button's right edge and 2 pixels above its top, measured from the page's window rectangle. Every
// second pixel in each direction is compared.
TEST_F(RmvMediaTest, EachButtonHasItsPictureToItsRight) {
  CRmvMedia& page = Open(0);
  QWidget* widget = page.GetSafeHwnd();
  const QImage shot = widget->grab().toImage();
  // Alpha is forced to opaque on every colour compared, so only the RGB values decide a match.
  const QRgb background = widget->palette().color(widget->backgroundRole()).rgb() | 0xFF000000u;
  CRect pageRect;
  page.GetWindowRect(&pageRect);
  const struct {
    int button;
    UINT bitmap;
  } pictures[] = {{IDC_RMVMEDIA_LOCK, IDB_LOCK}, {IDC_RMVMEDIA_UNLOCK, IDB_UNLOCK}, {IDC_RMVMEDIA_EJECT, IDB_EJECT}};
  for (const auto& p : pictures) {
    SCOPED_TRACE(p.bitmap);
    CRect button;
    page.GetDlgItem(p.button)->GetWindowRect(&button);
    const QImage source = qvl::res::RenderBitmap(p.bitmap);
    ASSERT_FALSE(source.isNull());
    const int left = button.right - pageRect.left + 20;
    const int top = button.top - pageRect.top - 2;
    int drawn = 0;
    for (int y = 0; y < source.height(); y += 2) {
      for (int x = 0; x < source.width(); x += 2) {
        const QRgb original = source.pixel(x, y) | 0xFF000000u;
        const QRgb shown = shot.pixel(left + x, top + y) | 0xFF000000u;
        // Pure blue in the bitmap is the transparency key. It must show as the page background,
        // not as blue.
        const bool key = original == (qRgb(0, 0, 255) | 0xFF000000u);
        ASSERT_EQ(shown, key ? background : original) << x << "," << y;
        drawn += key ? 0 : 1;
      }
    }
    // `drawn` counts the non-key samples, so a picture that draws nothing cannot pass.
    EXPECT_GT(drawn, 0) << "the picture is all key colour";
  }
}

}  // namespace
