/*
 * Shows the user's workplaces as tiles and edits the settings of one workplace in a separate
 * sheet. The view keeps the display order as ids in order_, and rebuild() turns these ids, the
 * selection and the stored favourites into tiles; signals of the grid lead back into selecting,
 * connecting, the menu or reordering. A power action waits in confirm_ while a message box is open
 * and goes to the model from that box's finished handler. The sheet edits its own copy of the
 * settings, with display() pushing that copy into the controls, and writes it to the store on
 * save.
 */
#include "app/desktop/workplaces_view.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/desktop/screen_parts.hpp"

namespace orvex::app {

namespace {

// Keys in the store. A renamed key no longer finds what was saved under the old name;
// kLastResource is only read in this file.
const QString kFavorites = QStringLiteral("favorites");
const QString kTileOrder = QStringLiteral("tile_order");
const QString kLastResource = QStringLiteral("last_resource");

// Each text is both the label and the value saved in the settings, so editing one here leaves a
// value saved earlier without a matching entry.
const char* const kResolutions[] = {"Автоматически", "1280 × 800",  "1280 × 1024", "1400 × 1050", "1440 × 900",
                                    "1600 × 900",    "1680 × 1050", "1920 × 1080", "1920 × 1200", "2560 × 1440"};
// Percentages; the number itself is the item data, and the percent sign is added only to the
// label.
const int kScales[] = {100, 125, 150, 175, 200};

// Shows the folder in one line, the middle shortened when it does not fit.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // The base label gets the text too, although paintEvent() draws from full_, so text() still
  // returns the whole string.
  void setFullText(const QString& text) {
    full_ = text;
    setText(text);
    setToolTip(text);
  }
  // A small fixed width instead of the width of the text, so that a long path does not ask for
  // more room.
  QSize minimumSizeHint() const override { return QSize(40, QLabel::minimumSizeHint().height()); }

 protected:
  // Replaces QLabel's own drawing. The text is shortened for the current width at every paint, so
  // a resize needs no further bookkeeping.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(palette().color(QPalette::PlaceholderText));
    p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
  }

 private:
  QString full_;
};

// Blocks in the dialog until it is closed. A cancelled dialog and an empty selection both give
// nullopt; otherwise the path is made absolute and normalised, so "/home/u/x/../docs" comes back
// as "/home/u/docs".
std::optional<QString> systemFolderChooser(QWidget* parent) {
  QFileDialog dialog(parent, QStringLiteral("Папка, которая будет видна в рабочем месте как диск"));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Выбрать"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return QDir::cleanPath(QFileInfo(dialog.selectedFiles().first()).absoluteFilePath());
}

}  // namespace

// ---- SettingsSheet

