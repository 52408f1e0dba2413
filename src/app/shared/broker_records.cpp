/*
 * Turns the JSON bodies of broker answers into typed records. The two decode functions first pass
 * the bytes through jsonObject, then hand objects to the fromJson functions, which read text
 * members through the string helpers. The first problem ends the decoding and travels up unchanged
 * as a BrokerError without a status, so a caller gets a complete value or one reason, never a
 * half-filled record.
 */
#include "app/shared/broker_records.hpp"

#include <QJsonArray>
#include <QJsonDocument>

namespace orvex::app {

namespace {

// The key is named bare, even when nested: a grant whose logon object lacks its mode reports
// "mode", not "logon.mode".
BrokerError decoding_error(const QString& key, bool missing) {
  return BrokerError{missing ? QStringLiteral("The data couldn't be read because \"%1\" is missing.").arg(key)
                             : QStringLiteral("The data couldn't be read because \"%1\" has the wrong type.").arg(key),
                     std::nullopt};
}

// Used where no single key can be blamed: the body is not a JSON object, or a list item is not
// one.
BrokerError unreadable_answer() {
  return BrokerError{QStringLiteral("The data couldn't be read because it isn't in the correct format."), {}};
}

// An explicit null counts as missing: {"id":null} gives "is missing", {"id":7} gives "has the
// wrong type". An empty string passes.
BrokerResult<QString> required_string(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  if (v.isUndefined() || v.isNull()) return std::unexpected(decoding_error(key, true));
  if (!v.isString()) return std::unexpected(decoding_error(key, false));
  return v.toString();
}

// Absent and null both succeed with an empty optional; only a value of another type fails. An
// empty string stays present.
BrokerResult<std::optional<QString>> optional_string(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  if (v.isUndefined() || v.isNull()) return std::optional<QString>{};
  if (!v.isString()) return std::unexpected(decoding_error(key, false));
  return std::optional<QString>{v.toString()};
}

}  // namespace

BrokerResult<Resource> Resource::fromJson(const QJsonObject& json) {
  auto id = required_string(json, QStringLiteral("id"));
  if (!id) return std::unexpected(id.error());
  auto name = required_string(json, QStringLiteral("name"));
  if (!name) return std::unexpected(name.error());
  const QJsonValue power = json.value(QStringLiteral("can_power"));
  if (power.isUndefined() || power.isNull()) return std::unexpected(decoding_error(QStringLiteral("can_power"), true));
  // toBool() quietly turns any other type into false, so the type has to be checked before it is
  // used.
  if (!power.isBool()) return std::unexpected(decoding_error(QStringLiteral("can_power"), false));
  return Resource{*id, *name, power.toBool()};
}

QJsonObject Resource::toJson() const {
  return {{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("can_power"), canPower}};
}

// With several defects the first in reading order is reported: ticket, gateway_path, logon, then
// the members of logon.
BrokerResult<ConnectGrant> ConnectGrant::fromJson(const QJsonObject& json) {
  auto ticket = required_string(json, QStringLiteral("ticket"));
  if (!ticket) return std::unexpected(ticket.error());
  auto path = required_string(json, QStringLiteral("gateway_path"));
  if (!path) return std::unexpected(path.error());
  const QJsonValue logon = json.value(QStringLiteral("logon"));
  if (logon.isUndefined() || logon.isNull()) return std::unexpected(decoding_error(QStringLiteral("logon"), true));
  if (!logon.isObject()) return std::unexpected(decoding_error(QStringLiteral("logon"), false));
  const QJsonObject l = logon.toObject();
  auto mode = required_string(l, QStringLiteral("mode"));
  if (!mode) return std::unexpected(mode.error());
  auto domain = optional_string(l, QStringLiteral("domain"));
  if (!domain) return std::unexpected(domain.error());
  auto user = optional_string(l, QStringLiteral("user"));
  if (!user) return std::unexpected(user.error());
  auto password = optional_string(l, QStringLiteral("password"));
  if (!password) return std::unexpected(password.error());
  return ConnectGrant{*ticket, *path, Logon{*mode, *domain, *user, *password}};
}

std::optional<QJsonObject> jsonObject(const QByteArray& body) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  // Both tests are needed: a body such as [] parses without error but holds no object.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

// One bad item fails the whole list, while an empty array succeeds with an empty list. Order and
// repeated ids are kept as received.
BrokerResult<QList<Resource>> decodeResources(const QByteArray& body) {
  const auto o = jsonObject(body);
  if (!o) return std::unexpected(unreadable_answer());
  const QJsonValue list = o->value(QStringLiteral("resources"));
  if (list.isUndefined() || list.isNull()) return std::unexpected(decoding_error(QStringLiteral("resources"), true));
  if (!list.isArray()) return std::unexpected(decoding_error(QStringLiteral("resources"), false));
  QList<Resource> out;
  for (const QJsonValue item : list.toArray()) {
    if (!item.isObject()) return std::unexpected(unreadable_answer());
    auto resource = Resource::fromJson(item.toObject());
    if (!resource) return std::unexpected(resource.error());
    out.push_back(std::move(*resource));
  }
  return out;
}

BrokerResult<ConnectGrant> decodeGrant(const QByteArray& body) {
  const auto o = jsonObject(body);
  if (!o) return std::unexpected(unreadable_answer());
  return ConnectGrant::fromJson(*o);
}

}  // namespace orvex::app
