/*
 * Runs the server check against a local scripted broker and compares the alert, the saved server
 * list and the requests the broker received. The stored list matters as much as the answer, since
 * the check takes its pin from there and writes a first key to it. One test asks a port where
 * nothing listens, and the last one skips the network and hands bodies signed with its own key to
 * the proof function.
 */
#include "app/shared/server_check.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "app/shared/broker_testing.hpp"
#include "app/shared/hello_tag.hpp"

namespace orvex::app {
namespace {

using testing::Completion;
using testing::http_address;
using testing::make_client;
using testing::start_broker;

// Title and message both count in the alert's equality, so a change of wording in the check has to
// be repeated here.
const ServerCheckAlert kNotABroker(const QString& address) {
  return {QStringLiteral("Это не сервер рабочих мест"),
          QStringLiteral("По адресу ") + address +
              QStringLiteral(" отвечает сайт, но не сервер рабочих мест. Проверьте адрес — логин и пароль никуда не "
                             "отправлены.")};
}

// Turns the callback into a return value. The caller owns the broker and the store, so both
// outlive the call; without them the check would not call back.
std::optional<ServerCheckAlert> run_check(Broker& broker, const Server& server, Store& store) {
  Completion<std::optional<ServerCheckAlert>> done;
  checkServer(broker, server, store, done.callback());
  return done.take();
}

TEST(ServerCheck, AnswersThatDoNotProveABroker) {
  struct Case {
    const char* name;
    const char* script;
  };
  // Between them the scripts break the status, the JSON body, the exact service name, the tagged
  // signature and the strict Base64. In the service case only the first letter differs.
  const Case cases[] = {
      {"404",
       R"({"responses":[{"path":"/api/v1/hello","status":404,"body":"not found","content_type":"text/plain"}]})"},
      {"html", R"({"responses":[{"path":"/api/v1/hello","body":"<html><body>Welcome</body></html>",
                   "content_type":"text/html"}]})"},
      {"service in other case", R"({"hello":{"service":"Orvex-broker"}})"},
      {"nonce signed without the tag", R"({"hello":{"sign":"nonce"}})"},
      {"challenge text signed", R"({"hello":{"sign":"challenge-text"}})"},
      {"key not Base64", R"({"responses":[{"path":"/api/v1/hello",
        "body":"{\"service\":\"orvex-broker\",\"key\":\"@@@@\",\"signature\":\"AAAA\"}"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_broker(c.script);
    const QString address = http_address(*server);
    auto broker = make_client(address);
    Store store(std::make_shared<Defaults>());
    const Server saved{QStringLiteral("Офис"), address, QStringLiteral("anna"), std::nullopt};
    store.saveServers({saved});
    EXPECT_EQ(run_check(*broker, saved, store), kNotABroker(address));
    // A failed proof must leave the entry as it was, still without a key.
    EXPECT_EQ(store.servers(), QList<Server>{saved});
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].target.starts_with("/api/v1/hello?challenge="));
    // 32 bytes are 256 bits at 6 bits a character: 42 characters hold 252, so a 43rd is needed,
    // and the padding is left off.
    EXPECT_EQ(requests[0].target.size(), std::string("/api/v1/hello?challenge=").size() + 43);
  }
}

TEST(ServerCheck, FirstUsePinsThenSameKeyPassesAndAnotherIsRefused) {
  auto server = start_broker("{}");
  const QString address = http_address(*server);
  const QString key = QString::fromStdString(server->public_key());
  Store store(std::make_shared<Defaults>());
  const Server first{QStringLiteral("Офис"), address, QString(), std::nullopt};
  // Shares the address with the first entry, so the test can show which of the two gets the pin.
  const Server twin{QStringLiteral("Двойник"), address, QString(), std::nullopt};
  store.saveServers({first, twin});
  auto broker = make_client(address);

  EXPECT_EQ(run_check(*broker, first, store), std::nullopt);
  EXPECT_EQ(store.servers()[0].brokerKey, key);
  EXPECT_EQ(store.servers()[1].brokerKey, std::nullopt);
  // The twin has no key of its own, yet it is held to the pin of its address: the refusal below
  // comes from a key changed only in the first entry.
  EXPECT_EQ(run_check(*broker, twin, store), std::nullopt);

  // A key text that differs, even one that would decode to the same key, counts as a change.
  QList<Server> pinned = store.servers();
  // The key is 44 characters, and the 43rd holds 4 bits of data and 2 spare bits. An ending "A="
  // becomes "B=", which differs only in the spare bits, while one such as "E=" becomes "A=", a
  // different key.
  pinned[0].brokerKey = key.left(key.size() - 2) + (key.at(key.size() - 2) == QLatin1Char('A') ? "B=" : "A=");
  store.saveServers(pinned);
  // Cleared so that the count below covers the refused check alone.
  server->clear_requests();
  EXPECT_EQ(
      run_check(*broker, twin, store),
      (ServerCheckAlert{QStringLiteral("Ключ сервера изменился"),
                        QStringLiteral("Сервер Двойник (") + address +
                            QStringLiteral(") отвечает не тем ключом, что раньше. Это может быть подмена — пароль "
                                           "не отправлен. Если администратор переустанавливал сервер, удалите его "
                                           "из списка и добавьте заново.")}));
  // The refused key must not replace the pin.
  EXPECT_EQ(store.servers(), pinned);
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST(ServerCheck, ServerNotInTheListPassesAndNothingIsStored) {
  auto server = start_broker("{}");
  auto broker = make_client(http_address(*server));
  Store store(std::make_shared<Defaults>());
  store.saveServers({Server{QStringLiteral("Другой"), QStringLiteral("other.example"), QString(), std::nullopt}});
  // The raw text is compared, not the decoded list, so any difference in what is saved shows.
  const auto before = store.defaults().string(QStringLiteral("servers"));
  EXPECT_EQ(run_check(*broker, Server{QStringLiteral("Новый"), http_address(*server), QString(), std::nullopt}, store),
            std::nullopt);
  EXPECT_EQ(store.defaults().string(QStringLiteral("servers")), before);
}

TEST(ServerCheck, HelloCarriesNoCredentialsEvenWhenSignedIn) {
  auto server = start_broker(R"({"users":[{"login":"anna","password":"pw","token":"tok"}]})");
  auto broker = make_client(http_address(*server));
  // Signing in first gives the client a token, which makes the missing header below meaningful.
  Completion<BrokerResult<void>> login;
  broker->login(QStringLiteral("anna"), QStringLiteral("pw"), login.callback());
  ASSERT_TRUE(login.take().has_value());
  Completion<BrokerResult<std::optional<QString>>> hello;
  broker->hello(hello.callback());
  const auto key = hello.take();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, QString::fromStdString(server->public_key()));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[1].headers.count("content-type"), 0u);
}

