#include "tessel/tls/tls_verifier.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessel/async/log.hpp"

namespace tessel::tls {

struct TlsClientConfig::State {
  ~State() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = nullptr;
  VerifierKind verifier = VerifierKind::WebPki;
  std::string endpoint;
  SharedCertificateValidationCallback callback;
  std::optional<std::string> key_log_file;
};

namespace {

using async::io_fail;
using async::IoError;
using async::IoErrorKind;
using State = TlsClientConfig::State;

constexpr int kStrictSecurityLevel = 2;
constexpr int kAcceptAnySecurityLevel = 0;

// The configuration's state, reachable from a handshake's SSL_CTX.
int state_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const State* state_of(const SSL* ssl) {
  return static_cast<const State*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), state_index()));
}

std::string openssl_error_text(const char* what) {
  std::string out = what;
  if (const unsigned long code = ERR_peek_last_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// Adds the certificates of the PEM bundle at `path` to `store`. Entries that are not usable
// certificates are skipped. Returns how many were added.
int load_roots_from(const char* path, X509_STORE* store) {
  BIO* bio = BIO_new_file(path, "r");
  int added = 0;
  if (bio != nullptr) {
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
      const std::string_view kind = name;
      if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_TRUSTED || kind == PEM_STRING_X509_OLD) {
        const unsigned char* p = data;
        X509* cert = kind == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
        if (cert != nullptr) {
          if (X509_STORE_add_cert(store, cert) == 1) ++added;
          X509_free(cert);
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  return added;
}

// What tells one version of the bundle file from another.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static std::optional<FileVersion> of(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    return FileVersion{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileVersion& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// The roots the operating system trusts: OpenSSL's CA bundle (SSL_CERT_FILE overrides its path).
// Parsing the bundle costs more than the rest of a configuration, so the store is built once and
// shared by every configuration (OpenSSL locks a store shared between contexts); it is built again
// when SSL_CERT_FILE names another file or the file has changed since. A store without usable roots
// is never kept. Returns an owned reference, or null when there are no usable roots.
StorePtr trusted_roots() {
  static std::mutex mutex;
  static std::string cached_path;
  static FileVersion cached_version;
  static StorePtr cached;

  const char* env = std::getenv(X509_get_default_cert_file_env());
  const std::string path = env != nullptr ? env : X509_get_default_cert_file();
  const std::optional<FileVersion> version = FileVersion::of(path.c_str());
  std::lock_guard lock(mutex);
  if (cached && version && path == cached_path && *version == cached_version) {
    X509_STORE_up_ref(cached.get());
    return StorePtr(cached.get());
  }
  cached.reset();
  StorePtr store(X509_STORE_new());
  if (store == nullptr || load_roots_from(path.c_str(), store.get()) == 0) return nullptr;
  // A file replaced while it was read is read again next time.
  if (version && version == FileVersion::of(path.c_str())) {
    X509_STORE_up_ref(store.get());
    cached.reset(store.get());
    cached_path = path;
    cached_version = *version;
  }
  return store;
}

// The whole of a strict check, then the callback's say when it failed.
int callback_verify(X509_STORE_CTX* store_ctx, void* arg) {
  const auto* state = static_cast<const State*>(arg);
  if (X509_verify_cert(store_ctx) == 1) return 1;
  const int error = X509_STORE_CTX_get_error(store_ctx);
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  unsigned char* der = nullptr;
  const int der_len = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
  bool accepted = false;
  if (der_len > 0) {
    accepted = (*state->callback)(core::Bytes(der, static_cast<std::size_t>(der_len)), state->endpoint,
                                  X509_verify_cert_error_string(error));
  }
  OPENSSL_free(der);
  if (!accepted) return 0;
  X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
  ERR_clear_error();
  return 1;
}

int accept_any(X509_STORE_CTX* store_ctx, void*) {
  X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
  return 1;
}

// NSS key log lines, appended to the file SSLKEYLOGFILE named when the configuration was built.
void write_key_log(const SSL* ssl, const char* line) {
  const State* state = state_of(ssl);
  if (state == nullptr || !state->key_log_file) return;
  // The file holds session keys: never through a symbolic link, never into someone else's file,
  // and private whatever mode an existing file had.
  const int fd = ::open(state->key_log_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return;
  }
  std::string text = line;
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

SSL_CTX* TlsClientConfig::native_handle() const { return state_->ctx; }
VerifierKind TlsClientConfig::verifier() const { return state_->verifier; }
const std::optional<std::string>& TlsClientConfig::key_log_file() const { return state_->key_log_file; }
int TlsClientConfig::security_level() const { return SSL_CTX_get_security_level(state_->ctx); }

const char* TlsClientConfig::describe_verifier() const {
  switch (state_->verifier) {
    case VerifierKind::NoVerification:
      return "NoCertificateVerification";
    case VerifierKind::Callback:
      return "CallbackVerifier";
    case VerifierKind::WebPki:
      return "WebPkiServerVerifier";
  }
  return "";
}

async::IoResult<TlsClientConfig> tls_client_config(bool dangerous, std::string_view endpoint,
                                                   SharedCertificateValidationCallback callback) {
  if (dangerous && callback)
    return io_fail(IoErrorKind::InvalidInput, "a certificate-validation callback requires strict validation");

  auto state = std::make_shared<State>();
  state->ctx = SSL_CTX_new(TLS_client_method());
  if (state->ctx == nullptr) return io_fail(IoErrorKind::Other, openssl_error_text("cannot create a TLS context"));
  SSL_CTX* ctx = state->ctx;

  if (dangerous) {
    state->verifier = VerifierKind::NoVerification;
    SSL_CTX_set_security_level(ctx, kAcceptAnySecurityLevel);
    if (SSL_CTX_set1_sigalgs_list(ctx, kAcceptAnySignatureSchemes) != 1)
      return io_fail(IoErrorKind::Other, openssl_error_text("cannot set the signature schemes"));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, accept_any, nullptr);
  } else {
    StorePtr store = trusted_roots();
    if (store == nullptr) return io_fail(IoErrorKind::Other, "the platform certificate store contains no usable roots");
    SSL_CTX_set1_cert_store(ctx, store.get());  // the context holds a reference of its own
    SSL_CTX_set_security_level(ctx, kStrictSecurityLevel);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (callback) {
      state->verifier = VerifierKind::Callback;
      state->endpoint = std::string(endpoint);
      state->callback = std::move(callback);
      SSL_CTX_set_cert_verify_callback(ctx, callback_verify, state.get());
    }
  }

  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Every connection makes a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_ex_data(ctx, state_index(), state.get());

  if (const char* path = std::getenv("SSLKEYLOGFILE"); path != nullptr && *path != '\0') {
    state->key_log_file = path;
    SSL_CTX_set_keylog_callback(ctx, write_key_log);
    async::detail::log().warn("TLS key logging is on: the secrets of this connection are written to {}", path);
  }
  return TlsClientConfig(std::move(state));
}

}  // namespace tessel::tls
