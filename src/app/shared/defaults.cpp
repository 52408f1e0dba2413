/*
 * Holds settings as a JSON object in memory and, given a path, writes the whole object out after a
 * change. The constructor fills values_ once; the getters read only from there, while both set
 * overloads and remove change it and then call persist. persist makes the folder, moves an
 * unreadable old file aside when backup_pending_ is set, and hands the JSON to replace_file.
 * Failures are logged, not reported to the caller.
 */
#include "app/shared/defaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <cerrno>

namespace orvex::app {

namespace {

Q_LOGGING_CATEGORY(lcDefaults, "orvex.defaults")

constexpr auto kSuite = "ru.tarvel.orvexclient";

// write may take fewer bytes than asked, so the loop moves on by n: if 4096 of 5000 bytes go out,
// the next round writes 904. A call interrupted by a signal is repeated.
bool write_all(int fd, const QByteArray& bytes) {
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

// Writes `bytes` to `path` through a new file in the same folder and a rename, mode 0600.
bool replace_file(const QString& path, const QByteArray& bytes) {
  const QByteArray target = QFile::encodeName(path);
  const QByteArray temp = target + ".tmp-" + QByteArray::number(::getpid());
  int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The mode given to open counts only for a newly made file, so fchmod also covers a leftover one
  // of the same name. fsync precedes the rename so that the data is flushed before the name points
  // to it.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
  // close stands left of && so that it runs even after a failed step.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.constData(), target.constData()) != 0) {
    ::unlink(temp.constData());
    return false;
  }
  return true;
}

}  // namespace

Defaults::Defaults(QString path) : path_(std::move(path)) {
  QFile file(path_);
  if (!file.exists()) return;
  if (!file.open(QIODevice::ReadOnly)) {
    qCWarning(lcDefaults) << "cannot read" << path_ << file.errorString();
    backup_pending_ = true;
    return;
  }
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) {
    qCWarning(lcDefaults) << "unreadable settings file" << path_ << "- it is kept before the next write";
    backup_pending_ = true;
    return;
  }
  values_ = doc.object();
}

QString Defaults::standardPath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QLatin1Char('/') + QLatin1String(kSuite) + QStringLiteral("/defaults.json");
}

std::shared_ptr<Defaults> Defaults::standard() { return std::make_shared<Defaults>(standardPath()); }

std::optional<QString> Defaults::string(const QString& key) const {
  const QJsonValue v = values_.value(key);
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

std::optional<QStringList> Defaults::stringArray(const QString& key) const {
  const QJsonValue v = values_.value(key);
  if (!v.isArray()) return std::nullopt;
  QStringList out;
  for (const QJsonValue item : v.toArray()) {
    // One item that is not a text voids the whole array: ["a", 1] reads as absent, not as ["a"].
    if (!item.isString()) return std::nullopt;
    out.push_back(item.toString());
  }
  return out;
}

void Defaults::set(const QString& key, const QString& value) {
  values_.insert(key, value);
  persist();
}

void Defaults::set(const QString& key, const QStringList& value) {
  values_.insert(key, QJsonArray::fromStringList(value));
  persist();
}

void Defaults::remove(const QString& key) {
  if (!values_.contains(key)) return;
  values_.remove(key);
  persist();
}

void Defaults::persist() {
  if (path_.isEmpty()) return;
  const QFileInfo info(path_);
  const QString dir = info.absolutePath();
  if (!QDir().mkpath(dir)) {
    qCWarning(lcDefaults) << "cannot create" << dir;
    return;
  }
  ::chmod(QFile::encodeName(dir).constData(), 0700);
  if (backup_pending_) {
    const QString backup = path_ + QLatin1Char('.') +
                           QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                           QStringLiteral(".bak");
    // ENOENT means there is no old file left to keep, so the write may go on. After another
    // failure backup_pending_ stays set: the change lives in memory only, and the next persist
    // tries the rename again.
    if (::rename(QFile::encodeName(path_).constData(), QFile::encodeName(backup).constData()) != 0 && errno != ENOENT) {
      qCWarning(lcDefaults) << "cannot keep the unreadable settings file; not overwriting it";
      return;
    }
    qCWarning(lcDefaults) << "unreadable settings file kept as" << backup;
    backup_pending_ = false;
  }
  if (!replace_file(path_, QJsonDocument(values_).toJson(QJsonDocument::Indented))) {
    qCWarning(lcDefaults) << "cannot write" << path_;
  }
}

}  // namespace orvex::app
