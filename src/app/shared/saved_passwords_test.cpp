/*
 * Exercises SavedPasswords with an in-memory vault and a scripted gate, so no keyring or biometric
 * device is needed. Each test installs its own pair, and the fixture puts the defaults back
 * because that state is shared by the whole process. Loads are asynchronous, so the tests have to
 * run the event loop before they look at a result.
 */
#include "app/shared/saved_passwords.hpp"

#include <gtest/gtest.h>

#include <QTest>
#include <QThreadPool>

namespace orvex::app {
namespace {

class SavedPasswordsTest : public ::testing::Test {
 protected:
  void TearDown() override { SavedPasswords::install(nullptr, nullptr); }

  std::optional<QString> load(const QString& address, const QString& login, QObject* context = nullptr) {
    QObject owner;
    // The outer optional tells whether the callback has run, the inner one is its answer; an
    // absent password is thus distinct from no answer yet.
    std::optional<std::optional<QString>> result;
    // `owner` lives until the wait below ends; were it gone earlier, the callback would be
    // dropped.
    SavedPasswords::load(address, login, QStringLiteral("Войти на сервер"), context ? context : &owner,
                         [&](std::optional<QString> password) { result = std::move(password); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }));
    return result.value_or(std::nullopt);
  }
};

TEST_F(SavedPasswordsTest, PairIsCaseInsensitiveAndASaveReplaces) {
  auto vault = std::make_shared<MemoryVault>();
  auto gate = std::make_shared<FakeBiometryGate>();
  SavedPasswords::install(vault, gate);
  EXPECT_EQ(SavedPasswords::biometryName(), QStringLiteral("Touch ID"));
  EXPECT_TRUE(SavedPasswords::save(QStringLiteral("first"), QStringLiteral("Broker.Example"), QStringLiteral("Anna")));
  EXPECT_TRUE(SavedPasswords::save(QStringLiteral("second"), QStringLiteral("broker.example"), QStringLiteral("ANNA")));
  // Both saves map to "broker.example|anna", so the second replaces the first.
  EXPECT_EQ(vault->size(), 1u);
  EXPECT_TRUE(SavedPasswords::has(QStringLiteral("BROKER.EXAMPLE"), QStringLiteral("anna")));
  EXPECT_EQ(load(QStringLiteral("broker.example"), QStringLiteral("anna")), QStringLiteral("second"));
  // Only the load asks the gate; the two saves and has() do not prompt.
  EXPECT_EQ(gate->prompts(), 1);
  EXPECT_EQ(gate->lastReason(), QStringLiteral("Войти на сервер"));
  EXPECT_EQ(gate->lastCancelTitle(), QStringLiteral("Ввести пароль"));
  SavedPasswords::remove(QStringLiteral("broker.example"), QStringLiteral("Anna"));
  EXPECT_FALSE(SavedPasswords::has(QStringLiteral("broker.example"), QStringLiteral("anna")));
}

TEST_F(SavedPasswordsTest, EmptyLoginIsNeverFound) {
  auto vault = std::make_shared<MemoryVault>();
  SavedPasswords::install(vault, std::make_shared<FakeBiometryGate>());
  // The item is stored under "broker.example|", which shows that has() refuses the empty login
  // itself instead of missing the item.
  EXPECT_TRUE(SavedPasswords::save(QStringLiteral("pw"), QStringLiteral("broker.example"), QString()));
  EXPECT_EQ(vault->size(), 1u);
  EXPECT_FALSE(SavedPasswords::has(QStringLiteral("broker.example"), QString()));
}

TEST_F(SavedPasswordsTest, CancelledOrMissingLoadsAreAbsent) {
  auto gate = std::make_shared<FakeBiometryGate>();
  SavedPasswords::install(std::make_shared<MemoryVault>(), gate);
  ASSERT_TRUE(SavedPasswords::save(QStringLiteral("pw"), QStringLiteral("b"), QStringLiteral("anna")));
  gate->setAllow(false);
  EXPECT_EQ(load(QStringLiteral("b"), QStringLiteral("anna")), std::nullopt);
  gate->setAllow(true);
  // The gate allows this one, so the absence comes from the vault.
  EXPECT_EQ(load(QStringLiteral("b"), QStringLiteral("bob")), std::nullopt);
}

TEST_F(SavedPasswordsTest, NoAnswerAfterTheCallerIsGone) {
  SavedPasswords::install(std::make_shared<MemoryVault>(), std::make_shared<FakeBiometryGate>());
  ASSERT_TRUE(SavedPasswords::save(QStringLiteral("pw"), QStringLiteral("b"), QStringLiteral("anna")));
  bool called = false;
  {
    QObject owner;
    SavedPasswords::load(QStringLiteral("b"), QStringLiteral("anna"), QStringLiteral("r"), &owner,
                         [&](std::optional<QString>) { called = true; });
  }
  // The owner is already gone. This wait lets the gate's timer fire and start the read,
  // waitForDone() lets the read finish, and the last wait runs the queued delivery, which must
  // skip the callback.
  QTest::qWait(100);
  QThreadPool::globalInstance()->waitForDone();
  QTest::qWait(20);
  EXPECT_FALSE(called);
}

// The Linux desktop offers no biometry: nothing is offered, nothing saved, the vault untouched.
TEST_F(SavedPasswordsTest, WithoutBiometryNothingIsSaved) {
  auto vault = std::make_shared<MemoryVault>();
  SavedPasswords::install(vault, std::make_shared<NoBiometryGate>());
  EXPECT_EQ(SavedPasswords::biometryName(), std::nullopt);
  EXPECT_FALSE(SavedPasswords::save(QStringLiteral("pw"), QStringLiteral("b"), QStringLiteral("anna")));
  EXPECT_EQ(vault->size(), 0u);
  // The gate answers false, so the load still completes, with no password.
  EXPECT_EQ(load(QStringLiteral("b"), QStringLiteral("anna")), std::nullopt);
}

}  // namespace
}  // namespace orvex::app
