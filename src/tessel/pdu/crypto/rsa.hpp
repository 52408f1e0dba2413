// Raw RSA as the licensing exchange uses it: numbers travel little-endian and no padding scheme
// is applied.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/error/error.hpp"

namespace tessel::pdu {

enum class IoErrorKind { InvalidData, Other };

// An I/O-style error: a kind and a message.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  void write_text(std::string& out, bool) const { out += message; }
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const { return nullptr; }
};

// Encrypts `message` (a little-endian number) with a PKCS #1 RSAPublicKey given as DER. The result
// is message^e mod n in little-endian order, padded to the byte length of the modulus and followed
// by eight zero bytes.
std::expected<std::vector<std::uint8_t>, IoError> encrypt_with_public_key(core::Bytes message,
                                                                          core::Bytes public_key_der);

}  // namespace tessel::pdu
