/*
 * Drives the application model end to end against a test broker on loopback and a scripted session
 * core. A test here usually starts a broker from a JSON script, builds the model, chooses the
 * server and signs in, then compares the published fields with the requests the broker saw and
 * with the JSON configuration the core was started with. Results can arrive from the event loop,
 * so waits stand between an operation and its expectations. Settings that shape a session have to
 * be stored before sign-in, because a single workplace opens without a further call.
 */
#include "app/desktop/app_model.hpp"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/desktop/app_testing.hpp"

namespace orvex::app {
namespace {

using testing::AppRig;
using testing::Completion;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kOneWorkplace;
using ::testing::Not;

class Model : public AppRig {
 protected:
  // Signed in to the one-workplace broker of `script`, the session window open.
  void openSession(const std::string& script) {
    const Server server = startBroker(script);
    makeModel();
    ASSERT_TRUE(chooseAndWait(server));
    ASSERT_TRUE(model->loginFor());
    ASSERT_EQ(signIn("anna", "secret"), std::nullopt);
    // No connect() call is needed, since a lone workplace opens by itself after sign-in. The wait
    // accepts whichever window is open, so one left over from an earlier round would satisfy it at
    // once and the caller would read the old session's arguments.
    ASSERT_TRUE(QTest::qWaitFor([] { return !SessionWindowController::open().isEmpty(); }, 10000));
  }
  // Parses the `args` array out of the JSON configuration the core last received. The list is
  // empty when no session was started, and value() on it then gives empty strings instead of
  // reading out of range.
  static QStringList startedArguments() {
    const auto started = fake::lastStart();
    if (!started) return {};
    const QJsonObject config = QJsonDocument::fromJson(QByteArray::fromStdString(started->config)).object();
    QStringList args;
    for (const QJsonValue v : config.value("args").toArray()) args << v.toString();
    return args;
  }
  static QJsonObject startedConfig() {
    const auto started = fake::lastStart();
    if (!started) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(started->config)).object();
  }
};

TEST_F(Model, LaunchChoosesTheAutomaticServerOnce) {
  const Server first = startBroker(R"({})");
  const Server twin{QStringLiteral("Двойник"), first.address, QString(), std::nullopt};
  const Server other{QStringLiteral("Другой"), QStringLiteral("http://127.0.0.1:1"), QString(), std::nullopt};
  // `other` stands first so that picking by position would fail, and `twin` repeats the right
  // address, so only the name shows which of the two was taken.
  store().saveServers({other, first, twin});

  // An address no saved server has: nothing happens.
  store().defaults().set("autoconnect_server", QStringLiteral("http://127.0.0.1:2"));
  makeModel().onLaunch();
  // Gives a stray request time to reach the broker; checked at once, an empty list would prove
  // little.
  QTest::qWait(50);
  EXPECT_FALSE(model->busy());
  EXPECT_THAT(requests(), IsEmpty());

  // Two servers of one address: the first in the list; a second launch does nothing more.
  store().defaults().set("autoconnect_server", first.address);
  // onLaunch() acts once per model, and the first model has spent its call although nothing
  // matched, so the second half needs a new one.
  makeModel().onLaunch();
  model->onLaunch();
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->loginFor().has_value(); }, 10000));
  EXPECT_EQ(model->loginFor()->name, QStringLiteral("Офис"));
  QTest::qWait(50);
  EXPECT_THAT(requests(), ElementsAre("GET /api/v1/hello"));
}

