// Test programs of the session windows run with a QApplication (widgets, screens, cursors).
#include <gmock/gmock.h>

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
