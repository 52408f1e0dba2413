/*
 * Runs real client handshakes against a loopback TLS server and checks which certificates each
 * policy accepts, what error a refusal carries and what the key log file receives. The fixture
 * writes its own CA to a temporary bundle and names it in SSL_CERT_FILE, so strict checks trust
 * that CA. Most handshake tests pass `connect` a certificate, its key and a small function
 * choosing the policy, then inspect the returned Outcome. Two plain tests need no server: one
 * builds configurations directly, the other feeds DER to the public key extractor. The environment
 * and the cached root store belong to the whole process, so the variables must be set before a
 * configuration is built.
 */
#include "tessel/tls/tls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <fstream>
#include <sstream>

#include "tessel/async/test_support.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel::tls {
namespace {

using namespace testing;
namespace asio = boost::asio;
using async::IoErrorKind;
using async::testing::run;

// On success the stream inside `upgrade` still runs on the fixture's `io`, so an Outcome must not
// outlive the fixture. `greeting` stays empty when the upgrade failed.
struct Outcome {
  async::IoResult<TlsUpgrade> upgrade;
  std::string greeting;  // what the server sent over the upgraded stream
};

struct TlsTest : ::testing::Test {
  asio::io_context io;
  Pki pki;
  TempDir dir;
  // Optional because its value needs `pki` and `dir`, which SetUp can use once they exist.
  // Declared after `dir`, so it is destroyed before the directory holding the file it names.
  std::optional<ScopedEnv> roots;

  void SetUp() override { roots.emplace("SSL_CERT_FILE", dir.write("roots.pem", to_pem(pki.ca.get()))); }

  // Connects to a loopback server presenting `cert` and upgrades with `do_upgrade`.
  template <class Upgrade>
  Outcome connect(X509* cert, EVP_PKEY* key, Upgrade do_upgrade, int connections = 1) {
    LoopbackTlsServer server(io, cert, key, connections);
    // The coroutine reaches its captures through the lambda object, so the lambda has to be a
    // named local that lives until `run` returns.
    auto client = [&]() -> asio::awaitable<Outcome> {
      asio::ip::tcp::socket socket(io);
      auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                                                asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec);
      auto upgraded = co_await do_upgrade(async::make_stream(std::move(socket)));
      Outcome out{std::move(upgraded), {}};
      // async_read finishes once all 5 bytes have arrived or the read fails. Assigning only `n`
      // bytes makes a short greeting show up as a mismatch with "hello" in the test.
      if (out.upgrade) {
        char buf[5];
        auto [rec, n] =
            co_await asio::async_read(out.upgrade->stream, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        out.greeting.assign(buf, n);
      }
      // Closing cancels an accept still pending, which would otherwise count as outstanding work
      // on `io`.
      server.acceptor.close();
      co_return out;
    };
    Outcome out = run(io, client());
    // `server` ends with this call, so its counts are copied out for the test to read.
    handshakes = server.handshakes;
    reused = server.reused;
    return out;
  }

