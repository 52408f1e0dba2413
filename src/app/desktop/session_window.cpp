#include "app/desktop/session_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenuBar>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "app/desktop/session_menus.hpp"

namespace orvex::app {

namespace {

QList<SessionWindowController*>& registry() {
  static QList<SessionWindowController*> list;
  return list;
}

// Room left on the screen for a window's title bar, as the application model leaves it when it
// sizes a windowed desktop. Until the window manager has framed a window (it does so once the
// window is shown) this is the frame assumed: that title bar and no borders.
constexpr int kTitleBarRoom = 28;
constexpr QMargins kUnframed(0, kTitleBarRoom, 0, 0);

int multipleOfFour(int side) { return side - side % 4; }

// In a session window every key belongs to the remote desktop. Qt's menu bar takes the keyboard
// for its own navigation after a menu closed with Escape (and on Alt): the next keys would move
// through its menus, and Return would choose the item it highlights. With the style's Alt-key
// navigation off it never does; its menus work with the mouse as before.
class SessionMenuBarStyle : public QProxyStyle {
 public:
  explicit SessionMenuBarStyle(QWidget* bar) : QProxyStyle(QStyleFactory::create(bar->style()->name())) {
    setParent(bar);  // a widget does not own the style it is given
  }
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override {
    if (hint == SH_MenuBar_AltKeyNavigation) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }
};

int barsHeight(const SessionWindow* window) {
  return window->toolbar->sizeHint().height() + window->menuBar->sizeHint().height();
}

}  // namespace

WindowedGeometry windowedGeometry(QSize wanted, int chrome, const QRect& available, const QMargins& frame) {
  const QSize room = available.size() - QSize(frame.left() + frame.right(), frame.top() + frame.bottom() + chrome);
  QSize view = wanted;
  if (view.width() > room.width()) view.setWidth(std::max(200, multipleOfFour(room.width())));
  if (view.height() > room.height()) view.setHeight(std::max(200, multipleOfFour(room.height())));
  const QSize client(view.width(), view.height() + chrome);
  const QSize outer = client.grownBy(frame);
  const QPoint corner = available.topLeft() + QPoint(std::max(0, (available.width() - outer.width()) / 2),
                                                     std::max(0, (available.height() - outer.height()) / 2));
  return {view, QRect(corner + QPoint(frame.left(), frame.top()), client)};
}

SessionWindow::SessionWindow(SessionWindowController* controller, bool frameless)
    : QWidget(nullptr), controller_(controller) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  if (frameless) setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  view = new RDPView(this);
  // Only the desktop is black until its first frame; the menu bar and toolbar keep the
  // application's colours, or their text would vanish into the black.
  QPalette p = view->palette();
  p.setColor(QPalette::Window, Qt::black);
  view->setPalette(p);
  layout->addWidget(view, 1);
}

void SessionWindow::setTitles(const QString& title, const QString& subtitle) {
  title_ = title;
  subtitle_ = subtitle;
  setWindowTitle(subtitle.isEmpty() ? title : title + QStringLiteral(" — ") + subtitle);
}

void SessionWindow::closeEvent(QCloseEvent* event) {
  if (controller_ && !controller_->windowShouldClose(this)) {
    event->ignore();
    return;
  }
  event->accept();
}

void SessionWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window manager that frames the window where it was asked to be sends no move: the first
  // exposure is when the frame is known.
  if (QWindow* handle = windowHandle()) handle->installEventFilter(this);
}

bool SessionWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Expose && watched == windowHandle() && controller_) {
    controller_->windowDidChangeGeometry(this);
  }
  return QWidget::eventFilter(watched, event);
}

void SessionWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (controller_) controller_->windowDidChangeGeometry(this);
}

void SessionWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (controller_) {
    controller_->windowDidResize();
    controller_->windowDidChangeGeometry(this);
  }
}

void SessionWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && controller_) {
    if (isActiveWindow()) {
      controller_->windowDidBecomeKey(this);
    } else {
      controller_->windowDidResignKey();
    }
  }
  if (event->type() == QEvent::WindowStateChange && controller_) controller_->windowDidChangeState(this);
}

