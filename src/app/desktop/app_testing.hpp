// Test rig of the application: a model over an in-memory store, saved passwords in memory, a
// test broker on loopback and the scripted core.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include "app/desktop/app_model.hpp"
#include "app/desktop/session_window.hpp"
#include "app/shared/broker_testing.hpp"
#include "app/shared/saved_passwords.hpp"
#include "app/testing/fake_core.hpp"

namespace orvex::app::testing {

// For tests that need a session: the lone workplace opens right after sign-in, and the two pending
// answers make the model poll before it gets the grant.
inline constexpr auto kOneWorkplace = R"({
  "users": [{"login": "anna", "password": "secret", "token": "t-anna"}],
  "workplaces": [{"id": "ws-1", "name": "Бухгалтерия", "can_power": true}],
  "actions": {"restart": "Перезагружается"},
  "connect": {"pending": 2, "message": "Готовлю",
              "grant": {"ticket": "tk-1", "gateway_path": "/gateway/ws-1", "logon": {"mode": "gateway"}}}
})";

class AppRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test left in the scripted core, which is shared by the whole process.
    fake::setScript({});
    fake::clearCalls();
    // Has to precede makeModel(), which passes no store and so leaves the model with the shared
    // one.
    Store::installShared(std::make_unique<Store>(std::make_shared<Defaults>()));
    vault = std::make_shared<MemoryVault>();
    gate = std::make_shared<FakeBiometryGate>();
    SavedPasswords::install(vault, gate);
    ASSERT_TRUE(logs.isValid());
  }
  void TearDown() override {
    // The model goes first: it holds a plain pointer to the shared store, which is taken away at
    // the end, and its callbacks point into this rig.
    model.reset();
    for (SessionWindowController* c : QList(SessionWindowController::open())) delete c;
    fake::close();
    // Lets the event loop run what the closing above has queued before leftover windows are looked
    // for.
    QTest::qWait(1);
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible()) w->close();
    }
    QApplication::processEvents();
    SavedPasswords::install(std::make_shared<MemoryVault>(), std::make_shared<NoBiometryGate>());
    Store::installShared(nullptr);
  }

  Store& store() { return Store::shared(); }

  // A broker from `script` and a model that reaches it; the server is saved under the name "Офис".
  Server startBroker(const std::string& script) {
    broker = start_broker(script);
    const Server server{QStringLiteral("Офис"), http_address(*broker), QStringLiteral("anna"), std::nullopt};
    // Replaces the whole saved list, so tests that need more servers save theirs after this call.
    // No key is pinned yet.
    store().saveServers({server});
    return server;
  }
  AppModel& makeModel() {
    AppModel::Environment env;
    env.makeBroker = [this](const QString& address) {
      Broker::Options o = options;
      // Shortens polling unless a test has set an interval of its own. `options` is read at each
      // call, so changes reach the next broker of an existing model.
      if (o.pollInterval == Broker::Options{}.pollInterval) o.pollInterval = std::chrono::milliseconds(10);
      return Broker::create(address, o);
    };
    env.mainScreen = [this] { return screen; };
    env.allScreens = [this] { return layout; };
    // A minute passes between two readings.
    env.now = [this] { return std::exchange(clock, clock.addSecs(60)); };
    env.logDirectory = logs.path() + QStringLiteral("/Orvex Client");
    model = std::make_unique<AppModel>(env);
    return *model;
  }
  // Chooses the server and waits for the check's outcome.
  bool chooseAndWait(const Server& server) {
    model->choose(server);
    // True means that the check has ended, not that it passed; look at loginFor() or alert() for
    // that. It relies on choose() setting busy before it returns.
    return QTest::qWaitFor([&] { return !model->busy().has_value(); }, 10000);
  }
  std::optional<QString> signIn(const QString& login, const QString& password) {
    Completion<std::optional<QString>> done;
    model->signIn(login, password, done.callback());
    // None means success. Tests that expect a password offer call the model directly, to answer it
    // first.
    return done.take();
  }
  // The requests the broker saw, as "METHOD /path".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    // Cuts the query off; without a "?" find() gives npos and the whole target stays.
    for (const auto& r : broker->requests()) out.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
    return out;
  }

  std::shared_ptr<MemoryVault> vault;
  std::shared_ptr<FakeBiometryGate> gate;
  std::unique_ptr<test::TestBroker> broker;
  std::unique_ptr<AppModel> model;
  Broker::Options options;
  std::optional<ScreenFrames> screen = ScreenFrames{QRectF(0, 0, 1512, 982), QRectF(0, 25, 1512, 944)};
  // Empty as with a single screen, so sessions get no monitor list unless a test sets one.
  std::optional<MonitorLayout> layout;
  QTemporaryDir logs;
  QDateTime clock{QDate(2026, 12, 1), QTime(9, 5, 7)};
};

}  // namespace orvex::app::testing
