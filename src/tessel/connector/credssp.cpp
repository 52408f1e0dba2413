/*
 * Runs the client side of the CredSSP exchange as a small state machine. init turns the
 * credentials into an identity, picks NTLM or Negotiate, and returns the sequence with an empty
 * TsRequest. In each round next_pdu_hint says how to frame the next server message,
 * decode_server_message parses it, and handle_process_result encodes the client's answer. Both of
 * the latter move the shared state_ forward. If HYBRID_EX was selected, a four-byte result from
 * the server must still follow the client's final message; otherwise that message ends the
 * sequence.
 */
#include "tessel/connector/credssp.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "tessel/connector/log.hpp"
#include "tessel/core/decode.hpp"

namespace tessel::connector {
namespace {

constexpr const char* kHintContext = "CredsspTsRequestHint";
constexpr const char* kHeaderContext = "TsRequest header";
constexpr std::size_t kMaxTwoByteContent = 65531;  // keeps the whole message within 65535 bytes

// An I/O-style cause of the early-result errors: a kind and a message.
struct EarlyResultError {
  // Only the pointer is kept, so kind must outlive the error; the callers here pass string
  // literals.
  const char* kind;
  std::string message;
  void write_text(std::string& out, bool) const { out += message; }
  void write_debug(std::string& out) const {
    out += "Custom { kind: ";
    out += kind;
    out += ", error: \"" + message + "\" }";
  }
  // Null ends the cause chain here: the message is the whole explanation.
  const tessel::error::Source* source() const { return nullptr; }
};

// The auth error is boxed as the source of the Credssp kind, so reports can still reach the
// original cause.
ConnectorError credssp_error(auth::AuthError error, core::Loc loc = core::Loc::current()) {
  return ConnectorError(
      "CredSSP",
      {ConnectorErrorKind::Credssp{std::make_shared<tessel::error::BoxedSource<auth::AuthError>>(std::move(error))}},
      loc);
}

// Puts the hint's context around the header error and keeps that error as the source.
core::DecodeError header_error(core::DecodeError inner) {
  return core::other_err_with_source<core::DecodeError>(kHintContext, "", std::move(inner));
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Converts whatever string type the certificate uses to UTF-8. A negative length means the
// conversion failed and no buffer has to be freed.
std::optional<std::string> asn1_text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  // OpenSSL allocated the buffer, so it has to go back through OPENSSL_free once it is copied.
  OPENSSL_free(utf8);
  return out;
}

// The user principal name of the first subjectAltName extension, if its first UPN otherName
// holds a UTF8String.
std::optional<std::string> user_principal_name(X509* cert) {
  int index = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
  if (index < 0) return std::nullopt;
  // X509V3_EXT_d2i builds a new list that the caller owns, unlike the extension itself, which
  // still belongs to the certificate. Every path after the null check must reach
  // GENERAL_NAMES_free.
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509_get_ext(cert, index)));
  if (names == nullptr) return std::nullopt;
  std::optional<std::string> upn;
  const ASN1_OBJECT* upn_oid = OBJ_nid2obj(NID_ms_upn);
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_OTHERNAME || OBJ_cmp(name->d.otherName->type_id, upn_oid) != 0) continue;
    const ASN1_TYPE* value = name->d.otherName->value;
    if (value != nullptr && value->type == V_ASN1_UTF8STRING) upn = asn1_text(value->value.utf8string);
    // The search stops at the first UPN entry even when its value has another type, and upn then
    // stays empty.
    break;
  }
  GENERAL_NAMES_free(names);
  return upn;
}

std::optional<std::string> first_common_name(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return std::nullopt;
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    // The first common name decides: if its text can't be converted, later ones are not tried.
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) == NID_commonName)
      return asn1_text(X509_NAME_ENTRY_get_data(entry));
  }
  return std::nullopt;
}