SessionWindowController::SessionWindowController(const QString& title, const QString& resourceId,
                                                 const WorkplaceSettings& settings, bool multiMonitor, EndHandler onEnd)
    : title_(title),
      resourceId_(resourceId),
      settings_(settings),
      onInsert_(settings.volumesOnInsert),
      multiMonitor_(multiMonitor),
      onEnd_(std::move(onEnd)) {
  resizeTimer_.setSingleShot(true);
  connect(&resizeTimer_, &QTimer::timeout, this, &SessionWindowController::sendSize);
}

SessionWindowController::~SessionWindowController() {
  registry().removeAll(this);
  for (SessionWindow* window : windows_) delete window;
  session_.reset();  // frees the core handle
}

const QList<SessionWindowController*>& SessionWindowController::open() { return registry(); }

SessionWindowController* SessionWindowController::key() {
  for (SessionWindowController* controller : registry()) {
    for (SessionWindow* window : controller->windows_) {
      if (window->isActiveWindow()) return controller;
    }
  }
  return registry().isEmpty() ? nullptr : registry().last();
}

QList<RDPView*> SessionWindowController::views() const {
  QList<RDPView*> list;
  for (SessionWindow* window : windows_) list.append(window->view);
  return list;
}

QList<SessionSurface*> SessionWindowController::surfaces() const {
  QList<SessionSurface*> list;
  for (SessionWindow* window : windows_) list.append(window->view);
  return list;
}

std::expected<SessionWindowController*, BrokerError> SessionWindowController::create(
    const QString& title, const QString& resourceId, const WorkplaceSettings& settings, const RDPLaunch& launch,
    const std::optional<MonitorLayout>& layout, EndHandler onEnd) {
  std::unique_ptr<SessionWindowController> controller(
      new SessionWindowController(title, resourceId, settings, layout.has_value(), std::move(onEnd)));
  SessionWindowController* self = controller.get();
  // Without separate workspaces per screen, a multi-monitor session covers every screen frameless.
  const bool frameless = layout.has_value();
  const QList<MonitorPlan> plans = layout ? layout->plans : QList<MonitorPlan>{MonitorPlan{}};
  for (qsizetype i = 0; i < plans.size(); ++i) {
    const MonitorPlan& plan = plans[i];
    auto* window = new SessionWindow(self, frameless);
    window->setTitles(plans.size() < 2 ? title : title + QStringLiteral(" — монитор ") + QString::number(i + 1), {});
    if (plan.screen != nullptr || layout) {
      window->view->region = plan.region;
      // Screens of separate X screens share coordinates: the geometry alone picks the first one.
      if (plan.screen != nullptr) window->setScreen(plan.screen);
      window->setGeometry(plan.frame);
    } else {
      window->view->setMinimumSize(0, 0);
    }
    self->windows_.append(window);
    if (!frameless) self->addToolbar(window);
  }
  // The first size asked of the server is the view's: in full screen the bars are hidden and the
  // view has the screen the launch was measured on; in a window the view has the launch's size,
  // less what the bars above it leave of the screen (an automatic size only).
  RDPLaunch started = launch;
  if (!layout) {
    SessionWindow* first = self->windows_.first();
    const int chrome = barsHeight(first);
    QSize view(launch.width, launch.height);
    QScreen* screen = first->screen();
    // In full screen this is the window's geometry once it leaves full screen. A fixed size is
    // scaled into the view: only its window in full screen needs to fit.
    if (screen != nullptr && (!settings.fixedSize() || settings.fullscreen)) {
      const WindowedGeometry windowed = windowedGeometry(view, chrome, screen->availableGeometry(), kUnframed);
      view = windowed.view;
      first->setGeometry(windowed.client);
      self->windowedWanted_ = QSize(launch.width, launch.height);
      self->frameAwaited_ = true;
    } else {
      first->resize(view.width(), view.height() + chrome);
      if (screen != nullptr) first->move(screen->availableGeometry().center() - first->rect().center());
    }
    if (!settings.fullscreen) {
      started.width = view.width();
      started.height = view.height();
    }
  }
  self->requestedSize_ = QSizeF(started.width, started.height);
  self->session_ = std::make_unique<RDPSession>(self);
  for (SessionWindow* window : self->windows_) {
    RDPView* view = window->view;
    view->setSession(self->session_.get());
    QPointer<SessionWindow> weakWindow(window);
    QPointer<SessionWindowController> weakSelf(self);
    view->onToggleFullScreen = [weakSelf, weakWindow] {
      if (weakSelf && weakWindow) weakSelf->toggleFullScreen(weakWindow);
    };
    view->screenMapper = [weakSelf](QPointF global) -> std::optional<QPointF> {
      return weakSelf ? weakSelf->desktopPoint(global) : std::nullopt;
    };
  }
  if (auto ok = self->session_->start(started); !ok) return std::unexpected(ok.error());
  // The core holds the states until the session is active and repeats them after reactivations.
  self->windows_.first()->view->syncLockKeys();
  registry().append(controller.release());
  SessionMenus::shared().start();
  for (qsizetype i = self->windows_.size() - 1; i >= 0; --i) {
    SessionWindow* window = self->windows_[i];
    if (frameless || settings.fullscreen) {
      window->showFullScreen();
    } else {
      window->show();
    }
    window->raise();
    window->activateWindow();
  }
  self->windows_.first()->view->setFocus();
  return self;
}

