/*
 * Shows saved servers as tiles and runs the dialogs that add, edit, delete and sign in to them.
 * ServersView keeps its own address order and selection and rebuilds the whole grid from them and
 * the Store whenever either changes. The editor only validates input and hands a Server to a
 * callback, which writes it to the Store; the Store's change signal then brings the order up to
 * date. Choosing a server goes to AppModel, and its loginForChanged signal opens or closes the
 * LoginSheet. The dialogs open without blocking, so results arrive through signals and callbacks,
 * and an old dialog is disconnected before it is closed.
 */
#include "app/desktop/servers_view.hpp"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/desktop/screen_parts.hpp"
#include "app/shared/saved_passwords.hpp"

namespace orvex::app {

namespace {

const QString kLastServer = QStringLiteral("last_server");

// growth is added to the widget's default point size, so a 13-point font becomes 15 with the
// default of 2.
QLabel* headline(const QString& text, QWidget* parent, int growth = 2) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() + growth);
  label->setFont(font);
  return label;
}

// Starts hidden, so it takes no room in the layout and error() reports an empty string until
// showError() is given text.
QLabel* errorLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, Qt::red);
  label->setPalette(p);
  label->hide();
  return label;
}

// Empty text hides the label, so clearing an error and showing one go through the same call.
void showError(QLabel* label, const QString& text) {
  label->setText(text);
  label->setVisible(!text.isEmpty());
}

// Spaces and tabs only: a line break stays and is refused with the other spaces.
QString trimmedBlanks(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

// Strips slashes at both ends only: "//host/a/" becomes "host/a", and a string made only of
// slashes becomes empty.
QString trimmedSlashes(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && text[begin] == QLatin1Char('/')) ++begin;
  while (end > begin && text[end - 1] == QLatin1Char('/')) --end;
  return text.mid(begin, end - begin);
}

}  // namespace

// ---- ServerEditor

