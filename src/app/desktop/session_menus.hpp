// The "Подключение" menu: acts on the session of the key session window, refreshed every 2 s.
#pragma once

#include <QList>
#include <QObject>
#include <QTimer>
#include <optional>

#include "app/shared/rdp_session.hpp"

class QMenu;
class QMenuBar;

namespace orvex::app {

class SessionMenus : public QObject {
  Q_OBJECT

 public:
  static SessionMenus& shared();

  bool active = false;
  std::optional<QList<RDPSession::Volume>> volumes;
  bool atStart = true;
  bool onInsert = true;
  // The key session's window is in full screen; a multi-monitor session has no such switch.
  bool fullScreen = false;
  bool canToggleFullScreen = false;

  // Starts the refresh timer once, then refreshes.
  void start();
  void refresh();
  // Adds "Подключение" to a menu bar; its items are rebuilt each time it opens.
  QMenu* install(QMenuBar* bar);
  void fill(QMenu* menu);

 Q_SIGNALS:
  void changed();

 private:
  QTimer* timer_ = nullptr;
};

}  // namespace orvex::app
