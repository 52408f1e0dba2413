// The client of one broker server: its normalised base address, the bearer token of the
// signed-in user, and one asynchronous operation per endpoint of the broker's JSON API.
//
// Everything runs on the thread that made the Broker (the GUI thread) through Qt's network
// access; operations take a completion that is called exactly once on that thread, never from
// within the call itself, and never after the Broker is gone. Every failure is a BrokerError
// whose message is the finished user text. Redirects are not followed, no cookie or cache is
// kept, and https checks the certificate and host name against the system roots.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/shared/broker_records.hpp"

class QNetworkAccessManager;
class QNetworkReply;

namespace orvex::app {

struct BrokerOptions {
  // How long a request may go without progress: the default, an API request, the hello.
  std::chrono::milliseconds sessionTimeout{20'000};
  std::chrono::milliseconds requestTimeout{60'000};
  std::chrono::milliseconds helloTimeout{10'000};
  // Polling of a workplace being prepared.
  std::chrono::milliseconds pollInterval{3'000};
  std::chrono::milliseconds pollLimit{240'000};
  // Roots trusted beside the system's (tests).
  QList<QSslCertificate> extraRoots;
};

class Broker {
 public:
  using Options = BrokerOptions;

  template <typename T>
  using Done = std::function<void(BrokerResult<T>)>;

  // Normalises `address` (trims spaces, tabs and slashes; "https://" unless it starts with
  // "http://" or "https://"). Fails with "Неверный адрес сервера: " + address when no URL with
  // a host results.
  static BrokerResult<std::unique_ptr<Broker>> create(const QString& address, Options options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  const QUrl& baseURL() const { return baseURL_; }
  bool signedIn() const { return token_.has_value(); }
  // From the last successful sign-in's password policy.
  bool savePasswordAllowed() const { return savePasswordAllowed_; }
  // The most bytes of one answer this client has held at once: what the answer limit bounds.
  qint64 mostAnswerBytesHeld() const { return mostAnswerBytesHeld_; }

  // The broker's key (Base64 text as received) when its answer proves a broker of this system,
  // absent otherwise; fails only when no answer arrives.
  void hello(Done<std::optional<QString>> done);
  // Keeps the token and the password policy; fails with the answer's failure text (status 401
  // for refused credentials) or a transport failure, and then changes nothing.
  void login(const QString& login, const QString& password, Done<void> done);
  // Sends the sign-out when signed in, ignores its outcome, and forgets the token.
  void logout(std::function<void()> done = {});
  void resources(Done<QList<Resource>> done);
  // Runs "restart", "reset" or "logoff" on a workplace; the text to show the user.
  void action(const QString& action, const QString& resourceId, Done<QString> done);

  // A running connection request; cancelling ends it with a `cancelled` error. Does nothing once
  // the request has ended or its Broker is gone.
  class ConnectCall {
   public:
    ConnectCall() = default;
    void cancel();

   private:
    friend class Broker;
    struct State;
    std::shared_ptr<State> state_;
  };
  // Asks for a grant, polling while the broker prepares the workplace; `progress` gets each
  // preparation text later, from the event loop, and is never waited for. Fails with the
  // four-minute text once the limit has passed.
  ConnectCall connect(const QString& resourceId, std::function<void(const QString&)> progress, Done<ConnectGrant> done);

  // The WebSocket address of the broker's gateway for `path` ("ws" for an http base, else
  // "wss"; the base's host and port, no user info); empty when none can be formed.
  QString gatewayURL(const QString& path) const;

 private:
  struct Answer {
    int status = 0;
    QByteArray body;
  };
  enum class Kind { Api, Hello };

  explicit Broker(QUrl base, Options options);
  QNetworkReply* request(const QByteArray& method, const QString& path, const std::optional<QJsonObject>& body,
                         Kind kind, const QString& query, std::function<void(BrokerResult<Answer>)> done);
  void poll(const std::shared_ptr<ConnectCall::State>& state);

  QUrl baseURL_;
  Options options_;
  std::optional<QString> token_;
  bool savePasswordAllowed_ = false;
  qint64 mostAnswerBytesHeld_ = 0;
  std::unique_ptr<QNetworkAccessManager> nam_;
};

// The user text of an answer the operation does not accept: the JSON "error" text with its first
// character in upper case, else "Ответ сервера: HTTP <status>.".
BrokerError brokerFailure(int status, const QByteArray& body);

}  // namespace orvex::app