ServerEditor::ServerEditor(std::optional<Server> original, std::function<void(const Server&)> onSave, QWidget* parent)
    : QDialog(parent), original_(std::move(original)), onSave_(std::move(onSave)) {
  setWindowModality(Qt::WindowModal);
  setFixedWidth(420);
  const QString example = QString::fromLatin1(kExampleBroker);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  const QString title = original_ ? QStringLiteral("Изменить сервер «") + original_->name + QStringLiteral("»")
                                  : QStringLiteral("Добавить сервер");
  setWindowTitle(title);
  column->addWidget(headline(title, this, 1));
  column->addWidget(secondaryText(QStringLiteral("Адрес выдаёт администратор, например ") + example +
                                      QStringLiteral(". Название — как плитка будет подписана, можно не заполнять."),
                                  this));
  auto* form = new QFormLayout;
  address_ = new QLineEdit(this);
  address_->setPlaceholderText(example);
  name_ = new QLineEdit(this);
  name_->setPlaceholderText(QStringLiteral("как адрес"));
  form->addRow(QStringLiteral("Адрес"), address_);
  form->addRow(QStringLiteral("Название"), name_);
  column->addLayout(form);
  error_ = errorLabel(this);
  column->addWidget(error_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
  cancel->setAutoDefault(false);
  confirm_ = new QPushButton(original_ ? QStringLiteral("Сохранить") : QStringLiteral("Добавить"), this);
  // Enter in either field triggers this button, while Cancel has auto-default turned off so that
  // it cannot take over that role.
  confirm_->setDefault(true);
  row->addWidget(cancel);
  row->addWidget(confirm_);
  column->addLayout(row);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(confirm_, &QPushButton::clicked, this, &ServerEditor::save);

  if (original_) {
    address_->setText(original_->address);
    // A name equal to the address is left blank, since save() fills a blank name from the address.
    // If the user then changes only the address, the name follows it instead of keeping the old
    // one.
    if (original_->name != original_->address) name_->setText(original_->name);
  }
}

// isHidden() reflects the label's own hidden flag, so the answer is right even while the dialog
// itself is not on screen.
QString ServerEditor::error() const { return error_->isHidden() ? QString() : error_->text(); }

// Validates, then passes the result to onSave_ and closes. Each refusal returns early with the
// dialog still open and the typed text kept.
void ServerEditor::save() {
  const QString example = QString::fromLatin1(kExampleBroker);
  // Blanks go first so that slashes behind them are reached: " /host/ " becomes "/host/" and then
  // "host". In the other order the slashes would stay.
  const QString address = trimmedSlashes(trimmedBlanks(address_->text()));
  if (address.isEmpty() || address.contains(QLatin1Char(' '))) {
    return showError(error_,
                     QStringLiteral("Нужен адрес сервера без пробелов, например ") + example + QLatin1Char('.'));
  }
  for (const Server& saved : Store::shared().servers()) {
    const bool sameAddress = saved.address.toLower() == address.toLower();
    // Addresses are compared without case, but the entry being edited is recognised by its exact
    // saved address. Editing "Host" into "host" is therefore allowed, while adding "host" next to
    // a saved "Host" is refused.
    if (sameAddress && (!original_ || saved.address != original_->address)) {
      return showError(error_, QStringLiteral("Сервер ") + address + QStringLiteral(" уже есть в списке."));
    }
  }
  QString name = name_->text().trimmed();
  if (name.isEmpty()) name = address;
  // The login is not editable here, so it is carried over from the original; otherwise renaming a
  // server would lose it.
  const Server server{name, address, original_ ? original_->login : QString(), std::nullopt};
  if (onSave_) onSave_(server);
  accept();
}

// ---- LoginSheet

LoginSheet::LoginSheet(const Server& server, AppModel& model, QWidget* parent)
    : QDialog(parent), server_(server), model_(&model) {
  setWindowModality(Qt::WindowModal);
  setFixedWidth(380);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  setWindowTitle(QStringLiteral("Вход: ") + server.name);
  column->addWidget(headline(windowTitle(), this, 1));
  if (server.name != server.address) column->addWidget(secondaryText(QStringLiteral("Сервер ") + server.address, this));
  auto* form = new QFormLayout;
  login_ = new QLineEdit(this);
  login_->setPlaceholderText(QStringLiteral("логин@организация"));
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("Логин"), login_);
  form->addRow(QStringLiteral("Пароль"), password_);
  column->addLayout(form);
  error_ = errorLabel(this);
  column->addWidget(error_);
  auto* row = new QHBoxLayout;
  spinner_ = new QProgressBar(this);
  // An equal minimum and maximum turns the bar into a busy indicator with no percentage.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setMaximumWidth(60);
  spinner_->hide();
  row->addWidget(spinner_);
  unlock_ = new QPushButton(this);
  unlock_->setAutoDefault(false);
  unlock_->setIcon(symbolIcon(QStringLiteral("touchid")));
  unlock_->hide();
  row->addWidget(unlock_);
  row->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
  cancel->setAutoDefault(false);
  signIn_ = new QPushButton(QStringLiteral("Войти"), this);
  signIn_->setDefault(true);
  row->addWidget(cancel);
  row->addWidget(signIn_);
  column->addLayout(row);

  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(signIn_, &QPushButton::clicked, this, &LoginSheet::submit);
  connect(unlock_, &QPushButton::clicked, this, &LoginSheet::unlock);
  connect(login_, &QLineEdit::textChanged, this, &LoginSheet::updateButtons);
  connect(password_, &QLineEdit::textChanged, this, &LoginSheet::updateButtons);
  connect(&model, &AppModel::biometryOfferChanged, this, &LoginSheet::showOffer);
  updateButtons();
}

// Uses the label's own hidden flag, as in ServerEditor, so it does not depend on the sheet being
// visible.
QString LoginSheet::error() const { return error_->isHidden() ? QString() : error_->text(); }

void LoginSheet::setError(const QString& text) { showError(error_, text); }

// The flag must be set before updateButtons(), which reads it to disable both sign-in buttons
// during an attempt.
void LoginSheet::setWorking(bool working) {
  working_ = working;
  spinner_->setVisible(working);
  updateButtons();
}

// Derives the button states from working_, biometry_ and the two fields. Call it after changing
// working_ or biometry_; edits to the fields reach it through textChanged.
void LoginSheet::updateButtons() {
  signIn_->setEnabled(!working_ && !login_->text().isEmpty() && !password_->text().isEmpty());
  unlock_->setVisible(biometry_.has_value());
  unlock_->setEnabled(!working_);
  if (biometry_) unlock_->setText(QStringLiteral("Войти по ") + *biometry_);
}

void LoginSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Runs the setup once, on the first show made by the program. Later shows and those coming from
  // the window system, such as restoring a minimised window, must not overwrite typed text or
  // prompt again.
  if (event->spontaneous() || std::exchange(appeared_, true)) return;
  login_->setText(server_.login);
  (login_->text().isEmpty() ? login_ : password_)->setFocus();
  const std::optional<QString> name = SavedPasswords::biometryName();
  // The saved password is looked up by address and login, so the login field has to be filled
  // before this check. The button appears only when biometry has a name and a password is stored,
  // and then the prompt starts at once.
  if (name && SavedPasswords::has(server_.address, login_->text())) {
    biometry_ = name;
    updateButtons();
    unlock();
  }
}

// Reached from the button and from unlock(), so it repeats the conditions that updateButtons()
// uses to enable the button.
void LoginSheet::submit() {
  if (working_ || !model_ || login_->text().isEmpty() || password_->text().isEmpty()) return;
  setWorking(true);
  setError(QString());
  // The login of this attempt: the field stays editable while it runs.
  const QString attempt = login_->text();
  // The sheet can be closed and deleted before the answer comes, hence the QPointer. An empty
  // failure means success, and the sheet does not close itself then; it only leaves the working
  // state.
  model_->signIn(attempt, password_->text(), [self = QPointer(this), attempt](std::optional<QString> failure) {
    if (!self) return;
    if (failure) {
      self->setError(*failure);
      self->password_->clear();
      self->password_->setFocus();
      // A stored password is dropped only if this attempt used it and the login itself was
      // rejected. A failure of another kind keeps it. Resetting biometry_ makes the later
      // setWorking(false) hide the unlock button, and the second message replaces the first.
      if (self->usedSaved_ && self->model_ && self->model_->lastLoginRejected()) {
        SavedPasswords::remove(self->server_.address, attempt);
        self->biometry_.reset();
        self->setError(QStringLiteral("Сохранённый пароль больше не подходит. Введите пароль — он сохранится заново."));
      }
    }
    // Cleared after every attempt, so a password typed by hand next time is not mistaken for the
    // stored one.
    self->usedSaved_ = false;
    self->setWorking(false);
  });
}

// Takes the password for the login now in the field, puts it in the password field and submits as
// if it were typed. No password, for example after a cancelled prompt, leaves the sheet as it was.
void LoginSheet::unlock() {
  SavedPasswords::load(server_.address, login_->text(), QStringLiteral("войти на ") + server_.name, this,
                       [self = QPointer(this)](std::optional<QString> password) {
                         if (!self || !password) return;
                         self->password_->setText(*password);
                         // Must be set before submit(), whose callback uses it to decide whether a
                         // rejection discards the stored password.
                         self->usedSaved_ = true;
                         self->submit();
                       });
}

// Follows the model's offer: none closes the open question, and a new one replaces it.
void LoginSheet::showOffer() {
  if (!model_) return;
  const std::optional<BiometryOffer>& offer = model_->biometryOffer();
  if (!offer) {
    if (offer_) {
      offer_->disconnect(this);
      offer_->close();
    }
    return;
  }
  if (offer_) {
    // Closing emits finished, and its handler would find the new offer in the model and decline
    // it. Disconnecting first prevents that.
    offer_->disconnect(this);
    offer_->close();
  }
  auto* box = new QMessageBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setText(QStringLiteral("Входить по ") + offer->name + QStringLiteral("?"));
  box->setWindowTitle(box->text());
  box->setInformativeText(
      QStringLiteral("Пароль сохранится в защищённом хранилище этого компьютера и будет открываться только по ") +
      offer->name + QStringLiteral(". Если сменить отпечатки, пароль нужно будет ввести заново."));
  QPushButton* yes = box->addButton(QStringLiteral("Входить по ") + offer->name, QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("Не сейчас"), QMessageBox::RejectRole);
  box->setDefaultButton(yes);
  // Any way of closing it other than the first button declines.
  connect(box, &QMessageBox::finished, this, [self = QPointer(this), box, yes] {
    // An offer that has already been withdrawn gets no answer.
    if (!self || !self->model_ || !self->model_->biometryOffer()) return;
    self->model_->answerBiometry(box->clickedButton() == yes);
  });
  offer_ = box;
  box->open();
}

// ---- ServersView

