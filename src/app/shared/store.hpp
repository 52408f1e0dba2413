// Everything the client remembers between launches except passwords: the saved broker servers
// with their pinned keys, the automatic and last choices, declined biometry offers, favourites,
// tile order and the settings of each workplace.
//
// The store lives on the GUI thread and takes no locks. The server list is loaded once and kept
// in memory; the other keys are read from the defaults each time. `changed` is emitted after the
// server list or the automatic server changes, and when a caller announces a change it made
// through `setStringArray`; nothing else notifies.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>

#include "app/shared/broker_records.hpp"
#include "app/shared/defaults.hpp"

namespace orvex::app {

// A saved broker server; lists identify it by `address`.
struct Server {
  QString name;
  QString address;
  QString login;
  std::optional<QString> brokerKey;

  bool operator==(const Server&) const = default;
};

// Per-workplace settings; the defaults are what a workplace with nothing stored reads as.
struct WorkplaceSettings {
  bool fullscreen = true;
  QString resolution = QStringLiteral("Автоматически");
  int scale = 100;
  bool shareVolumes = true;
  QString shareFolder;
  bool clipboard = true;
  bool allMonitors = true;
  bool volumesAtStart = true;
  bool volumesOnInsert = true;

  bool operator==(const WorkplaceSettings&) const = default;

  // Width and height when `resolution` names a size ("1920 × 1080"); absent for automatic.
  std::optional<std::pair<int, int>> fixedSize() const;
};

class Store : public QObject {
  Q_OBJECT

 public:
  explicit Store(std::shared_ptr<Defaults> defaults, QObject* parent = nullptr);

  // The one store of the application, over the standard defaults file, made on first use.
  static Store& shared();
  // Puts `store` in place of the shared one (tests of the screens); null restores the default.
  static void installShared(std::unique_ptr<Store> store);

  Defaults& defaults() { return *defaults_; }

  const QList<Server>& servers() const { return servers_; }
  // Assigns the list and notifies; does not save.
  void setServers(QList<Server> servers);
  // Assigns, notifies, then writes "servers".
  void saveServers(QList<Server> servers);
  // Replaces the entry at `replacing` (keeping its pinned key when the address stays), else the
  // entry with the server's address, else appends; then saves.
  void upsert(const Server& server, const std::optional<QString>& replacing = std::nullopt);
  // Drops every entry with the server's address; clears the automatic choice when it named it.
  void remove(const Server& server);
  void rememberLogin(const QString& login, const QString& address);
  void rememberBrokerKey(const QString& key, const QString& address);

  // "autoconnect_server"; the empty text when absent. Setting the empty text removes the key.
  QString autoServer() const;
  void setAutoServer(const QString& address);

  bool biometryDeclined(const QString& address, const QString& login) const;
  void setBiometryDeclined(bool declined, const QString& address, const QString& login);

  // JSON arrays of texts stored as text ("favorites", "tile_order"); empty when absent or
  // unreadable. Writing notifies nobody: call notifyChanged() when observers must redraw.
  QStringList stringArray(const QString& key) const;
  void setStringArray(const QStringList& values, const QString& key);
  void notifyChanged();

  // Favourites first, each group in the saved tile order, the rest in the broker's order.
  QList<Resource> ordered(const QList<Resource>& resources) const;

  WorkplaceSettings settings(const QString& id) const;
  void save(const WorkplaceSettings& settings, const QString& id);
  void resetSettings(const QString& id);

 Q_SIGNALS:
  void changed();

 private:
  QList<Server> loadServers();

  std::shared_ptr<Defaults> defaults_;
  QList<Server> servers_;
};

}  // namespace orvex::app
