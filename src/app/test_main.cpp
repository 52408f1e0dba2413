// Test programs of the desktop client run with a QCoreApplication, so that network replies,
// timers and queued calls have an event loop to run in.
#include <gmock/gmock.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
