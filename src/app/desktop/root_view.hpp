// The application: its main window with the servers or workplaces screen, the busy overlay and
// the model's alerts, and the delegate that keeps it running while session windows are open and
// asks before quitting with sessions open.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/desktop/app_model.hpp"

class QLabel;

class QStackedLayout;

namespace orvex::app {

class ServersView;
class WorkplacesView;

class RootView : public QWidget {
  Q_OBJECT

 public:
  explicit RootView(AppModel& model, QWidget* parent = nullptr);

  ServersView* serversView() const { return servers_; }
  WorkplacesView* workplacesView() const { return workplaces_; }
  QWidget* overlay() const { return overlay_; }
  QLabel* busyText() const { return busyText_; }
  QMessageBox* alertBox() const { return alertBox_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void screenChanged();
  void busyChanged();
  void alertChanged();

  AppModel& model_;
  QStackedLayout* stack_;
  ServersView* servers_;
  WorkplacesView* workplaces_;
  QWidget* overlay_;
  QLabel* busyText_;
  QPointer<QMessageBox> alertBox_;
  bool launched_ = false;
};

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  enum class Reply { terminateNow, terminateCancel, terminateLater };

  explicit AppDelegate(QObject* parent = nullptr);

  // Yes exactly when no session window is open.
  static bool shouldTerminateAfterLastWindowClosed();
  // Asks when sessions are open; the answer to a later reply comes through `quit`.
  Reply shouldTerminate();
  // The quit request (Ctrl+Q): quits now without sessions, else after the question.
  void requestQuit();
  // From the application when its last window has closed.
  void lastWindowClosed();

  QMessageBox* question() const { return question_; }

  // What ends the application, and the grace period after confirming (tests replace both).
  std::function<void()> quit;
  int quitDelayMs = 1500;

 private:
  QPointer<QMessageBox> question_;
};

// Qt's own texts (the standard dialogs and buttons) in Russian, as the rest of the application;
// false when Qt's translations are not installed.
bool loadQtTranslations();

// The application: the one model, the main window and the delegate.
class OrvexClientApp : public QObject {
  Q_OBJECT

 public:
  explicit OrvexClientApp(AppModel::Environment environment = {}, QObject* parent = nullptr);
  ~OrvexClientApp() override;

  AppModel& model() { return *model_; }
  AppDelegate& delegate() { return *delegate_; }
  QWidget* window() const { return window_.get(); }
  RootView* root() const { return root_; }
  void show();

 private:
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<QWidget> window_;
  RootView* root_ = nullptr;
};

}  // namespace orvex::app
