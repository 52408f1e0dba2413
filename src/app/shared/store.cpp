/*
 * Turns the server list, the saved choices and the workplace settings into values in Defaults and
 * back. The constructor loads the list; an edit then copies servers_, changes the copy and passes
 * it to saveServers, which replaces the list, notifies and writes. The server list, favourites and
 * tile order are JSON inside a text, while workplace settings take one key a field, with the
 * workplace id appended.
 */
#include "app/shared/store.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <algorithm>
#include <array>

#include "app/shared/decimal.hpp"

namespace orvex::app {

namespace {

Q_LOGGING_CATEGORY(lcStore, "orvex.store")

const QString kServers = QStringLiteral("servers");
// Where a "servers" text that did not fully decode is kept before it is overwritten.
const QString kServersBackup = QStringLiteral("servers.backup");
const QString kLegacyServer = QStringLiteral("server");
const QString kLegacyLogin = QStringLiteral("login");
const QString kAutoServer = QStringLiteral("autoconnect_server");
const QString kBiometryDeclined = QStringLiteral("biometry_declined");
const QString kFavorites = QStringLiteral("favorites");
const QString kTileOrder = QStringLiteral("tile_order");

// save, settings and resetSettings have to cover the same nine keys, or a reset would leave a
// value behind.
const QString kDisplayMode = QStringLiteral("display_mode");
const QString kResolution = QStringLiteral("resolution");
const QString kScale = QStringLiteral("scale");
const QString kShareVolumes = QStringLiteral("share_volumes");
const QString kShareFolder = QStringLiteral("share_folder");
const QString kClipboard = QStringLiteral("clipboard");
const QString kMonitors = QStringLiteral("monitors");
const QString kVolumesStart = QStringLiteral("volumes_start");
const QString kVolumesInsert = QStringLiteral("volumes_insert");

// These words are compared with stored values, so rewording one changes how saved settings read:
// with another kFullScreen, a stored "Полный экран" would read as windowed.
const QString kFullScreen = QStringLiteral("Полный экран");
const QString kWindow = QStringLiteral("Окно");
const QString kAutomatic = QStringLiteral("Автоматически");
const QString kWholeScreen = QStringLiteral("Во весь экран");
const QString kSizeSeparator = QStringLiteral(" × ");

QString setting_key(const QString& key, const QString& id) { return key + QLatin1Char('@') + id; }

std::optional<Server> server_from_json(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const QJsonValue name = o.value(QStringLiteral("name"));
  const QJsonValue address = o.value(QStringLiteral("address"));
  const QJsonValue login = o.value(QStringLiteral("login"));
  const QJsonValue key = o.value(QStringLiteral("brokerKey"));
  if (!name.isString() || !address.isString() || !login.isString()) return std::nullopt;
  // An absent or null key means no pin, but another type refuses the whole entry, so a damaged pin
  // is not taken for a missing one.
  if (!key.isUndefined() && !key.isNull() && !key.isString()) return std::nullopt;
  Server s{name.toString(), address.toString(), login.toString(), std::nullopt};
  if (key.isString()) s.brokerKey = key.toString();
  return s;
}

QJsonObject server_to_json(const Server& s) {
  QJsonObject o{
      {QStringLiteral("name"), s.name}, {QStringLiteral("address"), s.address}, {QStringLiteral("login"), s.login}};
  if (s.brokerKey) o.insert(QStringLiteral("brokerKey"), *s.brokerKey);
  return o;
}

// "Broker.Example" and "Anna" give "broker.example|anna". The server lookups below compare
// addresses exactly, without this lowering of case.
QString pair_entry(const QString& address, const QString& login) {
  return address.toLower() + QLatin1Char('|') + login.toLower();
}

std::unique_ptr<Store>& shared_slot() {
  static std::unique_ptr<Store> slot;
  return slot;
}

}  // namespace

// Pieces that are not numbers are skipped, and exactly two numbers must remain: "1920 × 1080 ×
// big" gives 1920 and 1080, while "1 × 2 × 3" gives nothing.
std::optional<std::pair<int, int>> WorkplaceSettings::fixedSize() const {
  std::array<int, 2> numbers{};
  int count = 0;
  for (const QString& piece : resolution.split(kSizeSeparator)) {
    const std::optional<int> n = parse_decimal(piece);
    if (!n) continue;
    // Stops at two writes to stay inside the array, while count goes on so that a third number is
    // noticed.
    if (count < 2) numbers[static_cast<std::size_t>(count)] = *n;
    ++count;
  }
  if (count != 2) return std::nullopt;
  return std::pair{numbers[0], numbers[1]};
}

// `defaults` must not be null, as loading reads it at once. Loading may also save a converted
// list; the signal sent then reaches nobody, since nothing can be connected yet.
Store::Store(std::shared_ptr<Defaults> defaults, QObject* parent) : QObject(parent), defaults_(std::move(defaults)) {
  servers_ = loadServers();
}

Store& Store::shared() {
  std::unique_ptr<Store>& slot = shared_slot();
  if (!slot) slot = std::make_unique<Store>(Defaults::standard());
  return *slot;
}

// Destroys the store held before, so references obtained from shared() must not be used after
// this.
void Store::installShared(std::unique_ptr<Store> store) { shared_slot() = std::move(store); }

QList<Server> Store::loadServers() {
  if (const std::optional<QString> text = defaults_->string(kServers)) {
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
    QList<Server> list;
    bool whole = doc.isArray();
    if (doc.isArray()) {
      for (const QJsonValue entry : doc.array()) {
        if (std::optional<Server> s = server_from_json(entry)) {
          list.push_back(std::move(*s));
        } else {
          whole = false;
        }
      }
    }
    if (!whole) {
      // Kept so that entries this version cannot read are not lost with the next save.
      qCWarning(lcStore) << "saved servers partly unreadable:" << list.size() << "kept; the text is backed up";
      defaults_->set(kServersBackup, *text);
    }
    // A clean "[]" returns here, so removing the last server does not bring the old single server
    // back. The older keys get their turn when the list is missing or nothing in a damaged one
    // could be read.
    if (whole || !list.isEmpty()) return list;
  }
  const QString legacy = defaults_->string(kLegacyServer).value_or(QString());
  if (!legacy.isEmpty()) {
    const QList<Server> list{Server{legacy, legacy, defaults_->string(kLegacyLogin).value_or(QString()), {}}};
    saveServers(list);
    return list;
  }
  return {};
}

void Store::setServers(QList<Server> servers) {
  servers_ = std::move(servers);
  Q_EMIT changed();
}

// Writes from servers_ because the argument is moved away. A slot called directly by the signal
// sees the new list while the defaults still hold the old text.
void Store::saveServers(QList<Server> servers) {
  setServers(std::move(servers));
  QJsonArray array;
  for (const Server& s : servers_) array.push_back(server_to_json(s));
  defaults_->set(kServers, QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
}

void Store::upsert(const Server& server, const std::optional<QString>& replacing) {
  QList<Server> list = servers_;
  auto by_address = [&list](const QString& address) {
    return std::find_if(list.begin(), list.end(), [&](const Server& s) { return s.address == address; });
  };
  if (replacing) {
    if (auto it = by_address(*replacing); it != list.end()) {
      // Done before the list changes, so listeners hear twice: first with the automatic address
      // moved, then with the new list.
      if (autoServer() == *replacing) setAutoServer(server.address);
      if (server.address == *replacing) {
        // Taken before the assignment overwrites it. The key in `server` is ignored for an
        // unchanged address, so an edit can neither drop nor swap the pin.
        const std::optional<QString> pinned = it->brokerKey;
        *it = server;
        it->brokerKey = pinned;
      } else {
        *it = server;
      }
      saveServers(std::move(list));
      return;
    }
  }
  // Here the entry is taken over whole, key included, so adding a saved address again without a
  // key clears its pin.
  if (auto it = by_address(server.address); it != list.end()) {
    *it = server;
  } else {
    list.push_back(server);
  }
  saveServers(std::move(list));
}

void Store::remove(const Server& server) {
  if (autoServer() == server.address) setAutoServer(QString());
  QList<Server> list = servers_;
  list.removeIf([&](const Server& s) { return s.address == server.address; });
  saveServers(std::move(list));
}

void Store::rememberLogin(const QString& login, const QString& address) {
  QList<Server> list = servers_;
  auto it = std::find_if(list.begin(), list.end(), [&](const Server& s) { return s.address == address; });
  // An unknown address leaves before saving, so nothing is written and no signal goes out.
  if (it == list.end()) return;
  it->login = login;
  saveServers(std::move(list));
}

// Overwrites whatever key the first entry of the address has; whether a change is acceptable must
// be settled by the caller beforehand.
void Store::rememberBrokerKey(const QString& key, const QString& address) {
  QList<Server> list = servers_;
  auto it = std::find_if(list.begin(), list.end(), [&](const Server& s) { return s.address == address; });
  if (it == list.end()) return;
  it->brokerKey = key;
  saveServers(std::move(list));
}

QString Store::autoServer() const { return defaults_->string(kAutoServer).value_or(QString()); }

void Store::setAutoServer(const QString& address) {
  if (address.isEmpty()) {
    defaults_->remove(kAutoServer);
  } else {
    defaults_->set(kAutoServer, address);
  }
  Q_EMIT changed();
}

bool Store::biometryDeclined(const QString& address, const QString& login) const {
  return defaults_->stringArray(kBiometryDeclined).value_or(QStringList()).contains(pair_entry(address, login));
}

void Store::setBiometryDeclined(bool declined, const QString& address, const QString& login) {
  const QString entry = pair_entry(address, login);
  QStringList list = defaults_->stringArray(kBiometryDeclined).value_or(QStringList());
  // Removing first keeps a pair at one entry however often it is declined.
  list.removeAll(entry);
  if (declined) list.push_back(entry);
  defaults_->set(kBiometryDeclined, list);
}

QStringList Store::stringArray(const QString& key) const {
  const std::optional<QString> text = defaults_->string(key);
  if (!text) return {};
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
  if (!doc.isArray()) return {};
  QStringList out;
  for (const QJsonValue v : doc.array()) {
    // One element of another type voids the whole list: ["a",1] gives an empty result, not "a".
    if (!v.isString()) return {};
    out.push_back(v.toString());
  }
  return out;
}

void Store::setStringArray(const QStringList& values, const QString& key) {
  defaults_->set(key,
                 QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(values)).toJson(QJsonDocument::Compact)));
}