TEST(ServerCheck, NoAnswerIsUnreachable) {
  // A port held by a socket that never listens: connections to it are refused.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one. The socket stays open during the check to
  // keep other programs off that port.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &len);
  const std::uint16_t port = ntohs(at.sin_port);
  const QString address = QStringLiteral("http://127.0.0.1:%1").arg(port);
  auto broker = make_client(address);
  Store store(std::make_shared<Defaults>());
  EXPECT_EQ(run_check(*broker, Server{QStringLiteral("Офис"), address, QString(), std::nullopt}, store),
            (ServerCheckAlert{QStringLiteral("Сервер недоступен"),
                              QStringLiteral("Сервер Офис (") + address +
                                  QStringLiteral(") не отвечает. Проверьте интернет или VPN и адрес сервера.")}));
  ::close(holder);
}

// The proof itself, with a key of the test's own.
TEST(ServerCheck, HelloProofNeedsStrictBase64AndTheTaggedNonce) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          EVP_PKEY_free);
  unsigned char raw[32];
  std::size_t raw_len = sizeof raw;
  EVP_PKEY_get_raw_public_key(key.get(), raw, &raw_len);
  // Ed25519 signs the whole message in one call and takes no separate digest, hence the null
  // digest type. Its signature is 64 bytes, the length encoded below.
  auto sign = [&](const QByteArray& message) {
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.constData()),
                   static_cast<std::size_t>(message.size()));
    EVP_MD_CTX_free(ctx);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(sig), 64).toBase64());
  };
  const QByteArray nonce = *helloNonce();
  const QByteArray tag(kHelloTag.data(), static_cast<qsizetype>(kHelloTag.size()));
  const QString key_text = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), 32).toBase64());
  const QString good = sign(tag + nonce);
  auto body = [](const QString& k, const QString& s) {
    return QJsonDocument(QJsonObject{{"service", "orvex-broker"}, {"key", k}, {"signature", s}}).toJson();
  };
  // The complete answer passes first, so the refusals below come from what each case changes.
  EXPECT_EQ(helloProof(nonce, 200, body(key_text, good)), key_text);
  struct Case {
    const char* name;
    int status;
    QByteArray body;
  };
  // The short key is well-formed Base64: 31 bytes also give 44 characters, ending in "==", so it
  // is the decoded length that is wrong. The signature for the other nonce is valid, but for 32
  // bytes of 'x'.
  const Case refused[] = {
      {"status", 201, body(key_text, good)},
      {"key with a line break", 200, body(key_text + QLatin1Char('\n'), good)},
      {"key without padding", 200, body(key_text.chopped(1), good)},
      {"signature with a space", 200, body(key_text, good.left(8) + QLatin1Char(' ') + good.mid(8))},
      {"short key", 200,
       body(QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), 31).toBase64()), good)},
      {"other nonce", 200, body(key_text, sign(tag + QByteArray(32, 'x')))},
      {"not an object", 200, "[1,2]"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helloProof(nonce, c.status, c.body), std::nullopt);
  }
  // Bytes of 0xfb would use both special characters of standard Base64: three of them encode as
  // "+/v7", or "-_v7" in the URL-safe form.
  const QString challenge = helloChallenge(QByteArray(32, '\xfb'));
  EXPECT_EQ(challenge.size(), 43);
  EXPECT_FALSE(challenge.contains(QLatin1Char('+')) || challenge.contains(QLatin1Char('/')) ||
               challenge.contains(QLatin1Char('=')));
}

}  // namespace
}  // namespace orvex::app
