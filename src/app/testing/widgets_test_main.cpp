// Test programs of the session windows run with a QApplication (widgets, screens, cursors).
#include <gmock/gmock.h>

#include <QApplication>

#include "thread_exit.hpp"

int main(int argc, char** argv) {
  // Listing the tests runs without the test's environment: never needs a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  orvex::testing::wait_for_network_threads();
  return result;
}
