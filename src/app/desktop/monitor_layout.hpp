// One remote desktop over all screens: the "--monitors" value and, per screen, the part of the
// desktop its window shows.
#pragma once

#include <QList>
#include <QRect>
#include <QRectF>
#include <QString>
#include <optional>

class QScreen;

namespace orvex::app {

struct MonitorPlan {
  QScreen* screen = nullptr;
  QRect frame;    // the screen's geometry, where its window goes
  QRectF region;  // desktop pixels, relative to the union's top-left corner
};

struct MonitorLayout {
  QString spec;
  int width = 0;
  int height = 0;
  QList<MonitorPlan> plans;

  struct Screen {
    QScreen* screen = nullptr;
    QRectF frame;  // virtual-desktop coordinates, y downward
  };
  // The layout of `screens` (primary first). None for fewer than two screens or a union wider or
  // taller than 8192.
  static std::optional<MonitorLayout> of(const QList<Screen>& screens);
  // The layout of the application's screens, primary first.
  static std::optional<MonitorLayout> allScreens();
};

}  // namespace orvex::app
