/*
 * Keeps a snapshot of the key session's state and builds the "Подключение" menus from it.
 * refresh() copies the state from the key controller on a timer and after a choice that changes
 * it, and fill() draws entries from that copy alone. The actions look up the key controller again
 * when chosen, since the session may have ended while the menu was open.
 */
#include "app/desktop/session_menus.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>

#include "app/desktop/session_window.hpp"

namespace orvex::app {

SessionMenus& SessionMenus::shared() {
  // Never deleted, so its timer is not torn down by a static destructor after QApplication is
  // gone.
  static auto* menus = new SessionMenus;
  return *menus;
}

void SessionMenus::start() {
  if (timer_ == nullptr) {
    timer_ = new QTimer(this);
    timer_->setInterval(2000);
    connect(timer_, &QTimer::timeout, this, &SessionMenus::refresh);
    timer_->start();
  }
  refresh();
}

void SessionMenus::refresh() {
  SessionWindowController* key = SessionWindowController::key();
  // A closing session counts as none. With no session window active, key() falls back to the last
  // one registered, so the menu stays usable.
  if (key != nullptr && !key->closing()) {
    active = true;
    const auto current = key->session()->volumes();
    if (current != volumes) volumes = current;
    atStart = key->settings().volumesAtStart;
    onInsert = key->onInsert();
    fullScreen = key->fullScreen();
    canToggleFullScreen = !key->multiMonitor();
    Q_EMIT changed();
  } else if (active) {
    // Runs once per loss, as active is false from then on. atStart and onInsert may stay stale,
    // because fill() shows them only while volumes has a value.
    active = false;
    volumes.reset();
    fullScreen = false;
    canToggleFullScreen = false;
    Q_EMIT changed();
  }
}

QMenu* SessionMenus::install(QMenuBar* bar) {
  QMenu* menu = bar->addMenu(QStringLiteral("Подключение"));
  connect(menu, &QMenu::aboutToShow, menu, [this, menu] { fill(menu); });
  fill(menu);
  return menu;
}

void SessionMenus::fill(QMenu* menu) {
  menu->clear();
  QAction* cad = menu->addAction(QStringLiteral("Отправить Ctrl+Alt+Del"), this, [] {
    if (auto* key = SessionWindowController::key()) orvex_session_ctrl_alt_del(key->session()->handle());
  });
  cad->setEnabled(active);
  QMenu* drives = menu->addMenu(QStringLiteral("Флешки и диски"));
  drives->setEnabled(active);
  // No value means drives are off or nothing is connected; an empty list means drives are on but
  // none is inserted.
  if (volumes) {
    if (volumes->isEmpty()) drives->addAction(QStringLiteral("Флешек не вставлено"))->setEnabled(false);
    for (const auto& volume : *volumes) {
      QAction* item = drives->addAction(volume.name);
      item->setCheckable(true);
      item->setChecked(volume.shared);
      // Connected after setChecked, or filling the menu would itself share the volume. The path is
      // captured by value because refresh() may replace the list.
      connect(item, &QAction::toggled, this, [this, path = volume.path](bool on) {
        if (auto* key = SessionWindowController::key()) {
          if (!orvex_session_share_volume(key->session()->handle(), path.toUtf8().constData(), on)) {
            QApplication::beep();
          }
        }
        // Also runs after a failed call, so the next opening shows the state the session reports.
        refresh();
      });
    }
    drives->addSeparator();
    QAction* startItem = drives->addAction(QStringLiteral("Подключать при запуске"));
    startItem->setCheckable(true);
    startItem->setChecked(atStart);
    connect(startItem, &QAction::toggled, this, [this](bool on) {
      // Only stores the setting, whereas the insert switch below also tells the running session.
      if (auto* key = SessionWindowController::key()) key->setVolumesAtStart(on);
      refresh();
    });
    QAction* insertItem = drives->addAction(QStringLiteral("Подключать при вставке"));
    insertItem->setCheckable(true);
    insertItem->setChecked(onInsert);
    connect(insertItem, &QAction::toggled, this, [this](bool on) {
      if (auto* key = SessionWindowController::key()) key->setVolumesOnInsert(on);
      refresh();
    });
  } else {
    drives
        ->addAction(active ? QStringLiteral("Флешки выключены в настройках рабочего места")
                           : QStringLiteral("Нет подключения"))
        ->setEnabled(false);
  }
  QAction* fullScreenItem = menu->addAction(QStringLiteral("Полноэкранный режим"), this, [this] {
    if (auto* key = SessionWindowController::key()) key->toggleFullScreen();
    refresh();
  });
  fullScreenItem->setCheckable(true);
  fullScreenItem->setChecked(fullScreen);
  fullScreenItem->setEnabled(active && canToggleFullScreen);
  // Shown beside the entry; the session view takes the keys itself (nothing else has the focus
  // in a session window), so the shortcut acts only while the menu is open.
  fullScreenItem->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Return));
  fullScreenItem->setShortcutContext(Qt::WidgetShortcut);
  menu->addSeparator();
  QAction* disconnectItem = menu->addAction(QStringLiteral("Отключиться"), this, [] {
    // Only asks; the session goes on until the user confirms.
    if (auto* key = SessionWindowController::key()) key->confirmDisconnect();
  });
  disconnectItem->setEnabled(active);
}

}  // namespace orvex::app
