// The check of a chosen broker before any credentials go to it: the broker signs a fresh random
// nonce with its Ed25519 key, and the key is pinned on first use. A changed key is refused.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "app/shared/broker.hpp"
#include "app/shared/store.hpp"

namespace orvex::app {

// 32 bytes from the secure random generator; absent when it has none to give.
std::optional<QByteArray> helloNonce();
// The nonce in URL-safe Base64 without padding (43 characters).
QString helloChallenge(const QByteArray& nonce);
// The key text of a hello answer that proves a broker of this system for `nonce`: status 200, a
// JSON object with "service" exactly "orvex-broker", "key" and "signature" in strict standard
// Base64, a valid Ed25519 key and its signature over the tag followed by the nonce. Absent
// otherwise.
std::optional<QString> helloProof(const QByteArray& nonce, int status, const QByteArray& body);

struct ServerCheckAlert {
  QString title;
  QString message;

  bool operator==(const ServerCheckAlert&) const = default;
};

// Runs the hello on `broker` and answers absent when the server passed (pinning its key into the
// first saved server of the address when it had none), else the alert to show. `done` is not
// called when the broker or the store is gone by then.
void checkServer(Broker& broker, const Server& server, Store& store,
                 std::function<void(std::optional<ServerCheckAlert>)> done);

}  // namespace orvex::app