  // Overwritten by each `connect`, not summed over the connections of a test.
  int handshakes = 0;
  int reused = 0;
};

// Captures the name by value, and the coroutine it calls also takes it by value, so nothing
// dangles while the upgrade is suspended.
auto strict(std::string name) {
  return [name](async::AnyStream s) { return upgrade_with_certificate_validation(std::move(s), name, false); };
}
auto accept_any(std::string name) {
  return [name](async::AnyStream s) { return upgrade_with_certificate_validation(std::move(s), name, true); };
}
// The endpoint differs from the server name on purpose: a test can then tell which of the two
// reached the callback.
auto with_callback(std::string name, SharedCertificateValidationCallback cb) {
  return [name, cb](async::AnyStream s) {
    return upgrade_with_certificate_validation_callback_for_endpoint(std::move(s), name, "rdp.example:3389", cb);
  };
}

TEST_F(TlsTest, StrictAcceptsTheRightNameAndAddress) {
  for (const char* name : {"localhost", "127.0.0.1"}) {
    Outcome out = connect(pki.server.get(), pki.server_key.get(), strict(name));
    ASSERT_TRUE(out.upgrade) << name << ": " << out.upgrade.error().text();
    EXPECT_EQ(out.greeting, "hello");
    const auto der = to_der(pki.server.get());
    EXPECT_TRUE(std::ranges::equal(out.upgrade->server_certificate.der(), der));
  }
}

TEST_F(TlsTest, StrictRefusesAWrongNameOrAnUnknownIssuer) {
  struct Case {
    X509* cert;
    EVP_PKEY* key;
    const char* name;
    const char* reason;
  } cases[] = {
      {pki.server.get(), pki.server_key.get(), "wrong.example", "hostname mismatch"},
      {pki.self_signed.get(), pki.stray_key.get(), "stray.invalid", "self-signed certificate"},
  };
  // The error kind is the same for both cases, so the reason text is what shows which check
  // failed.
  for (const Case& c : cases) {
    Outcome out = connect(c.cert, c.key, strict(c.name));
    ASSERT_FALSE(out.upgrade) << c.name;
    EXPECT_EQ(out.upgrade.error().kind(), IoErrorKind::InvalidData);
    EXPECT_NE(out.upgrade.error().text().find(c.reason), std::string::npos) << out.upgrade.error().text();
    // The client judges the certificate before sending its Finished message, so the server cannot
    // complete its side.
    EXPECT_EQ(handshakes, 0);
  }
}

// The parsed roots are shared between configurations, and a bundle rewritten in place (same path,
// same file) is read again.
TEST_F(TlsTest, TrustedRootsAreSharedUntilTheBundleChanges) {
  auto first = tls_client_config(false, "", nullptr);
  auto second = tls_client_config(false, "", nullptr);
  ASSERT_TRUE(first && second);
  // Compares addresses: with path and file version unchanged, trusted_roots hands out another
  // reference to the one store.
  EXPECT_EQ(SSL_CTX_get_cert_store(first->native_handle()), SSL_CTX_get_cert_store(second->native_handle()));
  ASSERT_TRUE(connect(pki.server.get(), pki.server_key.get(), strict("localhost")).upgrade);

  // Another CA of the same name: the server's certificate now fails on its signature.
  Pki other;
  // The path stays the same, so the size and timestamps in FileVersion have to reveal the change
  // and make trusted_roots parse the bundle again.
  dir.write("roots.pem", to_pem(other.ca.get()));
  Outcome out = connect(pki.server.get(), pki.server_key.get(), strict("localhost"));
  ASSERT_FALSE(out.upgrade);
  EXPECT_EQ(out.upgrade.error().kind(), IoErrorKind::InvalidData);
  EXPECT_NE(out.upgrade.error().text().find("certificate signature failure"), std::string::npos)
      << out.upgrade.error().text();
  // Shows that the new root was really loaded, not merely that the old one was dropped.
  EXPECT_TRUE(connect(other.server.get(), other.server_key.get(), strict("localhost")).upgrade);

  // The new roots are a store of their own: configurations made before keep theirs.
  auto third = tls_client_config(false, "", nullptr);
  ASSERT_TRUE(third);
  // `first` still holds a reference to the old store, so that address cannot have been reused and
  // the inequality is meaningful.
  EXPECT_NE(SSL_CTX_get_cert_store(first->native_handle()), SSL_CTX_get_cert_store(third->native_handle()));
}

TEST_F(TlsTest, CallbackIsAskedOnlyWhenStrictVerificationFails) {
  struct Call {
    // A copy, because callback_verify frees the DER buffer as soon as the callback returns.
    std::vector<std::uint8_t> der;
    std::string endpoint, error;
  };
  std::vector<Call> calls;
  bool answer = true;
  auto cb = std::make_shared<const CertificateValidationCallback>(
      [&](core::Bytes der, std::string_view endpoint, std::string_view error) {
        calls.push_back({{der.begin(), der.end()}, std::string(endpoint), std::string(error)});
        return answer;
      });

  Outcome valid = connect(pki.server.get(), pki.server_key.get(), with_callback("localhost", cb));
  ASSERT_TRUE(valid.upgrade) << valid.upgrade.error().text();
  EXPECT_TRUE(calls.empty());

  // The same certificate as before, so only the name check fails. On a true answer callback_verify
  // resets the error to X509_V_OK and the handshake continues.
  Outcome accepted = connect(pki.server.get(), pki.server_key.get(), with_callback("wrong.example", cb));
  ASSERT_TRUE(accepted.upgrade) << accepted.upgrade.error().text();
  EXPECT_EQ(accepted.greeting, "hello");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].der, to_der(pki.server.get()));
  EXPECT_EQ(calls[0].endpoint, "rdp.example:3389");
  EXPECT_EQ(calls[0].error, "hostname mismatch");

  // The callback captured `answer` by reference, so the same `cb` refuses from here on.
  answer = false;
  Outcome refused = connect(pki.self_signed.get(), pki.stray_key.get(), with_callback("stray.invalid", cb));
  ASSERT_FALSE(refused.upgrade);
  // One call from the accepted connection and one from this refusal; the valid connection added
  // none.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].der, to_der(pki.self_signed.get()));
  // The refusal is the verification error, not something of the callback's.
  EXPECT_EQ(refused.upgrade.error().text(), "invalid peer certificate: " + calls[1].error);
}