TEST_F(Model, FailedCheckKeepsTheEarlierBroker) {
  const Server good = startBroker(R"({})");
  // Held in a local, because startBroker() would replace the rig's broker and the saved list,
  // while the good server has to stay reachable for the comparison below.
  auto impostor = testing::start_broker(R"({"hello":{"service":"other"}})");
  const Server bad{QStringLiteral("Чужой"), testing::http_address(*impostor), QString(), std::nullopt};
  makeModel();
  ASSERT_TRUE(chooseAndWait(good));
  Broker* accepted = model->broker();
  ASSERT_NE(accepted, nullptr);
  EXPECT_TRUE(store().servers().first().brokerKey.has_value());  // pinned on first use
  // Takes away the login request of the good server, so that finding none after the failed check
  // means the bad server did not ask for one.
  model->setLoginFor(std::nullopt);

  ASSERT_TRUE(chooseAndWait(bad));
  ASSERT_TRUE(model->alert());
  EXPECT_EQ(model->alert()->title, QStringLiteral("Это не сервер рабочих мест"));
  EXPECT_EQ(model->broker(), accepted);
  EXPECT_EQ(model->server()->address, good.address);
  EXPECT_FALSE(model->loginFor());
  // The last choice is recorded even when the check fails, so this setting tells what was tried
  // and not what is current; server() above still names the good one.
  EXPECT_EQ(store().defaults().string("last_server"), bad.address);

  // An address no broker can be made of.
  model->choose(Server{QStringLiteral("x"), QStringLiteral("http://"), QString(), std::nullopt});
  // No wait here: an address that makes no broker is refused before choose() returns, and the new
  // alert replaces the one from the failed check.
  EXPECT_EQ(model->alert()->title, QStringLiteral("Сервер недоступен"));
  EXPECT_FALSE(model->busy());
}

TEST_F(Model, ChangedKeyIsRefusedBeforeAnyCredentials) {
  Server server = startBroker(kOneWorkplace);
  // Differs from the key the test broker presents, as if another one had been pinned on an earlier
  // visit. It must be in the store as well as in the chosen server.
  server.brokerKey = QStringLiteral("AAAAC3NzaC1lZDI1NTE5AAAAIGZha2Uta2V5LWZvci10ZXN0cw==");
  store().saveServers({server});
  makeModel();
  ASSERT_TRUE(chooseAndWait(server));
  ASSERT_TRUE(model->alert());
  EXPECT_EQ(model->alert()->title, QStringLiteral("Ключ сервера изменился"));
  EXPECT_FALSE(model->loginFor());
  // The refused check left no current server, so sign-in ends with a text of the model's own and
  // no authentication request goes out, as the request list confirms.
  EXPECT_EQ(signIn("anna", "secret"), QStringLiteral("Сервер не выбран"));
  EXPECT_THAT(requests(), Not(Contains("POST /api/v1/auth")));
}

TEST_F(Model, RejectedSignInIsFlaggedOnlyFor401) {
  struct Case {
    const char* name;
    const char* script;
    const char* password;
    bool rejected;
  };
  const Case cases[] = {
      {"wrong password", kOneWorkplace, "wrong", true},
      {"server error", R"({"responses":[{"method":"POST","path":"/api/v1/auth","status":500,"body":"{}"}]})", "secret",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Server server = startBroker(c.script);
    makeModel();
    ASSERT_TRUE(chooseAndWait(server));
    const auto failure = signIn("anna", c.password);
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->isEmpty());
    // Both cases return a text for the login sheet, so the text cannot tell them apart; the flag
    // does, being set for a refused password and clear for a broker that answers 500. The sheet
    // stays requested in both, which lets the user try again.
    EXPECT_EQ(model->lastLoginRejected(), c.rejected);
    EXPECT_EQ(model->screen(), AppModel::Screen::servers);
    EXPECT_TRUE(model->loginFor());
  }
}

