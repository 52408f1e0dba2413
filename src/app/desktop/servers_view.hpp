// The servers screen with its sheets: the saved broker servers as tiles, the editor that adds or
// edits one, and the login sheet of the chosen server.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/desktop/app_model.hpp"
#include "app/desktop/tile_grid.hpp"

class QLabel;
class QLineEdit;

class QProgressBar;
class QPushButton;

namespace orvex::app {

// The example broker address shown in the editor's prompt and texts.
inline constexpr auto kExampleBroker = "rm.example.ru";

class ServerEditor : public QDialog {
  Q_OBJECT

 public:
  ServerEditor(std::optional<Server> original, std::function<void(const Server&)> onSave, QWidget* parent = nullptr);

  QLineEdit* addressField() const { return address_; }
  QLineEdit* nameField() const { return name_; }
  QString error() const;
  QPushButton* confirmButton() const { return confirm_; }
  // Validates, hands the finished record to the save action and closes; else shows why not.
  void save();

 private:
  std::optional<Server> original_;
  std::function<void(const Server&)> onSave_;
  QLineEdit* address_;
  QLineEdit* name_;
  QLabel* error_;
  QPushButton* confirm_;
};

class LoginSheet : public QDialog {
  Q_OBJECT

 public:
  LoginSheet(const Server& server, AppModel& model, QWidget* parent = nullptr);

  QLineEdit* loginField() const { return login_; }
  QLineEdit* passwordField() const { return password_; }
  QPushButton* signInButton() const { return signIn_; }
  QPushButton* unlockButton() const { return unlock_; }
  QString error() const;
  bool working() const { return working_; }
  QMessageBox* offerAlert() const { return offer_; }

  void submit();
  void unlock();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void setWorking(bool working);
  void setError(const QString& text);
  void updateButtons();
  void showOffer();

  Server server_;
  QPointer<AppModel> model_;
  QLineEdit* login_;
  QLineEdit* password_;
  QLabel* error_;
  QProgressBar* spinner_;
  QPushButton* unlock_;
  QPushButton* signIn_;
  bool working_ = false;
  bool usedSaved_ = false;
  std::optional<QString> biometry_;
  QPointer<QMessageBox> offer_;
  bool appeared_ = false;
};

// The item that opens the editor: a new id per opening.
struct ServerEdit {
  QUuid id = QUuid::createUuid();
  std::optional<Server> original;
};

class ServersView : public QWidget {
  Q_OBJECT

 public:
  explicit ServersView(AppModel& model, QWidget* parent = nullptr);

  const QString& selected() const { return selected_; }
  const QStringList& order() const { return order_; }
  const std::optional<QString>& dragging() const { return dragging_; }
  // The servers in display order.
  QList<Server> servers() const;
  TileGrid* grid() const { return grid_; }
  QPushButton* connectButton() const { return connect_; }
  ServerEditor* editor() const { return editor_; }
  LoginSheet* loginSheet() const { return login_; }
  QMessageBox* removal() const { return removal_; }
  // The context menu of a server tile (the caller owns it).
  QMenu* menu(const Server& server, QWidget* parent);

  void connectSelected();
  void setEditing(std::optional<ServerEdit> edit);
  void setRemoving(std::optional<Server> server);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void appear();
  void storeChanged();
  void rebuild();
  void select(const QString& address);
  void loginForChanged();

  AppModel& model_;
  Store& store_;
  QString selected_;
  QStringList order_;
  std::optional<QString> dragging_;
  std::optional<ServerEdit> editing_;
  std::optional<Server> removing_;
  TileGrid* grid_;
  QPushButton* connect_;
  QPointer<ServerEditor> editor_;
  QPointer<LoginSheet> login_;
  QPointer<QMessageBox> removal_;
};

}  // namespace orvex::app
