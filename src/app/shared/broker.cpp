#include "app/shared/broker.hpp"

#include <openssl/crypto.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>
#include <algorithm>

#include "app/shared/server_check.hpp"

namespace orvex::app {

namespace {

Q_LOGGING_CATEGORY(lcBroker, "orvex.broker")

const QString kPreparing = QStringLiteral("Готовлю рабочее место");
const QString kDone = QStringLiteral("Готово");
const QString kTooLong = QStringLiteral(
    "Виртуальная машина не загрузилась за 4 минуты. Попробуйте ещё раз или обратитесь к администратору.");

// The most an answer of the broker may hold; its real answers are a few kilobytes. The transfer
// time-out fires only when nothing arrives, so a body without end is cut here.
constexpr qint64 kMaxAnswerBytes = qint64{4} << 20;
// What a reply may keep for us before its HTTP thread stops reading from the socket.
constexpr qint64 kReadBufferBytes = qint64{64} << 10;

// Upper-cases the first code point, leaving the rest as it is.
QString capitalise_first(const QString& text) {
  if (text.isEmpty()) return text;
  const bool pair = text.size() > 1 && text[0].isHighSurrogate() && text[1].isLowSurrogate();
  const char32_t first = pair ? QChar::surrogateToUcs4(text[0], text[1]) : text[0].unicode();
  return QString::fromUcs4(std::u32string(1, QChar::toUpper(first)).data(), 1) + text.mid(pair ? 2 : 1);
}

// The id as one path segment: everything outside the path's own characters is percent-encoded,
// "/", "?", "#" and "%" included. The dot segments cannot be sent: URL handling reads "%2E" as
// ".", and "." or ".." would move the request to another path.
std::optional<QString> id_segment(const QString& id) {
  if (id == QStringLiteral(".") || id == QStringLiteral("..")) return std::nullopt;
  return QString::fromLatin1(QUrl::toPercentEncoding(id, "!$&'()*+,;=:@"));
}

void wipe(QString& text) {
  if (!text.isEmpty() && text.isDetached()) {
    OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  }
  text.clear();
}

void wipe(QByteArray& bytes) {
  if (!bytes.isEmpty() && !bytes.isDetached()) bytes = QByteArray();
  if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

// Appends `piece` (at most kMaxAnswerBytes in all) to `body`, growing it by doubling so that no
// block it leaves behind goes unwiped.
void append_wiping(QByteArray& body, const QByteArray& piece) {
  const qint64 needed = body.size() + piece.size();
  if (needed > body.capacity()) {
    QByteArray grown;
    grown.reserve(std::min(std::max(needed, 2 * body.capacity()), kMaxAnswerBytes));
    grown.append(body);
    wipe(body);
    body = std::move(grown);
  }
  body.append(piece);
}

}  // namespace

BrokerError brokerFailure(int status, const QByteArray& body) {
  if (const auto o = jsonObject(body)) {
    const QJsonValue error = o->value(QStringLiteral("error"));
    if (error.isString()) return BrokerError{capitalise_first(error.toString()), status};
  }
  return BrokerError{QStringLiteral("Ответ сервера: HTTP %1.").arg(status), status};
}

struct Broker::ConnectCall::State {
  QPointer<QNetworkAccessManager> owner;
  Broker* broker = nullptr;
  QJsonObject body;
  QDeadlineTimer deadline;
  std::function<void(const QString&)> progress;
  Done<ConnectGrant> done;
  QPointer<QNetworkReply> reply;
  std::unique_ptr<QTimer> pause;
  bool finished = false;

