/*
 * Takes the user from a chosen server to an open session window. `choose` installs a broker once
 * its check passes, `signIn` logs in through it, settles the saved password and loads the
 * resources, and `connect` turns a broker's grant into an `RDPLaunch`. Calls to the broker answer
 * through callbacks that hold a `QPointer` to the model, which may be gone by then, and a shared
 * reference that keeps the broker alive. `signIn`, `refresh`, `action` and `connect` need
 * `broker_`, so `choose` must succeed first and `signOut` disables them again. Changes to shared
 * state go through setters that emit signals.
 */
#include "app/desktop/app_model.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <cmath>

#include "app/desktop/session_window.hpp"
#include "app/shared/rdp_session.hpp"
#include "app/shared/saved_passwords.hpp"
#include "app/shared/server_check.hpp"

namespace orvex::app {

namespace {

const QString kLastServer = QStringLiteral("last_server");
const QString kAutoServer = QStringLiteral("autoconnect_server");
const QString kLastResource = QStringLiteral("last_resource");
const QString kConnectFailed = QStringLiteral("Не удалось подключиться");

// Drops the last reference to a broker from an event of our own, never from inside one of the
// broker's completions.
void releaseLater(std::shared_ptr<Broker> broker) {
  if (!broker) return;
  // The slot does nothing itself: the reference goes when the captured lambda is destroyed, after
  // control is back in the event loop. The context object is the application rather than the
  // model, so the release still happens when the model is already gone.
  QTimer::singleShot(0, QCoreApplication::instance(), [broker = std::move(broker)] {});
}

// Prefers the screen of the focused window and falls back to the primary one. With no screen at
// all it gives nullopt, for which `desktopSize` has a fixed answer.
std::optional<ScreenFrames> keyScreen() {
  QScreen* screen = nullptr;
  if (QWindow* window = QGuiApplication::focusWindow()) screen = window->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  return ScreenFrames{QRectF(screen->geometry()), QRectF(screen->availableGeometry())};
}

// Truncated, then down to a multiple of 4.
int desktopSide(double points) {
  // For example 1919.7 becomes 1919, then 1916. Zero and negative sizes give 0.
  const int whole = points > 0 ? static_cast<int>(points) : 0;
  return whole - whole % 4;
}

void wipe(QString& text) {
  text.fill(QChar(u'\0'));
  text.clear();
}

}  // namespace

// Builds a comma-separated list with at most one volumes entry and one folder entry. Sharing
// volumes both at start and on insert plus the folder /srv/data gives "@volumes,data=/srv/data";
// with nothing shared the result is empty.
QString driveSpecification(const WorkplaceSettings& s) {
  QStringList entries;
  if (s.shareVolumes) {
    if (s.volumesAtStart && s.volumesOnInsert) {
      entries << QStringLiteral("@volumes");
    } else if (s.volumesAtStart) {
      entries << QStringLiteral("@volumes-start");
    } else if (s.volumesOnInsert) {
      entries << QStringLiteral("@volumes-insert");
    } else {
      entries << QStringLiteral("@volumes-manual");
    }
  }
  const QString& folder = s.shareFolder;
  // The path is tested as stored: "~" is not expanded, and a comma would split the entry.
  if (!folder.isEmpty() && !folder.contains(QLatin1Char(',')) && QFileInfo(folder).isDir()) {
    // The share is named after the last path component. Stripping the trailing slash first
    // matters, since "/srv/data/" would otherwise have an empty file name; the root directory
    // still has one and is named "/".
    QString name = QUrl::fromLocalFile(folder).adjusted(QUrl::StripTrailingSlash).fileName();
    if (name.isEmpty()) name = QStringLiteral("/");
    // The first '=' of an entry has to be the one between name and path, so a folder /srv/a=b is
    // listed as "a_b=/srv/a=b". The path itself stays unchanged.
    name.replace(QLatin1Char('='), QLatin1Char('_'));
    entries << name + QLatin1Char('=') + folder;
  }
  return entries.join(QLatin1Char(','));
}

// Each hook the caller left unset gets a real default here, so the other methods call them without
// checking. `store_` is initialised from `env_` because the parameter has already been moved from;
// this relies on `env_` being declared before `store_`.
AppModel::AppModel(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)), store_(env_.store ? env_.store : &Store::shared()) {
  if (!env_.makeBroker) env_.makeBroker = [](const QString& address) { return Broker::create(address); };
  if (!env_.mainScreen) env_.mainScreen = keyScreen;
  if (!env_.allScreens) env_.allScreens = [] { return MonitorLayout::allScreens(); };
  if (!env_.now) env_.now = [] { return QDateTime::currentDateTime(); };
  if (env_.logDirectory.isEmpty()) env_.logDirectory = standardLogDirectory();
}

