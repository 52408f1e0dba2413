/*
 * Drives a real Broker against a scripted HTTP server on the local machine. Apart from the address
 * tests, each test starts a server from a JSON script, points a client at it, starts an operation
 * and waits for its completion, then compares the result, often together with the requests the
 * server recorded. The signed-in state lives in the Broker, so tests that need it call sign_in
 * first. Those that count requests either clear the record after signing in or allow for the
 * sign-in in the count.
 */
#include "app/shared/broker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QSslCertificate>
#include <QStringList>
#include <QThread>

#include "app/shared/broker_testing.hpp"
#include "tessel/tls/test_pki.hpp"

namespace orvex::app {
namespace {

using testing::Completion;
using testing::http_address;
using testing::make_client;
using testing::start_broker;

// Script shared by several tests, so a change here shifts their expected counts and texts. The
// workplace ids contain characters that mean something in a URL, "extra" is a key the client must
// ignore, and the logon object leaves out "user" to show an absent optional. Three pending answers
// come before the grant.
constexpr auto kScript = R"({
  "users": [{"login": "anna", "password": "s3cret-pass", "token": "tok-anna-77"}],
  "policy": {"save_password": true},
  "workplaces": [{"id": "w1", "name": "Бухгалтерия", "can_power": true, "extra": 1},
                 {"id": "a/b", "name": "Slash", "can_power": false}, {"id": "x?y#z%", "name": "Odd", "can_power": false},
                 {"id": "w:1", "name": "Colon", "can_power": false}, {"id": "..", "name": "Dots", "can_power": false}],
  "actions": {"restart": "Перезагрузка запущена"},
  "connect": {"pending": 3, "grant": {"ticket": "TICKET-0451", "gateway_path": "/gateway/t1",
              "logon": {"mode": "gateway", "domain": "CORP", "password": "grant-secret"}}}
})";

// The assertion ends only this helper, not the test that called it, so after a failed sign-in the
// caller still runs on and may report follow-up failures.
void sign_in(Broker& broker) {
  Completion<BrokerResult<void>> done;
  broker.login(QStringLiteral("anna"), QStringLiteral("s3cret-pass"), done.callback());
  ASSERT_TRUE(done.take().has_value());
}

