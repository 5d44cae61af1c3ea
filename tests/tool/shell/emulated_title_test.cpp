// The main window tells a person when the devices it shows are the library's
// emulated machine, chosen because no real device was in reach.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/aspi_fixture.h"
#include "support/hive_fixture.h"
#include "support/machine_builder.h"
#include "tool/model/device_records.h"
#include "tool/shell/qvltoolsDlg.h"

namespace {

using qvl::test::DeviceAt;
using qvl::test::MachineBuilder;

class EmulatedTitleTest : public qvl::test::AspiLibraryTest {
 protected:
  std::string TitleWhenFallenBack(bool fellBack) {
    Use(MachineBuilder().Adapter("TESTBUS").Device(DeviceAt(0, 0, 0, "ARDENT", "FIXED DISK")).Build());
    CQvltoolsDlg dialog;
    dialog.m_bEmulatedDevices = fellBack;
    EXPECT_TRUE(dialog.Create(IDD_QVLTOOLS_DIALOG));
    CString title;
    dialog.GetWindowText(title);
    dialog.DestroyWindow();
    return title.str();
  }

  qvl::test::MemoryHive hive_;
};

TEST_F(EmulatedTitleTest, TitleSaysSoOnlyAfterAFallback) {
  EXPECT_EQ(TitleWhenFallenBack(false), "Quorvel SCSI Tools");
  EXPECT_EQ(TitleWhenFallenBack(true), "Quorvel SCSI Tools - emulated devices");
}

}  // namespace
