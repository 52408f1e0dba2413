// What the broker answers with, and the error every broker operation reports.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <expected>
#include <optional>

namespace orvex::app {

// A failure with its finished user text. `status` is the HTTP status of the broker answer it was
// made from; absent for an invalid address, a transport failure, the preparation time-out, a
// decoding failure and errors made elsewhere. `cancelled` marks an operation its caller cancelled.
struct BrokerError {
  QString message;
  std::optional<int> status;
  bool cancelled = false;

  bool operator==(const BrokerError&) const = default;
};

template <typename T>
using BrokerResult = std::expected<T, BrokerError>;

// A workplace the broker offers; `id` is its identity.
struct Resource {
  QString id;
  QString name;
  bool canPower = false;

  bool operator==(const Resource&) const = default;

  // Keys "id", "name", "can_power"; other keys are ignored; a missing key or a value of another
  // JSON type fails with the reason.
  static BrokerResult<Resource> fromJson(const QJsonObject& json);
  QJsonObject toJson() const;
};

// The broker's permission to open one session.
struct ConnectGrant {
  struct Logon {
    QString mode;
    std::optional<QString> domain;
    std::optional<QString> user;
    std::optional<QString> password;
  };

  QString ticket;
  QString gatewayPath;
  Logon logon;

  // Keys "ticket", "gateway_path", "logon" (with "mode" required, "domain", "user", "password"
  // optional); fails as Resource::fromJson does.
  static BrokerResult<ConnectGrant> fromJson(const QJsonObject& json);
};

// The body as a JSON object; absent when it is not one.
std::optional<QJsonObject> jsonObject(const QByteArray& body);

// The answers of the workplace list and of a granted connection, read strictly; a body that is
// not a JSON object, a missing key or a value of another type fails with the reason, no status.
BrokerResult<QList<Resource>> decodeResources(const QByteArray& body);
BrokerResult<ConnectGrant> decodeGrant(const QByteArray& body);

}  // namespace orvex::app