TEST(Broker, AddressNormalisation) {
  struct Case {
    const char* address;
    const char* base;  // null: invalid
  };
  const Case cases[] = {
      {"  broker.example/ ", "https://broker.example"},
      {"\tbroker.example:8443//", "https://broker.example:8443"},
      {"http://broker.example/", "http://broker.example"},
      {"https://broker.example/prefix/", "https://broker.example/prefix"},
      {"//broker.example", "https://broker.example"},
      {"HTTP://broker.example", nullptr},
      {"https://", nullptr},
      {"", nullptr},
      {"bro ker", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto broker = Broker::create(QString::fromUtf8(c.address));
    if (c.base) {
      ASSERT_TRUE(broker.has_value());
      EXPECT_EQ((*broker)->baseURL().toString(), QString::fromUtf8(c.base));
      EXPECT_FALSE((*broker)->signedIn());
    } else {
      ASSERT_FALSE(broker.has_value());
      EXPECT_EQ(broker.error(), (BrokerError{QStringLiteral("Неверный адрес сервера: ") + c.address, {}}));
    }
  }
}

TEST(Broker, GatewayUrlTakesHostAndPortButNotBasePathOrUserInfo) {
  struct Case {
    const char* address;
    const char* path;
    const char* url;
  };
  // The base path "/prefix" is dropped because the given path counts from the root of the host. A
  // path without a leading slash cannot follow a host in a URL, so the last case gives an empty
  // string, not a guessed address.
  const Case cases[] = {
      {"broker.example/prefix", "/gateway/t1", "wss://broker.example/gateway/t1"},
      {"http://broker.example:8080/prefix", "/gateway/t1", "ws://broker.example:8080/gateway/t1"},
      {"https://user:pw@broker.example", "/gw", "wss://broker.example/gw"},
      {"broker.example", "gateway/t1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto broker = Broker::create(QString::fromUtf8(c.address));
    ASSERT_TRUE(broker.has_value());
    EXPECT_EQ((*broker)->gatewayURL(QString::fromUtf8(c.path)), QString::fromUtf8(c.url));
  }
}

TEST(Broker, SignInListAndBaseAddressWithPath) {
  auto server = start_broker(kScript);
  // The trailing slash must not end up doubled in front of "api"; the recorded targets below show
  // that it is trimmed.
  auto broker = make_client(http_address(*server, QStringLiteral("/prefix/")));
  sign_in(*broker);
  EXPECT_TRUE(broker->savePasswordAllowed());
  Completion<BrokerResult<QList<Resource>>> list;
  broker->resources(list.callback());
  const auto resources = list.take();
  ASSERT_TRUE(resources.has_value()) << resources.error().message.toStdString();
  ASSERT_EQ(resources->size(), 5);
  // The first workplace carries the unknown key "extra" in the script, so this also shows that
  // such keys do not fail the decoding.
  EXPECT_EQ((*resources)[0], (Resource{"w1", "Бухгалтерия", true}));

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/prefix/api/v1/auth");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // No token is held yet, so the sign-in goes out without an authorization header; the list
  // request after it carries the token.
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  // The recorded body has the password masked, so this line proves the keys and the login only.
  // That the right password was sent follows from the successful sign-in.
  EXPECT_EQ(requests[0].body, R"({"login":"anna","password":"***"})");
  EXPECT_EQ(requests[1].target, "/prefix/api/v1/resources");
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer tok-anna-77");
}

TEST(Broker, SignInFailuresAndPolicy) {
  struct Case {
    const char* name;
    const char* response;  // canned answer of the sign-in, or null for the script's
    const char* password;
    // Holds either the expected policy flag or the whole expected error, so message and status are
    // compared together.
    BrokerResult<bool> expected;  // savePasswordAllowed on success
  };
  // A 200 without a session token is still a failure and keeps its status 200. An empty "error"
  // text is used as it is, without falling back to the HTTP text. The letter beyond the basic
  // plane takes two UTF-16 units, so upper-casing only the first unit would leave it unchanged. A
  // policy that is absent or not a boolean means false and does not spoil the sign-in.
  const Case cases[] = {
      {"no token", R"({"method":"POST","path":"/api/v1/auth","status":200,"body":"{\"policy\":{}}"})", "x",
       std::unexpected(BrokerError{QStringLiteral("Ответ сервера: HTTP 200."), 200})},
      {"refused, lower-case error", nullptr, "wrong",
       std::unexpected(BrokerError{QStringLiteral("Неверный логин или пароль"), 401})},
      {"500 with error", R"({"path":"/api/v1/auth","status":500,"body":"{\"error\":\"ёлки: сбой\"}"})", "x",
       std::unexpected(BrokerError{QStringLiteral("Ёлки: сбой"), 500})},
      {"html", R"({"path":"/api/v1/auth","status":502,"body":"<html>bad gateway</html>","content_type":"text/html"})",
       "x", std::unexpected(BrokerError{QStringLiteral("Ответ сервера: HTTP 502."), 502})},
      {"error beyond the basic plane", R"({"path":"/api/v1/auth","status":400,"body":"{\"error\":\"𐐨x\"}"})", "x",
       std::unexpected(BrokerError{QStringLiteral("𐐀x"), 400})},
      {"empty error", R"({"path":"/api/v1/auth","status":403,"body":"{\"error\":\"\"}"})", "x",
       std::unexpected(BrokerError{QString(), 403})},
      {"policy not boolean", R"({"path":"/api/v1/auth","status":200,
        "body":"{\"session_token\":\"t\",\"policy\":{\"save_password\":\"yes\"}}"})",
       "x", false},
      {"no policy", R"({"path":"/api/v1/auth","status":200,"body":"{\"session_token\":\"t\"}"})", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = R"({"users":[{"login":"anna","password":"s3cret-pass"}],"responses":[)";
    // Without a canned answer the list of responses stays empty and the server checks the password
    // against "users".
    script += c.response ? c.response : "";
    script += "]}";
    auto server = start_broker(script);
    auto broker = make_client(http_address(*server));
    Completion<BrokerResult<void>> done;
    broker->login(QStringLiteral("anna"), QString::fromUtf8(c.password), done.callback());
    const auto result = done.take();
    if (c.expected) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(broker->savePasswordAllowed(), *c.expected);
      EXPECT_TRUE(broker->signedIn());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected.error());
      // The client is new in each round, so a token here could only come from the failed sign-in.
      EXPECT_FALSE(broker->signedIn());
    }
  }
}

