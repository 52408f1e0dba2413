// Test programs of the desktop client run with a QCoreApplication, so that network replies,
// timers and queued calls have an event loop to run in.
#include <gmock/gmock.h>

#include <QCoreApplication>

#include "testing/thread_exit.hpp"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  orvex::testing::wait_for_network_threads();
  return result;
}
