/*
 * Drives the whole application object and checks its main window, overlay, alerts, automatic
 * connection and quitting. The fixture replaces the delegate's quit callback with a counter and
 * shortens the delay to 30 ms, so a quit can be observed without ending the test process. Session
 * windows are opened directly through their controller, and the calls they cause are read back
 * from the fake core.
 */
#include "app/desktop/root_view.hpp"

#include <QLabel>
#include <QPushButton>

#include "app/desktop/app_testing.hpp"
#include "app/desktop/servers_view.hpp"

namespace orvex::app {
namespace {

using testing::AppRig;
using ::testing::Contains;

// Clicks the button whose text matches exactly and returns at once, because the click may close
// the box that owns the buttons. A failed null check ends only this helper, not the calling test.
void press(QMessageBox* box, const QString& text) {
  ASSERT_NE(box, nullptr);
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == text) return b->click();
  }
  ADD_FAILURE() << "no button " << text.toStdString();
}

class Application : public AppRig {
 protected:
  void SetUp() override {
    AppRig::SetUp();
    AppModel::Environment env;
    env.logDirectory = logs.path();
    app = std::make_unique<OrvexClientApp>(env);
    app->delegate().quit = [this] { ++quits; };
    app->delegate().quitDelayMs = 30;
  }
  void TearDown() override {
    // The application is destroyed first, while what the base fixture set up is still in place.
    app.reset();
    AppRig::TearDown();
  }
  // A session window of the workplace `name`.
  static SessionWindowController* openSession(const QString& name) {
    RDPLaunch launch;
    launch.target = "w";
    launch.width = 800;
    launch.height = 600;
    WorkplaceSettings windowed;
    windowed.fullscreen = false;
    auto controller = SessionWindowController::create(name, "w", windowed, launch, std::nullopt, nullptr);
    EXPECT_TRUE(controller.has_value());
    // A failed creation is recorded above and gives null, so a test has to check the result before
    // using it.
    return controller ? *controller : nullptr;
  }

  std::unique_ptr<OrvexClientApp> app;
  int quits = 0;
};

TEST_F(Application, MainWindowAndOverlay) {
  store().saveServers({Server{"Офис", "a.example", "", std::nullopt}});
  app->show();
  QWidget* window = app->window();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Тольвена клиент"));
  // The 560 comes from the root view's minimum size, which the window's layout passes upwards.
  EXPECT_GE(window->minimumSizeHint().width(), 560);
  EXPECT_EQ(window->size(), QSize(720, 520));

  AppModel& model = app->model();
  EXPECT_FALSE(app->root()->overlay()->isVisible());
  // The overlay covers the screen and takes its keys while the model is busy.
  model.connect(Resource{});  // no broker: nothing
  EXPECT_FALSE(app->root()->overlay()->isVisible());
  model.choose(Server{"Нигде", "http://127.0.0.1:9", "", std::nullopt});
  // No event loop has run since choose(), so the busy state and the overlay must be set before
  // that call returns.
  EXPECT_TRUE(app->root()->overlay()->isVisible());
  EXPECT_EQ(app->root()->busyText()->text(), QStringLiteral("Проверяю сервер Нигде…"));
  EXPECT_FALSE(app->root()->serversView()->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 10000));
  EXPECT_FALSE(app->root()->overlay()->isVisible());

  // The alert of the failed check, with "OK"; a new alert replaces it; dismissing clears it.
  ASSERT_NE(app->root()->alertBox(), nullptr);
  EXPECT_EQ(app->root()->alertBox()->text(), QStringLiteral("Сервер недоступен"));
  QMessageBox* first = app->root()->alertBox();
  model.setAlert(AlertInfo{{}, "Второе", "текст"});
  ASSERT_NE(app->root()->alertBox(), nullptr);
  // The first box is deleted only from the event loop, so its address is still in use here and the
  // comparison is meaningful.
  EXPECT_NE(app->root()->alertBox(), first);
  // Closing the first box must not have cleared the alert that replaced it.
  EXPECT_TRUE(model.alert());
  press(app->root()->alertBox(), "OK");
  EXPECT_FALSE(model.alert());
}

TEST_F(Application, FirstAppearanceConnectsAutomatically) {
  const Server server = startBroker("{}");
  store().setAutoServer(server.address);
  app->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->model().loginFor().has_value(); }, 10000));
  EXPECT_NE(app->root()->serversView()->loginSheet(), nullptr);
  // A second show must not launch again: the broker has seen one request in all.
  app->window()->hide();
  app->window()->show();
  QTest::qWait(30);
  EXPECT_EQ(broker->requests().size(), 1u);
}

TEST_F(Application, QuitWithoutSessionsIsImmediate) {
  app->delegate().requestQuit();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(app->delegate().question(), nullptr);
}

TEST_F(Application, QuitAsksAndDisconnects) {
  SessionWindowController* session = openSession("Бухгалтерия");
  ASSERT_NE(session, nullptr);
  app->delegate().requestQuit();
  ASSERT_NE(app->delegate().question(), nullptr);
  EXPECT_EQ(app->delegate().question()->text(), QStringLiteral("Отключиться от «Бухгалтерия» и выйти?"));
  press(app->delegate().question(), "Отмена");
  // 60 ms is twice the quit delay, so a quit wrongly started by the cancelled question would have
  // been counted.
  QTest::qWait(60);
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(SessionWindowController::open().size(), 1);
  EXPECT_THAT(fake::calls(), ::testing::Not(Contains("disconnect")));

  fake::Script lingering;
  lingering.endOnDisconnect = false;
  fake::setScript(lingering);
  SessionWindowController* second = openSession("Дизайн");
  app->delegate().requestQuit();
  EXPECT_EQ(app->delegate().question()->text(), QStringLiteral("Отключиться от всех рабочих мест и выйти?"));
  press(app->delegate().question(), "Отключиться и выйти");
  EXPECT_TRUE(session->closing() || second->closing() || !fake::calls().empty());
  // The delegate's timer does not wait for sessions to end, so the quit has to arrive with this
  // script as well.
  ASSERT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 5000));
}

TEST_F(Application, ClosingTheMainWindowQuitsOnlyWithoutSessions) {
  app->show();
  SessionWindowController* session = openSession("Бухгалтерия");
  app->window()->close();
  for (SessionWindow* w : session->windows()) w->hide();  // even with its windows out of sight
  app->delegate().lastWindowClosed();
  // The decision is taken by a zero timer, so the event loop must run before the count means
  // anything. The controller is still listed, which blocks the quit although its windows are
  // hidden.
  QTest::qWait(30);
  EXPECT_EQ(quits, 0);
  // Deleting the controller takes it off the list, and the same call now leads to a quit.
  delete session;
  app->delegate().lastWindowClosed();
  ASSERT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 2000));
}

}  // namespace
}  // namespace orvex::app