// A refused attempt must leave token and policy as they were. The checks show that some token is
// still held, not which one.
TEST(Broker, FailedSignInKeepsTheEarlierToken) {
  auto server = start_broker(kScript);
  auto broker = make_client(http_address(*server));
  sign_in(*broker);
  Completion<BrokerResult<void>> refused;
  broker->login(QStringLiteral("anna"), QStringLiteral("nope"), refused.callback());
  EXPECT_FALSE(refused.take().has_value());
  EXPECT_TRUE(broker->signedIn());
  EXPECT_TRUE(broker->savePasswordAllowed());
}

TEST(Broker, LogoutSendsOnlyWhenSignedIn) {
  auto server = start_broker(kScript);
  auto broker = make_client(http_address(*server));
  bool done = false;
  // While signed out the completion still arrives, but nothing is sent.
  broker->logout([&] { done = true; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }));
  EXPECT_TRUE(server->requests().empty());

  sign_in(*broker);
  // Drops the sign-in from the record, so the single request expected below is the sign-out.
  server->clear_requests();
  done = false;
  broker->logout([&] { done = true; });
  // Checked before any waiting: the token is forgotten within the call itself, not when the answer
  // arrives. The request still carries it, as the last line checks, so it has to be put into the
  // request before it is cleared.
  EXPECT_FALSE(broker->signedIn());
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/logout");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok-anna-77");
}

// A broker-sent id is one path segment: it cannot climb out of, or end, the action path.
TEST(Broker, ActionIdIsOneSegment) {
  struct Case {
    const char* id;
    const char* action;
    const char* target;  // null: refused before sending
    const char* result;
  };
  // Slash, question mark, hash and percent sign are escaped, since each would otherwise split, end
  // or corrupt the segment: "a/b" becomes "a%2Fb". A colon is legal inside a segment and stays.
  // Escaping does not help "." and "..", because URL handling treats even escaped dots as path
  // steps, so these ids are refused. "Готово" is expected for actions the script gives no text
  // for.
  const Case cases[] = {
      {"w1", "restart", "/api/v1/resources/w1/action", "Перезагрузка запущена"},
      {"w1", "logoff", "/api/v1/resources/w1/action", "Готово"},
      {"a/b", "reset", "/api/v1/resources/a%2Fb/action", "Готово"},
      {"x?y#z%", "reset", "/api/v1/resources/x%3Fy%23z%25/action", "Готово"},
      {"w:1", "reset", "/api/v1/resources/w:1/action", "Готово"},
      {"..", "reset", nullptr, "Неверный идентификатор рабочего места: .."},
      {".", "reset", nullptr, "Неверный идентификатор рабочего места: ."},
  };
  auto server = start_broker(kScript);
  auto broker = make_client(http_address(*server));
  sign_in(*broker);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Each case counts its own requests; without this the sign-in and earlier cases would be
    // included.
    server->clear_requests();
    Completion<BrokerResult<QString>> done;
    broker->action(QString::fromUtf8(c.action), QString::fromUtf8(c.id), done.callback());
    const auto result = done.take();
    const auto requests = server->requests();
    if (c.target) {
      ASSERT_TRUE(result.has_value()) << result.error().message.toStdString();
      EXPECT_EQ(*result, QString::fromUtf8(c.result));
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].target, c.target);
      EXPECT_EQ(requests[0].body, std::string(R"({"action":")") + c.action + "\"}");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, QString::fromUtf8(c.result));
      // The refusal reaches the completion like any other failure, yet no request has left the
      // client.
      EXPECT_TRUE(requests.empty());
    }
  }
}

