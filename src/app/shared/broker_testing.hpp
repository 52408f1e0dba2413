// Test helpers: waiting for a completion on the event loop, and a test broker per test.
#pragma once

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>

#include "app/shared/broker.hpp"
#include "test_broker.hpp"

namespace orvex::app::testing {

// Collects one completion value; `take` runs the event loop until it came. The loop runs as the
// application's does, without the pauses of a polling wait, which a transfer that waits for each
// read to be taken would feel.
template <typename T>
class Completion {
 public:
  auto callback() {
    return [this](T value) {
      value_.emplace(std::move(value));
      if (loop_) loop_->quit();
    };
  }
  bool arrived() const { return value_.has_value(); }
  T take(int timeoutMs = 15000) {
    if (!value_) {
      QEventLoop loop;
      QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
      loop_ = &loop;
      loop.exec();
      loop_ = nullptr;
    }
    EXPECT_TRUE(value_.has_value()) << "no completion";
    T out = std::move(*value_);
    value_.reset();
    return out;
  }

 private:
  std::optional<T> value_;
  QEventLoop* loop_ = nullptr;
};

inline std::unique_ptr<test::TestBroker> start_broker(const std::string& script, test::TestBrokerOptions options = {}) {
  options.script = script;
  auto broker = test::TestBroker::start(std::move(options));
  EXPECT_TRUE(broker.has_value()) << (broker ? "" : broker.error());
  return broker ? std::move(*broker) : nullptr;
}

inline QString http_address(const test::TestBroker& broker, const QString& path = {}) {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(broker.port()).arg(path);
}

// A Broker for `address` with short pauses, so that polling tests stay quick.
inline std::unique_ptr<Broker> make_client(const QString& address, Broker::Options options = {}) {
  if (options.pollInterval == Broker::Options{}.pollInterval) options.pollInterval = std::chrono::milliseconds(20);
  auto broker = Broker::create(address, std::move(options));
  EXPECT_TRUE(broker.has_value());
  return broker ? std::move(*broker) : nullptr;
}

}  // namespace orvex::app::testing
