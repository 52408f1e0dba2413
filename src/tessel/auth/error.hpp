// The error of the authentication provider.
//
// Texts never carry secret material: no password, key, token or response bytes, only what failed
// and, for a refusal by the server, its status code.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tessel/core/error.hpp"

namespace tessel::auth {

enum class AuthErrorCode {
  // A token or message from the peer is malformed.
  InvalidToken,
  // A call that does not fit the state of the exchange.
  InvalidState,
  // The user name (with its domain) cannot be used.
  InvalidUsername,
  // A signature, MIC or other integrity check failed.
  MessageAltered,
  // The server's answer to the public-key binding does not match the key of the TLS connection.
  PublicKeyMismatch,
  // The server answered with an error code.
  ServerError,
  // The peer asks for something this provider does not implement.
  Unsupported,
  // A cryptographic primitive failed, or an outgoing message could not be built.
  Internal,
  // The KDC refused the user's password (or the account).
  LogonDenied,
  // Kerberos cannot serve this logon (no KDC or realm, or the KDC does not know the server);
  // Negotiate then falls back to NTLM.
  KerberosUnavailable,
  // Any other failure of the Kerberos exchange; the library's message is attached.
  Kerberos,
  // The KDC refused the smart card: its certificate, or the user it names.
  SmartCardRefused,
  // The smart card did not take the PIN.
  PinRefused,
};

struct AuthErrorKind {
  AuthErrorCode code;
  // The server's status code (ServerError only).
  std::uint32_t status = 0;

  bool operator==(const AuthErrorKind&) const = default;

  void write_text(std::string& out) const;
  void write_debug(std::string& out) const;
};

using AuthError = tessel::error::Error<AuthErrorKind>;
template <class T>
using AuthResult = std::expected<T, AuthError>;

inline std::unexpected<AuthError> auth_err(const char* context, AuthErrorCode code,
                                           core::Loc loc = core::Loc::current()) {
  return std::unexpected(AuthError(context, AuthErrorKind{code}, loc));
}

template <tessel::error::SourceLike S>
std::unexpected<AuthError> auth_err_with_source(const char* context, AuthErrorCode code, S source,
                                                core::Loc loc = core::Loc::current()) {
  return std::unexpected(AuthError(context, AuthErrorKind{code}, loc).with_source(std::move(source)));
}

}  // namespace tessel::auth