void SessionWindowController::addToolbar(SessionWindow* window) {
  auto* bar = new QMenuBar(window);
  bar->setStyle(new SessionMenuBarStyle(bar));
  SessionMenus::shared().install(bar);
  window->layout()->setMenuBar(bar);
  window->menuBar = bar;
  auto* strip = new QWidget(window);
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(8, 2, 8, 2);
  row->setSpacing(6);
  const struct {
    const char* icon;
    const char* text;
    std::function<void(QToolButton*)> action;
  } buttons[] = {
      {"system-log-out", "Отключиться (сеанс Windows останется)", [this](QToolButton*) { confirmDisconnect(); }},
      {"drive-removable-media", "Флешки и диски",
       [this](QToolButton* button) {
         QMenu* menu = volumeMenu(button);
         menu->setAttribute(Qt::WA_DeleteOnClose);
         menu->popup(button->mapToGlobal(QPoint(0, button->height() + 4)));
       }},
      {"input-keyboard", "Отправить Ctrl+Alt+Del",
       [this](QToolButton*) { orvex_session_ctrl_alt_del(session_ ? session_->handle() : nullptr); }},
  };
  for (const auto& b : buttons) {
    auto* button = new QToolButton(strip);
    button->setIcon(QIcon::fromTheme(QString::fromLatin1(b.icon)));
    // Shown only where the icon theme lacks the icon, so that no button is blank.
    button->setText(QString::fromUtf8(b.text));
    button->setToolTip(QString::fromUtf8(b.text));
    button->setAccessibleDescription(QString::fromUtf8(b.text));
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoRaise(true);
    connect(button, &QToolButton::clicked, this, [action = b.action, button] { action(button); });
    row->addWidget(button);
  }
  row->addStretch(1);
  // The strip never holds the window wider than the view asks (labels stand in for missing icons).
  strip->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  static_cast<QVBoxLayout*>(window->layout())->insertWidget(0, strip);
  window->toolbar = strip;
}