TEST_F(Model, PasswordPolicy) {
  // Two workplaces, so that sign-in does not run into the automatic opening a single one gets, and
  // no session disturbs the password checks.
  const Server server = startBroker(
      R"({"users":[{"login":"anna","password":"secret","token":"t"}],"policy":{"save_password":true},
          "workplaces":[{"id":"a","name":"A","can_power":false},{"id":"b","name":"B","can_power":false}]})");
  makeModel();
  ASSERT_TRUE(chooseAndWait(server));

  // First sign-in: the offer; declining it records the refusal.
  Completion<std::optional<QString>> first;
  // Calls the model directly instead of the rig's signIn(), because the offer has to be answered
  // before the result is taken.
  model->signIn("anna", "secret", first.callback());
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->biometryOffer().has_value(); }, 10000));
  EXPECT_EQ(model->biometryOffer()->name, QStringLiteral("Touch ID"));
  model->answerBiometry(false);
  model->answerBiometry(true);  // a second answer has no effect
  EXPECT_EQ(first.take(), std::nullopt);
  EXPECT_EQ(vault->size(), 0u);
  EXPECT_TRUE(store().biometryDeclined(server.address, "anna"));

  // Declined once: never offered again.
  ASSERT_TRUE(chooseAndWait(server));
  EXPECT_EQ(signIn("anna", "secret"), std::nullopt);
  EXPECT_FALSE(model->biometryOffer());

  // A saved password is replaced by the one just used, without an offer.
  SavedPasswords::save("old", server.address, "anna");
  ASSERT_TRUE(chooseAndWait(server));
  EXPECT_EQ(signIn("anna", "secret"), std::nullopt);
  EXPECT_FALSE(model->biometryOffer());
  // The vault key is the lower-cased address, a bar and the login. Reading the vault itself, past
  // SavedPasswords, shows that the value changed from "old" to "secret" and not merely that an
  // entry exists.
  EXPECT_EQ(vault->load(server.address.toLower() + "|anna"), QStringLiteral("secret"));

  // A broker that forbids saving deletes it at the next sign-in.
  auto strict = testing::start_broker(
      R"({"users":[{"login":"anna","password":"secret","token":"t"}],"policy":{"save_password":false},
          "workplaces":[{"id":"a","name":"A","can_power":false},{"id":"b","name":"B","can_power":false}]})");
  const Server strictServer{QStringLiteral("Строгий"), testing::http_address(*strict), QString(), std::nullopt};
  SavedPasswords::save("kept", strictServer.address, "anna");
  // One entry for each server: "secret" for the first broker and "kept" for the strict one. The
  // count falls to 1 below, so the deletion touches only the server that forbids saving.
  ASSERT_EQ(vault->size(), 2u);
  ASSERT_TRUE(chooseAndWait(strictServer));
  EXPECT_EQ(signIn("anna", "secret"), std::nullopt);
  EXPECT_FALSE(SavedPasswords::has(strictServer.address, "anna"));
  EXPECT_EQ(vault->size(), 1u);
}

TEST_F(Model, SignInListsWorkplacesAndSignOutKeepsTheLogin) {
  const Server server = startBroker(R"({"users":[{"login":"anna","password":"secret","token":"t"}],"workplaces":[]})");
  makeModel();
  ASSERT_TRUE(chooseAndWait(server));
  EXPECT_EQ(signIn("anna", "secret"), std::nullopt);
  // An empty list still counts as a successful sign-in: the screen changes and the login sheet
  // goes away, while the alert explains why there is nothing to open.
  EXPECT_EQ(model->screen(), AppModel::Screen::workplaces);
  EXPECT_FALSE(model->loginFor());
  ASSERT_TRUE(model->alert());
  EXPECT_EQ(model->alert()->title, QStringLiteral("Нет рабочих мест"));
  EXPECT_EQ(store().servers().first().login, QStringLiteral("anna"));

  model->signOut();
  EXPECT_EQ(model->screen(), AppModel::Screen::servers);
  EXPECT_EQ(model->broker(), nullptr);
  EXPECT_THAT(model->resources(), IsEmpty());
  EXPECT_EQ(model->login(), QStringLiteral("anna"));
  EXPECT_TRUE(model->server());
  // broker() is already null at this point, yet the logout request is still on its way, so its
  // arrival has to be waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return requests().back() == "POST /api/v1/logout"; }, 10000));
  // Not signed in: these do nothing, not even "last_resource".
  model->connect(Resource{"x", "X", false});
  model->refresh();
  EXPECT_FALSE(store().defaults().string("last_resource"));
}

