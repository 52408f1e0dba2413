// SERVER_LICENSE_REQUEST: the server random, the product, the key exchange algorithm, the server
// certificate and the license scopes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/pdu/rdp/server_license/server_license.hpp"
#include "tessel/pdu/rdp/server_license/server_license_error.hpp"
#include "tessel/pdu/rdp/server_license/server_license_request/cert.hpp"

namespace tessel::pdu {

// PRODUCT_INFO. The two texts travel as UTF-16LE with a terminator that the lengths count.
struct ProductInfo {
  static constexpr std::uint32_t kMinTextLength = 2;
  static constexpr std::uint32_t kMaxTextLength = 1024;

  std::uint32_t version = 0;
  std::string company_name;
  std::string product_id;

  static core::DecodeResult<ProductInfo> decode(core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "ProductInfo"; }
  std::size_t size() const;
  bool operator==(const ProductInfo&) const = default;
};

// One license scope: a UTF-8 name with a terminator in a scope blob.
struct Scope {
  std::string value;

  static core::DecodeResult<Scope> decode(core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "Scope"; }
  std::size_t size() const { return 5 + value.size(); }
  bool operator==(const Scope&) const = default;
};

using CertificateType = std::variant<ProprietaryCertificate, X509CertificateChain>;

// SERVER_CERTIFICATE: the chain version (1 proprietary, 2 X.509) with the "issued permanently" bit.
struct ServerCertificate {
  bool issued_permanently = false;
  CertificateType certificate;

  static core::DecodeResult<ServerCertificate> decode(core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "ServerCertificate"; }
  std::size_t size() const;
  bool operator==(const ServerCertificate&) const = default;

  // The server's RSA key as a DER RSAPublicKey (SEQUENCE of modulus and public exponent). Neither
  // the proprietary signature nor the X.509 chain is verified.
  LicenseResult<std::vector<std::uint8_t>> get_public_key() const;
};

struct ServerLicenseRequest {
  static constexpr std::size_t kRandomSize = 32;
  static constexpr std::uint32_t kMaxScopes = 256;

  LicenseHeader license_header;
  std::vector<std::uint8_t> server_random;
  ProductInfo product_info;
  std::optional<ServerCertificate> server_certificate;
  std::vector<Scope> scope_list;

  // Reads the request after its license header.
  static core::DecodeResult<ServerLicenseRequest> decode(LicenseHeader header, core::ReadCursor& src);
  core::EncodeResult<void> encode(core::WriteCursor& dst) const;
  const char* name() const { return "SERVER_LICENSE_REQUEST"; }
  std::size_t size() const;
  bool operator==(const ServerLicenseRequest&) const = default;
};

}  // namespace tessel::pdu