QMenu* SessionWindowController::volumeMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  const auto volumes = session_ ? session_->volumes() : std::nullopt;
  if (!volumes) {
    menu->addAction(QStringLiteral("Флешки выключены в настройках рабочего места"))->setEnabled(false);
    return menu;
  }
  if (volumes->isEmpty()) menu->addAction(QStringLiteral("Флешек не вставлено"))->setEnabled(false);
  for (const auto& volume : *volumes) {
    QAction* item = menu->addAction(QIcon::fromTheme(QStringLiteral("drive-removable-media")), volume.name);
    item->setCheckable(true);
    item->setChecked(volume.shared);
    connect(item, &QAction::triggered, this, [this, path = volume.path, share = !volume.shared] {
      if (!orvex_session_share_volume(session_ ? session_->handle() : nullptr, path.toUtf8().constData(), share)) {
        QApplication::beep();
      }
    });
  }
  menu->addSeparator();
  QAction* atStart = menu->addAction(QStringLiteral("Подключать при запуске"));
  atStart->setCheckable(true);
  atStart->setChecked(settings_.volumesAtStart);
  connect(atStart, &QAction::triggered, this, [this] { setVolumesAtStart(!settings_.volumesAtStart); });
  QAction* onInsert = menu->addAction(QStringLiteral("Подключать при вставке"));
  onInsert->setCheckable(true);
  onInsert->setChecked(onInsert_);
  connect(onInsert, &QAction::triggered, this, [this] { setVolumesOnInsert(!onInsert_); });
  return menu;
}

void SessionWindowController::setVolumesAtStart(bool value) {
  settings_.volumesAtStart = value;
  storeVolumeFlags();
}

void SessionWindowController::setVolumesOnInsert(bool value) {
  onInsert_ = value;
  settings_.volumesOnInsert = value;
  orvex_session_share_on_insert(session_ ? session_->handle() : nullptr, value);
  storeVolumeFlags();
}

void SessionWindowController::storeVolumeFlags() {
  Store& store = Store::shared();
  WorkplaceSettings stored = store.settings(resourceId_);
  stored.volumesAtStart = settings_.volumesAtStart;
  stored.volumesOnInsert = settings_.volumesOnInsert;
  store.save(stored, resourceId_);
}

void SessionWindowController::windowDidResize() {
  if (multiMonitor_ || settings_.fixedSize() || closing_ || session_ == nullptr) return;
  resizeTimer_.start(resizeDelayMs);  // restarting keeps only the last of a burst
}

bool SessionWindowController::fullScreen() const { return !windows_.isEmpty() && windows_.first()->isFullScreen(); }

void SessionWindowController::toggleFullScreen() {
  if (!multiMonitor_ && !windows_.isEmpty()) toggleFullScreen(windows_.first());
}

void SessionWindowController::toggleFullScreen(SessionWindow* window) {
  if (closing_) return;
  window->setWindowState(window->windowState() ^ Qt::WindowFullScreen);
}

void SessionWindowController::windowDidChangeState(SessionWindow* window) {
  // Hidden before the window takes the screen's size, so that the view's size is the screen's.
  const bool bars = !window->isFullScreen();
  if (window->menuBar != nullptr) window->menuBar->setVisible(bars);
  if (window->toolbar != nullptr) window->toolbar->setVisible(bars);
  SessionMenus::shared().refresh();
  windowDidChangeGeometry(window);
}

// The window was fitted to the screen with a guessed frame; once the window manager has framed it
// (after it is first shown, or after a full-screen start once it leaves full screen), a frame that
// does not lie inside the screen's available area is fitted again with the real one. Only once: a
// window the user moves or resizes later stays where they put it.
void SessionWindowController::windowDidChangeGeometry(SessionWindow* window) {
  if (!frameAwaited_ || closing_ || window != windows_.first() || !window->isVisible()) return;
  if (window->windowState() & (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized)) return;
  QWindow* handle = window->windowHandle();
  if (handle == nullptr) return;
  // None yet, or none ever (no window manager), which the guessed title bar's room already covers.
  const QMargins margins = handle->frameMargins();
  if (margins.isNull()) return;
  frameAwaited_ = false;
  QScreen* screen = window->screen();
  if (screen == nullptr || screen->availableGeometry().contains(window->geometry().marginsAdded(margins))) return;
  window->setGeometry(
      windowedGeometry(windowedWanted_, barsHeight(window), screen->availableGeometry(), margins).client);
}