SettingsSheet::SettingsSheet(const Resource& resource, QWidget* parent, FolderChooser chooser)
    : QDialog(parent), resource_(resource), chooser_(chooser ? std::move(chooser) : systemFolderChooser) {
  setWindowModality(Qt::WindowModal);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  setWindowTitle(QStringLiteral("Настройки: ") + resource.name);
  auto* title = new QLabel(windowTitle(), this);
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  title->setWordWrap(true);  // a long workplace name takes more lines, not a wider sheet
  column->addWidget(title);
  column->addWidget(
      secondaryText(QStringLiteral("Для этого рабочего места. Действуют со следующего подключения."), this));

  auto* form = new QFormLayout;
  screen_ = new QComboBox(this);
  // The item data carries the value for the settings, but display() selects by position: the entry
  // for true must stay at index 0 and the one for false at index 1, here and in the monitors list.
  screen_->addItem(QStringLiteral("Полный экран"), true);
  screen_->addItem(QStringLiteral("Окно"), false);
  monitors_ = new QComboBox(this);
  monitors_->addItem(QStringLiteral("Все мониторы"), true);
  monitors_->addItem(QStringLiteral("Один"), false);
  resolution_ = new QComboBox(this);
  for (const char* r : kResolutions) resolution_->addItem(QString::fromUtf8(r), QString::fromUtf8(r));
  scale_ = new QComboBox(this);
  for (int s : kScales) scale_->addItem(QString::number(s) + QLatin1Char('%'), s);
  volumes_ = new QCheckBox(this);
  atStart_ = new QCheckBox(QStringLiteral("подключать вставленные до подключения"), this);
  onInsert_ = new QCheckBox(QStringLiteral("подключать, когда вставлена во время работы"), this);
  clipboard_ = new QCheckBox(this);
  form->addRow(QStringLiteral("Экран"), screen_);
  form->addRow(QStringLiteral("Мониторы"), monitors_);
  form->addRow(QStringLiteral("Разрешение"), resolution_);
  form->addRow(QStringLiteral("Масштаб"), scale_);
  form->addRow(QStringLiteral("Флешки и внешние диски компьютера"), volumes_);
  form->addRow(QString(), atStart_);
  form->addRow(QString(), onInsert_);
  auto* folderRow = new QHBoxLayout;
  folder_ = new QCheckBox(QStringLiteral("Папка с компьютера:"), this);
  auto* folderText = new ElidedLabel(this);
  folderText_ = folderText;
  // Ignored makes the layout disregard the label's preferred width; the stretch below then gives
  // it whatever the check box and the button leave.
  folderText_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  choose_ = new QPushButton(QStringLiteral("Выбрать…"), this);
  // Push buttons in a QDialog are auto-default, so Enter would press the focused one. Switching
  // that off here and on the others leaves Enter to the save button.
  choose_->setAutoDefault(false);
  folderRow->addWidget(folder_);
  folderRow->addWidget(folderText_, 1);
  folderRow->addWidget(choose_);
  form->addRow(folderRow);
  form->addRow(QStringLiteral("Буфер обмена"), clipboard_);
  column->addLayout(form);

  auto* buttons = new QHBoxLayout;
  defaults_ = new QPushButton(QStringLiteral("По умолчанию"), this);
  defaults_->setAutoDefault(false);
  cancel_ = new QPushButton(QStringLiteral("Отмена"), this);
  cancel_->setAutoDefault(false);
  save_ = new QPushButton(QStringLiteral("Сохранить"), this);
  save_->setDefault(true);
  buttons->addWidget(defaults_);
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  column->addLayout(buttons);
  // 460 wide, or wider where the texts need it (the font, the scale), so that no text is cut.
  ensurePolished();
  // Polishing comes first because the hint depends on the styled font. A hint of 430 gives 460, a
  // hint of 512 gives 512.
  setFixedWidth(std::max(460, minimumSizeHint().width()));

  // Wraps a change of s_ into a slot. It does nothing while display() is filling the controls;
  // otherwise it applies the change and shows s_ again, so that dependent controls follow, such as
  // the monitors list when the screen mode changes. The generic argument serves both the int of a
  // combo box and the bool of a check box.
  auto edit = [this](auto change) {
    return [this, change](auto value) {
      if (updating_) return;
      change(value);
      display(s_);
    };
  };
  // activated comes only from the user's choice, not from setCurrentIndex(), so display() does not
  // trigger these handlers.
  connect(screen_, &QComboBox::activated, this, edit([this](int i) { s_.fullscreen = screen_->itemData(i).toBool(); }));
  connect(monitors_, &QComboBox::activated, this,
          edit([this](int i) { s_.allMonitors = monitors_->itemData(i).toBool(); }));
  connect(resolution_, &QComboBox::activated, this,
          edit([this](int i) { s_.resolution = resolution_->itemData(i).toString(); }));
  connect(scale_, &QComboBox::activated, this, edit([this](int i) { s_.scale = scale_->itemData(i).toInt(); }));
  // toggled, unlike activated, also fires when display() calls setChecked(); here the updating_
  // check in the wrapper is what keeps filling the controls from counting as an edit.
  connect(volumes_, &QCheckBox::toggled, this, edit([this](bool on) { s_.shareVolumes = on; }));
  connect(atStart_, &QCheckBox::toggled, this, edit([this](bool on) { s_.volumesAtStart = on; }));
  connect(onInsert_, &QCheckBox::toggled, this, edit([this](bool on) { s_.volumesOnInsert = on; }));
  connect(clipboard_, &QCheckBox::toggled, this, edit([this](bool on) { s_.clipboard = on; }));
  // Ticking the box opens the chooser at once. If it is cancelled with no folder set,
  // s_.shareFolder stays empty and display() takes the tick off again. Unticking forgets the path,
  // so the next tick asks anew.
  connect(folder_, &QCheckBox::toggled, this, [this](bool on) {
    if (updating_) return;
    if (on) {
      chooseFolder();
    } else {
      s_.shareFolder.clear();
    }
    display(s_);
  });
  // Cancelling keeps the previous folder. Choosing one also ticks the check box, since display()
  // derives the tick from the path.
  connect(choose_, &QPushButton::clicked, this, [this] {
    chooseFolder();
    display(s_);
  });
  // Takes effect at once: the stored settings are reset and the sheet closes, dropping the edits
  // made in it.
  connect(defaults_, &QPushButton::clicked, this, [this] {
    Store::shared().resetSettings(resource_.id);
    accept();
  });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Writes the whole of s_, including fields whose controls are disabled or show no choice.
  connect(save_, &QPushButton::clicked, this, [this] {
    Store::shared().save(s_, resource_.id);
    accept();
  });
  load();
}

