/*
 * Lays out items row by row in a widget and turns mouse and drag events into signals that carry an
 * item's id. Painting, hit tests and tileRect share rectAt, so what is drawn and what reacts agree
 * for a given width. A press stores an id that a later move may turn into a drag, and drag moves
 * store the tile under the pointer until the drag leaves or drops. The widget never changes its
 * own order: whoever handles the signals passes a new list to setItems.
 */
#include "app/desktop/tile_grid.hpp"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace orvex::app {

namespace {

constexpr int kInset = 4;
constexpr int kRowSpacing = 14;

}  // namespace

TileGrid::TileGrid(QWidget* parent) : QWidget(parent) {
  setAcceptDrops(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Lets a layout ask heightForWidth, since a narrower grid may need more rows.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  runDrag = [this](QMimeData* mime) {
    auto* drag = new QDrag(this);
    // The QDrag takes ownership of the mime data; a replacement runDrag has to deal with it
    // itself, as mouseMoveEvent doesn't delete it.
    drag->setMimeData(mime);
    drag->exec(Qt::MoveAction);
  };
}

void TileGrid::setItems(QList<Item> items) {
  items_ = std::move(items);
  updateGeometry();
  update();
}

int TileGrid::columns() const { return tileColumns().count(width() - 2 * kInset); }

// Index 5 with 3 columns gives row 1, column 2. The column count must not be zero.
QRect TileGrid::rectAt(qsizetype index, int columns) const {
  const auto row = static_cast<int>(index / columns);
  const auto column = static_cast<int>(index % columns);
  return QRect(kInset + column * (Tile::side + tileColumns().spacing), kInset + row * (Tile::side + kRowSpacing),
               Tile::side, Tile::side);
}

QRect TileGrid::tileRect(const QString& id) const {
  for (qsizetype i = 0; i < items_.size(); ++i) {
    if (items_[i].id == id) return rectAt(i, columns());
  }
  return {};
}

// The result points into items_, so it holds just until the list changes. Gaps and the cut-off
// corners give null.
const TileGrid::Item* TileGrid::itemAt(QPoint point) const {
  const int n = columns();
  for (qsizetype i = 0; i < items_.size(); ++i) {
    // The whole rounded square is the hit area.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rectAt(i, n)), 12, 12);
    if (shape.contains(QPointF(point))) return &items_[i];
  }
  return nullptr;
}

std::optional<QString> TileGrid::idAt(QPoint point) const {
  const Item* item = itemAt(point);
  return item ? std::optional(item->id) : std::nullopt;
}

int TileGrid::heightForWidth(int width) const {
  const int n = tileColumns().count(width - 2 * kInset);
  // Rounds up: 5 items in 2 columns make (5 + 1) / 2 = 3 rows, with two row gaps between them.
  const auto rows = static_cast<int>((items_.size() + n - 1) / n);
  return 2 * kInset + rows * Tile::side + std::max(0, rows - 1) * kRowSpacing;
}

QSize TileGrid::sizeHint() const { return QSize(2 * kInset + Tile::side, heightForWidth(width())); }

void TileGrid::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const int n = columns();
  const QRect exposed = event->rect();
  for (qsizetype i = 0; i < items_.size(); ++i) {
    const QRect r = rectAt(i, n);
    if (r.intersects(exposed)) items_[i].tile.paint(painter, r.topLeft(), palette());
  }
}

void TileGrid::mousePressEvent(QMouseEvent* event) {
  // Cleared first, so a press on a gap or with another button can't leave an old id to drag.
  pressed_.reset();
  const Item* item = itemAt(event->position().toPoint());
  if (item == nullptr || event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = item->id;
  pressPoint_ = event->position().toPoint();
  Q_EMIT clicked(item->id);
}

void TileGrid::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_ || !(event->buttons() & Qt::LeftButton)) return;
  if ((event->position().toPoint() - pressPoint_).manhattanLength() < QApplication::startDragDistance()) return;
  // Taking the id out allows one drag per press. The item is looked up again by id because the
  // list may have been replaced since the press.
  const QString id = *std::exchange(pressed_, std::nullopt);
  const auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.id == id; });
  if (it == items_.end() || !it->movable) return;
  Q_EMIT dragStarted(id);
  auto* mime = new QMimeData;
  mime->setText(id);
  runDrag(mime);
}

// Doesn't call the base handler, which would run mousePressEvent and emit clicked a second time.
void TileGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  if (const Item* item = itemAt(event->position().toPoint()); item && event->button() == Qt::LeftButton) {
    Q_EMIT doubleClicked(item->id);
  }
}

void TileGrid::contextMenuEvent(QContextMenuEvent* event) {
  if (const Item* item = itemAt(event->pos())) Q_EMIT menuRequested(item->id, event->globalPos());
}

void TileGrid::dragEnterEvent(QDragEnterEvent* event) {
  if (!event->mimeData()->hasText()) return event->ignore();
  entered_.reset();
  event->setDropAction(Qt::MoveAction);
  event->accept();
  // Settles the answer for the entry point, and may turn the accept above into an ignore.
  dragMoveEvent(event);
}

void TileGrid::dragMoveEvent(QDragMoveEvent* event) {
  if (!event->mimeData()->hasText()) return event->ignore();
  const Item* item = itemAt(event->position().toPoint());
  const std::optional<QString> over = item && item->movable ? std::optional(item->id) : std::nullopt;
  // Emits once per tile entered, not on every move; crossing a gap resets this, so returning to
  // the same tile emits again.
  if (over != entered_) {
    entered_ = over;
    if (over) Q_EMIT dropEntered(*over);
  }
  event->setDropAction(Qt::MoveAction);
  if (over) {
    event->accept();
  } else {
    event->ignore();
  }
}

void TileGrid::dragLeaveEvent(QDragLeaveEvent*) { entered_.reset(); }

void TileGrid::dropEvent(QDropEvent* event) {
  entered_.reset();
  const Item* item = itemAt(event->position().toPoint());
  if (item == nullptr || !item->movable || !event->mimeData()->hasText()) return event->ignore();
  event->setDropAction(Qt::MoveAction);
  event->accept();
  // Carries the id of the tile dropped on; the dragged one was given by dragStarted.
  Q_EMIT dropped(item->id);
}

}  // namespace orvex::app
