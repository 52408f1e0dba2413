// The primitives of NTLM and CredSSP. MD5, HMAC-MD5 and SHA-256 come from OpenSSL; MD4 and RC4,
// which OpenSSL keeps only in its legacy provider, are small implementations of our own.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "tessel/auth/error.hpp"
#include "tessel/core/cursor.hpp"

namespace tessel::auth {

using Digest16 = std::array<std::uint8_t, 16>;
using Digest32 = std::array<std::uint8_t, 32>;

Digest16 md4(core::Bytes data);
Digest16 md5(std::initializer_list<core::Bytes> parts);
Digest16 hmac_md5(core::Bytes key, std::initializer_list<core::Bytes> parts);
Digest32 sha256(std::initializer_list<core::Bytes> parts);

// Fills `out` from OpenSSL's random generator.
AuthResult<void> random_bytes(core::MutBytes out);

// RC4 with a state that runs on across calls (NTLM sealing keeps one per direction).
class Rc4 {
 public:
  explicit Rc4(core::Bytes key);
  ~Rc4();
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;
  Rc4(Rc4&&) noexcept = default;
  Rc4& operator=(Rc4&&) noexcept = default;

  // XORs the next keystream bytes into `data`.
  void apply(core::MutBytes data);

 private:
  std::array<std::uint8_t, 256> state_{};
  std::uint8_t i_ = 0;
  std::uint8_t j_ = 0;
};

}  // namespace tessel::auth
