/*
 * Checks that a server is the expected kind of broker and still answers with the key remembered
 * for it. The hello helpers create a random nonce, encode it as a challenge and verify that a
 * reply signs that nonce with the key it presents. checkServer() takes the outcome of a hello from
 * the broker, compares the key with the saved one and either reports an alert or finishes with
 * none, storing a key seen for the first time.
 */
#include "app/shared/server_check.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <memory>

#include "app/shared/hello_tag.hpp"

namespace orvex::app {

namespace {

// Standard Base64 with padding and nothing else: Qt's decoder skips stray characters unless told
// not to, and accepts missing padding.
std::optional<QByteArray> strict_base64(const QString& text) {
  const QByteArray bytes = text.toLatin1();
  // Rejects missing padding by length: "QQ==" passes as one byte, "QQ=" does not.
  if (text.size() % 4 != 0 || bytes.size() != text.size()) return std::nullopt;
  auto decoded = QByteArray::fromBase64Encoding(bytes, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return decoded.decoded;
}

bool ed25519_verifies(const QByteArray& key, const QByteArray& signature, const QByteArray& message) {
  // Raw Ed25519 sizes: a 32-byte public key and a 64-byte signature.
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                                  static_cast<std::size_t>(key.size())),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; for the same reason the
  // message goes through the one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a valid signature; 0 and negative values are failures, so the result must not be
  // used as a plain truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                          static_cast<std::size_t>(signature.size()),
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<std::size_t>(message.size())) == 1;
}

}  // namespace

std::optional<QByteArray> helloNonce() {
  QByteArray nonce(32, '\0');
  // Without random bytes there is no nonce at all, rather than the zero-filled buffer, which would
  // be predictable.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
    return std::nullopt;
  }
  return nonce;
}

// URL-safe and unpadded: a 32-byte nonce becomes 43 characters.
QString helloChallenge(const QByteArray& nonce) {
  return QString::fromLatin1(nonce.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Returns the key's Base64 text once every check holds, and absent otherwise. The signature proves
// that the sender holds the private key, not that the key is the expected one; that comparison is
// left to checkServer().
std::optional<QString> helloProof(const QByteArray& nonce, int status, const QByteArray& body) {
  if (status != 200) return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  if (!doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  const QJsonValue service = o.value(QStringLiteral("service"));
  const QJsonValue key = o.value(QStringLiteral("key"));
  const QJsonValue signature = o.value(QStringLiteral("signature"));
  if (!service.isString() || service.toString() != QStringLiteral("orvex-broker")) return std::nullopt;
  if (!key.isString() || !signature.isString()) return std::nullopt;
  const auto raw_key = strict_base64(key.toString());
  const auto raw_signature = strict_base64(signature.toString());
  if (!raw_key || !raw_signature) return std::nullopt;
  // The signed message is the tag followed directly by the raw nonce bytes, not their Base64 form.
  // A reply recorded for another nonce therefore fails.
  const QByteArray message = QByteArray(kHelloTag.data(), static_cast<qsizetype>(kHelloTag.size())) + nonce;
  if (!ed25519_verifies(*raw_key, *raw_signature, message)) return std::nullopt;
  return key.toString();
}

void checkServer(Broker& broker, const Server& server, Store& store,
                 std::function<void(std::optional<ServerCheckAlert>)> done) {
  // The reply may come after the store is destroyed; the callback then returns without calling
  // `done`. `server` is captured by copy for the same reason.
  QPointer<Store> guard(&store);
  broker.hello([server, guard, done = std::move(done)](BrokerResult<std::optional<QString>> result) {
    if (!guard) return;
    if (!result) {
      return done(
          ServerCheckAlert{QStringLiteral("Сервер недоступен"),
                           QStringLiteral("Сервер %1 (%2) не отвечает. Проверьте интернет или VPN и адрес сервера.")
                               .arg(server.name, server.address)});
    }
    // The call itself succeeded, but it carried no key.
    if (!*result) {
      return done(ServerCheckAlert{QStringLiteral("Это не сервер рабочих мест"),
                                   QStringLiteral("По адресу %1 отвечает сайт, но не сервер рабочих мест. Проверьте "
                                                  "адрес — логин и пароль никуда не отправлены.")
                                       .arg(server.address)});
    }
    const QString& key = **result;
    const QList<Server>& saved = guard->servers();
    // Addresses are compared exactly, letter case included.
    const auto it =
        std::find_if(saved.begin(), saved.end(), [&](const Server& s) { return s.address == server.address; });
    if (it != saved.end() && it->brokerKey) {
      if (*it->brokerKey == key) return done(std::nullopt);
      return done(ServerCheckAlert{
          QStringLiteral("Ключ сервера изменился"),
          QStringLiteral("Сервер %1 (%2) отвечает не тем ключом, что раньше. Это может быть подмена — пароль не "
                         "отправлен. Если администратор переустанавливал сервер, удалите его из списка и добавьте "
                         "заново.")
              .arg(server.name, server.address)});
    }
    // Reached when the address is not in the list or its entry has no key yet, so there is nothing
    // to compare with. A differing key returned above and never overwrites the remembered one.
    guard->rememberBrokerKey(key, server.address);
    done(std::nullopt);
  });
}

}  // namespace orvex::app