  void finish(BrokerResult<ConnectGrant> result) {
    if (finished) return;
    finished = true;
    pause.reset();
    auto callback = std::move(done);
    callback(std::move(result));
  }
};

void Broker::ConnectCall::cancel() {
  if (!state_ || !state_->owner || state_->finished) return;
  if (QNetworkReply* reply = state_->reply) {
    QObject::disconnect(reply, &QNetworkReply::finished, nullptr, nullptr);
    reply->abort();
    reply->deleteLater();
  }
  state_->finish(std::unexpected(BrokerError{QStringLiteral("Operation canceled"), {}, true}));
}

Broker::Broker(QUrl base, Options options)
    : baseURL_(std::move(base)), options_(std::move(options)), nam_(std::make_unique<QNetworkAccessManager>()) {
  nam_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  nam_->setTransferTimeout(static_cast<int>(options_.sessionTimeout.count()));
}

Broker::~Broker() {
  if (token_) wipe(*token_);
  // Replies end without reaching their completions.
  for (QNetworkReply* reply : nam_->findChildren<QNetworkReply*>()) {
    QObject::disconnect(reply, &QNetworkReply::finished, nullptr, nullptr);
    reply->abort();
  }
}

BrokerResult<std::unique_ptr<Broker>> Broker::create(const QString& address, Options options) {
  const BrokerError invalid{QStringLiteral("Неверный адрес сервера: ") + address, {}};
  QString text = address;
  auto is_space = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (!text.isEmpty() && is_space(text.front())) text.remove(0, 1);
  while (!text.isEmpty() && is_space(text.back())) text.chop(1);
  while (text.startsWith(QLatin1Char('/'))) text.remove(0, 1);
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
  if (!text.startsWith(QStringLiteral("http://")) && !text.startsWith(QStringLiteral("https://"))) {
    text.prepend(QStringLiteral("https://"));
  }
  // An authority that ends in ":" names no port ("https://" alone becomes "https://https:"):
  // such a text is not an address.
  const QString rest = text.mid(text.indexOf(QStringLiteral("://")) + 3);
  const QString authority = rest.left(rest.indexOf(QRegularExpression(QStringLiteral("[/?#]"))));
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || authority.endsWith(QLatin1Char(':'))) {
    return std::unexpected(invalid);
  }
  if (url.scheme() == QStringLiteral("http")) {
    qCWarning(lcBroker) << "broker" << url.host()
                        << "is reached over plain http: password and session ticket travel unencrypted";
  }
  return std::unique_ptr<Broker>(new Broker(url, std::move(options)));
}

QNetworkReply* Broker::request(const QByteArray& method, const QString& path, const std::optional<QJsonObject>& body,
                               Kind kind, const QString& query, std::function<void(BrokerResult<Answer>)> done) {
  QUrl url = baseURL_;
  url.setPath(baseURL_.path(QUrl::FullyEncoded) + QLatin1Char('/') + path, QUrl::TolerantMode);
  if (!query.isEmpty()) url.setQuery(query, QUrl::TolerantMode);

  QNetworkRequest req(url);
  req.setTransferTimeout(
      static_cast<int>((kind == Kind::Hello ? options_.helloTimeout : options_.requestTimeout).count()));
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  if (url.scheme() == QStringLiteral("https")) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!options_.extraRoots.isEmpty()) tls.addCaCertificates(options_.extraRoots);
    req.setSslConfiguration(tls);
  }
  if (kind == Kind::Api) {
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (token_) req.setRawHeader("Authorization", "Bearer " + token_->toUtf8());
  }

  auto payload = std::make_shared<QByteArray>();
  if (body) *payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
  const bool uploads = body || method != "GET";
  QNetworkReply* reply = uploads ? nam_->sendCustomRequest(req, method, *payload) : nam_->get(req);
  // Qt's HTTP thread takes the read buffer size (see below) only once the request has been handed
  // to it, and a size set before is lost: a GET is handed over at once, a request with a body from
  // the event loop, just before the queued call. What the thread reads before it has the size is
  // handed on unbounded, so the size goes out at the first moment it counts.
  reply->setReadBufferSize(kReadBufferBytes);
  if (uploads) {
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(kReadBufferBytes); }, Qt::QueuedConnection);
  }
  // The body may hold a password: wipe it once the reply has let go of its copy.
  QObject::connect(reply, &QObject::destroyed, [payload] { wipe(*payload); });
  qCDebug(lcBroker) << method << url.path() << "sent";

  const QString host = baseURL_.host();
  QNetworkAccessManager* nam = nam_.get();
  // The reply's HTTP thread hands on at most one read buffer of the body, then waits until that
  // has been read out. readyRead comes only when nothing more is queued for the reply, so with
  // Qt's unbounded default a fast server keeps it from coming at all. Here every readyRead moves
  // all there is into `held` and checks the size: whatever the framing, the client holds at most
  // the limit and one read. Leaving anything in the reply would stall the transfer until its
  // time-out. An answer over the limit, announced or received, is aborted at once.
  struct Held {
    QByteArray body;
    bool oversized = false;
  };
  auto held = std::make_shared<Held>();
  auto take = [this, reply, held] {
    if (held->oversized) return;
    QByteArray piece = reply->readAll();
    const qint64 size = held->body.size() + piece.size();
    mostAnswerBytesHeld_ = std::max(mostAnswerBytesHeld_, size);
    if (size > kMaxAnswerBytes) {
      held->oversized = true;
      wipe(held->body);
      held->body = QByteArray();
      if (!reply->isFinished()) reply->abort();
    } else {
      append_wiping(held->body, piece);
    }
    wipe(piece);
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, nam, [reply, held] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (held->oversized || !length.isValid() || length.toLongLong() <= kMaxAnswerBytes) return;
    held->oversized = true;
    reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::readyRead, nam, take);
  QObject::connect(reply, &QNetworkReply::finished, nam, [reply, nam, host, held, take, done = std::move(done)] {
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    take();
    BrokerResult<Answer> result = Answer{status.isValid() ? status.toInt() : 0, QByteArray()};
    if (held->oversized) {
      qCDebug(lcBroker) << reply->url().path() << "answer over" << kMaxAnswerBytes << "bytes, aborted";
      result = std::unexpected(BrokerError{QStringLiteral("Сервер %1 прислал слишком большой ответ (больше %2 МБ).")
                                               .arg(host)
                                               .arg(kMaxAnswerBytes >> 20),
                                           std::nullopt});
      // Errors below 200 are the connection's and the proxy's; the rest are HTTP answers.
    } else if (error != QNetworkReply::NoError && (error < 200 || !status.isValid())) {
      qCDebug(lcBroker) << reply->url().path() << "no answer:" << error;
      wipe(held->body);
      result = std::unexpected(
          BrokerError{QStringLiteral("Сервер %1 недоступен: %2").arg(host, reply->errorString()), std::nullopt});
    } else {
      result->body = std::move(held->body);
      qCDebug(lcBroker) << reply->url().path() << "answered" << result->status;
    }
    // Completed from the event loop rather than inside the reply's signal, so that a completion
    // may drop the Broker (and with it this reply).
    QTimer::singleShot(0, nam, [done, result = std::move(result)]() mutable { done(std::move(result)); });
  });
  return reply;
}