void SessionWindowController::sendSize() {
  if (windows_.isEmpty() || session_ == nullptr) return;
  const QSize bounds = windows_.first()->view->size();
  const int w = bounds.width();
  const int h = bounds.height();
  const int evenWidth = w - (w % 2);
  if (evenWidth < 200 || h < 200) return;
  if (QSizeF(evenWidth, h) == requestedSize_) return;
  requestedSize_ = QSizeF(evenWidth, h);
  orvex_session_resize(session_->handle(), static_cast<uint16_t>(std::min(evenWidth, 65535)),
                       static_cast<uint16_t>(std::min(h, 65535)), static_cast<uint32_t>(settings_.scale));
}

// The user may have changed a lock key in another window.
void SessionWindowController::windowDidBecomeKey(SessionWindow* window) {
  if (session_ == nullptr || closing_) return;
  window->view->syncLockKeys();
}

void SessionWindowController::windowDidResignKey() {
  if (session_ == nullptr) return;
  orvex_session_release_all(session_->handle());
  for (SessionWindow* window : windows_) window->view->clearPressedModifiers();
}

bool SessionWindowController::windowShouldClose(SessionWindow* window) {
  if (closing_) return true;
  confirmDisconnect(window);
  return false;
}

void SessionWindowController::confirmDisconnect(QWidget* over) {
  if (closing_) return;
  QWidget* parent = over;
  if (parent == nullptr) {
    for (SessionWindow* window : windows_) {
      if (window->isActiveWindow()) parent = window;
    }
  }
  if (parent == nullptr && !windows_.isEmpty()) parent = windows_.first();
  if (parent == nullptr) return;
  auto* box = new QMessageBox(parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setWindowTitle(QStringLiteral("Тольвена клиент"));
  box->setText(QStringLiteral("Отключиться от «") + title_ + QStringLiteral("»?"));
  box->setInformativeText(QStringLiteral(
      "Сеанс Windows останется: программы продолжат работать, к ним можно вернуться, подключившись снова."));
  QPushButton* disconnectButton = box->addButton(QStringLiteral("Отключиться"), QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
  box->setDefaultButton(disconnectButton);
  QPointer<SessionWindowController> weakSelf(this);
  connect(box, &QMessageBox::buttonClicked, this, [weakSelf, disconnectButton](QAbstractButton* clicked) {
    if (clicked == disconnectButton && weakSelf) weakSelf->disconnect();
  });
  box->open();
}

void SessionWindowController::disconnect() {
  if (closing_) return;
  confirmedClose_ = true;
  if (session_) session_->disconnect();
  QPointer<SessionWindowController> weakSelf(this);
  QTimer::singleShot(disconnectFallbackMs, this, [weakSelf] {
    if (weakSelf) weakSelf->sessionEnded(std::nullopt);
  });
}

void SessionWindowController::sessionEnded(const std::optional<QString>& error) {
  if (closing_ && !confirmedClose_) return;
  closing_ = true;
  EndHandler handler = std::exchange(onEnd_, nullptr);
  for (SessionWindow* window : windows_) {
    window->hide();
    if (window->isFullScreen()) window->showNormal();
    window->close();
  }
  if (registry().removeAll(this) > 0) deleteLater();
  if (handler) handler(error);
}

void SessionWindowController::sessionPointer(const RDPPointer& pointer) {
  for (SessionWindow* window : windows_) window->view->applyPointer(pointer);
}

void SessionWindowController::sessionClipboardError(const QString& text) {
  auto* box = new QMessageBox(windows_.isEmpty() ? nullptr : windows_.first());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setText(QStringLiteral("Файлы не скопированы"));
  box->setInformativeText(text);
  if (windows_.isEmpty()) {
    box->exec();
  } else {
    box->setWindowModality(Qt::WindowModal);
    box->open();
  }
}

void SessionWindowController::sessionSubtitle(const QString& text) {
  for (SessionWindow* window : windows_) window->setTitles(window->title(), text);
}

std::optional<QPointF> SessionWindowController::desktopPoint(QPointF global) const {
  if (!multiMonitor_) return std::nullopt;
  for (SessionWindow* window : windows_) {
    if (window->frameGeometry().contains(global.toPoint())) {
      return window->view->desktopPoint(window->view->mapFromGlobal(global));
    }
  }
  return std::nullopt;
}

}  // namespace orvex::app