// The name is still set on the session, but the accept_any verify callback replaces the whole
// chain and name check, so neither fault is looked at.
TEST_F(TlsTest, AcceptAnyTakesASelfSignedWronglyNamedCertificate) {
  Outcome out = connect(pki.self_signed.get(), pki.stray_key.get(), accept_any("somewhere.else"));
  ASSERT_TRUE(out.upgrade) << out.upgrade.error().text();
  EXPECT_EQ(out.greeting, "hello");
}

// The space in "bad name!" fails is_dns_name, and `upgrade` creates the session before it touches
// the stream. Passing `true` shows that the name must be well formed even when certificates are
// not checked.
TEST_F(TlsTest, InvalidServerNameFailsBeforeAnyByteIsSent) {
  auto log = std::make_shared<async::testing::ScriptLog>();
  auto result = run(io, upgrade_with_certificate_validation(async::testing::scripted(io, log), "bad name!", true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "invalid dns name");
  EXPECT_TRUE(log->written.empty());
}

TEST_F(TlsTest, KeyLogFileIsPrivateAndEveryConnectionIsAFullHandshake) {
  const std::string path = dir.write("keys.log", "");
  // An existing file readable by others becomes private.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Has to be set before the configuration is built, since the path is read then and kept in its
  // state.
  ScopedEnv keylog("SSLKEYLOGFILE", path);
  // Both connections share this one configuration; with separate contexts, the absence of session
  // reuse would prove little.
  auto config = tls_client_config(true, "", nullptr);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->key_log_file(), path);

  LoopbackTlsServer server(io, pki.server.get(), pki.server_key.get(), 2);
  auto client = [&]() -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 2; ++i) {
      asio::ip::tcp::socket socket(io);
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                                    asio::as_tuple(asio::use_awaitable));
      // `upgrade` takes the name and configuration by reference. The temporary string lives until
      // this co_await expression ends, and `config` outlives `run`.
      auto up = co_await upgrade(async::make_stream(std::move(socket)), "localhost", *config);
      if (up) ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(run(io, client()), 2);
  EXPECT_EQ(server.handshakes, 2);
  EXPECT_EQ(server.reused, 0);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string line;
  // A TLS 1.3 handshake logs one such line, so two connections give 2. That also shows the second
  // connection appended to the file instead of replacing it.
  int traffic_secrets = 0;
  while (std::getline(in, line)) traffic_secrets += line.starts_with("CLIENT_TRAFFIC_SECRET_0 ") ? 1 : 0;
  EXPECT_EQ(traffic_secrets, 2);
}

