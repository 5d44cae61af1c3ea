// The tool's resources as the framework receives them.
#include <gtest/gtest.h>

#include "resources/application_resources.h"
#include "resources/resource.h"

namespace {

// Reads dialogs, strings, bitmaps and icons through the provider interface rather than directly
// from the resources module.
TEST(ApplicationResources, HandsOverTheToolsTemplatesStringsAndPictures) {
  const qvl::ui::ResourceProvider& resources = qvl::res::ApplicationResources();
  const qvl::ui::DialogTemplate* main = resources.FindDialogTemplate(IDD_QVLTOOLS_DIALOG);
  ASSERT_NE(main, nullptr);
  EXPECT_STREQ(main->caption, "Quorvel SCSI Tools");
  EXPECT_NE(main->FindControl(IDC_DEVICE_TREE), nullptr);
  EXPECT_STREQ(resources.FindString(IDS_VIEW_RWCACHE), "Disk R/W Cache");
  EXPECT_EQ(resources.LoadBitmap(IDB_EJECT).size(), QSize(32, 32));
  EXPECT_EQ(resources.LoadBitmap(IDB_LOGO).size(), QSize(210, 190));
  // An empty QSize asks for the icon at its own size; the 16 by 16 request below must come back at
  // exactly that size.
  const QImage icon = resources.LoadIcon(IDR_MAINFRAME, QSize());
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(resources.LoadIcon(IDR_MAINFRAME, QSize(16, 16)).size(), QSize(16, 16));

  // Numbers the tool does not have, or has as another kind of resource.
  EXPECT_EQ(resources.FindDialogTemplate(IDS_DEVINFO), nullptr);
  // Each lookup that uses a number of the wrong kind, such as a dialog number used as a string,
  // gives null rather than some other resource.
  EXPECT_EQ(resources.FindString(IDD_DEVINFO), nullptr);
  EXPECT_TRUE(resources.LoadBitmap(IDR_MAINFRAME).isNull());
  EXPECT_TRUE(resources.LoadIcon(IDB_EJECT, QSize()).isNull());
}

}  // namespace