std::unique_ptr<X509, X509Free> parse_certificate(core::Bytes der) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy. A parse failure leaves the
  // returned pointer null.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return cert;
}

}  // namespace

std::string KerberosConfig::debug() const {
  return "KerberosConfig { client_computer_name: \"" + client_computer_name +
         "\", kdc_url: " + (kdc_url ? "Some(\"" + *kdc_url + "\")" : std::string("None")) + " }";
}

// Empty optional means the certificate did not parse. A certificate with neither a UPN nor a
// common name gives an empty string instead, so callers can tell the two apart.
std::optional<std::string> smart_card_user_name(core::Bytes certificate_der) {
  auto cert = parse_certificate(certificate_der);
  if (!cert) return std::nullopt;
  if (auto upn = user_principal_name(cert.get())) return upn;
  return first_common_name(cert.get()).value_or(std::string());
}

// Finds the length of a TsRequest from its first two to four bytes. An empty optional asks for
// more input, while an error means that the stream can't be framed at all.
core::DecodeResult<std::optional<pdu::HintMatch>> CredsspTsRequestHint::find_size(core::Bytes bytes) const {
  if (bytes.empty()) return std::nullopt;
  // 0x30 is the DER tag of a SEQUENCE, the outer type of every TsRequest. It is checked before the
  // length, so one wrong byte is enough to fail.
  if (bytes[0] != 0x30)
    return core::fail(header_error(core::unexpected_message_type_err<core::DecodeError>(kHeaderContext, bytes[0], 0)));
  if (bytes.size() < 2) return std::nullopt;
  // The size follows from the header bytes actually read, so that a peer's non-minimal length
  // form (0x81 with a length below 128) frames the stream correctly.
  std::size_t header = 0;
  std::size_t content = 0;
  std::uint8_t first = bytes[1];
  // Short form: the byte is the length itself. 30 05 gives header 2 and content 5, so 7 bytes in
  // total.
  if (first < 0x80) {
    header = 2;
    content = first;
  } else if (first == 0x81) {
    if (bytes.size() < 3) return std::nullopt;
    header = 3;
    content = bytes[2];
  } else if (first == 0x82) {
    if (bytes.size() < 4) return std::nullopt;
    header = 4;
    // Big-endian length: 30 82 01 00 gives content 256 and, with the four header bytes, a message
    // of 260.
    content = std::size_t{bytes[2]} << 8 | bytes[3];
    if (content > kMaxTwoByteContent)
      return core::fail(header_error(
          core::invalid_field_err<core::DecodeError>(kHeaderContext, "length", "longer than 65531 bytes", 2)));
  } else {
    // This refuses 0x80, the indefinite form, and 0x83 upwards, lengths of three or more bytes.
    return core::fail(header_error(
        core::invalid_field_err<core::DecodeError>(kHeaderContext, "length", "unsupported length form", 1)));
  }
  return pdu::HintMatch{true, header + content};
}

