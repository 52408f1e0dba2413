/*
 * Turns an error kind into text, as a phrase for messages or as the enumerator's name for debug
 * output. Both writers append to the caller's string and leave what it already holds. The status
 * is printed for ServerError and ignored for the other codes.
 */
#include "tessel/auth/error.hpp"

#include <cstdio>

namespace tessel::auth {
namespace {

// The switch has no default, so a compiler can warn when a new enumerator lacks a case. The line
// after it catches values outside the enumeration.
const char* code_name(AuthErrorCode code) {
  switch (code) {
    case AuthErrorCode::InvalidToken:
      return "InvalidToken";
    case AuthErrorCode::InvalidState:
      return "InvalidState";
    case AuthErrorCode::InvalidUsername:
      return "InvalidUsername";
    case AuthErrorCode::MessageAltered:
      return "MessageAltered";
    case AuthErrorCode::PublicKeyMismatch:
      return "PublicKeyMismatch";
    case AuthErrorCode::ServerError:
      return "ServerError";
    case AuthErrorCode::Unsupported:
      return "Unsupported";
    case AuthErrorCode::Internal:
      return "Internal";
    case AuthErrorCode::LogonDenied:
      return "LogonDenied";
    case AuthErrorCode::KerberosUnavailable:
      return "KerberosUnavailable";
    case AuthErrorCode::Kerberos:
      return "Kerberos";
    case AuthErrorCode::SmartCardRefused:
      return "SmartCardRefused";
    case AuthErrorCode::PinRefused:
      return "PinRefused";
  }
  return "Unknown";
}

std::string hex32(std::uint32_t v) {
  // Holds "0x", eight digits and the terminating NUL: 2 + 8 + 1 = 11.
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

// A new code needs a phrase here and a name in `code_name`; a value without a case appends
// nothing.
void AuthErrorKind::write_text(std::string& out) const {
  switch (code) {
    case AuthErrorCode::InvalidToken:
      out += "invalid token";
      break;
    case AuthErrorCode::InvalidState:
      out += "invalid state";
      break;
    case AuthErrorCode::InvalidUsername:
      out += "invalid user name";
      break;
    case AuthErrorCode::MessageAltered:
      out += "message altered";
      break;
    case AuthErrorCode::PublicKeyMismatch:
      out += "public key mismatch";
      break;
    case AuthErrorCode::ServerError:
      // Status 0xC000006D gives "server error 0xC000006D"; the width is fixed, so 5 is printed as
      // 0x00000005.
      out += "server error " + hex32(status);
      break;
    case AuthErrorCode::Unsupported:
      out += "unsupported";
      break;
    case AuthErrorCode::Internal:
      out += "internal error";
      break;
    case AuthErrorCode::LogonDenied:
      out += "the KDC refused the user name or password";
      break;
    case AuthErrorCode::KerberosUnavailable:
      out += "Kerberos is not available for this server";
      break;
    case AuthErrorCode::Kerberos:
      out += "Kerberos failure";
      break;
    case AuthErrorCode::SmartCardRefused:
      out += "the KDC refused the smart card";
      break;
    case AuthErrorCode::PinRefused:
      out += "the smart card refused the PIN";
      break;
  }
}

void AuthErrorKind::write_debug(std::string& out) const {
  out += code_name(code);
  // The same status reads ServerError(0xC000006D) in this form.
  if (code == AuthErrorCode::ServerError) out += "(" + hex32(status) + ")";
}

}  // namespace tessel::auth