AppModel::~AppModel() { wipe(password_); }

QString AppModel::standardLogDirectory() {
  QString base = qEnvironmentVariable("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is ignored just like an unset one.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/state");
  return base + QStringLiteral("/Orvex Client");
}

void AppModel::setScreen(Screen screen) {
  if (screen_ == screen) return;
  screen_ = screen;
  Q_EMIT screenChanged();
}

void AppModel::setBusy(std::optional<QString> text) {
  if (busy_ == text) return;
  busy_ = std::move(text);
  Q_EMIT busyChanged();
}

void AppModel::setResources(QList<Resource> resources) {
  resources_ = std::move(resources);
  Q_EMIT resourcesChanged();
}

void AppModel::setLoginFor(std::optional<Server> server) {
  if (loginFor_ == server) return;
  loginFor_ = std::move(server);
  Q_EMIT loginForChanged();
}

// Unlike the setters that compare first, this emits every time, so the same failure happening
// twice is announced twice.
void AppModel::setAlert(std::optional<AlertInfo> alert) {
  alert_ = std::move(alert);
  Q_EMIT alertChanged();
}

void AppModel::showAlert(const QString& title, const QString& message) { setAlert(AlertInfo{{}, title, message}); }

void AppModel::onLaunch() {
  // Only the first call has an effect, so a later one cannot start the automatic connection again.
  if (std::exchange(startedAutomatically_, true)) return;
  const QString automatic = store_->defaults().string(kAutoServer).value_or(QString());
  for (const Server& server : store_->servers()) {
    if (server.address == automatic) {
      choose(server);
      return;
    }
  }
}

void AppModel::choose(const Server& server) {
  // Remembered before the check, so a server that turns out to be unreachable is still the last
  // one chosen.
  store_->defaults().set(kLastServer, server.address);
  auto made = env_.makeBroker(server.address);
  if (!made) {
    setBusy(std::nullopt);
    showAlert(QStringLiteral("Сервер недоступен"), made.error().message);
    return;
  }
  std::shared_ptr<Broker> candidate(std::move(*made));
  setBusy(QStringLiteral("Проверяю сервер ") + server.name + QChar(0x2026));
  Broker& broker = *candidate;
  // The new broker stays a candidate until the check answers. A failed check leaves the previous
  // `broker_` and `server_` in place.
  checkServer(broker, server, *store_,
              [self = QPointer(this), candidate, server](std::optional<ServerCheckAlert> alert) mutable {
                if (!self) return releaseLater(std::move(candidate));
                self->setBusy(std::nullopt);
                if (alert) {
                  self->showAlert(alert->title, alert->message);
                  return releaseLater(std::move(candidate));
                }
                // Installs the new broker and hands the previous one to `releaseLater`, which
                // ignores null when there was none.
                releaseLater(std::exchange(self->broker_, std::move(candidate)));
                self->server_ = server;
                Q_EMIT self->serverChanged();
                self->setLoginFor(server);
              });
}

// Runs login, password policy and resource loading in sequence. `done` receives nullopt on success
// or an error message, and is not called if the model is destroyed meanwhile. The sequence can
// pause in the policy step until `answerBiometry` is called.
void AppModel::signIn(const QString& login, const QString& password, std::function<void(std::optional<QString>)> done) {
  if (!broker_ || !server_) {
    done(QStringLiteral("Сервер не выбран"));
    return;
  }
  lastLoginRejected_ = false;
  std::shared_ptr<Broker> keep = broker_;
  const QString address = server_->address;
  Broker& broker = *keep;
  broker.login(login, password,
               [self = QPointer(this), keep, address, login, password,
                done = std::move(done)](BrokerResult<void> result) mutable {
                 if (!self) return releaseLater(std::move(keep));
                 if (!result) {
                   // Status 401 alone counts as rejected credentials; other failures report their
                   // message but leave the flag false.
                   self->lastLoginRejected_ = result.error().status == 401;
                   releaseLater(std::move(keep));
                   return done(result.error().message);
                 }
                 Broker& signedIn = *keep;
                 self->applyPasswordPolicy(
                     signedIn, address, login, password, [self, keep, address, login, password, done]() mutable {
                       if (!self) return releaseLater(std::move(keep));
                       // Login and password are kept only after the broker has accepted them and
                       // the policy step has finished; `open` later reads both for a direct logon.
                       self->login_ = login;
                       wipe(self->password_);
                       self->password_ = password;
                       self->store_->rememberLogin(login, address);
                       Broker& b = *keep;
                       b.resources([self, keep, done](BrokerResult<QList<Resource>> list) mutable {
                         releaseLater(std::move(keep));
                         if (!self) return;
                         if (!list) {
                           self->lastLoginRejected_ = list.error().status == 401;
                           return done(list.error().message);
                         }
                         self->setLoginFor(std::nullopt);
                         self->setResources(*list);
                         self->setScreen(Screen::workplaces);
                         // A single workplace is opened at once without waiting for a choice. An
                         // empty list still counts as a successful sign-in, so `done` gets nullopt
                         // after the alert.
                         if (list->size() == 1) {
                           self->connect(list->first());
                         } else if (list->isEmpty()) {
                           self->showAlert(QStringLiteral("Нет рабочих мест"),
                                           QStringLiteral("Вам пока не назначено ни одного рабочего места."));
                         }
                         done(std::nullopt);
                       });
                     });
               });
}