TEST(Broker, ConnectPollsThroughPreparationToTheGrant) {
  auto server = start_broker(kScript);
  auto broker = make_client(http_address(*server));
  sign_in(*broker);
  server->clear_requests();
  QStringList progress;
  Completion<BrokerResult<ConnectGrant>> done;
  broker->connect(
      QStringLiteral("w1"), [&](const QString& text) { progress.push_back(text); }, done.callback());
  // Holds only because connect never calls back from within itself; the texts come once the event
  // loop runs.
  EXPECT_TRUE(progress.isEmpty());
  const auto grant = done.take();
  ASSERT_TRUE(grant.has_value()) << grant.error().message.toStdString();
  EXPECT_EQ(grant->ticket, QStringLiteral("TICKET-0451"));
  EXPECT_EQ(grant->gatewayPath, QStringLiteral("/gateway/t1"));
  EXPECT_EQ(grant->logon.mode, QStringLiteral("gateway"));
  EXPECT_EQ(grant->logon.domain, QStringLiteral("CORP"));
  EXPECT_FALSE(grant->logon.user.has_value());
  // Progress is delivered separately from the result, so the last texts may arrive after the
  // grant. Checking the count without waiting would make the test depend on timing.
  EXPECT_TRUE(QTest::qWaitFor([&] { return progress.size() == 3; }));
  EXPECT_EQ(progress, QStringList(3, QStringLiteral("Готовлю рабочее место")));
  const auto requests = server->requests();
  // Three preparation answers and the one with the grant make four requests.
  ASSERT_EQ(requests.size(), 4u);
  // Every poll repeats the full request. The keys stand in alphabetical order because QJsonObject
  // sorts them, whatever order the client inserts them in.
  for (const auto& r : requests) EXPECT_EQ(r.body, R"({"gateway_logon":true,"resource_id":"w1"})");
}

TEST(Broker, ConnectEndsAtTheDeadlineWithTheBrokersMessage) {
  auto server = start_broker(R"({"users":[{"login":"anna","password":"s3cret-pass","token":"t"}],
    "connect":{"pending":1000,"message":"Запускаю машину"}})");
  Broker::Options options;
  // With 40 ms between polls, a limit of 150 ms leaves room for a few polls and keeps the test
  // short.
  options.pollLimit = std::chrono::milliseconds(150);
  options.pollInterval = std::chrono::milliseconds(40);
  auto broker = make_client(http_address(*server), options);
  sign_in(*broker);
  QStringList progress;
  Completion<BrokerResult<ConnectGrant>> done;
  broker->connect(
      QStringLiteral("w1"), [&](const QString& text) { progress.push_back(text); }, done.callback());
  const auto result = done.take();
  ASSERT_FALSE(result.has_value());
  // The error is the fixed four-minute text even though the limit here is 150 ms; the wording does
  // not follow the option. The broker's own message appears only as progress.
  EXPECT_EQ(result.error(), (BrokerError{QStringLiteral("Виртуальная машина не загрузилась за 4 минуты. Попробуйте "
                                                        "ещё раз или обратитесь к администратору."),
                                         {}}));
  EXPECT_GE(server->requests().size(), 2u);  // sign-in and at least one poll
  // Each poll yields one text, so the texts number one less than the requests, the sign-in being
  // the extra one: four requests mean three texts. The record is read again on each check.
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return progress.size() == static_cast<qsizetype>(server->requests().size() - 1); }));
  EXPECT_EQ(progress.front(), QStringLiteral("Запускаю машину"));
}

