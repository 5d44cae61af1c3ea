#include <gtest/gtest.h>

#include <QApplication>

#include "tests/platform/ui/test_resources.h"

// The framework's tests see only their own resources.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  AfxSetResourceProvider(&TestResources());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
