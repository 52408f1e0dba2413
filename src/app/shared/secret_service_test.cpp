// The Secret Service back end against a real gnome-keyring on a private session bus
// (with_keyring.sh), and the same calls where there is no bus at all.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <QTest>

#include "app/shared/saved_passwords.hpp"

namespace orvex::app {
namespace {

// Runs the event loop until the callback has answered, for up to 20 seconds, as the read goes over
// D-Bus on a worker thread. The outer optional marks that an answer came, the inner one holds it.
std::optional<QString> load(const QString& address, const QString& login) {
  QObject owner;
  std::optional<std::optional<QString>> result;
  SavedPasswords::load(address, login, QStringLiteral("Войти"), &owner,
                       [&](std::optional<QString> password) { result = std::move(password); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 20000));
  return result.value_or(std::nullopt);
}

// Puts the real vault behind a scripted gate: only the biometric answer is simulated, while items
// go through the Secret Service on the session bus.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run through with_keyring.sh";
    // A fresh install also clears the cached usability, so each test probes the keyring anew.
    SavedPasswords::install(std::make_shared<SecretServiceVault>(), gate_);
  }
  void TearDown() override { SavedPasswords::install(nullptr, nullptr); }
  std::shared_ptr<FakeBiometryGate> gate_ = std::make_shared<FakeBiometryGate>();
};

TEST_F(Keyring, SaveHasLoadReplaceAndRemove) {
  // The name appears only after the vault's trial write has succeeded, so this also proves that
  // the default collection exists and is open.
  ASSERT_EQ(SavedPasswords::biometryName(), QStringLiteral("Touch ID"));
  EXPECT_FALSE(SavedPasswords::has(QStringLiteral("broker.example"), QStringLiteral("anna")));
  EXPECT_TRUE(
      SavedPasswords::save(QStringLiteral("first пароль"), QStringLiteral("Broker.Example"), QStringLiteral("Anna")));
  EXPECT_TRUE(
      SavedPasswords::save(QStringLiteral("second пароль"), QStringLiteral("broker.example"), QStringLiteral("ANNA")));
  EXPECT_TRUE(SavedPasswords::has(QStringLiteral("BROKER.example"), QStringLiteral("anna")));
  // The non-ASCII text checks that the password survives the way to UTF-8 and back.
  EXPECT_EQ(load(QStringLiteral("broker.example"), QStringLiteral("anna")), QStringLiteral("second пароль"));
  // The item is still there; only the gate's refusal makes the next load absent.
  gate_->setAllow(false);
  EXPECT_EQ(load(QStringLiteral("broker.example"), QStringLiteral("anna")), std::nullopt);
  gate_->setAllow(true);

  // One item for the pair, whatever the letter case of the saves.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("broker.example|anna"));
  // Asks libsecret directly, bypassing the vault. The null service means the default one, and the
  // null schema matches on the attributes alone, so a duplicate under another schema name would be
  // counted too.
  GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  EXPECT_EQ(g_list_length(items), 1u);
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);

  // Goes in under "broker.example|", an account apart from "broker.example|anna", so the removal
  // below does not touch it.
  SavedPasswords::save(QStringLiteral("x"), QStringLiteral("broker.example"), QString());
  EXPECT_FALSE(SavedPasswords::has(QStringLiteral("broker.example"), QString()));

  SavedPasswords::remove(QStringLiteral("BROKER.EXAMPLE"), QStringLiteral("Anna"));
  EXPECT_FALSE(SavedPasswords::has(QStringLiteral("broker.example"), QStringLiteral("anna")));
  EXPECT_EQ(load(QStringLiteral("broker.example"), QStringLiteral("anna")), std::nullopt);
}

// A locked keyring is searched without unlocking it, and a save does not wait for an unlock prompt.
TEST_F(Keyring, LockedKeyringAnswersWithoutPrompting) {
  // Has to be saved while the keyring is still open, since a locked one takes no writes.
  ASSERT_TRUE(SavedPasswords::save(QStringLiteral("pw"), QStringLiteral("locked.example"), QStringLiteral("anna")));
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_TRUE(service) << error->message;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
  // The list does not take its own reference, and g_list_free releases only the nodes, so
  // `collection` stays valid for the checks below.
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_FALSE(error) << error->message;
  // The two expectations that follow mean nothing unless the lock really took effect.
  ASSERT_TRUE(secret_collection_get_locked(collection));
  EXPECT_TRUE(SavedPasswords::has(QStringLiteral("locked.example"), QStringLiteral("anna")));
  // The gate offers biometry, so the refusal comes from the vault, which sees the locked
  // collection and gives up before writing.
  EXPECT_FALSE(SavedPasswords::save(QStringLiteral("pw2"), QStringLiteral("locked.example"), QStringLiteral("bob")));
  EXPECT_FALSE(SavedPasswords::has(QStringLiteral("locked.example"), QStringLiteral("bob")));
  g_object_unref(collection);
  g_object_unref(service);
}

// No session bus: every call answers at once with "nothing there", even behind a gate that would
// allow it.
TEST(NoSecretService, CallsAnswerAsNothingThere) {
  // A plain TEST, because the Keyring fixture fails without a bus address.
  SavedPasswords::install(std::make_shared<SecretServiceVault>(), std::make_shared<FakeBiometryGate>());
  // The gate has a name, but the trial write finds no service, so nothing is offered.
  EXPECT_EQ(SavedPasswords::biometryName(), std::nullopt);
  EXPECT_FALSE(SavedPasswords::has(QStringLiteral("broker.example"), QStringLiteral("anna")));
  EXPECT_FALSE(SavedPasswords::save(QStringLiteral("pw"), QStringLiteral("broker.example"), QStringLiteral("anna")));
  SavedPasswords::remove(QStringLiteral("broker.example"), QStringLiteral("anna"));
  // The gate allows the read and the vault answers absent; the callback still has to arrive.
  EXPECT_EQ(load(QStringLiteral("broker.example"), QStringLiteral("anna")), std::nullopt);
  // No fixture does it here, so the shared defaults are restored by hand.
  SavedPasswords::install(nullptr, nullptr);
}

}  // namespace
}  // namespace orvex::app