TEST_F(Model, OneWorkplaceOpensThroughTheGateway) {
  openSession(kOneWorkplace);
  EXPECT_FALSE(model->busy());
  std::vector<std::string> seen = requests();
  // The script answers "pending" twice and then grants: 2 + 1 = 3 requests.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /api/v1/connect"), 3);
  EXPECT_EQ(store().defaults().string("last_resource"), QStringLiteral("ws-1"));

  const QStringList args = startedArguments();
  const QString url = QStringLiteral("ws://127.0.0.1:%1/gateway/ws-1").arg(broker->port());
  EXPECT_EQ(args.value(0), QStringLiteral("ws-1:3389"));
  // When a flag is missing, indexOf() gives -1 and the lookup falls on element 0, here
  // "ws-1:3389". That equals none of the values expected below, so a lost flag still fails the
  // test.
  EXPECT_EQ(args.value(args.indexOf("-u") + 1), QStringLiteral("orvex"));
  EXPECT_EQ(args.value(args.indexOf("--rdstillway-url") + 1), url);
  EXPECT_EQ(args.value(args.indexOf("--rdstillway-token") + 1), QStringLiteral("tk-1"));
  EXPECT_TRUE(args.contains("--no-credssp"));
  EXPECT_FALSE(args.contains("-d"));
  // In gateway mode the password typed at sign-in is not handed to the core; the ticket above goes
  // along instead, with a fixed user name and no domain.
  EXPECT_EQ(fake::lastStart()->password, "");
  // Full screen on all monitors of a single screen: the whole frame, no layout.
  EXPECT_EQ(args.value(args.indexOf("--desktop-width") + 1), QStringLiteral("1512"));
  // The frame is 982 high and 980 is asked for, the nearest multiple of four below it; 1512
  // already is one.
  EXPECT_EQ(args.value(args.indexOf("--desktop-height") + 1), QStringLiteral("980"));
  EXPECT_FALSE(args.contains("--monitors"));

  const QString log = startedConfig().value("log_file").toString();
  EXPECT_EQ(log, logs.path() + QStringLiteral("/Orvex Client/session-20261201-090507.log"));
  struct stat folder {};
  // The rig only names this subfolder, so the model has to create it. The mask strips the file
  // type bits and leaves the permissions, which must admit the owner alone.
  ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(log).path()).constData(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(Model, LaunchFieldsByLogonMode) {
  struct Case {
    const char* mode;
    bool gateway;
  };
  // "Gateway" with a capital letter counts as a direct logon: the mode is compared with regard to
  // case.
  for (const Case& c : {Case{"gateway", true}, Case{"Gateway", false}, Case{"direct", false}}) {
    SCOPED_TRACE(c.mode);
    fake::close();
    const std::string script = std::string(R"({"users":[{"login":"anna","password":"secret","token":"t"}],
        "workplaces":[{"id":"ws-9","name":"W","can_power":false}],
        "connect":{"grant":{"ticket":"tk","gateway_path":"/g","logon":{"mode":")") +
                               c.mode + R"(","domain":"CORP","user":"u","password":"p"}}}})";
    openSession(script);
    const QStringList args = startedArguments();
    // In the direct modes the user and password are those typed at sign-in, "anna" and "secret",
    // and not the grant's "u" and "p". Of the grant's logon only the domain is used.
    EXPECT_EQ(args.value(args.indexOf("-u") + 1), c.gateway ? QStringLiteral("orvex") : QStringLiteral("anna"));
    EXPECT_EQ(args.contains("-d"), !c.gateway);
    if (!c.gateway) {
      EXPECT_EQ(args.value(args.indexOf("-d") + 1), QStringLiteral("CORP"));
    }
    EXPECT_EQ(args.contains("--no-credssp"), c.gateway);
    EXPECT_EQ(fake::lastStart()->password, c.gateway ? "" : "secret");
    // Walks a copy, since deleting a controller may change the list open() returns. The windows
    // must go before the next round, whose openSession() waits for one to appear.
    for (SessionWindowController* s : QList(SessionWindowController::open())) delete s;
  }
}

TEST_F(Model, SessionEndTexts) {
  struct Case {
    int code;
    const char* text;
    const char* title;
    bool details;
    const char* message;
  };
  // A failure has its status name turned into a readable sentence and the log path added, while an
  // ordinary end shows the received text unchanged and names no log.
  const Case cases[] = {
      {ORVEX_EVENT_SESSION_FAILED, "STATUS_LOGON_FAILURE", "Сеанс завершён с ошибкой", true,
       "Windows не приняла учётные данные рабочего места."},
      {ORVEX_EVENT_SESSION_ENDED, "Администратор завершил сеанс", "Сеанс завершён", false,
       "Администратор завершил сеанс"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fake::close();
    openSession(kOneWorkplace);
    // An alert left from signing in would end the wait below before the session's own arrives.
    model->setAlert(std::nullopt);
    fake::event(c.code, c.text);
    fake::close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->alert().has_value(); }, 10000));
    EXPECT_EQ(model->alert()->title, QString::fromUtf8(c.title));
    const QString expected = QString::fromUtf8(c.message) +
                             (c.details ? QStringLiteral("\n\nПодробности: ") + model->sessionLogPath() : QString());
    EXPECT_EQ(model->alert()->message, expected);
  }
}