void SettingsSheet::load() {
  s_ = Store::shared().settings(resource_.id);
  display(s_);
}

void SettingsSheet::display(const WorkplaceSettings& s) {
  // setChecked() emits toggled synchronously, and the argument is usually s_ itself. Without this
  // flag the handlers would run halfway through, and opening the sheet for a workplace that
  // already has a folder would bring up the folder chooser.
  updating_ = true;
  screen_->setCurrentIndex(s.fullscreen ? 0 : 1);
  monitors_->setCurrentIndex(s.allMonitors ? 0 : 1);
  // Only the control is disabled in window mode; the choice stays in the settings and applies
  // again when full screen returns.
  monitors_->setEnabled(s.fullscreen);
  // A stored value outside the lists shows no choice and is kept as it is.
  resolution_->setCurrentIndex(resolution_->findData(s.resolution));
  // For a stored 110, findData() gives -1 and the box goes blank, while s_.scale remains 110 until
  // the user picks an entry.
  scale_->setCurrentIndex(scale_->findData(s.scale));
  volumes_->setChecked(s.shareVolumes);
  atStart_->setChecked(s.volumesAtStart);
  onInsert_->setChecked(s.volumesOnInsert);
  atStart_->setEnabled(s.shareVolumes);
  onInsert_->setEnabled(s.shareVolumes);
  // There is no separate on/off setting for the folder: a non-empty path means it is shared.
  folder_->setChecked(!s.shareFolder.isEmpty());
  QString shown = s.shareFolder;
  // Works on a copy for display; the settings keep the full path.
  shown.replace(QDir::homePath(), QStringLiteral("~"));
  static_cast<ElidedLabel*>(folderText_)->setFullText(s.shareFolder.isEmpty() ? QStringLiteral("не выбрана") : shown);
  clipboard_->setChecked(s.clipboard);
  updating_ = false;
}

// Changes s_ only when a folder was chosen and does not refresh the controls; both handlers call
// display() afterwards.
void SettingsSheet::chooseFolder() {
  if (std::optional<QString> folder = chooser_(this)) s_.shareFolder = *folder;
}

// ---- WorkplacesView