TEST(Broker, ConnectCancelledStopsPolling) {
  auto server = start_broker(R"({"users":[{"login":"anna","password":"s3cret-pass","token":"t"}],
    "connect":{"pending":1000}})");
  Broker::Options options;
  options.pollInterval = std::chrono::milliseconds(50);
  auto broker = make_client(http_address(*server), options);
  sign_in(*broker);
  Completion<BrokerResult<ConnectGrant>> done;
  int progress = 0;
  auto call = broker->connect(
      QStringLiteral("w1"), [&](const QString&) { ++progress; }, done.callback());
  // Waiting for two texts makes sure that the cancellation hits a call that is already polling,
  // not one that has just started.
  ASSERT_TRUE(QTest::qWaitFor([&] { return progress >= 2; }));
  call.cancel();
  const auto result = done.take();
  ASSERT_FALSE(result.has_value());
  // Cancelling does not silence the call: its completion still arrives, marked so the caller can
  // tell it from a failure.
  EXPECT_TRUE(result.error().cancelled);
  // Counted after the call has ended. The wait that follows spans four poll intervals of 50 ms, so
  // polling that went on would raise the number.
  const auto sent = server->requests().size();
  QTest::qWait(200);
  EXPECT_EQ(server->requests().size(), sent);
  call.cancel();  // once ended, nothing more
}

TEST(Broker, NoCompletionAfterTheBrokerIsGone) {
  auto server = start_broker(R"({"users":[{"login":"anna","password":"s3cret-pass","token":"t"}],
    "connect":{"pending":1000}})");
  auto broker = make_client(http_address(*server));
  sign_in(*broker);
  bool called = false;
  auto call = broker->connect(
      QStringLiteral("w1"), [&](const QString&) {}, [&](auto) { called = true; });
  Completion<BrokerResult<QList<Resource>>> list;
  broker->resources(list.callback());
  // Both the connection request and the list request are still open here, so this covers the
  // polling path and the plain request path at once.
  broker.reset();
  // The handle may outlive its Broker; cancelling then must neither crash nor call the completion.
  call.cancel();
  // Keeps the event loop running so that a stray completion would have the chance to arrive.
  QTest::qWait(200);
  EXPECT_FALSE(called);
  EXPECT_FALSE(list.arrived());
}

// The application drops a Broker whose server failed the check from within the completion.
TEST(Broker, CompletionMayDropTheBroker) {
  auto server = start_broker(R"({"responses":[{"path":"/api/v1/hello","status":404}]})");
  auto broker = make_client(http_address(*server));
  bool called = false;
  broker->hello([&](BrokerResult<std::optional<QString>> key) {
    // Set before the assertions, because a failed one leaves only this lambda; the wait outside
    // still ends.
    called = true;
    ASSERT_TRUE(key.has_value());
    // A 404 is an answer, so hello succeeds and the key is absent; an error would mean that no
    // answer arrived.
    EXPECT_FALSE(key->has_value());
    // Destroys the Broker while its own callback is still running, so the client must not touch
    // its members after calling a completion.
    broker.reset();
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return called; }));
  // Lets deferred deletions and late network events run, where a use of the destroyed Broker would
  // show.
  QTest::qWait(50);
}