// Calls `then` immediately unless the user has to be asked. Without the broker's permission or
// biometry any saved password is removed; an existing one is overwritten with the password that
// just worked; an earlier refusal is respected. Otherwise `then` waits inside `biometryAnswer_`.
void AppModel::applyPasswordPolicy(Broker& broker, const QString& address, const QString& login,
                                   const QString& password, std::function<void()> then) {
  const std::optional<QString> biometry = SavedPasswords::biometryName();
  if (!broker.savePasswordAllowed() || !biometry) {
    SavedPasswords::remove(address, login);
    return then();
  }
  if (SavedPasswords::has(address, login)) {
    SavedPasswords::save(password, address, login);
    return then();
  }
  if (store_->biometryDeclined(address, login)) return then();
  biometryAnswer_ = [self = QPointer(this), address, login, password, then = std::move(then)](bool yes) {
    if (!self) return;
    if (yes) {
      SavedPasswords::save(password, address, login);
    } else {
      self->store_->setBiometryDeclined(true, address, login);
    }
    then();
  };
  // The answer handler is stored before the offer is announced, so a listener that replies from
  // within the signal finds it ready.
  biometryOffer_ = BiometryOffer{{}, *biometry};
  Q_EMIT biometryOfferChanged();
}

void AppModel::answerBiometry(bool answer) {
  biometryOffer_.reset();
  Q_EMIT biometryOfferChanged();
  // The handler is taken out before it runs, so a second answer finds nothing to call.
  if (auto pending = std::exchange(biometryAnswer_, nullptr)) pending(answer);
}

void AppModel::signOut() {
  // Clearing `broker_` first makes the other operations stop at once, while the logout callback
  // keeps the broker alive until it completes. Signing in again then requires a new `choose`.
  if (std::shared_ptr<Broker> current = std::exchange(broker_, nullptr)) {
    Broker& broker = *current;
    broker.logout([current]() mutable { releaseLater(std::move(current)); });
  }
  wipe(password_);
  setResources({});
  setScreen(Screen::servers);
}

void AppModel::refresh() {
  if (!broker_) return;
  std::shared_ptr<Broker> keep = broker_;
  Broker& broker = *keep;
  broker.resources([self = QPointer(this), keep](BrokerResult<QList<Resource>> list) mutable {
    releaseLater(std::move(keep));
    if (!self) return;
    // A failed refresh leaves the previous list on display.
    if (!list) return self->showAlert(QStringLiteral("Не удалось получить рабочие места"), list.error().message);
    self->setResources(*list);
  });
}

void AppModel::action(const QString& action, const Resource& resource) {
  if (!broker_) return;
  std::shared_ptr<Broker> keep = broker_;
  Broker& broker = *keep;
  broker.action(action, resource.id,
                [self = QPointer(this), keep, name = resource.name](BrokerResult<QString> r) mutable {
                  releaseLater(std::move(keep));
                  if (!self) return;
                  if (!r) return self->showAlert(QStringLiteral("Действие не выполнено"), r.error().message);
                  self->showAlert(name, *r);
                });
}