// O_NOFOLLOW makes the open fail and write_key_log returns quietly, so the connection still
// succeeds while the link's target stays at 0 bytes.
TEST_F(TlsTest, KeyLogFileIsNeverWrittenThroughASymbolicLink) {
  const std::string target = dir.write("elsewhere", "");
  const std::string link = (dir.path / "keys.log").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ScopedEnv keylog("SSLKEYLOGFILE", link);
  auto config = tls_client_config(true, "", nullptr);
  ASSERT_TRUE(config);

  LoopbackTlsServer server(io, pki.server.get(), pki.server_key.get(), 1);
  auto client = [&]() -> asio::awaitable<bool> {
    asio::ip::tcp::socket socket(io);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                                  asio::as_tuple(asio::use_awaitable));
    auto up = co_await upgrade(async::make_stream(std::move(socket)), "localhost", *config);
    co_return up.has_value();
  };
  EXPECT_TRUE(run(io, client()));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST(TlsClientConfig, PoliciesAndTheirRefusals) {
  TempDir dir;
  Pki pki;
  auto cb = std::make_shared<const CertificateValidationCallback>(
      [](core::Bytes, std::string_view, std::string_view) { return true; });
  {
    auto both = tls_client_config(true, "x", cb);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(both.error().text(), "a certificate-validation callback requires strict validation");
  }
  {
    // With no PEM block in the file, load_roots_from adds 0 certificates and trusted_roots returns
    // null. Both strict policies need roots, so a callback does not avoid the error.
    ScopedEnv empty("SSL_CERT_FILE", dir.write("empty.pem", "not a certificate\n"));
    for (auto callback : {SharedCertificateValidationCallback(), cb}) {
      auto none = tls_client_config(false, "x", callback);
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error().kind(), IoErrorKind::Other);
      EXPECT_EQ(none.error().text(), "the platform certificate store contains no usable roots");
    }
  }
  // The PEM reader skips text ahead of a BEGIN line, so the leading junk does not hide the root
  // after it.
  ScopedEnv roots("SSL_CERT_FILE", dir.write("roots.pem", "junk\n" + to_pem(pki.ca.get())));
  struct Case {
    bool dangerous;
    SharedCertificateValidationCallback callback;
    const char* verifier;
    int level;
  } cases[] = {{false, nullptr, "WebPkiServerVerifier", 2},
               {false, cb, "CallbackVerifier", 2},
               {true, nullptr, "NoCertificateVerification", 0}};
  for (const Case& c : cases) {
    auto config = tls_client_config(c.dangerous, "x", c.callback);
    ASSERT_TRUE(config) << c.verifier << ": " << config.error().text();
    EXPECT_STREQ(config->describe_verifier(), c.verifier);
    EXPECT_EQ(config->security_level(), c.level);
  }
}

TEST(SubjectPublicKey, TakesTheKeyOctetsAndRefusesUnusedBits) {
  Pki pki;
  std::vector<std::uint8_t> der = to_der(pki.server.get());
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(pki.server.get());
  const std::vector<std::uint8_t> expected(ASN1_STRING_get0_data(bits),
                                           ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits));
  auto key = subject_public_key(der);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, expected);
  // One format octet plus two 32-octet coordinates: 1 + 32 + 32 = 65.
  EXPECT_EQ(key->size(), 65u);  // an uncompressed P-256 point

  // The unused-bits octet sits right before the key octets.
  const auto at = std::search(der.begin(), der.end(), expected.begin(), expected.end());
  ASSERT_NE(at, der.end());
  // Zero unused bits means the key fills whole octets. Changing it to 3 claims 65 * 8 - 3 = 517
  // bits, which is no whole number of octets.
  ASSERT_EQ(*(at - 1), 0);
  *(at - 1) = 3;
  auto refused = subject_public_key(der);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "subjectPublicKey has unused bits");

  // Covers empty input, a cut near the start and one halfway. `der` still carries the altered
  // octet, yet truncation is the error expected.
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, der.size() / 2}) {
    auto truncated = subject_public_key(core::Bytes(der).first(cut));
    ASSERT_FALSE(truncated) << cut;
    EXPECT_EQ(truncated.error().message, "malformed certificate");
  }
}

}  // namespace
}  // namespace tessel::tls
