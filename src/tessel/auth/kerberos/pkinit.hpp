// The smart card's side of Kerberos PKINIT for the Kerberos client.
//
// MIT's PKINIT plugin reads a client identity only from files or from tokens, so the card's
// certificate and key are written for the AS exchange alone: into a folder of random name that
// only this user may enter (0700, the files 0600), under $XDG_RUNTIME_DIR when there is one, else
// the temporary folder, and removed when the exchange ends. The key is written encrypted under the
// card's PIN, so the plugin asks for the PIN, and the client answers through the library's
// responder with the PIN the user entered: a wrong PIN cannot open the key.
#pragma once

#include <krb5/krb5.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tessel/auth/error.hpp"
#include "tessel/auth/identity.hpp"

namespace tessel::auth {

class PkinitIdentityFiles {
 public:
  // Fails with InvalidToken when the certificate or key do not parse, Internal when the files
  // cannot be written (nothing is left behind then).
  static AuthResult<PkinitIdentityFiles> write(const SoftwareSmartCard& card);

  PkinitIdentityFiles(PkinitIdentityFiles&& other) noexcept;
  PkinitIdentityFiles& operator=(PkinitIdentityFiles&&) = delete;
  PkinitIdentityFiles(const PkinitIdentityFiles&) = delete;
  ~PkinitIdentityFiles() { remove(); }

  // The plugin's identity option: "FILE:<certificate>,<key>".
  std::string identity() const;
  // Removes the files and the folder; nothing happens a second time.
  void remove();

 private:
  explicit PkinitIdentityFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path folder_;
};

// Trust anchors for the KDC's certificate when the Kerberos configuration names none for the
// realm: the system's certificate store as OpenSSL finds it (SSL_CERT_FILE, SSL_CERT_DIR or the
// built-in defaults). None when the configuration has its own.
std::optional<std::string> default_pkinit_anchors(krb5_context ctx, const std::string& realm);

// The responder that answers the PKINIT plugin's PIN question; `data` is a PkinitPin.
struct PkinitPin {
  const SecretString* pin = nullptr;
  bool asked = false;
};
krb5_error_code answer_pkinit_pin(krb5_context ctx, void* data, krb5_responder_context rctx);

}  // namespace tessel::auth
