/*
 * Wraps the application's clipboard: a counter driven by dataChanged tells pollers that something
 * changed, and contents are fetched only when filePaths or string is called. Callers get the
 * shared object from general(), which makes it only once a GUI application exists; the other
 * methods rely on that.
 */
#include "app/shared/pasteboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

namespace orvex::app {

namespace {

QClipboard* clipboard() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr ? QGuiApplication::clipboard()
                                                                                 : nullptr;
}

}  // namespace

Pasteboard::Pasteboard(QObject* parent) : QObject(parent) {
  // dataChanged is the CLIPBOARD selection's signal alone.
  connect(clipboard(), &QClipboard::dataChanged, this, [this] { ++changeCount_; });
}

Pasteboard* Pasteboard::general() {
  // The object is a child of the application and dies with it. The QPointer then reads as null, so
  // a later call makes a new object instead of returning a dangling pointer.
  static QPointer<Pasteboard> shared;
  if (shared.isNull() && clipboard() != nullptr) shared = new Pasteboard(QCoreApplication::instance());
  return shared.data();
}

std::optional<QStringList> Pasteboard::filePaths() const {
  const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
  if (data == nullptr || !data->hasUrls()) return std::nullopt;
  QStringList paths;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) paths.append(url.toLocalFile());
  }
  if (paths.isEmpty()) return std::nullopt;
  return paths;
}

QString Pasteboard::string() const {
  const QMimeData* data = clipboard()->mimeData(QClipboard::Clipboard);
  return data != nullptr && data->hasText() ? data->text() : QString();
}

void Pasteboard::setString(const QString& text) { clipboard()->setText(text, QClipboard::Clipboard); }

void Pasteboard::setFilePaths(const QStringList& paths) {
  auto* data = new QMimeData;
  QList<QUrl> urls;
  // This form is the action followed by one encoded URL per line: "copy", a line break, then the
  // first file's URL, with a space in its path as %20.
  QByteArray copied = "copy";
  for (const QString& path : paths) {
    const QUrl url = QUrl::fromLocalFile(path);
    urls.append(url);
    copied += '\n' + url.toEncoded();
  }
  data->setUrls(urls);
  data->setData(QStringLiteral("x-special/gnome-copied-files"), copied);
  clipboard()->setMimeData(data, QClipboard::Clipboard);
}

}  // namespace orvex::app
