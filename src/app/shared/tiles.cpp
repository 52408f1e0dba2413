/*
 * Draws the square tiles with QPainter, computes how many columns fit a width, and reorders a list
 * of ids while a drag is under way. Tile::paint works down the tile, carrying a y position past
 * the symbol, the wrapped title and the optional subtitle, then lays the outline and badge on top.
 * The symbol is a tinted theme icon when symbolIcon finds one, and otherwise the shapes of
 * drawSymbol. ReorderDrop works on its owner's list and drag state through pointers: the order
 * changes as tiles are entered, so the drop itself only ends the drag.
 */
#include "app/shared/tiles.hpp"

#include <QFontMetrics>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QTextLayout>
#include <algorithm>

namespace orvex::app {

namespace {

// The frame is the height the layout reserves for the symbol; the symbol itself is smaller and
// sits centred in it, (56 - 44) / 2 = 6 pixels from the frame's top.
constexpr int kSymbolFrame = 56;
constexpr int kSymbolSize = 44;
constexpr int kSpacing = 6;
// Kept free at the left and right of the texts, leaving them 150 - 2 * 8 = 134 pixels, and at the
// top and right of the badge.
constexpr int kInset = 8;

QFont sized(int pixels, QFont::Weight weight) {
  QFont font;
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

// At most two lines; what does not fit ends the second line with an ellipsis.
QStringList titleLines(const QString& text, const QFont& font, int width) {
  QStringList lines;
  QTextLayout layout(text, font);
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // A line has no length until its width is set, so this must come before textLength() below and
    // before the next createLine(), which continues where this line ended.
    line.setLineWidth(width);
    if (lines.size() == 1) {
      // The second line takes all the remaining text, not just what the layout would put there, so
      // the ellipsis appears exactly when a third line would be needed. simplified() turns line
      // breaks in that rest into spaces.
      lines << QFontMetrics(font).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
      break;
    }
    lines << text.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines;
}

// A drawn stand-in for the symbols the theme lacks.
void drawSymbol(QPainter& p, const QString& symbol, const QRectF& box, const QColor& tint) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(tint);
  const QPointF c = box.center();
  // Every measure below is a fraction of the box width, so the shapes scale with the box. The box
  // is expected to be square.
  const double s = box.width();
  if (symbol == QStringLiteral("cloud.fill")) {
    p.drawEllipse(QPointF(c.x() - s * 0.18, c.y() + s * 0.06), s * 0.22, s * 0.18);
    p.drawEllipse(QPointF(c.x() + s * 0.05, c.y() - s * 0.06), s * 0.26, s * 0.24);
    p.drawEllipse(QPointF(c.x() + s * 0.25, c.y() + s * 0.08), s * 0.18, s * 0.16);
    p.drawRoundedRect(QRectF(c.x() - s * 0.38, c.y() + s * 0.02, s * 0.76, s * 0.22), s * 0.1, s * 0.1);
  } else if (symbol == QStringLiteral("plus.circle")) {
    QPen pen(tint, s * 0.07);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, s * 0.4, s * 0.4);
    p.drawLine(QPointF(c.x() - s * 0.2, c.y()), QPointF(c.x() + s * 0.2, c.y()));
    p.drawLine(QPointF(c.x(), c.y() - s * 0.2), QPointF(c.x(), c.y() + s * 0.2));
  } else if (symbol == QStringLiteral("square.stack.3d.up.fill")) {
    // Back to front: i = 2 is the highest layer with alpha 0.4, and i = 0 the lowest, opaque and
    // drawn last so that it covers the others where they overlap.
    for (int i = 2; i >= 0; --i) {
      QColor layer = tint;
      layer.setAlphaF(1.0 - i * 0.3);
      p.setBrush(layer);
      const double y = c.y() + s * 0.18 - i * s * 0.16;
      QPolygonF rhomb{QPointF(c.x(), y - s * 0.14), QPointF(c.x() + s * 0.4, y), QPointF(c.x(), y + s * 0.14),
                      QPointF(c.x() - s * 0.4, y)};
      p.drawPolygon(rhomb);
    }
  } else {
    // desktopcomputer and anything else: a screen on a stand.
    p.drawRoundedRect(QRectF(c.x() - s * 0.42, c.y() - s * 0.34, s * 0.84, s * 0.54), s * 0.06, s * 0.06);
    p.drawRect(QRectF(c.x() - s * 0.06, c.y() + s * 0.2, s * 0.12, s * 0.12));
    p.drawRoundedRect(QRectF(c.x() - s * 0.22, c.y() + s * 0.3, s * 0.44, s * 0.06), s * 0.03, s * 0.03);
  }
  p.restore();
}

}  // namespace

// A name outside the table, or one the current theme does not carry, gives a null icon, which
// sends Tile::paint to drawSymbol. A new symbol therefore needs an entry here for a theme icon and
// a branch there for a shape other than the screen.
QIcon symbolIcon(const QString& symbol) {
  static const QHash<QString, QString> names{
      {QStringLiteral("cloud.fill"), QStringLiteral("network-server")},
      {QStringLiteral("plus.circle"), QStringLiteral("list-add")},
      {QStringLiteral("desktopcomputer"), QStringLiteral("computer")},
      {QStringLiteral("square.stack.3d.up.fill"), QStringLiteral("view-grid")},
      {QStringLiteral("arrow.clockwise"), QStringLiteral("view-refresh")},
      {QStringLiteral("rectangle.portrait.and.arrow.right"), QStringLiteral("system-log-out")},
      {QStringLiteral("touchid"), QStringLiteral("auth-fingerprint")},
  };
  const QString name = names.value(symbol);
  if (name.isEmpty() || !QIcon::hasThemeIcon(name)) return {};
  return QIcon::fromTheme(name);
}

