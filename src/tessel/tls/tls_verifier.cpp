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

// The roots the operating system trusts: OpenSSL's CA bundle (SSL_CERT_FILE overrides its path).
// Entries that are not usable certificates are skipped. Returns how many were added.
int load_trusted_roots(X509_STORE* store) {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const char* path = env != nullptr ? env : X509_get_default_cert_file();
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
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return io_fail(IoErrorKind::Other, openssl_error_text("cannot create a certificate store"));
    SSL_CTX_set_cert_store(ctx, store);  // the context owns it from here
    if (load_trusted_roots(store) == 0)
      return io_fail(IoErrorKind::Other, "the platform certificate store contains no usable roots");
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