TEST(Broker, GrantThatDoesNotDecodeFails) {
  struct Case {
    const char* grant;
    const char* message;
  };
  // Each grant has one defect: a key missing inside logon, a key missing at the top level, and a
  // number where text is required.
  const Case cases[] = {
      {R"({"ticket":"t","gateway_path":"/g","logon":{"domain":"D"}})",
       R"(The data couldn't be read because "mode" is missing.)"},
      {R"({"ticket":"t","logon":{"mode":"gateway"}})",
       R"(The data couldn't be read because "gateway_path" is missing.)"},
      {R"({"ticket":7,"gateway_path":"/g","logon":{"mode":"m"}})",
       R"(The data couldn't be read because "ticket" has the wrong type.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant);
    auto server = start_broker(std::string(R"({"users":[{"login":"anna","password":"s3cret-pass","token":"t"}],
      "connect":{"grant":)") + c.grant +
                               "}}");
    auto broker = make_client(http_address(*server));
    sign_in(*broker);
    Completion<BrokerResult<ConnectGrant>> done;
    // An empty progress function is allowed.
    broker->connect(QStringLiteral("w1"), {}, done.callback());
    const auto result = done.take();
    ASSERT_FALSE(result.has_value());
    // The expected error has no status although an HTTP answer did arrive: the fault lies in its
    // content, not in its status code.
    EXPECT_EQ(result.error(), (BrokerError{QString::fromUtf8(c.message), {}}));
  }
}

// The first server redirects to the second, whose empty record at the end proves that neither the
// credentials nor the list request went on to the new address. The 307 matters beside the 302
// because following it would repeat the request unchanged.
TEST(Broker, RedirectIsNotFollowed) {
  auto second = start_broker(kScript);
  const std::string location = "http://127.0.0.1:" + std::to_string(second->port()) + "/api/v1/auth";
  auto first =
      start_broker(R"({"responses":[{"path":"/api/v1/auth","status":302,"headers":{"Location":")" + location +
                   R"("}},{"path":"/api/v1/resources","status":307,"headers":{"Location":")" + location + R"("}}]})");
  auto broker = make_client(http_address(*first));
  Completion<BrokerResult<void>> done;
  broker->login(QStringLiteral("anna"), QStringLiteral("s3cret-pass"), done.callback());
  const auto result = done.take();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (BrokerError{QStringLiteral("Ответ сервера: HTTP 302."), 302}));
  Completion<BrokerResult<QList<Resource>>> list;
  broker->resources(list.callback());
  EXPECT_EQ(list.take().error().status, 307);
  EXPECT_TRUE(second->requests().empty());
}

TEST(Broker, SilentBrokerIsATransportFailure) {
  auto server = start_broker(R"({"responses":[{"path":"/api/v1/resources","silence":true}]})");
  Broker::Options options;
  // The script never answers this path, so only the timeout can end the request; 300 ms keeps the
  // wait short.
  options.requestTimeout = std::chrono::milliseconds(300);
  auto broker = make_client(http_address(*server), options);
  Completion<BrokerResult<QList<Resource>>> list;
  broker->resources(list.callback());
  const auto result = list.take();
  ASSERT_FALSE(result.has_value());
  // Only the beginning is compared, since the reason after the colon belongs to the transport
  // failure.
  EXPECT_TRUE(result.error().message.startsWith(QStringLiteral("Сервер 127.0.0.1 недоступен: ")))
      << result.error().message.toStdString();
  EXPECT_FALSE(result.error().status.has_value());
}

