// The square tiles of the servers and workplaces grids, the grid's column rule, and the move of
// one id within an ordered list while a drag passes over the tiles.
#pragma once

#include <QColor>
#include <QIcon>
#include <QRect>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QPainter;
class QPalette;

namespace orvex::app {

// One tile as drawn: a symbol over a title, an optional subtitle and an optional corner badge.
struct Tile {
  static constexpr int side = 150;

  QString title;
  QString subtitle;
  QString symbol;
  QColor tint;
  std::optional<QString> badge;
  bool selected = false;

  // Draws the tile into the 150 x 150 square at `at`.
  void paint(QPainter& painter, QPoint at, const QPalette& palette) const;
};

// The theme icon for a symbol name (null when the theme has none: the tile then draws its own).
QIcon symbolIcon(const QString& symbol);

// Columns of exactly 150 with 14 between them: as many as fit, at least one.
struct TileColumns {
  int minimum = 150;
  int maximum = 150;
  int spacing = 14;
  int count(int width) const;
};
const TileColumns& tileColumns();

// Moves the dragged id to the place of the tile it enters; a drop clears the drag and reports
// the end to the owner.
struct ReorderDrop {
  QString target;
  QStringList* order = nullptr;
  std::optional<QString>* dragging = nullptr;
  std::function<void()> onDone;

  void dropEntered() const;
  // Always a move, never a copy.
  static Qt::DropAction dropUpdated() { return Qt::MoveAction; }
  // Accepted always, whatever was dropped.
  bool performDrop() const;
};

}  // namespace orvex::app
