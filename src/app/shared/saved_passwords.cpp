/*
 * Stores one password per address and login pair in a vault and hands it out through load() only
 * after a gate has allowed it. The static SavedPasswords calls turn the pair into one account
 * string and take the current vault and gate from a mutex-guarded process-wide state, working on
 * their own references. A load goes from the gate's answer to a pool thread for the blocking vault
 * read, then back to the application's thread for the callback. Whether the vault can be written
 * is found by a trial write in biometryName() and cached until install() resets it.
 */
#include "app/shared/saved_passwords.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

namespace orvex::app {

namespace {

Q_LOGGING_CATEGORY(lcPasswords, "orvex.passwords")

SecretSchema make_schema() {
  // Zeroing the whole struct also ends the attribute list: libsecret stops at the first entry with
  // a null name.
  SecretSchema schema{};
  schema.name = "ru.tarvel.orvex.password";
  // Without the flag that skips name matching, lookups match the schema name as well as the
  // attributes.
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

const SecretSchema kSchema = make_schema();

// Lower-casing both halves makes the pair case-insensitive: "Broker.Example" with "Anna" gives
// "broker.example|anna". has, save, load and remove must all build their key here, or they would
// miss each other's items.
QString account_of(const QString& address, const QString& login) {
  return address.toLower() + QLatin1Char('|') + login.toLower();
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

struct GHashTableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// The table has no destroy functions and only borrows its strings, so `account` must outlive it
// and stay unmodified.
std::unique_ptr<GHashTable, GHashTableFree> attributes_of(const QByteArray& account) {
  std::unique_ptr<GHashTable, GHashTableFree> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.constData()));
  return table;
}

// The service, or null when there is no session bus or no Secret Service on it.
SecretService* service() {
  GError* error = nullptr;
  // Returns a reference that each caller has to release with g_object_unref.
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error) {
    qCDebug(lcPasswords) << "no Secret Service:" << error->message;
    g_error_free(error);
  }
  return s;
}

// Items of the account, found without unlocking. `flags` may add loading of the secrets.
GList* search(SecretService* s, const QByteArray& account, SecretSearchFlags flags) {
  auto attributes = attributes_of(account);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(s, &kSchema, attributes.get(), flags, nullptr, &error);
  if (error) {
    qCDebug(lcPasswords) << "search failed:" << error->message;
    g_error_free(error);
  }
  return items;
}

// Writes an item into the default collection when it is open; a locked or missing one would need a
// prompt, which the caller's thread must not wait for.
int store_unprompted(SecretService* s, const QByteArray& account, const QByteArray& password) {
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) {
    const int code = error->code;
    g_error_free(error);
    // Zero means success to the callers, so an error whose own code is 0 is reported as -1; an
    // error code of 2 stays 2.
    return code == 0 ? -1 : code;
  }
  if (!collection) return -1;
  // The lock state is read before storing because a store into a locked collection would raise the
  // unlock prompt.
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) return -1;
  const QByteArray label = "Orvex: " + account;
  // libsecret updates an existing item with equal attributes instead of adding a second one. The
  // attribute name and value pairs end with the last nullptr.
  secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.constData(), password.constData(), nullptr,
                             &error, "account", account.constData(), nullptr);
  if (error) {
    const int code = error->code;
    g_error_free(error);
    return code == 0 ? -1 : code;
  }
  return 0;
}

// OPENSSL_cleanse is not optimised away as a plain memset before destruction could be. data()
// detaches a shared array, so the array must own its buffer alone; otherwise only a fresh copy is
// wiped.
void wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

struct Installed {
  std::mutex mutex;
  std::shared_ptr<PasswordVault> vault = std::make_shared<SecretServiceVault>();
  std::shared_ptr<BiometryGate> gate = std::make_shared<NoBiometryGate>();
  // Result of the last trial write for `vault`, empty until one is made; guarded by `mutex` like
  // the two pointers.
  std::optional<bool> usable;
};

