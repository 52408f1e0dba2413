/*
 * Checks the store against the exact texts it keeps, then the defaults file beneath it. Many store
 * tests write or read raw keys through the same Defaults object the store uses, so they fix the
 * stored format too: a changed key or wording fails here even if saving and loading still agree. A
 * restart is imitated by a second store over the same or copied defaults. The last tests turn to
 * Defaults itself: file modes, the backup of an unreadable file and the standard path.
 */
#include "app/shared/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace orvex::app {
namespace {

// Built without a path. A test that keeps the pointer can inspect what the store wrote and hand it
// to a second store.
std::shared_ptr<Defaults> memory() { return std::make_shared<Defaults>(); }

TEST(Store, LegacyKeysBecomeOneServerAndAreWrittenAsList) {
  auto d = memory();
  d->set(QStringLiteral("server"), QStringLiteral("broker.example"));
  d->set(QStringLiteral("login"), QStringLiteral("anna"));
  Store store(d);
  ASSERT_EQ(store.servers().size(), 1);
  EXPECT_EQ(store.servers()[0], (Server{"broker.example", "broker.example", "anna", {}}));
  // QJsonObject writes its keys in sorted order, so address comes before login and name. The
  // absent pin leaves no field.
  EXPECT_EQ(d->string(QStringLiteral("servers")),
            QStringLiteral(R"([{"address":"broker.example","login":"anna","name":"broker.example"}])"));
  // The conversion does not remove the old keys.
  EXPECT_EQ(d->string(QStringLiteral("server")), QStringLiteral("broker.example"));
}

TEST(Store, ServersRoundTripWithAndWithoutPin) {
  auto d = memory();
  {
    // The first store is gone before the second is made, so the list can only come from the text
    // in the defaults.
    Store store(d);
    store.saveServers({Server{"A", "a.example", "anna", QStringLiteral("KEY=")}, Server{"B", "b.example", "", {}}});
  }
  Store again(d);
  EXPECT_EQ(again.servers(), (QList<Server>{Server{"A", "a.example", "anna", QStringLiteral("KEY=")},
                                            Server{"B", "b.example", "", {}}}));
  EXPECT_FALSE(d->string(QStringLiteral("servers"))->contains(QStringLiteral("null")));
}

// One entry that does not decode used to cost every server and pin at the next save; the readable
// entries stay and the whole old text is kept aside.
TEST(Store, UnreadableEntryKeepsTheOthersAndBacksUpTheText) {
  struct Case {
    const char* text;
    QList<Server> expected;
    bool backup;
  };
  const QList<Server> legacy{Server{"old.example", "old.example", "", {}}};
  // Server B lacks a login and does not decode. Beside a readable A it is dropped; alone it leaves
  // nothing, and the old single server steps in. The empty array is a valid list, so neither the
  // old server nor a backup appears.
  const Case cases[] = {
      {R"([{"name":"A","address":"a","login":"x","brokerKey":"K"},{"name":"B","address":"b"}])",
       {Server{"A", "a", "x", QStringLiteral("K")}},
       true},
      {R"([{"name":"B","address":"b"}])", legacy, true},
      {"not json", legacy, true},
      {"[]", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = memory();
    d->set(QStringLiteral("servers"), QString::fromUtf8(c.text));
    d->set(QStringLiteral("server"), QStringLiteral("old.example"));
    Store store(d);
    EXPECT_EQ(store.servers(), c.expected);
    if (c.backup) {
      // Where the old server stepped in, "servers" has been rewritten by now, so the backup holds
      // the only copy of the original text.
      EXPECT_EQ(d->string(QStringLiteral("servers.backup")), QString::fromUtf8(c.text));
    } else {
      EXPECT_FALSE(d->string(QStringLiteral("servers.backup")));
    }
  }
}

TEST(Store, UpsertKeepsOrDropsThePinAndMovesAutoconnect) {
  const Server a{"A", "a.example", "anna", QStringLiteral("PIN")};
  const Server b{"B", "b.example", "bob", {}};
  struct Case {
    const char* name;
    Server given;
    std::optional<QString> replacing;
    QList<Server> expected;
    QString autoServer;
  };
  // a.example starts each case pinned and as the automatic choice. With `replacing` at the same
  // address the stored pin wins over a given key; with a new address, or without `replacing`, the
  // given server is taken as it is.
  const Case cases[] = {
      {"rename keeps pin",
       Server{"A2", "a.example", "anna", {}},
       QStringLiteral("a.example"),
       {Server{"A2", "a.example", "anna", QStringLiteral("PIN")}, b},
       "a.example"},
      {"key in an edit is ignored",
       Server{"A", "a.example", "anna", QStringLiteral("OTHER")},
       QStringLiteral("a.example"),
       {a, b},
       "a.example"},
      {"new address drops pin, autoconnect follows",
       Server{"A", "c.example", "anna", {}},
       QStringLiteral("a.example"),
       {Server{"A", "c.example", "anna", {}}, b},
       "c.example"},
      {"adding a saved address replaces in place",
       Server{"A3", "a.example", "", {}},
       std::nullopt,
       {Server{"A3", "a.example", "", {}}, b},
       "a.example"},
      {"unknown replaced address appends",
       Server{"D", "d.example", "", {}},
       QStringLiteral("gone.example"),
       {a, b, Server{"D", "d.example", "", {}}},
       "a.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store(memory());
    store.saveServers({a, b});
    store.setAutoServer(QStringLiteral("a.example"));
    store.upsert(c.given, c.replacing);
    EXPECT_EQ(store.servers(), c.expected);
    EXPECT_EQ(store.autoServer(), c.autoServer);
    // Reads a copy of the defaults, which shows that the list was written and not just held in
    // memory.
    Store reloaded(std::make_shared<Defaults>(store.defaults()));
    EXPECT_EQ(reloaded.servers(), c.expected);
  }
}

TEST(Store, RemoveDropsEveryEntryOfTheAddressAndClearsAutoconnect) {
  auto d = memory();
  Store store(d);
  store.saveServers({Server{"A", "a", "", {}}, Server{"B", "b", "", {}}, Server{"A again", "a", "x", {}}});
  store.setAutoServer(QStringLiteral("a"));
  QSignalSpy spy(&store, &Store::changed);
  store.remove(Server{"other name", "a", "", {}});
  EXPECT_EQ(store.servers(), (QList<Server>{Server{"B", "b", "", {}}}));
  EXPECT_EQ(store.autoServer(), QString());
  EXPECT_FALSE(d->string(QStringLiteral("autoconnect_server")));
  // One signal comes from clearing the automatic choice and one from saving the list; the spy is
  // made after the setup, so earlier signals are not counted.
  EXPECT_GE(spy.count(), 2);
}

TEST(Store, PinAndLoginGoToTheFirstServerOfTheAddressOnly) {
  Store store(memory());
  store.saveServers({Server{"1", "a", "", {}}, Server{"2", "a", "", {}}});
  store.rememberBrokerKey(QStringLiteral("K"), QStringLiteral("a"));
  store.rememberLogin(QStringLiteral("anna"), QStringLiteral("a"));
  // An unknown address must change nothing, not even append an entry.
  store.rememberBrokerKey(QStringLiteral("K"), QStringLiteral("nowhere"));
  EXPECT_EQ(store.servers(), (QList<Server>{Server{"1", "a", "anna", QStringLiteral("K")}, Server{"2", "a", "", {}}}));
}

TEST(Store, BiometryDeclinedIgnoresCaseAndKeepsOneEntry) {
  auto d = memory();
  Store store(d);
  store.setBiometryDeclined(true, QStringLiteral("Broker.Example"), QStringLiteral("Anna"));
  // The same pair in another case: it must replace the first entry, not join it.
  store.setBiometryDeclined(true, QStringLiteral("broker.example"), QStringLiteral("anna"));
  EXPECT_TRUE(store.biometryDeclined(QStringLiteral("BROKER.example"), QStringLiteral("ANNA")));
  EXPECT_EQ(d->stringArray(QStringLiteral("biometry_declined")), QStringList{QStringLiteral("broker.example|anna")});
  store.setBiometryDeclined(false, QStringLiteral("broker.example"), QStringLiteral("anna"));
  EXPECT_FALSE(store.biometryDeclined(QStringLiteral("broker.example"), QStringLiteral("anna")));
}

TEST(Store, OrderedPutsFavouritesFirstThenTileOrderThenBroker) {
  Store store(memory());
  auto ids = [](const QList<Resource>& list) {
    QStringList out;
    for (const Resource& r : list) out.push_back(r.id);
    return out;
  };
  const QList<Resource> broker{{"a", "A", false}, {"b", "B", false}, {"c", "C", false}, {"d", "D", false}};
  // With no favourites and no order every pair ties, and the stable sort keeps the broker's order.
  EXPECT_EQ(ids(store.ordered(broker)), (QStringList{"a", "b", "c", "d"}));
  store.setStringArray({"c"}, QStringLiteral("favorites"));
  store.setStringArray({"b", "a", "gone"}, QStringLiteral("tile_order"));
  // c leads as the favourite; b and a are at 0 and 1; d is unlisted and takes position 3, the
  // length of the order. The id "gone" belongs to no resource and only takes up a position.
  EXPECT_EQ(ids(store.ordered(broker)), (QStringList{"c", "b", "a", "d"}));
  store.defaults().set(QStringLiteral("favorites"), QStringLiteral("{broken"));
  EXPECT_EQ(store.stringArray(QStringLiteral("favorites")), QStringList());
}

TEST(Store, WorkplaceSettingsReadRules) {
  struct Case {
    const char* key;
    const char* stored;
    WorkplaceSettings expected;
  };
  // Starts from the defaults, so a case names just the field that should differ.
  auto with = [](auto change) {
    WorkplaceSettings s;
    change(s);
    return s;
  };
  // Words must match exactly: "anything" reads as windowed and "ALL" as one monitor. Switches work
  // the other way round, as "0" alone turns them off and "no" stays on. " 150%" fails on its
  // leading space and falls back to 100.
  const Case cases[] = {
      {"display_mode", "Окно", with([](auto& s) { s.fullscreen = false; })},
      {"display_mode", "anything", with([](auto& s) { s.fullscreen = false; })},
      {"display_mode", "Полный экран", WorkplaceSettings{}},
      {"resolution", "Во весь экран", WorkplaceSettings{}},
      {"resolution", "1920 × 1080", with([](auto& s) { s.resolution = QStringLiteral("1920 × 1080"); })},
      {"scale", "150%", with([](auto& s) { s.scale = 150; })},
      {"scale", "-25", with([](auto& s) { s.scale = -25; })},
      {"scale", "big", WorkplaceSettings{}},
      {"scale", " 150%", WorkplaceSettings{}},
      {"share_volumes", "0", with([](auto& s) { s.shareVolumes = false; })},
      {"share_volumes", "no", WorkplaceSettings{}},
      {"share_folder", "/srv/share", with([](auto& s) { s.shareFolder = QStringLiteral("/srv/share"); })},
      {"clipboard", "0", with([](auto& s) { s.clipboard = false; })},
      {"monitors", "one", with([](auto& s) { s.allMonitors = false; })},
      {"monitors", "ALL", with([](auto& s) { s.allMonitors = false; })},
      {"volumes_start", "0", with([](auto& s) { s.volumesAtStart = false; })},
      {"volumes_insert", "0", with([](auto& s) { s.volumesOnInsert = false; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
    Store store(memory());
    store.defaults().set(QString::fromUtf8(c.key) + QStringLiteral("@w1"), QString::fromUtf8(c.stored));
    EXPECT_EQ(store.settings(QStringLiteral("w1")), c.expected);
    // A second workplace sees nothing of the first, as the id is part of the key.
    EXPECT_EQ(store.settings(QStringLiteral("w2")), WorkplaceSettings{});
  }
}

TEST(Store, SettingsSaveReadBackAndReset) {
  auto d = memory();
  Store store(d);
  // The values go by position, in the order of the struct's fields, so a moved field needs this
  // line changed too. All but the last differ from the defaults, so one that was not saved would
  // show.
  WorkplaceSettings s{false, QStringLiteral("1280 × 720"), 125, false, QStringLiteral("/home/a"), false, false, false,
                      true};
  store.save(s, QStringLiteral("w"));
  EXPECT_EQ(d->string(QStringLiteral("scale@w")), QStringLiteral("125%"));
  EXPECT_EQ(d->string(QStringLiteral("display_mode@w")), QStringLiteral("Окно"));
  EXPECT_EQ(d->string(QStringLiteral("monitors@w")), QStringLiteral("one"));
  EXPECT_EQ(store.settings(QStringLiteral("w")), s);
  store.resetSettings(QStringLiteral("w"));
  EXPECT_EQ(store.settings(QStringLiteral("w")), WorkplaceSettings{});
  EXPECT_FALSE(d->string(QStringLiteral("share_folder@w")));
}

TEST(Store, FixedSize) {
  struct Case {
    const char* resolution;
    std::optional<std::pair<int, int>> size;
  };
  // The separator includes its spaces, so "1920×1080" is one piece and no number. A word beside
  // two numbers is ignored, but a third number leaves no size.
  const Case cases[] = {
      {"1920 × 1080", std::pair{1920, 1080}},       {"Автоматически", std::nullopt}, {"1920×1080", std::nullopt},
      {"1920 × 1080 × big", std::pair{1920, 1080}}, {"1 × 2 × 3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    WorkplaceSettings s;
    s.resolution = QString::fromUtf8(c.resolution);
    EXPECT_EQ(s.fixedSize(), c.size);
  }
}

TEST(Store, AutoServerEmptyRemovesTheKeyAndNotifies) {
  auto d = memory();
  Store store(d);
  QSignalSpy spy(&store, &Store::changed);
  store.setAutoServer(QStringLiteral("a"));
  EXPECT_EQ(d->string(QStringLiteral("autoconnect_server")), QStringLiteral("a"));
  store.setAutoServer(QString());
  EXPECT_FALSE(d->string(QStringLiteral("autoconnect_server")));
  EXPECT_EQ(store.autoServer(), QString());
  EXPECT_EQ(spy.count(), 2);
  store.setStringArray({"x"}, QStringLiteral("favorites"));
  // Still the two signals from setting and clearing: writing a text list sends none by itself.
  EXPECT_EQ(spy.count(), 2);
}

// Keeps the permission bits and drops the file type. A failed stat gives 0, which cannot pass for
// 0600 or 0700.
mode_t mode_of(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Defaults, FileIsPrivateAndReadBackVerbatim) {
  QTemporaryDir home;
  // Neither folder under the temporary one exists yet, so Defaults has to create them.
  const QString path = home.path() + QStringLiteral("/cfg/ru.tarvel.orvexclient/defaults.json");
  {
    Defaults d(path);
    // The slash in the key must survive as it is and not act as a group separator.
    d.set(QStringLiteral("scale@w/1"), QStringLiteral("150%"));
    d.set(QStringLiteral("biometry_declined"), QStringList{QStringLiteral("a|b")});
  }
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(home.path() + QStringLiteral("/cfg/ru.tarvel.orvexclient")), 0700u);
  EXPECT_EQ(QDir(home.path() + QStringLiteral("/cfg/ru.tarvel.orvexclient")).entryList(QDir::Files),
            QStringList{QStringLiteral("defaults.json")});
  Defaults again(path);
  EXPECT_EQ(again.string(QStringLiteral("scale@w/1")), QStringLiteral("150%"));
  EXPECT_EQ(again.stringArray(QStringLiteral("biometry_declined")), QStringList{QStringLiteral("a|b")});
  // A list is not readable as a single text; the two kinds of value stay apart.
  EXPECT_FALSE(again.string(QStringLiteral("biometry_declined")));
}

TEST(Defaults, UnreadableFileIsKeptBeforeTheFirstWrite) {
  QTemporaryDir home;
  const QString path = home.path() + QStringLiteral("/defaults.json");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("{\"servers\": truncated");
  // Closing flushes the bytes, so Defaults meets the cut text and not an empty file.
  f.close();
  Defaults d(path);
  EXPECT_FALSE(d.string(QStringLiteral("servers")));
  // This write replaces the unreadable file, so its bytes must be in a backup by the time it
  // returns.
  d.set(QStringLiteral("last_server"), QStringLiteral("a"));
  const QStringList backups = QDir(home.path()).entryList({QStringLiteral("defaults.json.*.bak")}, QDir::Files);
  ASSERT_EQ(backups.size(), 1);
  QFile kept(home.path() + QLatin1Char('/') + backups[0]);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("{\"servers\": truncated"));
  EXPECT_EQ(Defaults(path).string(QStringLiteral("last_server")), QStringLiteral("a"));
}

TEST(Defaults, StandardPathFollowsXdgConfigHome) {
  const QByteArray old = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "/tmp/orvex-xdg");
  EXPECT_EQ(Defaults::standardPath(), QStringLiteral("/tmp/orvex-xdg/ru.tarvel.orvexclient/defaults.json"));
  // The XDG specification has relative paths ignored, so the answer falls back to .config in the
  // home folder.
  qputenv("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(Defaults::standardPath(),
            QDir::homePath() + QStringLiteral("/.config/ru.tarvel.orvexclient/defaults.json"));
  qputenv("XDG_CONFIG_HOME", old);
}

}  // namespace
}  // namespace orvex::app
