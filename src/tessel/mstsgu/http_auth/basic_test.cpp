/*
 * Compares the whole header value, prefix included, with fixed strings, reading the secret through
 * expose().
 */
#include "tessel/mstsgu/http_auth/basic.hpp"

#include <gtest/gtest.h>

namespace tessel::mstsgu {
namespace {

TEST(BasicAuthorization, EncodesUserColonPasswordWithPadding) {
  struct Case {
    std::string_view user, password, expected;
  };
  const Case cases[] = {
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},  // RFC 7617's example
      {"user", "", "Basic dXNlcjo="},                                    // the colon is still there
      {"a", "b:c", "Basic YTpiOmM="},                                    // no escaping of ':'
      {"пользователь", "пароль", "Basic 0L/QvtC70YzQt9C+0LLQsNGC0LXQu9GMOtC/0LDRgNC+0LvRjA=="},
  };
  for (const auto& c : cases) {
    // The user name is streamed so that a failure tells which row broke, and EXPECT_EQ lets the
    // remaining rows still run.
    EXPECT_EQ(basic_authorization(c.user, c.password).expose(), c.expected) << c.user;
  }
}

}  // namespace
}  // namespace tessel::mstsgu