void AppModel::connect(const Resource& resource) {
  if (!broker_) return;
  store_->defaults().set(kLastResource, resource.id);
  // The settings are read now and travel with the callback, so edits made while the broker is
  // answering do not affect this connection.
  const WorkplaceSettings settings = store_->settings(resource.id);
  std::shared_ptr<Broker> keep = broker_;
  setBusy(QStringLiteral("Подключаюсь к «") + resource.name + QStringLiteral("»") + QChar(0x2026));
  // Progress posted before the answer may still arrive after it: once ended, it shows nothing.
  auto ended = std::make_shared<bool>(false);
  Broker& broker = *keep;
  broker.connect(
      resource.id,
      [self = QPointer(this), ended](const QString& text) {
        if (self && !*ended) self->setBusy(text + QChar(0x2026));
      },
      [self = QPointer(this), keep, ended, resource, settings](BrokerResult<ConnectGrant> grant) mutable {
        *ended = true;
        if (!self) return releaseLater(std::move(keep));
        self->setBusy(std::nullopt);
        if (!grant) {
          self->showAlert(kConnectFailed, grant.error().message);
          return releaseLater(std::move(keep));
        }
        if (auto failed = self->open(resource, settings, *grant, *keep)) {
          self->setBusy(std::nullopt);
          self->showAlert(kConnectFailed, failed->message);
        }
        releaseLater(std::move(keep));
      });
}

QString AppModel::logFile() {
  // The core logs to the first session's file for the life of the process, so every session of
  // the process names that one file.
  if (!logPath_.isEmpty()) return logPath_;
  const QString dir = env_.logDirectory;
  // `mkpath` also succeeds for an existing directory, so its permissions are narrowed to the owner
  // in that case too.
  if (QDir().mkpath(dir)) QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  logPath_ = dir + QStringLiteral("/session-") + env_.now().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
             QStringLiteral(".log");
  return logPath_;
}

// A fixed size wins and is returned unrounded. Otherwise full screen uses the whole screen and a
// window the available area, or 1024 by 768 without a screen.
std::pair<int, int> AppModel::desktopSize(const WorkplaceSettings& settings) const {
  if (auto fixed = settings.fixedSize()) return *fixed;
  const std::optional<ScreenFrames> screen = env_.mainScreen();
  if (!screen) return {1024, 768};
  if (settings.fullscreen) return {desktopSide(screen->frame.width()), desktopSide(screen->frame.height())};
  // The 28 is subtracted before rounding: an available height of 1055 becomes 1027, then 1024.
  return {desktopSide(screen->visible.width()), desktopSide(screen->visible.height() - 28)};
}

std::optional<BrokerError> AppModel::open(const Resource& resource, const WorkplaceSettings& settings,
                                          const ConnectGrant& grant, Broker& broker) {
  std::optional<MonitorLayout> layout;
  // A monitor layout is used only in full screen, and its overall size then takes precedence even
  // over a fixed size. If no layout comes back, `desktopSize` decides.
  if (settings.fullscreen && settings.allMonitors) layout = env_.allScreens();
  const auto [width, height] = layout ? std::pair{layout->width, layout->height} : desktopSize(settings);
  const bool viaGateway = grant.logon.mode == QStringLiteral("gateway");
  const QString log = logFile();

  RDPLaunch launch;
  launch.target = resource.id;
  // In gateway mode the launch carries a fixed user name, no domain and an empty password, so the
  // user's own credentials are left out of it.
  launch.user = viaGateway ? QStringLiteral("orvex") : login_;
  launch.domain = viaGateway ? std::nullopt : grant.logon.domain;
  launch.password = viaGateway ? QString() : password_;
  launch.width = width;
  launch.height = height;
  launch.scale = settings.scale;
  launch.gatewayURL = broker.gatewayURL(grant.gatewayPath);
  launch.ticket = grant.ticket;
  launch.drives = driveSpecification(settings);
  launch.clipboard = settings.clipboard;
  launch.logFile = log;
  if (layout) launch.monitors = layout->spec;
  launch.viaGateway = viaGateway;

  auto onEnd = [self = QPointer(this), log](const std::optional<QString>& text) {
    if (!self || !text) return;
    // A leading U+0001 selects the plain "session ended" alert; other text is reported as an error
    // with the log path. No text means no alert.
    if (text->startsWith(QChar(0x0001))) {
      self->showAlert(QStringLiteral("Сеанс завершён"), describeSessionError(*text));
    } else {
      self->showAlert(QStringLiteral("Сеанс завершён с ошибкой"),
                      describeSessionError(*text) + QStringLiteral("\n\nПодробности: ") + log);
    }
  };
  auto controller =
      SessionWindowController::create(resource.name, resource.id, settings, launch, layout, std::move(onEnd));
  // Only the launch's copy is emptied; `password_` keeps its value for the next connection.
  wipe(launch.password);
  if (!controller) return controller.error();
  return std::nullopt;
}

}  // namespace orvex::app