void Broker::hello(Done<std::optional<QString>> done) {
  std::optional<QByteArray> fresh = helloNonce();
  if (!fresh) {
    // Without a fresh nonce no answer can prove anything.
    QTimer::singleShot(0, nam_.get(), [done = std::move(done)] { done(std::optional<QString>{}); });
    return;
  }
  auto nonce = std::make_shared<QByteArray>(std::move(*fresh));
  const QString query = QStringLiteral("challenge=") + helloChallenge(*nonce);
  request("GET", QStringLiteral("api/v1/hello"), std::nullopt, Kind::Hello, query,
          [nonce, done = std::move(done)](BrokerResult<Answer> answer) {
            if (!answer) return done(std::unexpected(answer.error()));
            done(helloProof(*nonce, answer->status, answer->body));
          });
}

void Broker::login(const QString& login, const QString& password, Done<void> done) {
  const QJsonObject body{{QStringLiteral("login"), login}, {QStringLiteral("password"), password}};
  request("POST", QStringLiteral("api/v1/auth"), body, Kind::Api, {},
          [this, done = std::move(done)](BrokerResult<Answer> answer) {
            if (!answer) return done(std::unexpected(answer.error()));
            const auto o = answer->status == 200 ? jsonObject(answer->body) : std::nullopt;
            const QJsonValue token = o ? o->value(QStringLiteral("session_token")) : QJsonValue();
            if (!token.isString()) return done(std::unexpected(brokerFailure(answer->status, answer->body)));
            const QJsonValue allowed =
                o->value(QStringLiteral("policy")).toObject().value(QStringLiteral("save_password"));
            if (token_) wipe(*token_);
            token_ = token.toString();
            savePasswordAllowed_ = allowed.isBool() && allowed.toBool();
            wipe(answer->body);
            done({});
          });
}

void Broker::logout(std::function<void()> done) {
  if (!token_) {
    if (done) QTimer::singleShot(0, nam_.get(), std::move(done));
    return;
  }
  request("POST", QStringLiteral("api/v1/logout"), std::nullopt, Kind::Api, {},
          [done = std::move(done)](BrokerResult<Answer>) {
            if (done) done();
          });
  wipe(*token_);
  token_.reset();
}

