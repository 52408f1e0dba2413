/*
 * Builds the widgets common to the two selection screens: a dimmed label, and a scrolling grid
 * with a button below it and keys that act like that button.
 */
#include "app/desktop/screen_parts.hpp"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QShortcut>

namespace orvex::app {

QLabel* secondaryText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

TileListParts addTileListWithConnect(QVBoxLayout* column, QWidget* owner, std::function<void()> onConnect) {
  auto* scroll = new QScrollArea(owner);
  // Lets the grid take the width of the scroll area.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* grid = new TileGrid(scroll);
  scroll->setWidget(grid);
  column->addWidget(scroll, 1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* connect = new QPushButton(QStringLiteral("Подключиться"), owner);
  connect->setDefault(true);
  row->addWidget(connect);
  column->addLayout(row);
  // Return and the keypad's Enter are different keys to Qt, so each gets a shortcut. The button's
  // state is read at the moment of the key press.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), owner);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(shortcut, &QShortcut::activated, owner, [connect, onConnect] {
      if (connect->isEnabled()) onConnect();
    });
  }
  // The button's own click is not connected here; the caller does that through the returned parts.
  return {grid, connect};
}

}  // namespace orvex::app
