/*
 * Lends a software smart card to MIT's PKINIT plugin: its DER certificate and key become PEM files
 * in a private folder, the system's trust anchors are offered when the configuration has none, and
 * the plugin's PIN question is answered. write() converts everything in memory before it touches
 * the disk, and the object it returns owns the folder until remove() or the destructor deletes it.
 * That object must live as long as the library reads the files named by identity().
 * answer_pkinit_pin() has to supply the same PIN the key was encrypted under.
 */
#include "tessel/auth/kerberos/pkinit.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <profile.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>

namespace tessel::auth {
namespace {

// write(), identity() and remove() share these names; a file written under another name would
// survive remove() and keep the folder from being deleted.
constexpr const char* kCertificateFile = "certificate.pem";
constexpr const char* kKeyFile = "key.pem";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::filesystem::path base_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') return runtime;
  std::error_code ignored;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ignored);
  return tmp.empty() ? std::filesystem::path("/tmp") : tmp;
}

// Writes the memory BIO's bytes to a new file of mode 0600.
bool write_private(const std::filesystem::path& path, BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (length < 0) return false;
  // O_EXCL and O_NOFOLLOW turn an existing file or link of this name into an error, and the mode
  // applies from creation, so no later chmod is needed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  // A write may take fewer bytes than asked, so the loop goes on from `done`; zero or an error
  // ends it with `ok` false.
  for (long done = 0; ok && done < length;) {
    const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(length - done));
    ok = n > 0;
    done += ok ? n : 0;
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

// A moved-from path need not be empty, and the source's destructor would then delete the folder
// that the new object owns.
PkinitIdentityFiles::PkinitIdentityFiles(PkinitIdentityFiles&& other) noexcept : folder_(std::move(other.folder_)) {
  other.folder_.clear();
}

AuthResult<PkinitIdentityFiles> PkinitIdentityFiles::write(const SoftwareSmartCard& card) {
  constexpr const char* ctx = "Kerberos smart card";
  const unsigned char* p = card.certificate.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(card.certificate.size())));
  const core::Bytes key_der = card.private_key.bytes();
  // d2i_X509 advances the pointer it is given, so p has to be set anew for the key.
  p = key_der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key_der.size())));
  if (!cert || !key) return auth_err(ctx, AuthErrorCode::InvalidToken);

  std::unique_ptr<BIO, BioFree> cert_pem(BIO_new(BIO_s_mem()));
  // The secure heap's memory BIO clears its buffers when it frees them.
  std::unique_ptr<BIO, BioFree> key_pem(BIO_new(BIO_s_secmem()));
  if (!cert_pem || !key_pem || PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1)
    return auth_err(ctx, AuthErrorCode::Internal);
  // Locked under the PIN as the card would be; a card without a PIN has an open key.
  const std::string& pin = card.pin.expose();
  const int written =
      pin.empty() ? PEM_write_bio_PKCS8PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                  : PEM_write_bio_PKCS8PrivateKey(key_pem.get(), key.get(), EVP_aes_256_cbc(), pin.data(),
                                                  static_cast<int>(pin.size()), nullptr, nullptr);
  if (written != 1) return auth_err(ctx, AuthErrorCode::Internal);

  std::string folder = (base_folder() / "orvex-card-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return auth_err(ctx, AuthErrorCode::Internal);
  // From here the object owns the folder, so when either file fails to be written, the return
  // removes whatever was created.
  PkinitIdentityFiles files{std::filesystem::path(folder)};
  const bool ok = write_private(files.folder_ / kCertificateFile, cert_pem.get()) &&
                  write_private(files.folder_ / kKeyFile, key_pem.get());
  if (!ok) return auth_err(ctx, AuthErrorCode::Internal);
  return files;
}

std::string PkinitIdentityFiles::identity() const {
  return "FILE:" + (folder_ / kCertificateFile).string() + "," + (folder_ / kKeyFile).string();
}

void PkinitIdentityFiles::remove() {
  if (folder_.empty()) return;
  std::error_code ignored;
  // The files go first because a directory is removed only when empty. Errors are dropped, since
  // this also runs in the destructor and a file may not have been written.
  std::filesystem::remove(folder_ / kKeyFile, ignored);
  std::filesystem::remove(folder_ / kCertificateFile, ignored);
  std::filesystem::remove(folder_, ignored);
  folder_.clear();
}

std::optional<std::string> default_pkinit_anchors(krb5_context ctx, const std::string& realm) {
  profile_t profile = nullptr;
  if (krb5_get_profile(ctx, &profile) == 0) {
    bool configured = false;
    const char* in_realm[] = {"realms", realm.c_str(), "pkinit_anchors", nullptr};
    const char* in_defaults[] = {"libdefaults", "pkinit_anchors", nullptr};
    for (const char** names : {in_realm, in_defaults}) {
      char** values = nullptr;
      if (profile_get_values(profile, names, &values) == 0) {
        configured = configured || (values != nullptr && values[0] != nullptr);
        profile_free_list(values);
      }
    }
    profile_release(profile);
    if (configured) return std::nullopt;
  }
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (file == nullptr) file = X509_get_default_cert_file();
  std::error_code ignored;
  // The file wins when it exists; otherwise the directory is returned unchecked, so an
  // SSL_CERT_FILE that names a missing file ends in a "DIR:" anchor.
  if (std::filesystem::is_regular_file(file, ignored)) return std::string("FILE:") + file;
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (dir == nullptr) dir = X509_get_default_cert_dir();
  return std::string("DIR:") + dir;
}

krb5_error_code answer_pkinit_pin(krb5_context ctx, void* data, krb5_responder_context rctx) {
  auto* pin = static_cast<PkinitPin*>(data);
  krb5_responder_pkinit_challenge* challenge = nullptr;
  // Without a PKINIT challenge there is nothing to answer, and zero lets the exchange go on.
  if (krb5_responder_pkinit_get_challenge(ctx, rctx, &challenge) != 0 || challenge == nullptr) return 0;
  for (krb5_responder_pkinit_identity** id = challenge->identities; id != nullptr && *id != nullptr; ++id) {
    krb5_error_code code = krb5_responder_pkinit_set_answer(ctx, rctx, (*id)->identity, pin->pin->expose().c_str());
    if (code != 0) {
      krb5_responder_pkinit_challenge_free(ctx, rctx, challenge);
      return code;
    }
    // Set only once the library has taken an answer, so the caller can tell a PIN that was handed
    // over from one that was not asked for.
    pin->asked = true;
  }
  krb5_responder_pkinit_challenge_free(ctx, rctx, challenge);
  return 0;
}

}  // namespace tessel::auth