// Whatever its framing, an answer over the limit ends as soon as it passes it, and the client
// never holds more of it than the limit and one read; one of exactly the limit arrives whole. The
// client is busy for a moment after asking, as a GUI thread may be: the answer must wait for it
// rather than pile up.
TEST(Broker, AnswerLimitHoldsInEveryFraming) {
  // The limit is 4194304 bytes and one read is 65536, so an endless answer may be held up to
  // 4259840 bytes before the client has to give up.
  constexpr qint64 kLimit = qint64{4} << 20;
  constexpr qint64 kOneRead = qint64{64} << 10;
  const std::string limit = std::to_string(kLimit);
  const std::string over = std::to_string(kLimit + 1);
  const std::string list = R"("body":"{\"resources\":[]}")";
  struct Case {
    const char* name;
    bool sign_in;        // the answer to a sign-in (a request with a body), else to the workplace list
    std::string answer;  // the canned answer's members
    bool arrives;
    qint64 least_held;  // the most the client held of it at once lies in [least_held, most_held]
    qint64 most_held;
  };
  // An endless answer is noticed only by the read that passes the limit, hence a range from one
  // byte over to one full read over. The exact limit is accepted and held whole. One byte too many
  // in chunks is found after 4194305 bytes, but when the length is announced the client can refuse
  // before holding anything, so both bounds are 0.
  const Case cases[] = {
      {"endless, chunked", false, R"("endless":true)", false, kLimit + 1, kLimit + kOneRead},
      {"endless, until the connection ends", false, R"("endless":true,"chunked":false)", false, kLimit + 1,
       kLimit + kOneRead},
      {"endless, to a sign-in", true, R"("endless":true)", false, kLimit + 1, kLimit + kOneRead},
      {"the limit, chunked", false, R"("size":)" + limit + "," + list, true, kLimit, kLimit},
      {"the limit, with its length", false, R"("size":)" + limit + R"(,"chunked":false,)" + list, true, kLimit, kLimit},
      {"a byte over, chunked", false, R"("size":)" + over + "," + list, false, kLimit + 1, kLimit + 1},
      {"a byte over, announced", false, R"("size":)" + over + R"(,"chunked":false,)" + list, false, 0, 0},
  };
  const BrokerError tooLarge{QStringLiteral("Сервер 127.0.0.1 прислал слишком большой ответ (больше 4 МБ)."), {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.sign_in ? "/api/v1/auth" : "/api/v1/resources";
    auto server = start_broker(R"({"responses":[{"path":")" + path + "\"," + c.answer + "}]}");
    auto broker = make_client(http_address(*server));
    // Brings both kinds of operation to one form: empty when the answer arrived, else its error.
    std::optional<BrokerError> refused;
    if (c.sign_in) {
      Completion<BrokerResult<void>> done;
      broker->login(QStringLiteral("anna"), QStringLiteral("s3cret-pass"), done.callback());
      // Blocks the thread without running its event loop, so the server can send ahead while the
      // client reads nothing.
      QThread::msleep(50);
      if (const auto result = done.take(); !result) refused = result.error();
      EXPECT_FALSE(broker->signedIn());
    } else {
      Completion<BrokerResult<QList<Resource>>> done;
      broker->resources(done.callback());
      QThread::msleep(50);
      const auto result = done.take();
      if (result) {
        EXPECT_TRUE(result->isEmpty());
      } else {
        refused = result.error();
      }
    }
    if (c.arrives) {
      EXPECT_FALSE(refused.has_value()) << refused->message.toStdString();
    } else {
      EXPECT_EQ(refused, tooLarge);
    }
    // Checked before the hello below, whose answer would also count: it would raise the 0 expected
    // for the announced case. The lower bound makes sure the counter really saw the data.
    EXPECT_GE(broker->mostAnswerBytesHeld(), c.least_held);
    EXPECT_LE(broker->mostAnswerBytesHeld(), c.most_held);

    // The client goes on with the broker's other answers.
    Completion<BrokerResult<std::optional<QString>>> hello;
    broker->hello(hello.callback());
    const auto greeted = hello.take();
    ASSERT_TRUE(greeted.has_value());
    EXPECT_EQ(*greeted, std::optional<QString>(QString::fromStdString(server->public_key())));
  }
}