void Broker::resources(Done<QList<Resource>> done) {
  request("GET", QStringLiteral("api/v1/resources"), std::nullopt, Kind::Api, {},
          [done = std::move(done)](BrokerResult<Answer> answer) -> void {
            if (!answer) return done(std::unexpected(answer.error()));
            if (answer->status != 200) return done(std::unexpected(brokerFailure(answer->status, answer->body)));
            done(decodeResources(answer->body));
          });
}

void Broker::action(const QString& action, const QString& resourceId, Done<QString> done) {
  const std::optional<QString> segment = id_segment(resourceId);
  if (!segment) {
    QTimer::singleShot(0, nam_.get(), [resourceId, done = std::move(done)] {
      done(std::unexpected(BrokerError{QStringLiteral("Неверный идентификатор рабочего места: ") + resourceId, {}}));
    });
    return;
  }
  request("POST", QStringLiteral("api/v1/resources/") + *segment + QStringLiteral("/action"),
          QJsonObject{{QStringLiteral("action"), action}}, Kind::Api, {},
          [done = std::move(done)](BrokerResult<Answer> answer) {
            if (!answer) return done(std::unexpected(answer.error()));
            if (answer->status != 200) return done(std::unexpected(brokerFailure(answer->status, answer->body)));
            const auto o = jsonObject(answer->body);
            const QJsonValue message = o ? o->value(QStringLiteral("message")) : QJsonValue();
            done(message.isString() ? message.toString() : kDone);
          });
}

Broker::ConnectCall Broker::connect(const QString& resourceId, std::function<void(const QString&)> progress,
                                    Done<ConnectGrant> done) {
  auto state = std::make_shared<ConnectCall::State>();
  state->owner = nam_.get();
  state->broker = this;
  state->body = QJsonObject{{QStringLiteral("resource_id"), resourceId}, {QStringLiteral("gateway_logon"), true}};
  state->deadline = QDeadlineTimer(options_.pollLimit);
  state->progress = std::move(progress);
  state->done = std::move(done);
  poll(state);
  ConnectCall call;
  call.state_ = state;
  return call;
}

void Broker::poll(const std::shared_ptr<ConnectCall::State>& state) {
  state->reply = request("POST", QStringLiteral("api/v1/connect"), state->body, Kind::Api, {},
                         [this, state](BrokerResult<Answer> answer) -> void {
                           state->reply = nullptr;
                           if (state->finished) return;
                           if (!answer) return state->finish(std::unexpected(answer.error()));
                           if (answer->status == 200) {
                             BrokerResult<ConnectGrant> grant = decodeGrant(answer->body);
                             wipe(answer->body);
                             return state->finish(std::move(grant));
                           }
                           if (answer->status != 202) {
                             return state->finish(std::unexpected(brokerFailure(answer->status, answer->body)));
                           }
                           const auto o = jsonObject(answer->body);
                           const QJsonValue message = o ? o->value(QStringLiteral("message")) : QJsonValue();
                           const QString text = message.isString() ? message.toString() : kPreparing;
                           if (state->progress) {
                             QTimer::singleShot(0, nam_.get(), [progress = state->progress, text] { progress(text); });
                           }
                           if (state->deadline.hasExpired()) {
                             return state->finish(std::unexpected(BrokerError{kTooLong, {}}));
                           }
                           state->pause = std::make_unique<QTimer>();
                           state->pause->setSingleShot(true);
                           QObject::connect(state->pause.get(), &QTimer::timeout, nam_.get(), [this, state] {
                             state->pause.release()->deleteLater();
                             poll(state);
                           });
                           state->pause->start(options_.pollInterval);
                         });
}

QString Broker::gatewayURL(const QString& path) const {
  if (!path.isEmpty() && !path.startsWith(QLatin1Char('/'))) return {};
  QUrl url = baseURL_;
  url.setUserInfo(QString());
  url.setScheme(baseURL_.scheme() == QStringLiteral("http") ? QStringLiteral("ws") : QStringLiteral("wss"));
  url.setPath(path, QUrl::DecodedMode);
  if (!url.isValid()) return {};
  return url.toString(QUrl::FullyEncoded);
}

}  // namespace orvex::app
