#include <gtest/gtest.h>

#include <QApplication>

#include "platform/ui/app.h"
#include "resources/application_resources.h"

// The tool's windows as the program shows them: offscreen, in its classic
// control style.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  UseClassicControlStyle();
  AfxSetResourceProvider(&qvl::res::ApplicationResources());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
