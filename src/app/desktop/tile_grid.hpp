// A grid of tiles for the servers and workplaces screens: columns by the shared rule, clicks,
// double clicks, context menus, drags that carry a tile's id as text/plain, and drops that
// reorder. Only the tiles inside the exposed area are painted.
#pragma once

#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/shared/tiles.hpp"

class QMimeData;

namespace orvex::app {

class TileGrid : public QWidget {
  Q_OBJECT

 public:
  struct Item {
    QString id;
    Tile tile;
    bool movable = true;  // can be dragged and takes drops
  };

  explicit TileGrid(QWidget* parent = nullptr);

  void setItems(QList<Item> items);
  const QList<Item>& items() const { return items_; }
  // The tile's square in this widget; null for an unknown id.
  QRect tileRect(const QString& id) const;
  std::optional<QString> idAt(QPoint point) const;
  int columns() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

  // Runs the drag of `mime` (a QDrag by default; tests replace it).
  std::function<void(QMimeData* mime)> runDrag;

 Q_SIGNALS:
  void clicked(const QString& id);
  void doubleClicked(const QString& id);
  void menuRequested(const QString& id, QPoint global);
  void dragStarted(const QString& id);
  void dropEntered(const QString& id);
  void dropped(const QString& id);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QRect rectAt(qsizetype index, int columns) const;
  const Item* itemAt(QPoint point) const;

  QList<Item> items_;
  std::optional<QString> pressed_;
  QPoint pressPoint_;
  std::optional<QString> entered_;
};

}  // namespace orvex::app
