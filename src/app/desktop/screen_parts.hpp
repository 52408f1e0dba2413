// Pieces the servers and workplaces screens share.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>

#include "app/desktop/tile_grid.hpp"

namespace orvex::app {

// A wrapped, dimmed explanation line.
QLabel* secondaryText(const QString& text, QWidget* parent);

struct TileListParts {
  TileGrid* grid;
  QPushButton* connect;
};

// The scrolling tile grid with the "Подключиться" button under it, added to `column`; Return and
// Enter anywhere in `owner` run `onConnect` while the button is enabled.
TileListParts addTileListWithConnect(QVBoxLayout* column, QWidget* owner, std::function<void()> onConnect);

}  // namespace orvex::app