QString WorkplacesView::PendingAction::title() const {
  // Anything other than "restart" and "reset" gets the sign-out question.
  if (action == QStringLiteral("restart"))
    return QStringLiteral("Перезагрузить «") + resource.name + QStringLiteral("»?");
  if (action == QStringLiteral("reset")) return QStringLiteral("Сбросить «") + resource.name + QStringLiteral("»?");
  return QStringLiteral("Выйти из Windows на «") + resource.name + QStringLiteral("»?");
}

WorkplacesView::WorkplacesView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), store_(Store::shared()) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  auto* header = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  auto* title = new QLabel(QStringLiteral("Рабочие места"), this);
  QFont font = title->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() + 2);
  title->setFont(font);
  titles->addWidget(title);
  serverLabel_ = secondaryText(QString(), this);
  titles->addWidget(serverLabel_);
  header->addLayout(titles);
  header->addStretch(1);
  auto iconFor = [](const char* symbol) { return symbolIcon(QString::fromLatin1(symbol)); };
  refresh_ = new QPushButton(iconFor("arrow.clockwise"), QStringLiteral("Обновить"), this);
  refresh_->setAutoDefault(false);
  signOut_ = new QPushButton(iconFor("rectangle.portrait.and.arrow.right"), QStringLiteral("Выйти"), this);
  signOut_->setAutoDefault(false);
  header->addWidget(refresh_);
  header->addWidget(signOut_);
  column->addLayout(header);
  column->addWidget(secondaryText(QStringLiteral("Дважды щёлкните рабочее место или выберите и нажмите «Подключиться». "
                                                 "Порядок меняется перетаскиванием."),
                                  this));
  const TileListParts list = addTileListWithConnect(column, this, [this] { connectSelected(); });
  grid_ = list.grid;
  connect_ = list.connect;

  QObject::connect(refresh_, &QPushButton::clicked, &model_, &AppModel::refresh);
  QObject::connect(signOut_, &QPushButton::clicked, &model_, &AppModel::signOut);
  QObject::connect(connect_, &QPushButton::clicked, this, &WorkplacesView::connectSelected);
  QObject::connect(grid_, &TileGrid::clicked, this, &WorkplacesView::select);
  // Connects the tile that was double-clicked, whatever is selected; an id that is no longer among
  // the tiles does nothing.
  QObject::connect(grid_, &TileGrid::doubleClicked, this, [this](const QString& id) {
    for (const Resource& r : tiles()) {
      if (r.id == id) return model_.connect(r);
    }
  });
  // popup() returns at once, so the menu cannot be deleted here and deletes itself when it closes.
  QObject::connect(grid_, &TileGrid::menuRequested, this, [this](const QString& id, QPoint global) {
    for (const Resource& r : tiles()) {
      if (r.id != id) continue;
      QMenu* m = menu(r, this);
      m->setAttribute(Qt::WA_DeleteOnClose);
      m->popup(global);
      return;
    }
  });
  QObject::connect(grid_, &TileGrid::dragStarted, this, [this](const QString& id) { dragging_ = id; });
  // While the drag hovers, the drop helper works directly on order_ and dragging_ but gets no save
  // callback. The grid is rebuilt afterwards to show order_ as it now stands.
  QObject::connect(grid_, &TileGrid::dropEntered, this, [this](const QString& id) {
    ReorderDrop{id, &order_, &dragging_, nullptr}.dropEntered();
    rebuild();
  });
  // The drop, unlike the hovering, hands over a callback that stores order_ under the tile order
  // key.
  QObject::connect(grid_, &TileGrid::dropped, this, [this](const QString& id) {
    ReorderDrop{id, &order_, &dragging_, [this] { store_.setStringArray(order_, kTileOrder); }}.performDrop();
  });
  // A new resource list can invalidate both the order and the selection, so it needs arrange(); a
  // server change affects only what rebuild() draws.
  QObject::connect(&model_, &AppModel::resourcesChanged, this, &WorkplacesView::arrange);
  QObject::connect(&model_, &AppModel::serverChanged, this, &WorkplacesView::rebuild);
  // After a store change: from the event loop, once the write that followed the notice is done.
  QObject::connect(&store_, &Store::changed, this, [this] { QTimer::singleShot(0, this, &WorkplacesView::arrange); });
  // order_ is still empty, so this gives an empty grid, the server label and a disabled connect
  // button. The tiles come with arrange(), on the first show or on a model signal.
  rebuild();
}

