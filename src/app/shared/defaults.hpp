// The key-value settings that outlive the process: texts and arrays of texts under fixed keys.
//
// The standard instance keeps them in a JSON object in
// $XDG_CONFIG_HOME/ru.tarvel.orvexclient/defaults.json (folder mode 0700, file mode 0600), keys
// written exactly as the callers name them. Every write replaces the file atomically (a new file
// in the same folder, then a rename). A file that cannot be read as a JSON object reads as empty
// and is kept beside the new one, under a name with the time, before the first write replaces it.
// A Defaults made without a file lives in memory only (tests).
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace orvex::app {

class Defaults {
 public:
  // In memory only.
  Defaults() = default;
  // Backed by the file at `path`; reads it now.
  explicit Defaults(QString path);

  // The file of the standard instance (XDG_CONFIG_HOME when it is absolute, else ~/.config).
  static QString standardPath();
  static std::shared_ptr<Defaults> standard();

  // The text stored under `key`; absent when the key is absent or holds something else.
  std::optional<QString> string(const QString& key) const;
  // The array of texts under `key`; absent when absent or not an array made only of texts.
  std::optional<QStringList> stringArray(const QString& key) const;

  void set(const QString& key, const QString& value);
  void set(const QString& key, const QStringList& value);
  void remove(const QString& key);

  const QString& path() const { return path_; }

 private:
  void persist();

  QString path_;
  QJsonObject values_;
  // Set when the file held something unreadable that the next write must not lose.
  bool backup_pending_ = false;
};

}  // namespace orvex::app