void Store::notifyChanged() { Q_EMIT changed(); }

QList<Resource> Store::ordered(const QList<Resource>& resources) const {
  const QStringList order = stringArray(kTileOrder);
  const QStringList favorites = stringArray(kFavorites);
  // Ids missing from the order share the position after its last entry, so they tie.
  auto position = [&order](const QString& id) {
    const qsizetype i = order.indexOf(id);
    return i < 0 ? order.size() : i;
  };
  QList<Resource> out = resources;
  // The sort has to be stable, since ties keep the incoming order. With favourites [c] and order
  // [b, a], the input a, b, c, d becomes c, then b at 0, a at 1 and d at 2.
  std::stable_sort(out.begin(), out.end(), [&](const Resource& a, const Resource& b) {
    const bool fa = favorites.contains(a.id);
    const bool fb = favorites.contains(b.id);
    if (fa != fb) return fa;
    if (!order.isEmpty()) return position(a.id) < position(b.id);
    return false;
  });
  return out;
}

WorkplaceSettings Store::settings(const QString& id) const {
  auto read = [&](const QString& key) { return defaults_->string(setting_key(key, id)); };
  // An absent key differs from "0" as well, so a switch is off only for exactly "0"; "no" still
  // reads as on.
  auto flag = [&](const QString& key) { return read(key) != QStringLiteral("0"); };
  WorkplaceSettings s;
  if (const auto v = read(kDisplayMode)) s.fullscreen = *v == kFullScreen;
  if (const auto v = read(kResolution)) s.resolution = *v == kWholeScreen ? kAutomatic : *v;
  // "150%" gives 150 and "big" gives 100. The number is not limited to a range here, so "-25"
  // gives -25.
  if (const auto v = read(kScale)) s.scale = parse_decimal(QString(*v).remove(QLatin1Char('%'))).value_or(100);
  s.shareVolumes = flag(kShareVolumes);
  if (const auto v = read(kShareFolder)) s.shareFolder = *v;
  s.clipboard = flag(kClipboard);
  if (const auto v = read(kMonitors)) s.allMonitors = *v == QStringLiteral("all");
  s.volumesAtStart = flag(kVolumesStart);
  s.volumesOnInsert = flag(kVolumesInsert);
  return s;
}

