// Test programs of the session windows run with a QApplication (widgets, screens, cursors).
#include <gmock/gmock.h>

#include <QApplication>

int main(int argc, char** argv) {
  // Listing the tests runs without the test's environment: never needs a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