void WorkplacesView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for instance when a minimised window is
  // restored, and need no new arrangement.
  if (!event->spontaneous()) arrange();
}

// Looks up each id of order_ in the model and skips those no longer there, so the result may be
// shorter than order_. With order_ b, x, a and resources a, b it gives b, a.
QList<Resource> WorkplacesView::tiles() const {
  QList<Resource> list;
  for (const QString& id : order_) {
    for (const Resource& r : model_.resources()) {
      if (r.id == id) {
        list.append(r);
        break;
      }
    }
  }
  return list;
}

bool WorkplacesView::favorite(const QString& id) const { return store_.stringArray(kFavorites).contains(id); }

// Takes the order from the store, then repairs the selection: a selected id that is still present
// stays, otherwise the last used workplace is taken, otherwise the first, and an empty list gives
// an empty selection. With tiles a, b, a selection of c and last used b, the result is b. The
// initially empty selection takes the same path.
void WorkplacesView::arrange() {
  order_.clear();
  for (const Resource& r : store_.ordered(model_.resources())) order_.append(r.id);
  if (!order_.contains(selected_)) {
    const QString last = store_.defaults().string(kLastResource).value_or(QString());
    if (order_.contains(last)) {
      selected_ = last;
    } else {
      selected_ = order_.isEmpty() ? QString() : order_.first();
    }
  }
  rebuild();
}

// Recreates the tiles from the current state without changing the order or the selection. Code
// that changes order_ or selected_ has to call it for the change to be seen.
void WorkplacesView::rebuild() {
  serverLabel_->setText(model_.server() ? QStringLiteral("Сервер ") + model_.server()->name : QString());
  // Read once before the loop rather than through favorite() for each tile.
  const QStringList favorites = store_.stringArray(kFavorites);
  QList<TileGrid::Item> items;
  for (const Resource& r : tiles()) {
    // The id's prefix alone tells a pool from a single machine and decides the caption, the symbol
    // and its colour.
    const bool pool = r.id.startsWith(QStringLiteral("pool:"));
    Tile tile{r.name,
              pool ? QStringLiteral("пул") : QString(),
              pool ? QStringLiteral("square.stack.3d.up.fill") : QStringLiteral("desktopcomputer"),
              pool ? QColor(0xff, 0x9f, 0x0a) : palette().color(QPalette::WindowText),
              favorites.contains(r.id) ? std::optional(QStringLiteral("★")) : std::nullopt,
              selected_ == r.id};
    items.append({r.id, tile, true});
  }
  grid_->setItems(items);
  connect_->setEnabled(!selected_.isEmpty());
}

// The highlight is part of the tile data, so a new selection means new items for the grid.
void WorkplacesView::select(const QString& id) {
  selected_ = id;
  rebuild();
}

// Searches the model's current list, so a selection that has vanished from it connects nothing.
void WorkplacesView::connectSelected() {
  for (const Resource& r : model_.resources()) {
    if (r.id == selected_) return model_.connect(r);
  }
}

