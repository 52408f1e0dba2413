// Test helpers: a throw-away certificate authority, server certificates it issues, and a loopback
// TLS server that presents one.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessel::tls::testing {

namespace asio = boost::asio;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Every call generates a new P-256 key, so no two certificates share one unless the caller passes
// the same key.
inline Key make_key() { return Key(EVP_EC_gen("P-256")); }

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer and subject certificates for extensions that refer to them. There
  // is no configuration database, so the value string must be complete in itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // The certificate stores a copy, so the extension is still ours to free; -1 appends it at the
  // end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when `issuer` is null).
inline Cert make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                      const char* san, long serial) {
  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences; the end lies 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // For a self-signed certificate the signer is the certificate itself, so its subject name must
  // already be filled in when it is copied here.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (san != nullptr) add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers all fields and extensions set above.
  X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

inline std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

inline std::vector<std::uint8_t> to_der(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// A CA, a server certificate it issued for localhost and 127.0.0.1, and a self-signed one.
struct Pki {
  // Members are initialised in the order they are declared: each key must stand before its
  // certificate, and the CA before the server certificate it signs.
  Key ca_key = make_key();
  Cert ca = make_cert("Orvex Test CA", ca_key.get(), nullptr, nullptr, true, nullptr, 1);
  Key server_key = make_key();
  Cert server =
      make_cert("localhost", server_key.get(), ca.get(), ca_key.get(), false, "DNS:localhost,IP:127.0.0.1", 2);
  Key stray_key = make_key();
  // It neither chains to the CA nor names localhost.
  Cert self_signed = make_cert("stray", stray_key.get(), nullptr, nullptr, false, "DNS:stray.invalid", 3);
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the string getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  // Empty means the variable was not set and must be removed again, which differs from set to an
  // empty string.
  std::optional<std::string> old_;
};

// A folder removed with everything in it at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-tls-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw from the
    // destructor.
    std::filesystem::remove_all(path, ignored);
  }
  std::string write(const std::string& name, const std::string& text) const {
    const auto file = path / name;
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the path is returned.
    std::ofstream(file) << text;
    return file.string();
  }
};

// Accepts `connections` TLS connections on 127.0.0.1, presenting `cert`; each gets "hello" and is
// closed. `reused` counts resumed sessions.
struct LoopbackTlsServer {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor;
  int handshakes = 0;
  int reused = 0;

  // Port 0 lets the system pick a free port, which port() reports. Listening starts here, but
  // connections are served only while the io_context runs. The coroutine uses this object's
  // members, so the object must stay alive and in place until it ends.
  LoopbackTlsServer(asio::io_context& io, X509* cert, EVP_PKEY* key, int connections)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    SSL_CTX_use_certificate(ctx.native_handle(), cert);
    SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
    asio::co_spawn(io, serve(connections), asio::detached);
  }

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> serve(int connections) {
    // Errors come back as values instead of exceptions, so a client that rejects the certificate
    // does not end the coroutine.
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    for (int i = 0; i < connections; ++i) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), ctx);
      auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::server, tuple);
      // A failed handshake still uses up one of the connections but is not counted.
      if (hs) continue;
      ++handshakes;
      if (SSL_session_reused(tls.native_handle())) ++reused;
      co_await asio::async_write(tls, asio::buffer("hello", 5), tuple);
      boost::system::error_code ignored;
      // Closes the TCP socket without a TLS shutdown, so a client reading past "hello" sees the
      // stream cut off rather than a close_notify.
      tls.lowest_layer().close(ignored);
    }
  }
};

}  // namespace tessel::tls::testing