TEST(Broker, HttpsChecksTheChainAndTheHostName) {
  tessel::tls::testing::Pki pki;
  auto other_key = tessel::tls::testing::make_key();
  // Signed by the same CA as the good certificate but issued for another name, so only the host
  // name check can reject it.
  auto other_host = tessel::tls::testing::make_cert("other.example", other_key.get(), pki.ca.get(), pki.ca_key.get(),
                                                    false, "DNS:other.example", 9);
  auto pem_key = [](EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
    // copied by length and before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  const QList<QSslCertificate> ca =
      QSslCertificate::fromData(QByteArray::fromStdString(tessel::tls::testing::to_pem(pki.ca.get())));
  // The pointers are borrowed; pki, other_key and other_host own the objects and outlive the loop.
  struct Case {
    const char* name;
    X509* cert;
    EVP_PKEY* key;
    bool trust_ca;
    bool passes;
  };
  // Each failing case differs from the passing one in a single respect, the trusted root or the
  // certificate, so a failure points to one check.
  const Case cases[] = {
      {"trusted", pki.server.get(), pki.server_key.get(), true, true},
      {"untrusted CA", pki.server.get(), pki.server_key.get(), false, false},
      {"wrong host", other_host.get(), other_key.get(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestBrokerOptions tls;
    tls.tls_cert_pem = tessel::tls::testing::to_pem(c.cert);
    tls.tls_key_pem = pem_key(c.key);
    auto server = start_broker(kScript, tls);
    Broker::Options options;
    if (c.trust_ca) options.extraRoots = ca;
    // Given without a scheme, so normalisation makes it https.
    auto broker = make_client(QStringLiteral("127.0.0.1:%1").arg(server->port()), options);
    Completion<BrokerResult<void>> done;
    broker->login(QStringLiteral("anna"), QStringLiteral("s3cret-pass"), done.callback());
    const auto result = done.take();
    EXPECT_EQ(result.has_value(), c.passes);
    if (!c.passes) {
      EXPECT_TRUE(result.error().message.startsWith(QStringLiteral("Сервер 127.0.0.1 недоступен: ")));
      // The connection fails in the handshake, before the sign-in request with the password could
      // be sent.
      EXPECT_TRUE(server->requests().empty());
    }
  }
}

// Every message of the broker client, at every level, while a password, a token and a ticket
// pass through it.
QStringList* captured = nullptr;

TEST(Broker, NoSecretInLogsOrErrors) {
  QStringList lines;
  // Qt takes the message handler as a plain function pointer, so the lambda cannot capture the
  // list and reaches it through this global instead.
  captured = &lines;
  // Switches on every level of the client's categories; messages that are off by default would
  // otherwise escape the check.
  QLoggingCategory::setFilterRules(QStringLiteral("orvex.*=true"));
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext& ctx, const QString& text) {
        captured->push_back(QString::fromUtf8(ctx.category ? ctx.category : "") + QLatin1Char(' ') + text);
      });
  {
    auto server = start_broker(kScript);
    auto broker = make_client(QStringLiteral("http://127.0.0.1:%1").arg(server->port()));
    sign_in(*broker);
    Completion<BrokerResult<ConnectGrant>> grant;
    broker->connect(QStringLiteral("w1"), {}, grant.callback());
    EXPECT_TRUE(grant.take().has_value());
    Completion<BrokerResult<void>> refused;
    broker->login(QStringLiteral("anna"), QStringLiteral("wrong-s3cret"), refused.callback());
    const auto error = refused.take();
    ASSERT_FALSE(error.has_value());
    // Error texts reach the user and not the log, so the refused sign-in's message is added by
    // hand to be searched as well.
    lines.push_back(error.error().message);
  }
  // The handler goes back before the pointer is cleared, because it dereferences the pointer on
  // every message.
  qInstallMessageHandler(previous);
  QLoggingCategory::setFilterRules(QString());
  captured = nullptr;
  const QString all = lines.join(QLatin1Char('\n'));
  // These two lines prove that messages were really collected; with an empty list the search for
  // secrets would pass without testing anything.
  EXPECT_TRUE(all.contains(QStringLiteral("api/v1/connect"))) << all.toStdString();
  EXPECT_TRUE(all.contains(QStringLiteral("plain http")));
  // Covers what the client sent, the accepted and the refused password, and what it received: the
  // token, the ticket and the password inside the grant.
  for (const char* secret : {"s3cret-pass", "wrong-s3cret", "tok-anna-77", "TICKET-0451", "grant-secret"}) {
    EXPECT_FALSE(all.contains(QString::fromUtf8(secret))) << secret;
  }
}

}  // namespace
}  // namespace orvex::app