void Store::save(const WorkplaceSettings& s, const QString& id) {
  auto bit = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
  defaults_->set(setting_key(kDisplayMode, id), s.fullscreen ? kFullScreen : kWindow);
  defaults_->set(setting_key(kResolution, id), s.resolution);
  defaults_->set(setting_key(kScale, id), QString::number(s.scale) + QLatin1Char('%'));
  defaults_->set(setting_key(kShareVolumes, id), bit(s.shareVolumes));
  defaults_->set(setting_key(kShareFolder, id), s.shareFolder);
  defaults_->set(setting_key(kClipboard, id), bit(s.clipboard));
  defaults_->set(setting_key(kMonitors, id), s.allMonitors ? QStringLiteral("all") : QStringLiteral("one"));
  defaults_->set(setting_key(kVolumesStart, id), bit(s.volumesAtStart));
  defaults_->set(setting_key(kVolumesInsert, id), bit(s.volumesOnInsert));
}

// Removing the keys, rather than writing defaults, makes the workplace read as one never saved.
void Store::resetSettings(const QString& id) {
  for (const QString& key : {kDisplayMode, kResolution, kScale, kShareVolumes, kShareFolder, kClipboard, kMonitors,
                             kVolumesStart, kVolumesInsert}) {
    defaults_->remove(setting_key(key, id));
  }
}

}  // namespace orvex::app
