/*
 * Builds the main window and decides when the application may end. Signals from the model for its
 * screen, busy text and alert each lead to a slot that reads the model's current state again and
 * brings the stacked screens, the overlay or the message box in line with it. Quitting goes
 * through the delegate, which looks at the list of open session controllers, asks first when that
 * list has entries, and ends the application through a callback that can be replaced. The
 * application object owns the model, the delegate and the window, and ties the quit key and the
 * closing of the last window to the delegate.
 */
#include "app/desktop/root_view.hpp"

#include <QApplication>
#include <QLabel>
#include <QLibraryInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedLayout>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include "app/desktop/servers_view.hpp"
#include "app/desktop/session_menus.hpp"
#include "app/desktop/session_window.hpp"
#include "app/desktop/workplaces_view.hpp"

namespace orvex::app {

namespace {

// Dims the window and takes its clicks while the model is busy.
class Overlay : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // Black at alpha 64 of 255 darkens by about a quarter, so the screen beneath stays readable.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 64));
  }
};

// The box around the spinner and busy text. It paints only the rounded shape in the palette's
// window colour, so the dimmed screen shows through at its corners.
class Panel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(path, palette().color(QPalette::Window));
  }
};

}  // namespace

RootView::RootView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  // Both screens are built once and live as long as this widget; switching only changes which of
  // them the stack shows.
  servers_ = new ServersView(model, this);
  workplaces_ = new WorkplacesView(model, this);
  stack_->addWidget(servers_);
  stack_->addWidget(workplaces_);

  overlay_ = new Overlay(this);
  auto* centre = new QVBoxLayout(overlay_);
  auto* panel = new Panel(overlay_);
  auto* inner = new QVBoxLayout(panel);
  inner->setContentsMargins(24, 24, 24, 24);
  inner->setSpacing(12);
  auto* spinner = new QProgressBar(panel);
  // An empty range from 0 to 0 makes the progress bar run as a busy indicator without an end.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedWidth(120);
  busyText_ = new QLabel(panel);
  busyText_->setAlignment(Qt::AlignCenter);
  inner->addWidget(spinner, 0, Qt::AlignHCenter);
  inner->addWidget(busyText_, 0, Qt::AlignHCenter);
  centre->addWidget(panel, 0, Qt::AlignCenter);
  overlay_->hide();

  connect(&model_, &AppModel::screenChanged, this, &RootView::screenChanged);
  connect(&model_, &AppModel::busyChanged, this, &RootView::busyChanged);
  connect(&model_, &AppModel::alertChanged, this, &RootView::alertChanged);
  // The signals report changes only, so the first screen is chosen by a direct call.
  screenChanged();
}

void RootView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show made by the program launches the model. A show from the window system,
  // such as a restore after minimising, is spontaneous and returns before the flag is touched;
  // hiding and showing the window again finds the flag already set.
  if (event->spontaneous() || std::exchange(launched_, true)) return;
  model_.onLaunch();
}

void RootView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The overlay belongs to no layout, since the stack manages only the two screens, so its size
  // has to follow by hand.
  overlay_->setGeometry(rect());
}

void RootView::screenChanged() {
  // The cast gives both branches of the conditional one type, as the two view classes do not
  // convert to each other.
  stack_->setCurrentWidget(model_.screen() == AppModel::Screen::workplaces ? static_cast<QWidget*>(workplaces_)
                                                                           : servers_);
}

void RootView::busyChanged() {
  const std::optional<QString>& busy = model_.busy();
  busyText_->setText(busy.value_or(QString()));
  overlay_->setGeometry(rect());
  overlay_->setVisible(busy.has_value());
  // The screens beneath take no input, keys included, while the overlay shows.
  servers_->setEnabled(!busy);
  workplaces_->setEnabled(!busy);
  // The overlay shares its parent with the screens and has to lie above them to dim them and catch
  // clicks.
  if (busy) overlay_->raise();
}

void RootView::alertChanged() {
  if (alertBox_) {
    // A new alert takes the place of the one shown; closing the old one must not clear it.
    alertBox_->disconnect(this);
    // Closing deletes the box later, from the event loop, so alertBox_ may still point to the
    // closed box until then or until a new box takes its place.
    alertBox_->close();
  }
  const std::optional<AlertInfo>& alert = model_.alert();
  if (!alert) return;
  auto* box = new QMessageBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setText(alert->title);
  box->setWindowTitle(alert->title);
  box->setInformativeText(alert->message);
  box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  connect(box, &QMessageBox::finished, this, [this] { model_.setAlert(std::nullopt); });
  alertBox_ = box;
  // open() returns at once. The answer comes through finished(), which clears the alert in the
  // model however the box was closed.
  box->open();
}

