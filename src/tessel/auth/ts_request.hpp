// The CredSSP records: TSRequest, which carries the authentication tokens, the public-key binding
// and the delegated credentials, and the TSCredentials / TSPasswordCreds that are sealed into it.
//
// A TSRequest holds the user's NTLM response and, sealed, the password: its debug form
// (`describe`) shows only the message kinds, the version and lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/auth/secret.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::auth {

// The highest CredSSP version this client speaks.
inline constexpr std::uint32_t kTsRequestVersion = 6;
// Every TSRequest fits a 16-bit length, in each direction.
inline constexpr std::size_t kMaxTsRequestSize = 0xFFFF;

struct TsRequest {
  std::uint32_t version = kTsRequestVersion;
  // negoTokens: absent when empty.
  std::vector<std::vector<std::uint8_t>> nego_tokens;
  std::optional<std::vector<std::uint8_t>> auth_info;
  std::optional<std::vector<std::uint8_t>> pub_key_auth;
  // The status code as sent (an NTSTATUS or HRESULT, kept as its 32-bit pattern).
  std::optional<std::uint32_t> error_code;
  std::optional<std::vector<std::uint8_t>> client_nonce;

  TsRequest() = default;
  TsRequest(const TsRequest&) = default;
  TsRequest(TsRequest&&) noexcept = default;
  TsRequest& operator=(const TsRequest&) = default;
  TsRequest& operator=(TsRequest&&) noexcept = default;
  // The tokens are an NTLM response and sealed credentials: wiped when the request goes away.
  ~TsRequest();

  bool operator==(const TsRequest&) const = default;

  static core::DecodeResult<TsRequest> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "TsRequest"; }
  std::size_t size() const;

  // "TsRequest { version: 6, nego_tokens: [NTLM AUTHENTICATE (310 bytes)], ... }" with lengths only.
  std::string describe() const;

 private:
  std::vector<std::uint8_t> to_der() const;
};

// TSPasswordCreds: the three texts as UTF-16LE bytes.
struct TsPasswordCreds {
  SecretBytes domain_name;
  SecretBytes user_name;
  SecretBytes password;

  static core::DecodeResult<TsPasswordCreds> decode(core::Bytes der);
  SecretBytes to_der() const;
};

// TSCspDataDetail: where the smart card's key lives. The names are UTF-16LE bytes; absent ones
// are not encoded.
struct TsCspDataDetail {
  std::uint32_t key_spec = 0;
  std::optional<std::vector<std::uint8_t>> card_name;
  std::optional<std::vector<std::uint8_t>> reader_name;
  std::optional<std::vector<std::uint8_t>> container_name;
  std::optional<std::vector<std::uint8_t>> csp_name;
};

// TSSmartCardCreds: the PIN (UTF-16LE), the card's CSP data and the optional user and domain hints.
struct TsSmartCardCreds {
  SecretBytes pin;
  TsCspDataDetail csp_data;
  std::optional<std::vector<std::uint8_t>> user_hint;
  std::optional<std::vector<std::uint8_t>> domain_hint;

  static core::DecodeResult<TsSmartCardCreds> decode(core::Bytes der);
  SecretBytes to_der() const;
};

// TSCredentials with the credential type (1: password, 2: smart card) and the encoded inner
// credentials.
struct TsCredentials {
  static constexpr std::uint32_t kPassword = 1;
  static constexpr std::uint32_t kSmartCard = 2;

  std::uint32_t cred_type = kPassword;
  SecretBytes credentials;

  static core::DecodeResult<TsCredentials> decode(core::Bytes der);
  SecretBytes to_der() const;
};

// A short name of an authentication token for logs: "NTLM NEGOTIATE", "NTLM CHALLENGE",
// "NTLM AUTHENTICATE", "SPNEGO" or "token".
const char* token_kind(core::Bytes token);

}  // namespace tessel::auth
