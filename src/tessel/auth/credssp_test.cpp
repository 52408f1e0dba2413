// The CredSSP client against a server side made of gss-ntlmssp and the test's own binding checks.
#include "tessel/auth/credssp.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "tessel/auth/gss_acceptor_test_support.hpp"
#include "tessel/auth/test_support.hpp"

namespace tessel::auth {
namespace {

using test::bytes_of;

// Builds the same 270 bytes on each call: nine fixed header bytes, then 261 filler bytes of i * 7
// + 3 cut to eight bits (3, 10, 17 and so on). The outer length 0x010a is 266, which with its own
// four header bytes makes 270. The tests compare these bytes and do not parse them as a key.
std::vector<std::uint8_t> server_key() {
  std::vector<std::uint8_t> key = test::unhex("3082010a0282010100");
  for (int i = 0; i < 270 - 9; ++i) key.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  return key;
}

// Hashes the magic text, the nonce and the key as one message, in that order; another order gives
// another digest. It calls OpenSSL directly instead of the library's own sha256, so the expected
// value does not depend on the code under test.
std::vector<std::uint8_t> sha256_of(const std::string& magic_with_nul, core::Bytes nonce, core::Bytes key) {
  std::vector<std::uint8_t> data(magic_with_nul.begin(), magic_with_nul.end());
  data.insert(data.end(), nonce.begin(), nonce.end());
  data.insert(data.end(), key.begin(), key.end());
  std::vector<std::uint8_t> out(32);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
  return out;
}

// The NUL at the end is part of the hashed text. A std::string made from a literal stops before
// it, so it is appended by hand; without it neither digest would match.
const std::string kClientMagic = std::string("CredSSP Client-To-Server Binding Hash") + '\0';
const std::string kServerMagic = std::string("CredSSP Server-To-Client Binding Hash") + '\0';

// Runs one client step that must finish at once. EXPECT_TRUE does not stop the test, so after a
// yielded network request std::get would throw. The generator keeps a pointer to its client, which
// therefore has to outlive this call.
ProcessResult completed(CredsspGenerator generator) {
  auto step = generator.start();
  EXPECT_TRUE(std::holds_alternative<AuthResult<ProcessResult>>(step)) << "NTLM yielded a network request";
  return std::move(std::get<AuthResult<ProcessResult>>(step)).value();
}

// The counterpart of `completed` for a step that must end in an error, which it returns for the
// caller to compare.
AuthError failed(CredsspGenerator generator) {
  auto step = generator.start();
  auto& result = std::get<AuthResult<ProcessResult>>(step);
  EXPECT_FALSE(result.has_value());
  return std::move(result).error();
}

// The default user name splits into domain EXAMPLE and user alice, and with the password it must
// equal the account given to the acceptor, or the NTLM exchange would not complete.
CredsspClient new_client(const std::vector<std::uint8_t>& key, std::string_view user = "EXAMPLE\\alice") {
  return CredsspClient::create(key, AuthIdentity::from_user_name(user, std::nullopt, SecretString("s3cret!")).value(),
                               NtlmConfig{}, "TERMSRV/rdp01")
      .value();
}

// Runs the client to its pubKeyAuth message against the acceptor; returns that message.
TsRequest run_to_public_key(CredsspClient& client, test::GssNtlmAcceptor& acceptor, std::uint32_t server_version) {
  // An empty TSRequest starts the exchange, since no server message exists before the client's
  // first one.
  ProcessResult first = completed(client.process(TsRequest{}));
  EXPECT_EQ(first.state, ClientState::ReplyNeeded);
  // The client announces version 6 before it knows the server's version, and sends no nonce yet:
  // whether one is needed depends on the version in the server's answer.
  EXPECT_EQ(first.ts_request.version, 6u);
  EXPECT_FALSE(first.ts_request.client_nonce.has_value());

  TsRequest challenge;
  // This version selects the public key binding that the second client message uses.
  challenge.version = server_version;
  challenge.nego_tokens.push_back(acceptor.accept(first.ts_request.nego_tokens.at(0)).value());
  ProcessResult second = completed(client.process(challenge));
  EXPECT_EQ(second.state, ClientState::ReplyNeeded);
  // The acceptor has to take this last token before the callers unwrap pubKeyAuth from the same
  // message, because its session is not complete until then.
  EXPECT_TRUE(acceptor.accept(second.ts_request.nego_tokens.at(0)).has_value());
  EXPECT_TRUE(acceptor.complete());
  return second.ts_request;
}

TEST(CredsspClient, BindsTheServerKeyAndDelegatesThePasswordForEveryVersion) {
  const std::vector<std::uint8_t> key = server_key();
  // Versions 2 to 4 expect the sealed key, 5 and 6 the nonce hash. Version 7 is above the client's
  // own and must be handled like 6, not refused.
  for (std::uint32_t version : {2u, 3u, 4u, 5u, 6u, 7u}) {
    SCOPED_TRACE("server version " + std::to_string(version));
    test::GssNtlmAcceptor acceptor("EXAMPLE", "alice", "s3cret!");
    ASSERT_TRUE(acceptor.ready());
    CredsspClient client = new_client(key);
    TsRequest sent = run_to_public_key(client, acceptor, version);

    std::vector<std::uint8_t> client_value = acceptor.unwrap(sent.pub_key_auth.value()).value();
    std::vector<std::uint8_t> server_value;
    if (version >= 5) {
      // The hashes of the binding texts, the client's nonce and the key.
      ASSERT_TRUE(sent.client_nonce.has_value());
      ASSERT_EQ(sent.client_nonce->size(), 32u);
      EXPECT_EQ(client_value, sha256_of(kClientMagic, *sent.client_nonce, key));
      server_value = sha256_of(kServerMagic, *sent.client_nonce, key);
    } else {
      // The key itself; the server answers with its first byte plus one.
      EXPECT_FALSE(sent.client_nonce.has_value());
      EXPECT_EQ(client_value, key);
      server_value = key;
      // The first key byte 0x30 becomes 0x31 and the rest stays as it is.
      ++server_value[0];
    }

    TsRequest answer;
    answer.version = version;
    // The answer goes through the same NTLM session that unwrapped the client's value, so the
    // client can open it and get as far as the comparison.
    answer.pub_key_auth = acceptor.wrap(server_value).value();
    ProcessResult last = completed(client.process(answer));
    EXPECT_EQ(last.state, ClientState::FinalMessage);
    EXPECT_TRUE(last.ts_request.nego_tokens.empty());
    EXPECT_FALSE(last.ts_request.pub_key_auth.has_value());

    // Unwrap in the order the client sealed: pubKeyAuth first, authInfo second, as the sealing
    // keystream runs on between messages. The plain text is nested: TSCredentials holds a type and
    // an encoded TSPasswordCreds.
    std::vector<std::uint8_t> plain = acceptor.unwrap(last.ts_request.auth_info.value()).value();
    TsCredentials creds = TsCredentials::decode(plain).value();
    EXPECT_EQ(creds.cred_type, TsCredentials::kPassword);
    TsPasswordCreds password = TsPasswordCreds::decode(creds.credentials.bytes()).value();
    // The strings travel as UTF-16LE without a terminator, so the seven letters of EXAMPLE give 14
    // bytes.
    EXPECT_EQ(test::hex(password.domain_name.bytes()), "4500580041004d0050004c004500");  // EXAMPLE
    EXPECT_EQ(test::hex(password.user_name.bytes()), "61006c00690063006500");            // alice
    EXPECT_EQ(test::hex(password.password.bytes()), "7300330063007200650074002100");     // s3cret!

    // Nothing follows the final message.
    EXPECT_EQ(failed(client.process(answer)).kind().code, AuthErrorCode::InvalidState);
  }
}

// Covers both bindings with two wrong answers each. The wrong values are properly sealed, so the
// failure has to come from comparing the binding value and not from unwrapping.
TEST(CredsspClient, RefusesAServerThatAnswersWithAnotherKey) {
  const std::vector<std::uint8_t> key = server_key();
  struct Case {
    const char* name;
    std::uint32_t version;
    bool echo_client_value;
  };
  // A relay that cannot compute the server's answer could only echo the client's value or bind
  // its own key.
  for (const Case& c : {Case{"echo v6", 6, true}, Case{"other key v6", 6, false}, Case{"echo v3", 3, true},
                        Case{"other key v3", 3, false}}) {
    test::GssNtlmAcceptor acceptor("EXAMPLE", "alice", "s3cret!");
    CredsspClient client = new_client(key);
    TsRequest sent = run_to_public_key(client, acceptor, c.version);
    std::vector<std::uint8_t> value = acceptor.unwrap(sent.pub_key_auth.value()).value();
    if (!c.echo_client_value) {
      std::vector<std::uint8_t> other = key;
      // Changes one bit of the last byte and keeps the length and the first byte, so a check of
      // the first byte alone would miss it.
      other.back() ^= 1;
      value = c.version >= 5 ? sha256_of(kServerMagic, *sent.client_nonce, other) : other;
      // Gives the wrong key the form of a genuine answer for versions below 5, which leaves the
      // flipped bit as the difference.
      if (c.version < 5) ++value[0];
    }
    TsRequest answer;
    answer.version = c.version;
    answer.pub_key_auth = acceptor.wrap(value).value();
    AuthError error = failed(client.process(answer));
    EXPECT_EQ(error.kind().code, AuthErrorCode::PublicKeyMismatch) << c.name;
  }
}

TEST(CredsspClient, ReportsServerErrorsAndMissingFields) {
  const std::vector<std::uint8_t> key = server_key();
  CredsspClient client = new_client(key);
  // Moves the client past its first message; from here on it needs a server token, and a request
  // without one is InvalidToken.
  completed(client.process(TsRequest{}));

  TsRequest no_token;
  EXPECT_EQ(failed(client.process(no_token)).kind().code, AuthErrorCode::InvalidToken);

  // A fresh client, so that the failed step above has no influence on this case.
  CredsspClient refused = new_client(key);
  completed(refused.process(TsRequest{}));
  TsRequest with_error;
  // This request has no token either, yet ServerError is expected: the error code has to be looked
  // at before the missing token.
  with_error.error_code = 0xC000006D;
  AuthError error = failed(refused.process(with_error));
  // Compares the status along with the code, so the server's value must arrive unchanged.
  EXPECT_EQ(error.kind(), (AuthErrorKind{AuthErrorCode::ServerError, 0xC000006D}));
  EXPECT_EQ(error.to_string(), "[CredSSP] server error 0xC000006D");
}

TEST(CredsspClient, CreationChecksThePackageAndTheKey) {
  // Makes a new identity for each creation, because `create` takes it by value.
  auto identity = [] { return AuthIdentity::from_user_name("alice", std::nullopt, SecretString("x")).value(); };
  // Creation with Negotiate succeeds without a KDC URL; no step is run here, so no ticket is
  // requested.
  EXPECT_TRUE(
      CredsspClient::create(server_key(), identity(), NegotiateConfig{{std::nullopt, "ws"}, "ws"}, "TERMSRV/rdp01"));
  EXPECT_FALSE(CredsspClient::create({}, identity(), NtlmConfig{}, "TERMSRV/rdp01").has_value());
}

TEST(AuthIdentity, FormsTheAccountFromTheUserNameAndDomain) {
  struct Case {
    const char* user;
    std::optional<const char*> domain;
    const char* want_user;  // nullptr: refused
    const char* want_domain;
  };
  // A backslash splits domain and user, while a name with @ stays whole and leaves the domain
  // empty. A separate domain may repeat the prefix in another letter case, and the prefix's
  // spelling wins: example\alice with EXAMPLE gives example. Two different domains, an empty user,
  // a second backslash and bytes that are not UTF-8 are refused.
  const Case cases[] = {
      {"alice", std::nullopt, "alice", ""},
      {"alice", "EXAMPLE", "alice", "EXAMPLE"},
      {"EXAMPLE\\alice", std::nullopt, "alice", "EXAMPLE"},
      {"example\\alice", "EXAMPLE", "alice", "example"},
      {"alice@example.com", std::nullopt, "alice@example.com", ""},
      {"OTHER\\alice", "EXAMPLE", nullptr, nullptr},
      {"", std::nullopt, nullptr, nullptr},
      {"EXAMPLE\\", std::nullopt, nullptr, nullptr},
      {"A\\B\\alice", std::nullopt, nullptr, nullptr},
      {"\xff", std::nullopt, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto identity = AuthIdentity::from_user_name(
        c.user, c.domain ? std::optional<std::string_view>(*c.domain) : std::nullopt, SecretString("pw"));
    // A refused name has no identity to read, so the loop goes on before the checks below
    // dereference it.
    if (c.want_user == nullptr) {
      ASSERT_FALSE(identity.has_value()) << c.user;
      EXPECT_EQ(identity.error().kind().code, AuthErrorCode::InvalidUsername);
      continue;
    }
    ASSERT_TRUE(identity.has_value()) << c.user;
    EXPECT_EQ(identity->user, c.want_user);
    EXPECT_EQ(identity->domain, c.want_domain);
  }
}

}  // namespace
}  // namespace tessel::auth