ServersView::ServersView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model), store_(Store::shared()) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  column->addWidget(headline(QStringLiteral("Серверы"), this));
  column->addWidget(
      secondaryText(QStringLiteral("Дважды щёлкните сервер, чтобы войти. Правый клик — изменить, удалить или "
                                   "подключаться сразу при запуске."),
                    this));
  const TileListParts list = addTileListWithConnect(column, this, [this] { connectSelected(); });
  grid_ = list.grid;
  connect_ = list.connect;

  QObject::connect(connect_, &QPushButton::clicked, this, &ServersView::connectSelected);
  QObject::connect(grid_, &TileGrid::clicked, this, &ServersView::select);
  QObject::connect(grid_, &TileGrid::doubleClicked, this, [this](const QString& id) {
    // "+" is the id of the add tile, used wherever a server address would be, including in
    // selected_.
    if (id == QStringLiteral("+")) return setEditing(ServerEdit{});
    for (const Server& s : servers()) {
      if (s.address == id) return model_.choose(s);
    }
  });
  // The add tile matches no server address, so it gets no menu.
  QObject::connect(grid_, &TileGrid::menuRequested, this, [this](const QString& id, QPoint global) {
    for (const Server& s : servers()) {
      if (s.address != id) continue;
      QMenu* m = menu(s, this);
      // A new menu is built for each request, so each must delete itself or they would pile up as
      // children of the view.
      m->setAttribute(Qt::WA_DeleteOnClose);
      m->popup(global);
      return;
    }
  });
  QObject::connect(grid_, &TileGrid::dragStarted, this, [this](const QString& id) { dragging_ = id; });
  QObject::connect(grid_, &TileGrid::dropEntered, this, [this](const QString& id) {
    // Entering a tile rearranges order_ in memory and redraws, with no save callback given. The
    // Store is written from the drop handler below.
    ReorderDrop{id, &order_, &dragging_, nullptr}.dropEntered();
    rebuild();
  });
  QObject::connect(grid_, &TileGrid::dropped, this, [this](const QString& id) {
    ReorderDrop{id, &order_, &dragging_, [this] { store_.saveServers(servers()); }}.performDrop();
  });
  QObject::connect(&store_, &Store::changed, this, &ServersView::storeChanged);
  QObject::connect(&model_, &AppModel::loginForChanged, this, &ServersView::loginForChanged);
  rebuild();
}

// Returns Store entries in order_ sequence. Addresses missing from the Store are skipped, and
// Store entries missing from order_ are left out. Since the drop handler saves this list, order_
// must cover the whole Store, which appear() and storeChanged() ensure.
QList<Server> ServersView::servers() const {
  QList<Server> list;
  for (const QString& address : order_) {
    for (const Server& s : store_.servers()) {
      if (s.address == address) {
        list.append(s);
        break;
      }
    }
  }
  return list;
}

void ServersView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, and restoring the window should not reload the
  // order or open the editor again.
  if (!event->spontaneous()) appear();
}

// Reloads the order from the Store. An existing selection is kept; otherwise it falls back to the
// last server, then the first one, then the add tile.
void ServersView::appear() {
  order_.clear();
  for (const Server& s : store_.servers()) order_.append(s.address);
  if (selected_.isEmpty()) {
    const QString last = store_.defaults().string(kLastServer).value_or(QString());
    selected_ = !last.isEmpty() ? last : !order_.isEmpty() ? order_.first() : QStringLiteral("+");
  }
  rebuild();
  // With nothing saved there is nothing to choose, so the editor opens straight away.
  if (store_.servers().isEmpty()) setEditing(ServerEdit{});
}

// Merges the Store into the order on screen instead of replacing it, so tiles do not jump. With
// order_ b, a, c and a Store holding a, b, d, c is dropped and d is appended, giving b, a, d.
void ServersView::storeChanged() {
  QStringList next;
  QStringList present;
  for (const Server& s : store_.servers()) present.append(s.address);
  for (const QString& address : order_) {
    if (present.contains(address)) next.append(address);
  }
  for (const QString& address : present) {
    if (!next.contains(address)) next.append(address);
  }
  order_ = next;
  rebuild();
}

// Replaces all tiles from order_, selected_ and the Store, so it must be called after a change to
// any of them. The add tile always comes last.
void ServersView::rebuild() {
  QList<TileGrid::Item> items;
  const QString automatic = store_.autoServer();
  for (const Server& s : servers()) {
    Tile tile{s.name,
              s.name == s.address ? QString() : s.address,
              QStringLiteral("cloud.fill"),
              QColor(0x0a, 0x84, 0xff),
              automatic == s.address ? std::optional(QStringLiteral("\u26A1\uFE0E")) : std::nullopt,
              selected_ == s.address};
    items.append({s.address, tile, true});
  }
  Tile add{QStringLiteral("Добавить сервер"),
           QString(),
           QStringLiteral("plus.circle"),
           palette().color(QPalette::Disabled, QPalette::WindowText),
           std::nullopt,
           selected_ == QStringLiteral("+")};
  items.append({QStringLiteral("+"), add, false});
  grid_->setItems(items);
  connect_->setEnabled(!selected_.isEmpty());
}

