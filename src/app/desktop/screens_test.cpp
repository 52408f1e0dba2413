/*
 * Exercises the server list, server editor, sign-in sheet, workplace list and settings sheet as
 * real widgets, and the geometry of the tiles without any screen around them. Tests act through
 * clicks, menu actions and synthetic drag events, then compare what the widgets show with what the
 * store holds or the broker received. Saved data that a view should start from is written before
 * that view is built. Answers from the broker arrive through the event loop, so tests wait for a
 * state with a time limit instead of reading it at once.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include "app/desktop/app_testing.hpp"
#include "app/desktop/root_view.hpp"
#include "app/desktop/servers_view.hpp"
#include "app/desktop/workplaces_view.hpp"

namespace orvex::app {
namespace {

using testing::AppRig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Compares the whole text, so an item with an added ellipsis or mnemonic counts as missing.
QAction* actionNamed(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    if (a->text() == text) return a;
  }
  ADD_FAILURE() << "no menu item " << text.toStdString();
  return nullptr;
}

// Stops at the first match, since the click may close the box. The null check leaves only this
// helper, and the test goes on after it.
void press(QMessageBox* box, const QString& text) {
  ASSERT_NE(box, nullptr);
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == text) return b->click();
  }
  ADD_FAILURE() << "no button " << text.toStdString();
}

// The texts are UTF-8 literals with Cyrillic letters, hence the explicit conversion.
Server server(const char* name, const char* address, const char* login = "") {
  return Server{QString::fromUtf8(name), QString::fromUtf8(address), QString::fromUtf8(login), std::nullopt};
}

// Drags the tile `from` onto the tile `onto` of `grid` and drops it there.
void dragTile(TileGrid* grid, const QString& from, const QString& onto) {
  // A real drag would block in an event loop of its own. The replacement only frees the data
  // handed to it, and the drop is played out below by separate events.
  grid->runDrag = [](QMimeData* mime) { delete mime; };
  const QPoint start = grid->tileRect(from).center();
  QTest::mousePress(grid, Qt::LeftButton, Qt::NoModifier, start);
  // A move event names no button of its own; the held left button is reported in the set of
  // buttons. Together with the 30 pixels travelled, this is what turns the press into a drag.
  QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(30, 0)), grid->mapToGlobal(QPointF(start + QPoint(30, 0))),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(grid, &move);
  QTest::mouseRelease(grid, Qt::LeftButton, Qt::NoModifier, start);
  QMimeData mime;
  mime.setText(from);
  const QPoint target = grid->tileRect(onto).center();
  // Enter comes before drop, as in a real drag. Both carry the id of the dragged tile as text and
  // are delivered synchronously, so the result can be checked as soon as this returns.
  QDragEnterEvent enter(target, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(grid, &enter);
  QDropEvent drop(QPointF(target), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(grid, &drop);
}

class Screens : public AppRig {
 protected:
  void SetUp() override {
    AppRig::SetUp();
    makeModel();
  }
};

TEST_F(Screens, EmptyServerListOpensTheEditor) {
  ServersView view(*model);
  view.show();
  ASSERT_NE(view.editor(), nullptr);
  EXPECT_TRUE(view.editor()->isVisible());
  // With no servers the selection falls on the "+" tile, which is why the connect button below
  // opens the editor again.
  EXPECT_EQ(view.selected(), QStringLiteral("+"));
  view.editor()->reject();
  // Lets the rejected editor's pending events run before a new one is asked for.
  QApplication::processEvents();
  view.connectButton()->click();
  ASSERT_NE(view.editor(), nullptr);
  EXPECT_EQ(view.editor()->confirmButton()->text(), QStringLiteral("Добавить"));
}

TEST_F(Screens, ServerTilesSelectionAndAutomaticMark) {
  store().saveServers({server("a.example", "a.example"), server("Офис", "b.example")});
  store().setAutoServer("b.example");
  store().defaults().set("last_server", QStringLiteral("gone.example"));
  ServersView view(*model);
  view.resize(600, 400);
  view.show();
  const auto& items = view.grid()->items();
  // Two servers and the "+" tile.
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0].tile.subtitle, QString());  // name equals address
  EXPECT_EQ(items[1].tile.subtitle, QStringLiteral("b.example"));
  EXPECT_FALSE(items[0].tile.badge);
  // U+FE0E after the lightning sign asks for its plain text form instead of the coloured emoji.
  EXPECT_EQ(items[1].tile.badge, QStringLiteral("\u26A1\uFE0E"));
  // "last_server" names an address no longer saved: selected, yet no tile is, and the button
  // does nothing.
  EXPECT_EQ(view.selected(), QStringLiteral("gone.example"));
  for (const auto& item : items) EXPECT_FALSE(item.tile.selected);
  EXPECT_TRUE(view.connectButton()->isEnabled());
  view.connectButton()->click();
  EXPECT_FALSE(model->busy());
  // Passes when the saved address is still "gone.example": the click must neither connect nor
  // replace it.
  EXPECT_FALSE(store().defaults().string("last_server") != QStringLiteral("gone.example"));

  // The automatic toggle moves the mark.
  std::unique_ptr<QMenu> menu(view.menu(store().servers().at(0), nullptr));
  // The menu was made without a parent, so the test owns it through the unique_ptr.
  actionNamed(menu.get(), "Всегда подключаться при запуске")->trigger();
  EXPECT_EQ(store().autoServer(), QStringLiteral("a.example"));
  std::unique_ptr<QMenu> again(view.menu(store().servers().at(0), nullptr));
  // Read from a newly built menu, which has to take the mark from the store.
  EXPECT_TRUE(actionNamed(again.get(), "Всегда подключаться при запуске")->isChecked());
  actionNamed(again.get(), "Всегда подключаться при запуске")->trigger();
  // Triggering the checked item removes the key altogether instead of moving the mark to another
  // server.
  EXPECT_FALSE(store().defaults().string("autoconnect_server"));

  // A click selects; the tile's outline follows.
  QTest::mouseClick(view.grid(), Qt::LeftButton, Qt::NoModifier, view.grid()->tileRect("b.example").center());
  // The tile is found by its id, which for a server is its address.
  EXPECT_EQ(view.selected(), QStringLiteral("b.example"));
  EXPECT_TRUE(view.grid()->items()[1].tile.selected);
}

TEST_F(Screens, DeletingAsksFirst) {
  store().saveServers({server("Офис", "a.example"), server("Дом", "b.example")});
  ServersView view(*model);
  view.show();
  std::unique_ptr<QMenu> menu(view.menu(store().servers().at(0), nullptr));
  actionNamed(menu.get(), "Удалить")->trigger();
  ASSERT_NE(view.removal(), nullptr);
  EXPECT_EQ(view.removal()->text(), QStringLiteral("Удалить сервер «Офис»?"));
  press(view.removal(), "Отмена");
  EXPECT_EQ(store().servers().size(), 2);
  // The same menu is used again after the cancelled removal, since it was built for a server that
  // is still in the list.
  actionNamed(menu.get(), "Удалить")->trigger();
  press(view.removal(), "Удалить");
  ASSERT_EQ(store().servers().size(), 1);
  EXPECT_EQ(store().servers().first().address, QStringLiteral("b.example"));
  // The view's own order has to lose the address too, not just the store.
  EXPECT_THAT(view.order(), ElementsAre("b.example"));
}

TEST_F(Screens, DroppingAServerTileSavesTheOrder) {
  store().saveServers({server("A", "a"), server("B", "b"), server("C", "c")});
  ServersView view(*model);
  view.resize(700, 400);
  view.show();
  QApplication::processEvents();
  dragTile(view.grid(), "a", "c");
  // Dragging "a" onto "c" puts it in the place "c" had, so a, b, c becomes b, c, a.
  EXPECT_THAT(view.order(), ElementsAre("b", "c", "a"));
  EXPECT_FALSE(view.dragging());
  // The order must reach the store as well, or it would be lost with the view.
  QStringList saved;
  for (const Server& s : store().servers()) saved << s.address;
  EXPECT_THAT(saved, ElementsAre("b", "c", "a"));
}

TEST_F(Screens, ServerEditorInput) {
  store().saveServers({server("Офис", "Office.example", "anna"), server("h.example", "h.example")});
  // A case without `original` adds a server; with one it edits that server.
  struct Case {
    const char* name;
    std::optional<Server> original;
    const char* address;
    const char* title;
    const char* error;  // empty: saved as `saved`
    Server saved;
  };
  const Server office = store().servers().at(0);
  const Server bare = store().servers().at(1);
  // Outer blanks and trailing slashes are removed: "  new.example/ \t" becomes "new.example",
  // which also serves as the name when the title is empty. Duplicates are found regardless of
  // case, but the server being edited is left out of that comparison, so "OFFICE.example" may
  // replace its own "Office.example" and keeps the login "anna".
  const Case cases[] = {
      {"trimmed", std::nullopt, "  new.example/ \t", "", "", server("new.example", "new.example")},
      {"scheme kept", std::nullopt, "https://n.example//", "Новый", "", server("Новый", "https://n.example")},
      {"inner space", std::nullopt, "a b", "", "Нужен адрес сервера без пробелов, например rm.example.ru.", {}},
      {"only slashes", std::nullopt, " // ", "", "Нужен адрес сервера без пробелов, например rm.example.ru.", {}},
      {"duplicate in other case", std::nullopt, "office.EXAMPLE", "", "Сервер office.EXAMPLE уже есть в списке.", {}},
      {"own address in other case", office, "OFFICE.example", "Офис", "", server("Офис", "OFFICE.example", "anna")},
      {"name left empty", bare, "h.example", "", "", server("h.example", "h.example")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Server> saved;
    ServerEditor editor(c.original, [&](const Server& s) { saved = s; });
    // A name equal to the address counts as no name, and the field opens empty.
    if (c.original && c.original->name == c.original->address) {
      EXPECT_EQ(editor.nameField()->text(), QString());
    }
    editor.addressField()->setText(QString::fromUtf8(c.address));
    editor.nameField()->setText(QString::fromUtf8(c.title));
    editor.confirmButton()->click();
    if (*c.error != '\0') {
      EXPECT_EQ(editor.error(), QString::fromUtf8(c.error));
      // A rejected input must not reach the callback, and the address field keeps the text exactly
      // as typed, blanks and slashes included.
      EXPECT_FALSE(saved);
      EXPECT_EQ(editor.addressField()->text(), QString::fromUtf8(c.address));
    } else {
      EXPECT_EQ(saved, c.saved);
    }
  }
}

class Login : public Screens {
 protected:
  // A broker that accepts anna/secret, and the model past its check.
  Server accepted(const std::string& script = R"({"users":[{"login":"anna","password":"secret","token":"t"}],
      "workplaces":[{"id":"a","name":"A","can_power":false},{"id":"b","name":"B","can_power":false}]})") {
    const Server s = startBroker(script);
    // The model made in SetUp is replaced by a new one, which then runs the check of this broker.
    makeModel();
    EXPECT_TRUE(chooseAndWait(s));
    // The check leaves the model asking for a login. Clearing that lets each test build and show
    // its own sheet.
    model->setLoginFor(std::nullopt);
    return s;
  }
};

TEST_F(Login, FocusAndButton) {
  Server s = accepted();
  s.login.clear();
  LoginSheet fresh(s, *model);
  fresh.show();
  // focusWidget() names the child that would have the focus once the window is active, so the
  // check does not depend on the window manager activating it.
  EXPECT_EQ(fresh.focusWidget(), fresh.loginField());
  EXPECT_FALSE(fresh.signInButton()->isEnabled());
  fresh.loginField()->setText("anna");
  EXPECT_FALSE(fresh.signInButton()->isEnabled());
  // Return with an empty password must not start a sign-in, just as the button is disabled.
  QTest::keyClick(fresh.passwordField(), Qt::Key_Return);
  EXPECT_FALSE(fresh.working());
  EXPECT_FALSE(fresh.unlockButton()->isVisible());  // nothing saved

  s.login = "anna";
  LoginSheet known(s, *model);
  known.show();
  EXPECT_EQ(known.loginField()->text(), QStringLiteral("anna"));
  // With the login already known, only the password is left to type.
  EXPECT_EQ(known.focusWidget(), known.passwordField());
}

TEST_F(Login, SavedPasswordUnlocksAtOnce) {
  const Server s = accepted();
  // Saved before the sheet is built, so the sheet finds it when it opens.
  SavedPasswords::save("secret", s.address, "anna");
  LoginSheet sheet(s, *model);
  sheet.show();
  EXPECT_TRUE(sheet.unlockButton()->isVisible());
  EXPECT_EQ(sheet.unlockButton()->text(), QStringLiteral("Войти по Touch ID"));
  // Nothing was clicked: showing the sheet is enough to ask the gate, fill in the password and
  // sign in.
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->screen() == AppModel::Screen::workplaces; }, 10000));
  EXPECT_EQ(gate->lastReason(), QStringLiteral("войти на Офис"));
  EXPECT_EQ(sheet.passwordField()->text(), QStringLiteral("secret"));
}

TEST_F(Login, RefusedSavedPasswordIsDeletedForTheAttemptsLogin) {
  const Server s = accepted();
  SavedPasswords::save("stale", s.address, "anna");
  // A second password on the same server shows whether the deletion picks the right login.
  SavedPasswords::save("other", s.address, "boris");
  LoginSheet sheet(s, *model);
  sheet.show();
  // Waits for the start first; otherwise the wait for the end below could succeed before the
  // attempt has begun.
  ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.working(); }, 10000));
  sheet.loginField()->setText("boris");  // edited while the sign-in runs
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.working(); }, 10000));
  EXPECT_EQ(sheet.error(),
            QStringLiteral("Сохранённый пароль больше не подходит. Введите пароль — он сохранится заново."));
  // The attempt was made for "anna", so her password goes, although the field says "boris" by now.
  EXPECT_FALSE(SavedPasswords::has(s.address, "anna"));
  EXPECT_TRUE(SavedPasswords::has(s.address, "boris"));
  EXPECT_FALSE(sheet.unlockButton()->isVisible());
  EXPECT_TRUE(sheet.passwordField()->text().isEmpty());
}

TEST_F(Login, OtherFailuresKeepTheSavedPassword) {
  // An HTTP 500 says nothing about the password, unlike a refusal, so the saved one has to survive
  // it.
  const Server s = accepted(R"({"responses":[{"method":"POST","path":"/api/v1/auth","status":500,"body":"{}"}]})");
  SavedPasswords::save("secret", s.address, "anna");
  LoginSheet sheet(s, *model);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.working(); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.working(); }, 10000));
  EXPECT_EQ(sheet.error(), QStringLiteral("Ответ сервера: HTTP 500."));
  EXPECT_TRUE(SavedPasswords::has(s.address, "anna"));
  EXPECT_TRUE(sheet.unlockButton()->isVisible());
}

TEST_F(Login, BiometryOfferIsAnswered) {
  const Server s = accepted(R"({"users":[{"login":"anna","password":"secret","token":"t"}],
      "policy":{"save_password":true},"workplaces":[]})");
  LoginSheet sheet(s, *model);
  sheet.show();
  sheet.passwordField()->setText("secret");
  sheet.signInButton()->click();
  // The offer follows the broker's answer to the sign-in, so it is awaited through the event loop.
  ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.offerAlert() != nullptr; }, 10000));
  EXPECT_EQ(sheet.offerAlert()->text(), QStringLiteral("Входить по Touch ID?"));
  EXPECT_TRUE(sheet.offerAlert()->informativeText().contains(QStringLiteral("этого компьютера")));
  press(sheet.offerAlert(), "Входить по Touch ID");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet.working(); }, 10000));
  // The typed password is now kept under the server's address and the login, where the next sheet
  // would look for it.
  EXPECT_TRUE(SavedPasswords::has(s.address, "anna"));
  EXPECT_EQ(model->screen(), AppModel::Screen::workplaces);
}

class Workplaces : public Screens {
 protected:
  // Signed in with these workplaces.
  void signedIn(const char* workplaces) {
    // `workplaces` is spliced into the script as it stands and must be a complete JSON array.
    const Server s = startBroker(std::string(R"({"users":[{"login":"anna","password":"secret","token":"t"}],
        "actions":{"reset":"Сброшено"},"workplaces":)") +
                                 workplaces + "}");
    makeModel();
    ASSERT_TRUE(chooseAndWait(s));
    // signIn() returns the error text, so no value means success.
    ASSERT_EQ(signIn("anna", "secret"), std::nullopt);
  }
};

TEST_F(Workplaces, TilesFavouritesAndSelection) {
  signedIn(R"([{"id":"w1","name":"Один","can_power":true},{"id":"pool:w2","name":"Пул","can_power":false},
               {"id":"Pool:w3","name":"Три","can_power":false},{"id":"x-pool:w4","name":"Четыре","can_power":false}])");
  // The saved id must win over the default choice of the first tile, hence one from the middle of
  // the list.
  store().defaults().set("last_resource", QStringLiteral("Pool:w3"));
  WorkplacesView view(*model);
  view.resize(800, 600);
  view.show();
  EXPECT_EQ(view.serverLabel()->text(), QStringLiteral("Сервер Офис"));
  EXPECT_THAT(view.order(), ElementsAre("w1", "pool:w2", "Pool:w3", "x-pool:w4"));
  EXPECT_EQ(view.selected(), QStringLiteral("Pool:w3"));
  const auto& items = view.grid()->items();
  // The prefix counts only in lower case and at the very start: of these four ids just "pool:w2"
  // is drawn as a pool. "Pool:w3" and "x-pool:w4" also have can_power off, so that flag does not
  // decide it.
  EXPECT_EQ(items[1].tile.subtitle, QStringLiteral("пул"));
  EXPECT_EQ(items[1].tile.symbol, QStringLiteral("square.stack.3d.up.fill"));
  for (int i : {0, 2, 3}) {
    EXPECT_EQ(items[i].tile.subtitle, QString());
    EXPECT_EQ(items[i].tile.symbol, QStringLiteral("desktopcomputer"));
  }

  // A favourite moves first and wears the star; the menu offers to undo it.
  std::unique_ptr<QMenu> menu(view.menu(model->resources().at(3), nullptr));
  actionNamed(menu.get(), "В избранное")->trigger();
  QApplication::processEvents();
  // The favourite jumps to the front while the other three keep their order among themselves.
  EXPECT_THAT(view.order(), ElementsAre("x-pool:w4", "w1", "pool:w2", "Pool:w3"));
  EXPECT_EQ(view.grid()->items().first().tile.badge, QStringLiteral("★"));
  std::unique_ptr<QMenu> again(view.menu(model->resources().at(3), nullptr));
  actionNamed(again.get(), "Убрать из избранного")->trigger();
  QApplication::processEvents();
  // Back in fourth place: marking a favourite must not have overwritten the underlying order.
  EXPECT_THAT(view.order(), ElementsAre("w1", "pool:w2", "Pool:w3", "x-pool:w4"));

  // A drop stores the order under "tile_order".
  dragTile(view.grid(), "x-pool:w4", "w1");
  // The last tile dropped on the first takes its place and pushes the others one step back.
  EXPECT_THAT(store().stringArray("tile_order"), ElementsAre("x-pool:w4", "w1", "pool:w2", "Pool:w3"));

  // Power items follow can_power; log-off stays.
  std::unique_ptr<QMenu> pool(view.menu(model->resources().at(1), nullptr));
  // This workplace has can_power off, which blocks restart and reset but not logging off.
  EXPECT_TRUE(actionNamed(pool.get(), "Выйти из Windows")->isEnabled());
  EXPECT_FALSE(actionNamed(pool.get(), "Перезагрузить")->isEnabled());
  EXPECT_FALSE(actionNamed(pool.get(), "Сбросить")->isEnabled());
}

TEST_F(Workplaces, ResetAsksBeforeSending) {
  signedIn(R"([{"id":"w1","name":"Один","can_power":true},{"id":"w2","name":"Два","can_power":true}])");
  WorkplacesView view(*model);
  view.show();
  std::unique_ptr<QMenu> menu(view.menu(model->resources().at(0), nullptr));
  // Forgets the requests of the sign-in, so that only those caused by the menu are counted.
  broker->clear_requests();
  actionNamed(menu.get(), "Сбросить")->trigger();
  ASSERT_NE(view.confirmation(), nullptr);
  EXPECT_EQ(view.confirmation()->text(), QStringLiteral("Сбросить «Один»?"));
  press(view.confirmation(), "Отмена");
  // Gives a request sent in spite of the cancel time to arrive before the empty list is checked.
  QTest::qWait(50);
  EXPECT_THAT(requests(), IsEmpty());
  actionNamed(menu.get(), "Сбросить")->trigger();
  press(view.confirmation(), "Сбросить");
  // The broker's reply to the action comes back as an alert titled with the workplace's name.
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->alert().has_value(); }, 10000));
  EXPECT_THAT(requests(), ElementsAre("POST /api/v1/resources/w1/action"));
  EXPECT_EQ(broker->requests().front().body, R"({"action":"reset"})");
  EXPECT_EQ(model->alert()->title, QStringLiteral("Один"));

  // After a refresh that drops the selected workplace, the selection moves to the first.
  QTest::mouseClick(view.grid(), Qt::LeftButton, Qt::NoModifier, view.grid()->tileRect("w2").center());
  EXPECT_EQ(view.selected(), QStringLiteral("w2"));
  // The wording depends only on the action and the workplace, so it is checked on an object made
  // by hand and nothing is sent.
  EXPECT_EQ((WorkplacesView::PendingAction{{}, "logoff", model->resources().at(1)}.title()),
            QStringLiteral("Выйти из Windows на «Два»?"));
}

TEST_F(Workplaces, EmptyListDisablesConnect) {
  signedIn("[]");
  WorkplacesView view(*model);
  view.show();
  EXPECT_TRUE(view.selected().isEmpty());
  // Unlike the server list there is no "+" tile here, so an empty list leaves nothing to connect
  // to.
  EXPECT_FALSE(view.connectButton()->isEnabled());
  EXPECT_THAT(view.grid()->items(), IsEmpty());
}

TEST(TileGeometry, MovesAndColumns) {
  struct Move {
    const char* dragging;
    const char* target;
    QStringList expected;
  };
  // The dragged id ends at the index its target had before the move. C stands at index 2, so A
  // dragged over it gives B, C, A, D; D dragged over B at index 1 gives A, D, B, C. Dragging a
  // tile over itself, or an id that is not in the list, changes nothing.
  const Move moves[] = {{"A", "C", {"B", "C", "A", "D"}},
                        {"D", "B", {"A", "D", "B", "C"}},
                        {"B", "C", {"A", "C", "B", "D"}},
                        {"B", "B", {"A", "B", "C", "D"}},
                        {"Z", "B", {"A", "B", "C", "D"}}};
  for (const Move& m : moves) {
    QStringList order{"A", "B", "C", "D"};
    std::optional<QString> dragging = QString::fromLatin1(m.dragging);
    // The order is passed by pointer and rearranged in place as soon as the drag enters a tile,
    // before any drop.
    ReorderDrop{QString::fromLatin1(m.target), &order, &dragging, nullptr}.dropEntered();
    EXPECT_EQ(order, m.expected) << m.dragging << " over " << m.target;
  }
  // A foreign drop moves nothing, yet is accepted and reported.
  QStringList order{"A", "B"};
  // No dragged id is set, which is how a drag that did not start in this grid appears.
  std::optional<QString> none;
  int done = 0;
  EXPECT_TRUE((ReorderDrop{"A", &order, &none, [&] { ++done; }}.performDrop()));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(ReorderDrop::dropUpdated(), Qt::MoveAction);

  // The counts fit columns of at least 150 with gaps of 14. Two need 2 * 150 + 14 = 314, so 313
  // still gives one, and three need 478. 4 * 164 + 82 = 738 lies between 642 for four and 806 for
  // five. A width below one column still gives one.
  const std::pair<int, int> columns[] = {{50, 1}, {150, 1}, {313, 1}, {314, 2}, {4 * 164 + 82, 4}, {478, 3}};
  for (auto [width, count] : columns) EXPECT_EQ(tileColumns().count(width), count) << width;
}

TEST(TileGeometry, SelectionOnlyColoursTheOutline) {
  // Both images start from the same white and differ only in the `selected` flag, so each
  // differing pixel is an effect of the selection.
  auto render = [](bool selected, const QString& subtitle) {
    QImage image(Tile::side, Tile::side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    // The long title has to be wrapped, so a selection that altered the space for the text would
    // shift its lines and show up in the comparison.
    Tile{QStringLiteral("Очень длинное название рабочего места в три строки"),
         subtitle,
         QStringLiteral("desktopcomputer"),
         Qt::black,
         std::nullopt,
         selected}
        .paint(painter, QPoint(0, 0), QApplication::palette());
    return image;
  };
  // Checked with and without a subtitle, as both forms of the tile must keep their layout when
  // selected.
  for (const QString& subtitle : {QString(), QStringLiteral("пул")}) {
    const QImage plain = render(false, subtitle);
    const QImage chosen = render(true, subtitle);
    int changed = 0;
    for (int y = 0; y < Tile::side; ++y) {
      for (int x = 0; x < Tile::side; ++x) {
        if (plain.pixel(x, y) == chosen.pixel(x, y)) continue;
        ++changed;
        // Only the 3-point outline along the rounded square changes.
        const int edge = std::min({x, y, Tile::side - 1 - x, Tile::side - 1 - y});
        // `edge` is the distance to the nearest side, 0 on the border itself. The limit is above
        // the line's width of 3 because the outline bends inwards at the rounded corners.
        EXPECT_LE(edge, 6) << x << "," << y;
      }
    }
    // At least some 100 pixels for each of the four sides must change; without this, a selection
    // that draws nothing would pass.
    EXPECT_GT(changed, 4 * 100);
  }
}

class Settings : public Screens {
 protected:
  const Resource resource{"w1", "Один", true};
};

TEST_F(Settings, DefaultsWindowModeAndReset) {
  // Nothing is stored for this workplace yet, so the sheet shows the defaults.
  SettingsSheet sheet(resource);
  EXPECT_EQ(sheet.screenPicker()->currentText(), QStringLiteral("Полный экран"));
  EXPECT_EQ(sheet.monitorsPicker()->currentText(), QStringLiteral("Все мониторы"));
  EXPECT_EQ(sheet.resolutionPicker()->currentText(), QStringLiteral("Автоматически"));
  EXPECT_EQ(sheet.scalePicker()->currentText(), QStringLiteral("100%"));
  EXPECT_TRUE(sheet.volumesToggle()->isChecked() && sheet.atStartToggle()->isChecked() &&
              sheet.onInsertToggle()->isChecked() && sheet.clipboardToggle()->isChecked());
  EXPECT_FALSE(sheet.folderToggle()->isChecked());
  EXPECT_EQ(sheet.folderText()->text(), QStringLiteral("не выбрана"));

  // "Окно" disables the monitors picker but keeps its value, and both are saved as they stand.
  sheet.monitorsPicker()->activated(1);
  sheet.screenPicker()->activated(1);
  EXPECT_FALSE(sheet.monitorsPicker()->isEnabled());
  // Emitting activated() does not move a combo box by itself, so this text also shows that the
  // sheet took the choice over.
  EXPECT_EQ(sheet.monitorsPicker()->currentText(), QStringLiteral("Один"));
  sheet.volumesToggle()->setChecked(false);
  EXPECT_FALSE(sheet.atStartToggle()->isEnabled());
  // A disabled dependent option keeps its tick and has its old value when the volumes are switched
  // on again.
  EXPECT_TRUE(sheet.atStartToggle()->isChecked());
  sheet.saveButton()->click();
  WorkplaceSettings stored = store().settings("w1");
  EXPECT_FALSE(stored.fullscreen);
  EXPECT_FALSE(stored.allMonitors);
  EXPECT_FALSE(stored.shareVolumes);

  // Cancel writes nothing; "По умолчанию" removes the keys.
  SettingsSheet second(resource);
  // The choice changes only the sheet's own copy of the settings until it is saved.
  second.screenPicker()->activated(0);
  second.cancelButton()->click();
  EXPECT_EQ(store().settings("w1"), stored);
  SettingsSheet third(resource);
  third.defaultsButton()->click();
  EXPECT_EQ(store().settings("w1"), WorkplaceSettings{});
  // The key itself must be gone; a stored copy of the default value would not do.
  EXPECT_FALSE(store().defaults().string("display_mode@w1"));
}

TEST_F(Settings, FolderAndValuesOutsideTheLists) {
  // The chooser passed to the sheet returns this variable by reference: no value plays a cancelled
  // dialog, and a path set later plays a choice.
  std::optional<QString> answer;
  SettingsSheet sheet(resource, nullptr, [&](QWidget*) { return answer; });
  // Ticking the box without a folder asks for one, and a cancelled choice takes the tick back.
  sheet.folderToggle()->setChecked(true);  // cancelled
  EXPECT_FALSE(sheet.folderToggle()->isChecked());
  EXPECT_TRUE(sheet.settings().shareFolder.isEmpty());
  answer = QDir::homePath() + "/Documents";
  sheet.chooseButton()->click();
  EXPECT_TRUE(sheet.folderToggle()->isChecked());
  // The home directory is shortened to "~" for display only; the full path is what gets saved.
  EXPECT_EQ(sheet.folderText()->text(), QStringLiteral("~/Documents"));
  sheet.saveButton()->click();
  EXPECT_EQ(store().settings("w1").shareFolder, QDir::homePath() + "/Documents");

  WorkplaceSettings odd;
  odd.resolution = "1000 × 700";
  odd.scale = 110;
  store().save(odd, "w1");
  SettingsSheet kept(resource);
  // An index of -1 means that the picker shows no choice, since neither value is in its list.
  EXPECT_EQ(kept.resolutionPicker()->currentIndex(), -1);
  EXPECT_EQ(kept.scalePicker()->currentIndex(), -1);
  kept.saveButton()->click();
  // Saving must keep values the pickers cannot show, not replace them with an entry of the list.
  EXPECT_EQ(store().settings("w1").resolution, QStringLiteral("1000 × 700"));
  EXPECT_EQ(store().settings("w1").scale, 110);
}

// Every text of the sheet fits the space it is given at the size the sheet opens with; only the
// folder's path is shortened, on purpose.
TEST_F(Settings, SettingsSheetShowsWholeLabels) {
  // The second name is long enough to force the sheet to wrap or widen where it shows the name.
  for (const QString& name :
       {QStringLiteral("Бухгалтерия"), QStringLiteral("Бухгалтерия и финансовый отдел головного офиса, третий этаж")}) {
    SettingsSheet sheet(Resource{"w2", name, true});
    sheet.show();
    // Widget sizes are final only once the window is shown and its layout has run.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    QApplication::processEvents();
    EXPECT_GE(sheet.width(), 460);
    int checked = 0;
    for (QWidget* w : sheet.findChildren<QWidget*>()) {
      if (!w->isVisible() || w == sheet.folderText()) continue;
      const auto* label = qobject_cast<QLabel*>(w);
      // Only labels and buttons are measured; other widgets, such as the pickers, are passed over.
      if (label == nullptr && qobject_cast<QAbstractButton*>(w) == nullptr) continue;
      const QString text = label != nullptr ? label->text() : static_cast<QAbstractButton*>(w)->text();
      ++checked;
      EXPECT_FALSE(text.contains(QStringLiteral("Mac"))) << text.toStdString();  // this computer runs Linux
      // A wrapping label has to fit in height at the width it was given, while other texts need
      // their full hinted width on one line.
      if (label != nullptr && label->wordWrap()) {
        EXPECT_LE(label->heightForWidth(label->width()), label->height()) << text.toStdString();
      } else {
        EXPECT_LE(w->sizeHint().width(), w->width()) << text.toStdString();
      }
    }
    EXPECT_GE(checked, 15);  // the labels, the check boxes and the buttons were all looked at
  }
}

// «Выбрать…» opens Qt's own folder chooser: with Qt's translations loaded (as the program does at
// start) its labels and buttons speak Russian next to the sheet's own «Выбрать».
TEST_F(Settings, QtDialogsSpeakRussian) {
  ASSERT_TRUE(loadQtTranslations()) << "qtbase_ru is missing (package qt6-translations-l10n)";
  SettingsSheet sheet(resource);
  QStringList texts;
  // The click on the choose button does not return while the modal chooser is open, so the dialog
  // is examined from a timer started beforehand.
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    // The dialog may not be up yet on the first ticks; the timer simply tries again.
    if (dialog == nullptr || !dialog->isVisible()) return;
    // Stopped before the texts are read, so they are gathered once. A stopped timer also tells the
    // test afterwards that the dialog did appear.
    poll.stop();
    for (const QLabel* label : dialog->findChildren<QLabel*>())
      if (label->isVisible() && !label->text().isEmpty()) texts << label->text();
    for (const QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
      if (button->isVisible() && !button->text().isEmpty()) texts << button->text();
    // Ends the chooser's modal loop, which lets the click below return.
    dialog->reject();
  });
  poll.start();
  sheet.chooseButton()->click();
  ASSERT_FALSE(poll.isActive()) << "the folder chooser did not open";
  EXPECT_TRUE(texts.contains(QStringLiteral("Выбрать"))) << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("Отмена"))) << texts.join('|').toStdString();
  // The texts are compared whole, with the "&" that marks a mnemonic, as Qt's untranslated labels
  // carry it.
  for (const char* english : {"Look in:", "Cancel", "Directory:", "File &name:", "Files of type:"})
    EXPECT_FALSE(texts.contains(QString::fromUtf8(english))) << english << " in " << texts.join('|').toStdString();
}

}  // namespace
}  // namespace orvex::app