TEST_F(Model, EverySessionNamesTheProcessLogFile) {
  openSession(kOneWorkplace);
  const QString first = startedConfig().value("log_file").toString();
  for (SessionWindowController* s : QList(SessionWindowController::open())) delete s;
  fake::close();
  // A later session, at a later time, still names the file the core writes.
  model->connect(model->resources().first());
  // The rig's clock moves on by a minute with each reading, so a name built afresh for this
  // session would carry a later time than the first.
  ASSERT_TRUE(QTest::qWaitFor([] { return !SessionWindowController::open().isEmpty(); }, 10000));
  EXPECT_EQ(startedConfig().value("log_file").toString(), first);
  EXPECT_EQ(model->sessionLogPath(), first);
}

TEST_F(Model, ConnectFailuresClearTheOverlay) {
  // A grant that never comes: the four-minute limit, here at once. Its last progress text arrives
  // after the end and must not bring the overlay back.
  options.pollLimit = std::chrono::milliseconds(0);
  const Server server = startBroker(kOneWorkplace);
  makeModel();
  ASSERT_TRUE(chooseAndWait(server));
  // Sign-in itself succeeds; the connection that follows it by itself is what fails, and that is
  // reported through the alert and not through this result.
  EXPECT_EQ(signIn("anna", "secret"), std::nullopt);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->alert().has_value(); }, 10000));
  EXPECT_EQ(model->alert()->title, QStringLiteral("Не удалось подключиться"));
  // Room for the late progress text to arrive; without it the check could pass before the text had
  // a chance to set the overlay again.
  QTest::qWait(50);
  EXPECT_FALSE(model->busy());

  // The core refuses the start.
  options.pollLimit = Broker::Options{}.pollLimit;
  fake::Script refusing;
  refusing.refuse = true;
  refusing.error = "no memory";
  fake::setScript(refusing);
  model->setAlert(std::nullopt);
  ASSERT_TRUE(chooseAndWait(server));
  EXPECT_EQ(signIn("anna", "secret"), std::nullopt);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->alert().has_value(); }, 10000));
  EXPECT_EQ(model->alert()->title, QStringLiteral("Не удалось подключиться"));
  EXPECT_FALSE(model->busy());
  EXPECT_TRUE(SessionWindowController::open().isEmpty());
}

TEST_F(Model, PowerActionsAndRefresh) {
  // "a" has a scripted answer for restart, while "b" is refused with 409, which covers both
  // outcomes in one sign-in.
  const Server server = startBroker(
      R"({"users":[{"login":"anna","password":"secret","token":"t"}],"actions":{"restart":"Перезагружается"},
          "workplaces":[{"id":"a","name":"Первое","can_power":true},{"id":"b","name":"B","can_power":false}],
          "responses":[{"method":"POST","path":"/api/v1/resources/b/action","status":409,
                        "body":"{\"error\":\"занято\"}"}]})");
  makeModel();
  ASSERT_TRUE(chooseAndWait(server));
  ASSERT_EQ(signIn("anna", "secret"), std::nullopt);
  model->action("restart", model->resources().at(0));
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->alert().has_value(); }, 10000));
  EXPECT_EQ(model->alert()->title, QStringLiteral("Первое"));
  EXPECT_EQ(model->alert()->message, QStringLiteral("Перезагружается"));
  model->setAlert(std::nullopt);
  model->action("reset", model->resources().at(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->alert().has_value(); }, 10000));
  EXPECT_EQ(model->alert()->title, QStringLiteral("Действие не выполнено"));
  // The broker's own error text is shown with its first letter raised: "занято" becomes "Занято".
  EXPECT_EQ(model->alert()->message, QStringLiteral("Занято"));
}