AppDelegate::AppDelegate(QObject* parent) : QObject(parent), quit([] { QCoreApplication::quit(); }) {}

bool AppDelegate::shouldTerminateAfterLastWindowClosed() { return SessionWindowController::open().isEmpty(); }

void AppDelegate::lastWindowClosed() {
  // Decided from the event loop: a session's windows close before its controller leaves the list.
  QTimer::singleShot(0, this, [this] {
    // The list is read when the timer fires, not when the signal came. An empty quit callback is
    // passed over, as calling it would throw.
    if (shouldTerminateAfterLastWindowClosed() && quit) quit();
  });
}

AppDelegate::Reply AppDelegate::shouldTerminate() {
  const QList<SessionWindowController*>& open = SessionWindowController::open();
  if (open.isEmpty()) return Reply::terminateNow;
  if (question_) return Reply::terminateCancel;  // already asking
  auto* box = new QMessageBox;
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  // A single session is named in the question; with two or more the text speaks of all workplaces.
  box->setText(open.size() == 1
                   ? QStringLiteral("Отключиться от «") + open.first()->title() + QStringLiteral("» и выйти?")
                   : QStringLiteral("Отключиться от всех рабочих мест и выйти?"));
  box->setInformativeText(QStringLiteral("Сеансы Windows останутся: к ним можно вернуться, подключившись снова."));
  box->setWindowTitle(box->text());
  QPushButton* leave = box->addButton(QStringLiteral("Отключиться и выйти"), QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
  box->setDefaultButton(leave);
  connect(box, &QMessageBox::finished, this, [this, box, leave] {
    // Leaving the box in any way but the confirming button keeps the sessions connected and the
    // application running.
    if (box->clickedButton() != leave) return;
    // The loop walks a copy, because open() gives a reference to the live list and a disconnect
    // may lead to a controller leaving it.
    for (SessionWindowController* controller : QList(SessionWindowController::open())) {
      if (!controller->closing()) controller->disconnect();
    }
    // The quit follows after the delay whether or not the sessions have ended by then; the delay
    // is the time they get to disconnect.
    QTimer::singleShot(quitDelayMs, this, [this] {
      if (quit) quit();
    });
  });
  // Marks the question as open, so a second quit request is turned down. The QPointer becomes null
  // once the box has deleted itself, and the next request may ask again.
  question_ = box;
  box->open();
  return Reply::terminateLater;
}

void AppDelegate::requestQuit() {
  // After terminateLater the quit comes from the box's handler, and after terminateCancel a
  // question is already open, so neither needs anything here.
  if (shouldTerminate() == Reply::terminateNow && quit) quit();
}

bool loadQtTranslations() {
  // Installing a translator does not hand over ownership, so the application object is made its
  // parent and keeps it alive. The application must therefore exist before this is called.
  auto* qt = new QTranslator(QCoreApplication::instance());
  if (!qt->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete qt;
    return false;
  }
  return QCoreApplication::installTranslator(qt);
}

OrvexClientApp::OrvexClientApp(AppModel::Environment environment, QObject* parent)
    : QObject(parent),
      model_(std::make_unique<AppModel>(std::move(environment))),
      delegate_(std::make_unique<AppDelegate>()),
      window_(std::make_unique<QWidget>()) {
  // Qt would otherwise end the application with its last window, before the delegate could look at
  // the open sessions.
  QApplication::setQuitOnLastWindowClosed(false);
  connect(qApp, &QGuiApplication::lastWindowClosed, delegate_.get(), &AppDelegate::lastWindowClosed);
  window_->setWindowTitle(QStringLiteral("Тольвена клиент"));
  window_->setObjectName(QStringLiteral("main"));
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QMenuBar(window_.get());
  SessionMenus::shared().install(bar);
  layout->setMenuBar(bar);
  root_ = new RootView(*model_, window_.get());
  root_->setMinimumSize(560, 420);
  layout->addWidget(root_);
  window_->resize(720, 520);
  auto* quitKey = new QShortcut(QKeySequence::Quit, window_.get());
  // With the application-wide context the quit key does not depend on the main window being the
  // active one.
  quitKey->setContext(Qt::ApplicationShortcut);
  connect(quitKey, &QShortcut::activated, delegate_.get(), &AppDelegate::requestQuit);
}

// The widgets hold a reference to the model, so the window has to go before it. The model is
// released last, with the remaining members.
OrvexClientApp::~OrvexClientApp() {
  window_.reset();
  delegate_.reset();
}

void OrvexClientApp::show() { window_->show(); }

}  // namespace orvex::app