Installed& installed() {
  // Built on first use, with thread-safe initialisation by the language.
  static Installed state;
  return state;
}

// Copies the pointer under the lock, so the caller's vault stays alive even if install() replaces
// it meanwhile, and no lock is held during the vault's blocking calls.
std::shared_ptr<PasswordVault> vault() {
  std::lock_guard lock(installed().mutex);
  return installed().vault;
}

std::shared_ptr<BiometryGate> gate() {
  std::lock_guard lock(installed().mutex);
  return installed().gate;
}

}  // namespace

// Finds out by doing: writes an item for a reserved probe account and removes it again. A missing
// service, a missing or locked default collection or a failed write all give false.
bool SecretServiceVault::usable() {
  SecretService* s = service();
  if (!s) return false;
  const QByteArray probe = account_of(QStringLiteral("probe.invalid"), QStringLiteral("probe")).toUtf8();
  const int status = store_unprompted(s, probe, QByteArray());
  remove(QString::fromUtf8(probe));
  g_object_unref(s);
  return status == 0;
}

bool SecretServiceVault::has(const QString& account) {
  SecretService* s = service();
  if (!s) return false;
  // Locked items are found too, so true does not mean the password can be read without an unlock.
  GList* items = search(s, account.toUtf8(), SECRET_SEARCH_ALL);
  const bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  g_object_unref(s);
  return found;
}

bool SecretServiceVault::save(const QString& account, const QString& password) {
  SecretService* s = service();
  if (!s) return false;
  QByteArray secret = password.toUtf8();
  const int status = store_unprompted(s, account.toUtf8(), secret);
  wipe(secret);
  g_object_unref(s);
  if (status != 0) qCWarning(lcPasswords, "Orvex: пароль не сохранён, OSStatus %d", status);
  return status == 0;
}

