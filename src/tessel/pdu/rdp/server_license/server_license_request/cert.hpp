// The two forms of the server certificate in the license request: the proprietary certificate
// with its RSA key, and an X.509 chain whose last certificate is the server's.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

// RSA_PUBLIC_KEY ("RSA1"). The modulus is kept as received: a little-endian number followed by
// eight zero bytes.
struct RsaPublicKey {
  static constexpr std::uint32_t kMagic = 0x31415352;
  static constexpr std::size_t kFixedSize = 20;

  std::uint32_t public_exponent = 0;
  std::vector<std::uint8_t> modulus;

  static core::DecodeResult<RsaPublicKey> decode(core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "RsaPublicKey"; }
  std::size_t size() const { return kFixedSize + modulus.size(); }
  bool operator==(const RsaPublicKey&) const = default;
};

// PROPRIETARYSERVERCERTIFICATE. The signature is kept but never verified.
struct ProprietaryCertificate {
  RsaPublicKey public_key;
  std::vector<std::uint8_t> signature;

  static core::DecodeResult<ProprietaryCertificate> decode(core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "ProprietaryCertificate"; }
  std::size_t size() const { return 36 + public_key.modulus.size() + signature.size(); }
  bool operator==(const ProprietaryCertificate&) const = default;
};

// DER certificates, the server's own last. None of them is verified.
struct X509CertificateChain {
  static constexpr std::uint32_t kMinCertificates = 2;
  static constexpr std::uint32_t kMaxCertificates = 199;
  static constexpr std::uint32_t kMaxCertificateLength = 4096;

  std::vector<std::vector<std::uint8_t>> certificate_array;

  static core::DecodeResult<X509CertificateChain> decode(core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "X509CertificateChain"; }
  std::size_t size() const;
  bool operator==(const X509CertificateChain&) const = default;
};

}  // namespace tessel::pdu
