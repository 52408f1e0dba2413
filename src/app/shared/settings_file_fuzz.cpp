// The settings file as the application reads it at start: the defaults file is read, the store
// reads its saved servers from it (and writes back what it must keep), and the screens read the
// automatic choice, the tile order and favourites, the biometry refusals and each workplace's
// settings. The input is the file's content; the workplaces asked for are those the file names.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/shared/defaults.hpp"
#include "app/shared/store.hpp"

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvex::app;
  // One folder for the whole run; the file and what the store writes beside it are removed after
  // every input.
  static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/orvex-settings-fuzz-XXXXXX"));
  static const bool silenced = (qInstallMessageHandler(quiet), true);
  (void)silenced;
  const QString path = folder.path() + QStringLiteral("/defaults.json");
  const QByteArray content(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    file.write(content);
  }

  {
    Store store(std::make_shared<Defaults>(path));
    (void)store.autoServer();
    QList<Resource> resources;
    for (const QString& id :
         store.stringArray(QStringLiteral("favorites")) + store.stringArray(QStringLiteral("tile_order")))
      resources.push_back(Resource{id, id, false});
    (void)store.ordered(resources);
    for (const Server& server : store.servers()) (void)store.biometryDeclined(server.address, server.login);

    // Workplace settings are stored as "<key>@<workplace id>".
    const QJsonDocument doc = QJsonDocument::fromJson(content);
    if (doc.isObject()) {
      for (const QString& key : doc.object().keys()) {
        const qsizetype at = key.indexOf(QLatin1Char('@'));
        if (at < 0) continue;
        const WorkplaceSettings settings = store.settings(key.mid(at + 1));
        (void)settings.fixedSize();
      }
    }
  }

  QDir dir(folder.path());
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) dir.remove(name);
  return 0;
}
