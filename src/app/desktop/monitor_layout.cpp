/*
 * Turns a list of screens into one remote desktop: a text entry for each screen and the part of
 * the desktop its window shows. The screens are gathered with the primary one in front, since the
 * first in the list becomes the origin and is marked primary. Entries count from that screen's
 * corner and may be negative, while regions count from the corner of the union.
 */
#include "app/desktop/monitor_layout.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace orvex::app {

std::optional<MonitorLayout> MonitorLayout::of(const QList<Screen>& screens) {
  if (screens.size() < 2) return std::nullopt;
  const QPointF origin = screens.first().frame.topLeft();
  // Rounded first, halves away from zero, so adjacent screens stay adjacent.
  QList<QRect> rects;
  for (const Screen& s : screens) {
    rects.append(QRect(static_cast<int>(std::round(s.frame.x() - origin.x())),
                       static_cast<int>(std::round(s.frame.y() - origin.y())),
                       static_cast<int>(std::round(s.frame.width())), static_cast<int>(std::round(s.frame.height()))));
  }
  // 64 bits, because a position plus a width may pass the range of int.
  int64_t minX = rects.first().x(), minY = rects.first().y();
  int64_t maxX = minX + rects.first().width(), maxY = minY + rects.first().height();
  for (const QRect& r : rects) {
    minX = std::min<int64_t>(minX, r.x());
    minY = std::min<int64_t>(minY, r.y());
    maxX = std::max<int64_t>(maxX, int64_t{r.x()} + r.width());
    maxY = std::max<int64_t>(maxY, int64_t{r.y()} + r.height());
  }
  if (maxX - minX > 8192 || maxY - minY > 8192) return std::nullopt;
  MonitorLayout layout;
  layout.width = static_cast<int>(maxX - minX);
  layout.height = static_cast<int>(maxY - minY);
  QStringList entries;
  for (qsizetype i = 0; i < rects.size(); ++i) {
    const QRect& r = rects[i];
    QString entry = QStringLiteral("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    if (i == 0) entry += QStringLiteral(",primary");
    entries.append(entry);
    // With a 1920 wide screen left of the primary, minX is -1920: its entry starts at -1920 but
    // its region at 0, and the primary's region at 1920.
    layout.plans.append(MonitorPlan{screens[i].screen, screens[i].frame.toRect(),
                                    QRectF(r.translated(static_cast<int>(-minX), static_cast<int>(-minY)))});
  }
  layout.spec = entries.join(QLatin1Char(';'));
  return layout;
}

std::optional<MonitorLayout> MonitorLayout::allScreens() {
  QList<Screen> screens;
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary != nullptr) screens.append({primary, QRectF(primary->geometry())});
  for (QScreen* screen : QGuiApplication::screens()) {
    // The primary is in the list already. Without one, every screen is added here and the first
    // counts as primary.
    if (screen != primary) screens.append({screen, QRectF(screen->geometry())});
  }
  return of(screens);
}

}  // namespace orvex::app