void ServersView::select(const QString& address) {
  selected_ = address;
  rebuild();
}

// The actions capture the server by value because the menu outlives the caller's list: popup()
// returns at once and the choice comes later.
QMenu* ServersView::menu(const Server& server, QWidget* parent) {
  auto* m = new QMenu(parent);
  QObject::connect(m->addAction(QStringLiteral("Подключиться")), &QAction::triggered, this,
                   [this, server] { model_.choose(server); });
  QObject::connect(m->addAction(QStringLiteral("Изменить…")), &QAction::triggered, this, [this, server] {
    setEditing(ServerEdit{QUuid::createUuid(), server});
  });
  QObject::connect(m->addAction(QStringLiteral("Удалить")), &QAction::triggered, this,
                   [this, server] { setRemoving(server); });
  m->addSeparator();
  QAction* automatic = m->addAction(QStringLiteral("Всегда подключаться при запуске"));
  automatic->setCheckable(true);
  // Set before toggled is connected, so showing the current state does not write it back to the
  // Store. Unchecking stores an empty address.
  automatic->setChecked(store_.autoServer() == server.address);
  QObject::connect(automatic, &QAction::toggled, this,
                   [this, address = server.address](bool on) { store_.setAutoServer(on ? address : QString()); });
  return m;
}

// A selected address that is no longer in the Store matches nothing, and the call does nothing.
void ServersView::connectSelected() {
  if (selected_ == QStringLiteral("+")) return setEditing(ServerEdit{});
  for (const Server& s : store_.servers()) {
    if (s.address == selected_) return model_.choose(s);
  }
}

// Closes any open editor, then opens one for the given edit; nullopt only closes. An edit without
// an original adds a server.
void ServersView::setEditing(std::optional<ServerEdit> edit) {
  if (editor_) {
    editor_->disconnect(this);
    editor_->close();
    editor_->deleteLater();
  }
  editing_ = std::move(edit);
  if (!editing_) return;
  // Copied out because the address may change in the editor, and upsert() is told the old one
  // along with the new entry. It is empty when adding.
  const std::optional<QString> replacing =
      editing_->original ? std::optional(editing_->original->address) : std::nullopt;
  editor_ = new ServerEditor(
      editing_->original,
      [this, replacing](const Server& server) {
        store_.upsert(server, replacing);
        // Selects by the new address, since selected_ would otherwise still hold the old one after
        // an address edit.
        select(server.address);
      },
      this);
  editor_->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(editor_, &QDialog::finished, this, [this] { editing_.reset(); });
  editor_->open();
}

// Asks before deleting; nullopt only closes an open question. The server waits in removing_ until
// the box finishes, and closing it other than by the delete button just clears that.
void ServersView::setRemoving(std::optional<Server> server) {
  if (removal_) {
    removal_->disconnect(this);
    removal_->close();
  }
  removing_ = std::move(server);
  if (!removing_) return;
  auto* box = new QMessageBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setText(QStringLiteral("Удалить сервер «") + removing_->name + QStringLiteral("»?"));
  box->setWindowTitle(box->text());
  box->setInformativeText(QStringLiteral("Плитка пропадёт из списка. Его можно будет добавить снова."));
  QPushButton* remove = box->addButton(QStringLiteral("Удалить"), QMessageBox::DestructiveRole);
  box->addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
  QObject::connect(box, &QMessageBox::finished, this, [this, box, remove] {
    if (box->clickedButton() == remove && removing_) store_.remove(*removing_);
    removing_.reset();
  });
  removal_ = box;
  box->open();
}

void ServersView::loginForChanged() {
  const std::optional<Server>& server = model_.loginFor();
  if (login_) {
    // Without this, closing the old sheet would run its finished handler and clear the login
    // request that has just been set in the model.
    login_->disconnect(this);
    login_->close();
    login_->deleteLater();
  }
  if (!server) return;
  login_ = new LoginSheet(*server, model_, this);
  login_->setAttribute(Qt::WA_DeleteOnClose);
  // However the sheet ends, the model's request is cleared, so the model does not go on naming a
  // server with no sheet open.
  QObject::connect(login_, &QDialog::finished, this, [this] { model_.setLoginFor(std::nullopt); });
  login_->open();
}

}  // namespace orvex::app