// Builds the identity from a user name or a smart card, then the package and the client. The
// credentials come in by value, so wiping and moving from them here does not touch the caller's
// copy.
ConnectorResult<std::pair<CredsspSequence, auth::TsRequest>> CredsspSequence::init(
    Credentials credentials, std::optional<std::string> domain, pdu::SecurityProtocol selected_protocol,
    ServerName server_name, std::vector<std::uint8_t> server_public_key,
    std::optional<KerberosConfig> kerberos_config) {
  std::optional<auth::AuthIdentity> identity;
  if (UsernamePassword* up = std::get_if<UsernamePassword>(&credentials.value)) {
    auto formed = auth::AuthIdentity::from_user_name(up->username,
                                                     domain ? std::optional<std::string_view>(*domain) : std::nullopt,
                                                     auth::SecretString(up->password));
    // Wiped before formed is checked, so the plain password is also gone when the user name is
    // rejected.
    auth::wipe(up->password);
    if (!formed) return std::unexpected(ConnectorErrorExt::custom("invalid username", std::move(formed).error()));
    identity = std::move(*formed);
  } else {
    SmartCard& card = std::get<SmartCard>(credentials.value);
    // The PIN and the key live on in the identity's wiped types; these copies go now.
    auth::SecretString pin(card.pin);
    auth::wipe(card.pin);
    if (!card.config) return std::unexpected(ConnectorErrorExt::general("smart card configuration missing"));
    SmartCardIdentity& config = *card.config;
    // The key is taken over before the certificate is parsed, so the early returns below also drop
    // it inside its wiped type.
    auth::SecretBytes key_der(std::move(config.private_key));
    auto cert = parse_certificate(config.certificate);
    if (!cert) return std::unexpected(ConnectorErrorExt::general("can't parse certificate"));
    // The parsed key serves only as a check that the DER holds an RSA key; the DER bytes
    // themselves go into the identity.
    const unsigned char* p = key_der.bytes().data();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key_der.size())));
    if (!key) return std::unexpected(ConnectorErrorExt::general("can't parse private key"));
    // The card proves itself to the KDC (PKINIT): NTLM has no way to carry it.
    if (!kerberos_config || !kerberos_config->kdc_url)
      return std::unexpected(ConnectorErrorExt::general(
          "smart card logon needs Kerberos, and no KDC is configured (NTLM cannot carry a smart card)"));

    auth::AuthIdentity card_identity;
    // The name must be read before config.certificate is moved into the smart card below.
    // Likewise, pin is copied as the password first and moved afterwards.
    card_identity.user = smart_card_user_name(config.certificate).value_or(std::string());
    card_identity.password = pin;
    card_identity.smart_card = auth::SoftwareSmartCard{std::move(config.certificate),
                                                       std::move(key_der),
                                                       std::move(pin),
                                                       auth::SoftwareSmartCard::kKeyExchange,
                                                       std::nullopt,
                                                       std::move(config.reader_name),
                                                       std::move(config.container_name),
                                                       std::move(config.csp_name)};
    identity = std::move(card_identity);
  }

  // The service name for the Remote Desktop host, such as "TERMSRV/example.test".
  std::string spn = "TERMSRV/" + server_name.as_str();
  auth::AuthPackage package = auth::NtlmConfig{};
  // Any Kerberos configuration selects Negotiate, even one without a KDC address. Smart cards
  // without that address were already turned away above.
  if (kerberos_config) {
    detail::log().debug("CredSSP configuration credssp_config={}", kerberos_config->debug());
    package = auth::NegotiateConfig{
        auth::KerberosSettings{kerberos_config->kdc_url, kerberos_config->client_computer_name}, server_name.as_str()};
  }
  auto client = auth::CredsspClient::create(std::move(server_public_key), std::move(*identity), std::move(package),
                                            std::move(spn));
  if (!client) return std::unexpected(credssp_error(std::move(client).error()));
  // The empty TsRequest stands in for a server message, since in CredSSP the client speaks first.
  return std::pair{CredsspSequence(std::move(*client), selected_protocol), auth::TsRequest{}};
}

// Writes the client's message for this round and advances the state. The result is used only while
// TsRequests are exchanged; in the waiting state it is ignored and nothing is written.
ConnectorResult<Written> CredsspSequence::handle_process_result(auth::ProcessResult result, core::WriteBuf& output) {
  switch (state_) {
    case CredsspState::ExchangeTsRequests: {
      // The next state is worked out first but stored only after encoding succeeds, so a failed
      // write leaves the sequence where it was.
      CredsspState next = CredsspState::ExchangeTsRequests;
      if (result.state == auth::ClientState::FinalMessage)
        next = selected_protocol_.contains(pdu::SecurityProtocol::HYBRID_EX) ? CredsspState::WaitEarlyUserAuthResult
                                                                             : CredsspState::Finished;
      // The authenticate message inside can be cracked offline: only kinds and lengths are logged.
      detail::log_message("Send", [&] { return result.ts_request.describe(); });
      std::size_t n = result.ts_request.size();
      // The message is encoded straight into the unfilled part of output, and advance then counts
      // those n bytes as written.
      core::WriteCursor cursor(output.unfilled_to(n));
      if (auto encoded = result.ts_request.encode(cursor); !encoded)
        return std::unexpected(ConnectorErrorExt::custom("TsRequest", std::move(encoded).error()));
      output.advance(n);
      if (n == 0) return std::unexpected(ConnectorErrorExt::general("invalid written length (can't be zero)"));
      state_ = next;
      return Written::from_size(n);
    }
    case CredsspState::WaitEarlyUserAuthResult:
      state_ = CredsspState::Finished;
      return Written::nothing();
    case CredsspState::Finished:
      break;
  }
  return std::unexpected(ConnectorErrorExt::general("CredSSP sequence is already done"));
}

