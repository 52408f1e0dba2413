// The errors of the configuration keys. Each prints its text and its debug form and can be
// attached as the cause of a configuration error.
#pragma once

#include <cstdint>
#include <string>

#include "tessel/error/error.hpp"

namespace tessel::cfg {

// A "desktopwidth", "desktopheight" or "desktopscalefactor" value outside its integer type.
using tessel::error::IntConversionError;

// Holds no value, so two of these always compare equal and the text can name just the allowed
// range, not the rejected port.
struct InvalidServerPort {
  bool operator==(const InvalidServerPort&) const = default;
  void write_text(std::string& out, bool = false) const {
    out += "server port value is out of the valid port range (1-65535)";
  }
  void write_debug(std::string& out) const { out += "InvalidServerPort"; }
  // No cause lies beneath this error, so a walk along the chain of causes ends here.
  const error::Source* source() const { return nullptr; }
};

// Keeps the rejected integer so that both forms can show it: 7 prints as "unknown
// gatewayusagemethod value: 7" and, in debug form, "UnknownGatewayUsageMethod(7)".
struct UnknownGatewayUsageMethod {
  std::int64_t value = 0;
  bool operator==(const UnknownGatewayUsageMethod&) const = default;
  void write_text(std::string& out, bool = false) const {
    out += "unknown gatewayusagemethod value: ";
    out += std::to_string(value);
  }
  void write_debug(std::string& out) const { out += "UnknownGatewayUsageMethod(" + std::to_string(value) + ")"; }
  const error::Source* source() const { return nullptr; }
};

struct UnknownGatewayCredentialsSource {
  std::int64_t value = 0;
  bool operator==(const UnknownGatewayCredentialsSource&) const = default;
  void write_text(std::string& out, bool = false) const {
    out += "unknown gatewaycredentialssource value: ";
    out += std::to_string(value);
  }
  void write_debug(std::string& out) const { out += "UnknownGatewayCredentialsSource(" + std::to_string(value) + ")"; }
  const error::Source* source() const { return nullptr; }
};

struct DvcPipeSpecMissingDelimiter {
  bool operator==(const DvcPipeSpecMissingDelimiter&) const = default;
  void write_text(std::string& out, bool = false) const { out += "DVC pipe proxy spec is missing the '=' delimiter"; }
  void write_debug(std::string& out) const { out += "DvcPipeSpecMissingDelimiter"; }
  const error::Source* source() const { return nullptr; }
};

// An "audiomode" or "audiocapturemode" integer outside the key's codes.
struct InvalidAudioMode {
  // Borrowed, not copied: the text must outlive the error, as a string literal does. It must not
  // be null, since comparing and printing both read it as a C string.
  const char* key = "";
  std::int64_t value = 0;
  // Compares the key's characters. A defaulted comparison would compare the pointers, and equal
  // literals may sit at different addresses.
  bool operator==(const InvalidAudioMode& o) const { return std::string_view(key) == o.key && value == o.value; }
  void write_text(std::string& out, bool = false) const {
    out += "invalid ";
    out += key;
    out += " value: ";
    out += std::to_string(value);
  }
  // The key is left out here, so errors of two keys with the same value share one debug form; the
  // text form tells them apart.
  void write_debug(std::string& out) const { out += "InvalidAudioMode(" + std::to_string(value) + ")"; }
  const error::Source* source() const { return nullptr; }
};

struct ParseTargetAddrError {
  enum class Kind { UnclosedBracket, InvalidIpv6Addr, InvalidPort, UnexpectedTrailing };
  // Has no default, so whoever creates the error must name the kind; both printed forms depend on
  // it alone.
  Kind kind;
  bool operator==(const ParseTargetAddrError&) const = default;
  void write_text(std::string& out, bool = false) const;
  void write_debug(std::string& out) const;
  const error::Source* source() const { return nullptr; }
};

// The text form of any of the errors above.
template <error::SourceLike E>
std::string to_string(const E& error) {
  // The write methods append to what they are given, hence the fresh string.
  std::string out;
  error.write_text(out, false);
  return out;
}

template <error::SourceLike E>
std::string debug_string(const E& error) {
  std::string out;
  error.write_debug(out);
  return out;
}

}  // namespace tessel::cfg