// The handlers capture the resource by value, so the menu keeps working if the model's list
// changes while it is open.
QMenu* WorkplacesView::menu(const Resource& resource, QWidget* parent) {
  auto* m = new QMenu(parent);
  QObject::connect(m->addAction(QStringLiteral("Подключиться")), &QAction::triggered, this,
                   [this, resource] { model_.connect(resource); });
  const std::pair<const char*, const char*> actions[] = {
      {"Выйти из Windows", "logoff"}, {"Перезагрузить", "restart"}, {"Сбросить", "reset"}};
  for (const auto& [label, action] : actions) {
    QAction* item = m->addAction(QString::fromUtf8(label));
    // Signing out is open to everyone; restart and reset need canPower.
    item->setEnabled(QLatin1String(action) == QLatin1String("logoff") || resource.canPower);
    // Picking an item sends nothing to the model yet; it only opens the confirmation through
    // setConfirm().
    QObject::connect(item, &QAction::triggered, this, [this, resource, action = QString::fromLatin1(action)] {
      setConfirm(PendingAction{QUuid::createUuid(), action, resource});
    });
  }
  m->addSeparator();
  QObject::connect(
      m->addAction(favorite(resource.id) ? QStringLiteral("Убрать из избранного") : QStringLiteral("В избранное")),
      &QAction::triggered, this, [this, resource] { toggleFavorite(resource); });
  m->addSeparator();
  QObject::connect(m->addAction(QStringLiteral("Настройки…")), &QAction::triggered, this,
                   [this, resource] { setSettingsFor(resource); });
  return m;
}

// Removing first and appending only if the id was absent also clears duplicates. Toggling a in a,
// b gives b; toggling it again gives b, a. The star is not redrawn here but through the store's
// changed signal.
void WorkplacesView::toggleFavorite(const Resource& resource) {
  const QStringList before = store_.stringArray(kFavorites);
  QStringList after = before;
  after.removeAll(resource.id);
  if (!before.contains(resource.id)) after.append(resource.id);
  store_.setStringArray(after, kFavorites);
  store_.notifyChanged();
}

void WorkplacesView::setConfirm(std::optional<PendingAction> pending) {
  if (confirmBox_) {
    // Disconnected before it is closed, so that the old box's finished handler cannot run and take
    // the pending action.
    confirmBox_->disconnect(this);
    confirmBox_->close();
  }
  confirm_ = std::move(pending);
  if (!confirm_) return;
  // Refers into confirm_, so it is valid only until confirm_ is cleared or replaced.
  const QString& action = confirm_->action;
  const bool restart = action == QStringLiteral("restart");
  const bool reset = action == QStringLiteral("reset");
  auto* box = new QMessageBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setText(confirm_->title());
  box->setWindowTitle(box->text());
  box->setInformativeText(
      restart ? QStringLiteral("Несохранённые данные в открытых программах пропадут.")
      : reset ? QStringLiteral("Это как нажать кнопку Reset: машина перезапустится сразу, несохранённое пропадёт.")
              : QStringLiteral("Все программы в сеансе будут закрыты."));
  QPushButton* go = box->addButton(restart ? QStringLiteral("Перезагрузить")
                                   : reset ? QStringLiteral("Сбросить")
                                           : QStringLiteral("Выйти"),
                                   QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
  // Enter cancels, so a power action needs a deliberate click.
  box->setDefaultButton(cancel);
  // Runs for every way of closing the box. confirm_ is emptied before the model is called, so one
  // confirmation acts at most once, and cancelling simply drops the action.
  QObject::connect(box, &QMessageBox::finished, this, [this, box, go] {
    std::optional<PendingAction> pending = std::exchange(confirm_, std::nullopt);
    if (box->clickedButton() == go && pending) model_.action(pending->action, pending->resource);
  });
  confirmBox_ = box;
  // Returns at once; the answer arrives in the handler above.
  box->open();
}

void WorkplacesView::setSettingsFor(std::optional<Resource> resource) {
  if (sheet_) {
    // Without this, closing the old sheet would run its finished handler. Edits not yet saved in
    // that sheet are lost.
    sheet_->disconnect(this);
    sheet_->close();
  }
  settingsFor_ = std::move(resource);
  if (!settingsFor_) return;
  // The sheet gets its own copy of folderChooser, so setting the member later affects only sheets
  // opened after that.
  sheet_ = new SettingsSheet(*settingsFor_, this, folderChooser);
  sheet_->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(sheet_, &QDialog::finished, this, [this] { settingsFor_.reset(); });
  sheet_->open();
}

}  // namespace orvex::app