void Tile::paint(QPainter& p, QPoint at, const QPalette& palette) const {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF square(at, QSizeF(side, side));
  QPainterPath shape;
  // Half of the 3 pixel outline falls outside the path, so the inset of 1.5 puts its outer edge
  // right on the square's border.
  shape.addRoundedRect(square.adjusted(1.5, 1.5, -1.5, -1.5), 12, 12);
  QColor fill(Qt::gray);
  fill.setAlphaF(0.16);
  p.fillPath(shape, fill);

  const QFont titleFont = sized(13, QFont::DemiBold);
  const QFont subtitleFont = sized(11, QFont::Normal);
  const int textWidth = side - 2 * kInset;
  const QStringList lines = titleLines(title, titleFont, textWidth);
  const QFontMetrics tm(titleFont);
  const QFontMetrics sm(subtitleFont);
  const int titleHeight = static_cast<int>(lines.size()) * tm.height();
  const bool hasSubtitle = !subtitle.isEmpty();
  // Spacer, symbol, title, [subtitle], spacer: the spacers share what is left, at least 14 and 8.
  const int items = hasSubtitle ? 5 : 4;
  // One gap lies between each pair of neighbours, spacers included. With line heights of 16 and
  // 14, a two-line title and a subtitle need 56 + 32 + 14 + 4 * 6 = 126, which leaves 24 free.
  const int content = kSymbolFrame + titleHeight + (hasSubtitle ? sm.height() : 0) + (items - 1) * kSpacing;
  const int free = side - content;
  // The minimums 14 and 8 differ by 6, so the upper spacer gets half the free space plus 3 and the
  // lower one half minus 3: 24 free gives 15 and 9. Below 22 free the top stays at 14 and the
  // content moves towards the lower edge.
  const int top = std::max(14, free / 2 + 3);
  double y = square.top() + top + kSpacing;

  const QRectF symbolBox(square.center().x() - kSymbolSize / 2.0, y + (kSymbolFrame - kSymbolSize) / 2.0, kSymbolSize,
                         kSymbolSize);
  const QIcon icon = symbolIcon(symbol);
  if (!icon.isNull()) {
    QPixmap pixmap = icon.pixmap(kSymbolSize, kSymbolSize);
    {
      QPainter tinting(&pixmap);
      // SourceIn keeps the icon's alpha and replaces its colours with the tint. The inner block
      // ends this painter before the pixmap is drawn with the outer one.
      tinting.setCompositionMode(QPainter::CompositionMode_SourceIn);
      tinting.fillRect(pixmap.rect(), tint);
    }
    p.drawPixmap(symbolBox.toRect(), pixmap);
  } else {
    drawSymbol(p, symbol, symbolBox, tint);
  }
  y += kSymbolFrame + kSpacing;

  p.setFont(titleFont);
  p.setPen(palette.color(QPalette::WindowText));
  for (const QString& line : lines) {
    p.drawText(QRectF(square.left() + kInset, y, textWidth, tm.height()), Qt::AlignHCenter | Qt::AlignVCenter, line);
    y += tm.height();
  }
  if (hasSubtitle) {
    y += kSpacing;
    p.setFont(subtitleFont);
    // The subtitle is cut in the middle, unlike the title, so both its beginning and its end stay
    // readable.
    p.setPen(palette.color(QPalette::Disabled, QPalette::WindowText));
    p.drawText(QRectF(square.left() + kInset, y, textWidth, sm.height()), Qt::AlignHCenter | Qt::AlignVCenter,
               sm.elidedText(subtitle, Qt::ElideMiddle, textWidth));
  }

  // The outline lies over the tile and never moves or resizes it.
  p.strokePath(shape, QPen(selected ? palette.color(QPalette::Highlight) : QColor(Qt::transparent), 3));
  // The badge is measured first and anchored at the right, so a longer one grows to the left; it
  // is neither wrapped nor elided.
  if (badge) {
    const QFont badgeFont = sized(15, QFont::Normal);
    p.setFont(badgeFont);
    p.setPen(QColor(Qt::yellow).darker(110));
    const QFontMetrics bm(badgeFont);
    const int w = bm.horizontalAdvance(*badge);
    p.drawText(QRectF(square.right() - kInset - w, square.top() + kInset, w, bm.height()), Qt::AlignCenter, *badge);
  }
  p.restore();
}

// Adding one spacing to the width makes each column cost 164: 478 gives 492 / 164 = 3 columns, 477
// gives 2. A width too small for one column still yields 1.
int TileColumns::count(int width) const {
  // n columns need n * 150 + (n - 1) * 14.
  return std::max(1, (width + spacing) / (maximum + spacing));
}

const TileColumns& tileColumns() {
  static const TileColumns columns;
  return columns;
}

// Does nothing without a list, without a drag, over the dragged tile itself, or when either id is
// not in the list. Ids must be unique, since indexOf finds the first match.
void ReorderDrop::dropEntered() const {
  if (order == nullptr || dragging == nullptr || !dragging->has_value() || **dragging == target) return;
  const qsizetype from = order->indexOf(**dragging);
  const qsizetype to = order->indexOf(target);
  if (from < 0 || to < 0) return;
  // The dragged id ends up at the target's old index and those between shift by one: in a, b, c,
  // d, dragging a onto c gives b, c, a, d, and dragging d onto b gives a, d, b, c.
  order->move(from, to);
}

bool ReorderDrop::performDrop() const {
  // Cleared before onDone, so that the owner's callback already sees no drag in progress.
  if (dragging != nullptr) dragging->reset();
  if (onDone) onDone();
  return true;
}

}  // namespace orvex::app