// The hints hold no per-connection state, so static instances serve all sequences and the returned
// pointers stay valid. Null means no further server message is expected.
const pdu::PduHint* CredsspSequence::next_pdu_hint() const {
  static const CredsspTsRequestHint ts_request_hint;
  static const CredsspEarlyUserAuthResultHint early_result_hint;
  switch (state_) {
    case CredsspState::ExchangeTsRequests:
      return &ts_request_hint;
    case CredsspState::WaitEarlyUserAuthResult:
      return &early_result_hint;
    case CredsspState::Finished:
      break;
  }
  return nullptr;
}

// Parses one framed server message for the current state. A TsRequest is returned for the client
// to process and leaves state_ alone, because handle_process_result decides whether the exchange
// goes on.
ConnectorResult<std::optional<auth::TsRequest>> CredsspSequence::decode_server_message(core::Bytes input) {
  switch (state_) {
    case CredsspState::ExchangeTsRequests: {
      auto request = core::decode<auth::TsRequest>(input);
      if (!request) return std::unexpected(ConnectorErrorExt::custom("TsRequest", std::move(request).error()));
      detail::log_message("Received", [&] { return request->describe(); });
      return std::optional<auth::TsRequest>(std::move(*request));
    }
    case CredsspState::WaitEarlyUserAuthResult: {
      // read_u32 needs four bytes, so shorter input is reported as an early end of data.
      if (input.size() < 4)
        return std::unexpected(ConnectorErrorExt::custom(
            "EarlyUserAuthResult", EarlyResultError{"UnexpectedEof", "failed to fill whole buffer"}));
      core::ReadCursor cursor(input);
      std::uint32_t value = cursor.read_u32();
      if (value != static_cast<std::uint32_t>(EarlyUserAuthResult::Success) &&
          value != static_cast<std::uint32_t>(EarlyUserAuthResult::AccessDenied)) {
        // A 32-bit value takes at most eight hex digits, plus the terminating zero.
        char hex[9];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(value));
        return std::unexpected(ConnectorErrorExt::custom(
            "EarlyUserAuthResult",
            EarlyResultError{"InvalidData", std::string("got invalid Early User Authorization Result: ") + hex}));
      }
      bool success = value == static_cast<std::uint32_t>(EarlyUserAuthResult::Success);
      detail::log_message("Received", [&] { return std::string(success ? "Success" : "AccessDenied"); });
      // A denial is a well-formed answer, so it gets its own error kind, apart from malformed
      // data. state_ does not reach Finished.
      if (!success) return std::unexpected(ConnectorError("CredSSP", {ConnectorErrorKind::AccessDenied{}}));
      state_ = CredsspState::Finished;
      // Success carries no TsRequest, so the empty optional tells the caller that there is nothing
      // left to process.
      return std::optional<auth::TsRequest>();
    }
    case CredsspState::Finished:
      break;
  }
  return std::unexpected(
      ConnectorErrorExt::general("attempted to feed server request to CredSSP sequence in an unexpected state"));
}

}  // namespace tessel::connector
