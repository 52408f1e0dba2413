// The one application model: the chosen broker server, sign-in with the saved-password policy,
// the workplace list, power actions and opening a workplace in a session window.
//
// Lives on the GUI thread. Operations return at once and finish from the event loop; every
// published field changes there and announces itself through its signal. What the model needs
// from outside (the store, how a broker is made, the screens, the clock, where session logs go)
// comes in through `Environment`, so that tests can replace each piece.
#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QRectF>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

#include "app/desktop/monitor_layout.hpp"
#include "app/shared/broker.hpp"
#include "app/shared/store.hpp"

namespace orvex::app {

struct RDPLaunch;

struct AlertInfo {
  QUuid id = QUuid::createUuid();
  QString title;
  QString message;
};

struct BiometryOffer {
  QUuid id = QUuid::createUuid();
  QString name;
};

// The frame of a screen and the part of it windows may use, in device-independent pixels.
struct ScreenFrames {
  QRectF frame;
  QRectF visible;
};

// The volume and folder entries the core's drive sharing reads ("@volumes,Name=/path").
QString driveSpecification(const WorkplaceSettings& settings);

// What the model takes from outside; every empty member gets the standard one.
struct AppModelEnvironment {
  Store* store = nullptr;  // Store::shared() when null
  std::function<BrokerResult<std::unique_ptr<Broker>>(const QString& address)> makeBroker;
  // The screen of the key window, else the first screen; none without screens.
  std::function<std::optional<ScreenFrames>()> mainScreen;
  // The layout over all screens (none for one screen or screens beyond its limits).
  std::function<std::optional<MonitorLayout>()> allScreens;
  std::function<QDateTime()> now;
  // Where session logs go ($XDG_STATE_HOME/Orvex Client when empty).
  QString logDirectory;
};

class AppModel : public QObject {
  Q_OBJECT

 public:
  enum class Screen { servers, workplaces };

  using Environment = AppModelEnvironment;

  explicit AppModel(Environment environment = {}, QObject* parent = nullptr);
  ~AppModel() override;

  // $XDG_STATE_HOME/Orvex Client (XDG_STATE_HOME when absolute, else ~/.local/state).
  static QString standardLogDirectory();

  Screen screen() const { return screen_; }
  const std::optional<Server>& server() const { return server_; }
  const std::optional<Server>& loginFor() const { return loginFor_; }
  const QList<Resource>& resources() const { return resources_; }
  const std::optional<QString>& busy() const { return busy_; }
  const std::optional<AlertInfo>& alert() const { return alert_; }
  const std::optional<BiometryOffer>& biometryOffer() const { return biometryOffer_; }
  Store& store() const { return *store_; }
  Broker* broker() const { return broker_.get(); }
  const QString& login() const { return login_; }
  bool lastLoginRejected() const { return lastLoginRejected_; }
  // The log file every session of this process names (empty until the first session opens).
  const QString& sessionLogPath() const { return logPath_; }

  void setLoginFor(std::optional<Server> server);
  void setAlert(std::optional<AlertInfo> alert);

  // Chooses the server saved under "autoconnect_server"; only the first call acts.
  void onLaunch();
  // Checks the server; when it passes, it becomes the current one and its login sheet is asked for.
  void choose(const Server& server);
  // `done` gets none on success, else the text for the login sheet.
  void signIn(const QString& login, const QString& password, std::function<void(std::optional<QString>)> done);
  void answerBiometry(bool answer);
  void signOut();

  void refresh();
  void action(const QString& action, const Resource& resource);
  void connect(const Resource& resource);
  // The desktop size of a single-window session.
  std::pair<int, int> desktopSize(const WorkplaceSettings& settings) const;

 Q_SIGNALS:
  void screenChanged();
  void serverChanged();
  void loginForChanged();
  void resourcesChanged();
  void busyChanged();
  void alertChanged();
  void biometryOfferChanged();

 private:
  void setScreen(Screen screen);
  void setBusy(std::optional<QString> text);
  void setResources(QList<Resource> resources);
  void showAlert(const QString& title, const QString& message);
  void applyPasswordPolicy(Broker& broker, const QString& address, const QString& login, const QString& password,
                           std::function<void()> then);
  std::optional<BrokerError> open(const Resource& resource, const WorkplaceSettings& settings,
                                  const ConnectGrant& grant, Broker& broker);
  QString logFile();

  Environment env_;
  Store* store_;
  Screen screen_ = Screen::servers;
  std::optional<Server> server_;
  std::optional<Server> loginFor_;
  QList<Resource> resources_;
  std::optional<QString> busy_;
  std::optional<AlertInfo> alert_;
  std::optional<BiometryOffer> biometryOffer_;

  std::shared_ptr<Broker> broker_;
  QString login_;
  QString password_;
  bool startedAutomatically_ = false;
  bool lastLoginRejected_ = false;
  std::function<void(bool)> biometryAnswer_;
  QString logPath_;
};

}  // namespace orvex::app