std::optional<QString> SecretServiceVault::load(const QString& account) {
  SecretService* s = service();
  if (!s) return std::nullopt;
  // Without SECRET_SEARCH_ALL at most one match comes back, which is enough because an account has
  // one item.
  GList* items =
      search(s, account.toUtf8(), static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
  std::optional<QString> out;
  if (items) {
    // The secret is null when it was not loaded, for instance because the item stayed locked; the
    // result is then absent.
    if (SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(items->data))) {
      gsize length = 0;
      const gchar* text = secret_value_get(value, &length);
      // The stored bytes may come from another program, so a secret that is not valid UTF-8 counts
      // as absent rather than being decoded with replacement characters.
      if (text && g_utf8_validate(text, static_cast<gssize>(length), nullptr)) {
        out = QString::fromUtf8(text, static_cast<qsizetype>(length));
      }
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(s);
  return out;
}

void SecretServiceVault::remove(const QString& account) {
  SecretService* s = service();
  if (!s) return;
  GList* items = search(s, account.toUtf8(), SECRET_SEARCH_ALL);
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    // Deleting a locked item could ask to unlock it.
    if (secret_item_get_locked(item)) continue;
    GError* error = nullptr;
    secret_item_delete_sync(item, nullptr, &error);
    if (error) g_error_free(error);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(s);
}

bool MemoryVault::has(const QString& account) {
  std::lock_guard lock(mutex_);
  return items_.contains(account);
}

bool MemoryVault::save(const QString& account, const QString& password) {
  std::lock_guard lock(mutex_);
  items_[account] = password;
  return true;
}

std::optional<QString> MemoryVault::load(const QString& account) {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(account);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryVault::remove(const QString& account) {
  std::lock_guard lock(mutex_);
  items_.erase(account);
}

std::size_t MemoryVault::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void NoBiometryGate::authenticate(const QString&, const QString&, std::function<void(bool)> done) {
  // The zero timer runs `done` from the event loop, after authenticate() has returned, as the
  // interface promises.
  QTimer::singleShot(0, QCoreApplication::instance(), [done = std::move(done)] { done(false); });
}

void FakeBiometryGate::authenticate(const QString& reason, const QString& cancelTitle, std::function<void(bool)> done) {
  ++prompts_;
  lastReason_ = reason;
  lastCancelTitle_ = cancelTitle;
  // The answer is fixed at the time of the call; a later setAllow() affects only later prompts.
  QTimer::singleShot(0, QCoreApplication::instance(), [done = std::move(done), allow = allow_] { done(allow); });
}

std::optional<QString> SavedPasswords::biometryName() {
  const std::shared_ptr<BiometryGate> g = gate();
  // The gate first: where there is no biometry the vault is never probed.
  std::optional<QString> name = g->name();
  if (!name) return std::nullopt;
  Installed& state = installed();
  std::shared_ptr<PasswordVault> v;
  {
    // The lock is released before the trial write, which blocks on D-Bus and would otherwise hold
    // up every vault() and gate() call.
    std::lock_guard lock(state.mutex);
    if (state.usable) return *state.usable ? name : std::nullopt;
    v = state.vault;
  }
  const bool usable = v->usable();
  std::lock_guard lock(state.mutex);
  // install() may have swapped the vault during the probe; caching then would pin the old vault's
  // answer on the new one.
  if (state.vault == v) state.usable = usable;
  return usable ? name : std::nullopt;
}

bool SavedPasswords::has(const QString& address, const QString& login) {
  // save() accepts an empty login and stores it under "address|", but such an item is never
  // reported here.
  if (login.isEmpty()) return false;
  return vault()->has(account_of(address, login));
}

bool SavedPasswords::save(const QString& password, const QString& address, const QString& login) {
  // One reference serves both the removal and the write, so they reach the same vault even if
  // install() runs between them.
  const std::shared_ptr<PasswordVault> v = vault();
  const QString account = account_of(address, login);
  // Removal comes before the gate check, so a save refused for lack of biometry has still asked
  // the vault to drop the earlier item.
  v->remove(account);
  // Only behind biometry: without it the password would open to anyone at the desktop.
  if (!gate()->name()) return false;
  return v->save(account, password);
}

void SavedPasswords::load(const QString& address, const QString& login, const QString& reason, QObject* context,
                          std::function<void(std::optional<QString>)> done) {
  // Becomes null when `context` is destroyed. It is tested inside the queued call, right before
  // `done`, so a context that dies during the prompt or the read is noticed.
  QPointer<QObject> guard(context);
  const QString account = account_of(address, login);
  std::shared_ptr<PasswordVault> v = vault();
  // Both outcomes pass through here, so `done` is always queued to the application's thread and
  // never runs inside load() itself.
  auto deliver = [guard, done](std::optional<QString> password) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, done, password = std::move(password)] {
          if (guard) done(password);
        },
        Qt::QueuedConnection);
  };
  gate()->authenticate(reason, QStringLiteral("Ввести пароль"), [v, account, deliver](bool allowed) {
    if (!allowed) return deliver(std::nullopt);
    // The unlock prompt may block for as long as the user takes, hence the pool thread; the
    // captured `v` keeps the vault alive until the read ends.
    QThreadPool::globalInstance()->start([v, account, deliver] { deliver(v->load(account)); });
  });
}

void SavedPasswords::remove(const QString& address, const QString& login) {
  vault()->remove(account_of(address, login));
}

void SavedPasswords::install(std::shared_ptr<PasswordVault> vault, std::shared_ptr<BiometryGate> gate) {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  // A null argument selects the default, so install(nullptr, nullptr) restores the initial setup.
  state.vault = vault ? std::move(vault) : std::make_shared<SecretServiceVault>();
  state.gate = gate ? std::move(gate) : std::make_shared<NoBiometryGate>();
  // The cached answer belonged to the previous vault; the next biometryName() probes again.
  state.usable.reset();
}

}  // namespace orvex::app
