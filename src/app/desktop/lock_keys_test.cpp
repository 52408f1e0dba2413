#include "app/desktop/lock_keys.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>
#include <QTest>

#include "orvex/orvex.h"

namespace orvex::app {
namespace {

// On a private X display (with_xvfb.sh): the states follow the keys that xdotool presses there, as
// the X server's keyboard indicators show them.
TEST(XLockKeys, LockKeysFollowTheUserOnTheXDisplay) {
  ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb")) << "runs on an X display (with_xvfb.sh)";
  LockKeys::installReader({});
  ASSERT_EQ(LockKeys::current(), 0u) << "a fresh display starts with every lock off";
  const struct {
    const char* key;
    uint32_t locks;
  } steps[] = {
      {"Num_Lock", ORVEX_LOCK_NUM},
      {"Caps_Lock", ORVEX_LOCK_NUM | ORVEX_LOCK_CAPS},
      {"Num_Lock", ORVEX_LOCK_CAPS},
      {"Caps_Lock", 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.key);
    // xdotool waits for the server to take its key events before it exits.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(step.key)}), 0)
        << "xdotool is needed (scripts/packages.txt)";
    EXPECT_EQ(LockKeys::current(), step.locks);
  }
}

}  // namespace
}  // namespace orvex::app