TEST(DriveSpecification, VolumesAndFolder) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath("Projects") && QDir(dir.path()).mkpath("a=b") && QDir(dir.path()).mkpath("x,y"));
  QFile file(dir.path() + "/plain");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  const QString projects = dir.path() + "/Projects";
  struct Case {
    bool share, atStart, onInsert;
    QString folder;
    QString expected;
  };
  // The two flags select the suffix: both give plain "@volumes", one gives "-start" or "-insert",
  // none gives "-manual", and without sharing they are ignored. In an entry "=" parts name from
  // path and "," parts entries, so "a=b" gets the name "a_b" with its path intact, whereas "x,y"
  // is dropped. A plain file, a missing path and "~" add nothing either.
  const Case cases[] = {
      {true, true, true, projects, "@volumes,Projects=" + projects},
      {true, true, false, {}, "@volumes-start"},
      {true, false, true, {}, "@volumes-insert"},
      {true, false, false, {}, "@volumes-manual"},
      {false, true, true, {}, ""},
      {false, false, false, dir.path() + "/a=b", "a_b=" + dir.path() + "/a=b"},
      {false, true, true, dir.path() + "/x,y", ""},
      {false, true, true, dir.path() + "/plain", ""},
      {false, true, true, dir.path() + "/missing", ""},
      {false, true, true, "~", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.toStdString());
    WorkplaceSettings s;
    s.shareVolumes = c.share;
    s.volumesAtStart = c.atStart;
    s.volumesOnInsert = c.onInsert;
    s.shareFolder = c.folder;
    EXPECT_EQ(driveSpecification(s), c.expected);
  }
}

TEST_F(Model, DesktopSize) {
  struct Case {
    QRectF frame, visible;
    bool fullscreen;
    QString resolution;
    std::pair<int, int> expected;
  };
  // Windowed sizes start from the visible part less 28 for height, full-screen sizes from the
  // whole frame, and both go down to a multiple of four: 944 - 28 = 916, and 731.7 - 28 = 703.7
  // gives 700. A chosen resolution is taken as it is, as 1050, no multiple of four, shows; the
  // screen then plays no part.
  const Case cases[] = {
      {QRectF(0, 0, 1512, 982), QRectF(0, 25, 1512, 944), false, "Автоматически", {1512, 916}},
      {QRectF(0, 0, 1710, 1107), QRectF(0, 25, 1710, 1050), true, "Автоматически", {1708, 1104}},
      {QRectF(0, 0, 1710.9, 1107.9), QRectF(0, 0, 1001.5, 731.7), false, "Автоматически", {1000, 700}},
      {QRectF(0, 0, 1710, 1107), QRectF(), true, "1280 × 1024", {1280, 1024}},
      {QRectF(0, 0, 1710, 1107), QRectF(), false, "1400 × 1050", {1400, 1050}},
  };
  makeModel();
  for (const Case& c : cases) {
    screen = ScreenFrames{c.frame, c.visible};
    WorkplaceSettings s;
    s.fullscreen = c.fullscreen;
    s.resolution = c.resolution;
    EXPECT_EQ(model->desktopSize(s), c.expected) << c.resolution.toStdString();
  }
}

TEST_F(Model, MonitorLayoutOnlyWithBothFlags) {
  MonitorLayout two;
  two.spec = "0,0,1920,1080,primary;1920,0,1280,1024";
  // The size spans both monitors: 1920 + 1280 = 3200 wide, and as high as the taller one, 1080.
  two.width = 3200;
  two.height = 1080;
  two.plans = {MonitorPlan{nullptr, QRect(0, 0, 1920, 1080), QRectF(0, 0, 1920, 1080)},
               MonitorPlan{nullptr, QRect(1920, 0, 1280, 1024), QRectF(1920, 0, 1280, 1024)}};
  layout = two;
  struct Case {
    bool fullscreen, allMonitors;
    QString resolution;
    bool usesLayout;
  };
  const Case cases[] = {
      {true, true, "1280 × 800", true}, {false, true, "Автоматически", false}, {true, false, "Автоматически", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fullscreen << c.allMonitors);
    fake::close();
    WorkplaceSettings s;
    s.fullscreen = c.fullscreen;
    s.allMonitors = c.allMonitors;
    s.resolution = c.resolution;
    // "ws-1" is the workplace id in kOneWorkplace. The settings go in before openSession(),
    // because the session starts during it.
    store().save(s, "ws-1");
    openSession(kOneWorkplace);
    const QStringList args = startedArguments();
    EXPECT_EQ(args.contains("--monitors"), c.usesLayout);
    if (c.usesLayout) {
      EXPECT_EQ(args.value(args.indexOf("--monitors") + 1), two.spec);
      EXPECT_EQ(args.value(args.indexOf("--desktop-width") + 1), "3200");
    }
    for (SessionWindowController* w : QList(SessionWindowController::open())) delete w;
  }
}

}  // namespace
}  // namespace orvex::app
