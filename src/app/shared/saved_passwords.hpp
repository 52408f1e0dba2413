// Broker passwords kept per server address and login, behind a biometric gate.
//
// A password is saved only where the gate offers biometry, and reading it always asks the gate
// first. Linux desktops have no such gate: there `biometryName()` is absent and nothing is saved,
// so the sign-in flows take their no-biometry branch. The items live in the Secret Service (one
// per address and login, both compared without regard to case); without a Secret Service every
// call answers at once as "nothing there". `has`, `save` and `remove` run on the caller's thread
// and never unlock a collection or show a prompt; `load`, which may, runs on a worker thread.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace orvex::app {

// Where the items live. `account` is the lower-case address, "|", the lower-case login.
class PasswordVault {
 public:
  virtual ~PasswordVault() = default;
  // Whether items can be written at all (probed once per installed vault).
  virtual bool usable() = 0;
  // Whether an item exists, found without unlocking or prompting.
  virtual bool has(const QString& account) = 0;
  // Replaces the item; false when it could not be written without a prompt.
  virtual bool save(const QString& account, const QString& password) = 0;
  // The password; may unlock and prompt, so it is called off the GUI thread.
  virtual std::optional<QString> load(const QString& account) = 0;
  virtual void remove(const QString& account) = 0;
};

// The desktop's Secret Service (libsecret), items of schema "ru.tarvel.orvex.password".
class SecretServiceVault final : public PasswordVault {
 public:
  bool usable() override;
  bool has(const QString& account) override;
  bool save(const QString& account, const QString& password) override;
  std::optional<QString> load(const QString& account) override;
  void remove(const QString& account) override;
};

// Items in memory (tests).
class MemoryVault final : public PasswordVault {
 public:
  bool usable() override { return true; }
  bool has(const QString& account) override;
  bool save(const QString& account, const QString& password) override;
  std::optional<QString> load(const QString& account) override;
  void remove(const QString& account) override;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<QString, QString> items_;
};

// The biometric check in front of a saved password.
class BiometryGate {
 public:
  virtual ~BiometryGate() = default;
  // The kind's name for the user's texts; absent when no biometry can be used now.
  virtual std::optional<QString> name() = 0;
  // Asks the user with `reason`; `done(true)` once authenticated, false on cancel or failure.
  // Called on the GUI thread; `done` comes later, on the GUI thread.
  virtual void authenticate(const QString& reason, const QString& cancelTitle, std::function<void(bool)> done) = 0;
};

// Linux: no biometry.
class NoBiometryGate final : public BiometryGate {
 public:
  std::optional<QString> name() override { return std::nullopt; }
  void authenticate(const QString& reason, const QString& cancelTitle, std::function<void(bool)> done) override;
};

// A gate that answers as told (tests).
class FakeBiometryGate final : public BiometryGate {
 public:
  explicit FakeBiometryGate(std::optional<QString> name = QStringLiteral("Touch ID"), bool allow = true)
      : name_(std::move(name)), allow_(allow) {}
  std::optional<QString> name() override { return name_; }
  void authenticate(const QString& reason, const QString& cancelTitle, std::function<void(bool)> done) override;

  void setAllow(bool allow) { allow_ = allow; }
  int prompts() const { return prompts_; }
  const QString& lastReason() const { return lastReason_; }
  const QString& lastCancelTitle() const { return lastCancelTitle_; }

 private:
  std::optional<QString> name_;
  bool allow_;
  int prompts_ = 0;
  QString lastReason_;
  QString lastCancelTitle_;
};

class SavedPasswords {
 public:
  // The name of the biometry offered, absent when the vault is unusable or there is none.
  static std::optional<QString> biometryName();
  // False for an empty login.
  static bool has(const QString& address, const QString& login);
  // Replaces the pair's item; false (nothing saved) without biometry or when writing fails.
  static bool save(const QString& password, const QString& address, const QString& login);
  // Asks the gate with `reason`, then reads the item off the GUI thread. `done` gets the password,
  // or absent on cancel, failure or no item, on the GUI thread, unless `context` is gone by then.
  static void load(const QString& address, const QString& login, const QString& reason, QObject* context,
                   std::function<void(std::optional<QString>)> done);
  static void remove(const QString& address, const QString& login);

  // Replaces the vault and the gate (tests); the default is the Secret Service and no biometry.
  static void install(std::shared_ptr<PasswordVault> vault, std::shared_ptr<BiometryGate> gate);
};

}  // namespace orvex::app
