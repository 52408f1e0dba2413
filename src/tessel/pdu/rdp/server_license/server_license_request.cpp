/*
 * Decodes and encodes the server's license request and extracts the server's public key from the
 * certificate in it. Decoding runs strictly in wire order on one cursor, with each nested record
 * picking up where the one before it stopped, and the first failure ends the whole decode.
 * Encoding checks the space for the full `size()` first and then writes the same order, so the
 * `size` methods must agree exactly with what `encode` writes. Key extraction is separate from
 * both: it uses OpenSSL on an already decoded certificate and reports through
 * `ServerLicenseError`.
 */
#include "tessel/pdu/rdp/server_license/server_license_request.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "tessel/core/int.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::pdu {
namespace {

// These names go into the errors as the place of failure, one for each record and direction.
constexpr const char* kRequestDecode =
    "tessel_pdu::rdp::server_license::server_license_request::ServerLicenseRequest::decode";
constexpr const char* kRequestEncode =
    "tessel_pdu::rdp::server_license::server_license_request::ServerLicenseRequest::encode";
constexpr const char* kProductDecode = "tessel_pdu::rdp::server_license::server_license_request::ProductInfo::decode";
constexpr const char* kProductEncode = "tessel_pdu::rdp::server_license::server_license_request::ProductInfo::encode";
constexpr const char* kScopeDecode = "tessel_pdu::rdp::server_license::server_license_request::Scope::decode";
constexpr const char* kScopeEncode = "tessel_pdu::rdp::server_license::server_license_request::Scope::encode";
constexpr const char* kCertDecode =
    "tessel_pdu::rdp::server_license::server_license_request::ServerCertificate::decode";
constexpr const char* kCertEncode =
    "tessel_pdu::rdp::server_license::server_license_request::ServerCertificate::encode";

constexpr std::uint32_t kKeyExchangeAlgRsa = 1;
constexpr std::uint32_t kCertChainVersion1 = 1;
constexpr std::uint32_t kCertChainVersion2 = 2;
// The top bit of the version word is a flag; the other 31 bits hold the chain version.
constexpr std::uint32_t kIssuedPermanently = 0x80000000;

// The text of a UTF-16LE field whose last two bytes are its terminator.
core::DecodeResult<std::string> read_product_text(core::ReadCursor& src, std::uint32_t len) {
  // `ProductInfo::decode` has already limited `len` to 2 through 1024, so taking off the two
  // terminator bytes cannot wrap around. A length of 10 leaves 8 bytes, or four UTF-16 units; a
  // length of 2 gives an empty text. The terminator is dropped without looking at its value.
  TESSEL_TRY(core::require_remaining(kProductDecode, src, len));
  core::Bytes bytes = src.read_slice(len);
  return from_utf16_bytes(bytes.first(bytes.size() - 2));
}

// Writes one length-prefixed text, the terminator included in the length: "abc" becomes 6 bytes
// plus 2, so the length field says 8. The space was checked by `ProductInfo::encode`.
core::EncodeResult<void> write_product_text(core::WriteCursor& dst, const std::string& text, const char* field) {
  std::vector<std::uint8_t> bytes = to_utf16_bytes(text);
  bytes.push_back(0);
  bytes.push_back(0);
  // Narrowed before anything is written, so a text that is too long leaves no partial field
  // behind.
  auto len = core::try_narrow<std::uint32_t>(bytes.size());
  if (!len)
    return core::fail(core::invalid_field_err_with_source<core::EncodeError>(kProductEncode, field, "too many elements",
                                                                             dst.pos(), len.error()));
  dst.write_u32(*len);
  dst.write_slice(bytes);
  return {};
}

// Takes the oldest entry of OpenSSL's error queue, which belongs to the thread, and empties the
// rest so that it cannot be mistaken for the cause of a later failure. An empty queue gives the
// fallback.
std::string openssl_error_text(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The subjectPublicKey of one complete DER certificate.
LicenseResult<std::vector<std::uint8_t>> x509_public_key(const std::vector<std::uint8_t>& der) {
  // `d2i_X509` takes its length as a `long`, which is 32 bits wide on some platforms; the check
  // keeps the cast below from changing the value.
  if (der.size() > static_cast<std::size_t>(LONG_MAX))
    return std::unexpected(ServerLicenseError::invalid_x509_certificate(DerError{"certificate too long"}, der));
  // A separate pointer, because `d2i_X509` moves it past what it has parsed. The move is what the
  // trailing data check relies on.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  if (!cert)
    return std::unexpected(
        ServerLicenseError::invalid_x509_certificate(DerError{openssl_error_text("invalid certificate")}, der));
  // The parser stops after one certificate and does not mind further bytes, so a longer input has
  // to be refused here.
  if (p != der.data() + der.size())
    return std::unexpected(
        ServerLicenseError::invalid_x509_certificate(DerError{"trailing data after the certificate"}, der));
  // A `get0` result still belongs to the certificate: it must not be freed, and its bytes have to
  // be copied out before `cert` goes out of scope. For an RSA key these bytes are the DER
  // RSAPublicKey itself.
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert.get());
  if (key == nullptr)
    return std::unexpected(ServerLicenseError::invalid_x509_certificate(DerError{"no subject public key"}, der));
  const unsigned char* data = ASN1_STRING_get0_data(key);
  return std::vector<std::uint8_t>(data, data + ASN1_STRING_length(key));
}

// RSAPublicKey DER of a proprietary key: the modulus is little-endian on the wire.
LicenseResult<std::vector<std::uint8_t>> rsa_public_key_der(const RsaPublicKey& key) {
  // Clears OpenSSL's queue because the texts here are fixed; entries left behind would otherwise
  // turn up in a later `openssl_error_text`.
  auto fail = [](const char* what) {
    ERR_clear_error();
    return std::unexpected(ServerLicenseError::der_error(DerError{what}));
  };
  if (key.modulus.size() > static_cast<std::size_t>(INT_MAX)) return fail("modulus too long");
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  using Int = std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)>;
  // Reads the lowest byte first, so 01 02 becomes 0x0201. Zero padding at the end of the modulus
  // is then made of leading zeros and vanishes from the number.
  Bn n(BN_lebin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr), &BN_free);
  Bn e(BN_new(), &BN_free);
  if (!n || !e || BN_set_word(e.get(), key.public_exponent) != 1) return fail("unable to build the key numbers");
  // The DER integer is signed, so the encoder puts a zero byte in front when the top bit is set.
  // That is why the lengths are measured below and not taken from the modulus size.
  Int n_int(BN_to_ASN1_INTEGER(n.get(), nullptr), &ASN1_INTEGER_free);
  Int e_int(BN_to_ASN1_INTEGER(e.get(), nullptr), &ASN1_INTEGER_free);
  if (!n_int || !e_int) return fail("unable to encode the key numbers");
  // With a null output the call only measures, tag and length bytes included. The check after it
  // keeps the sum of both lengths within `int`.
  const int n_len = i2d_ASN1_INTEGER(n_int.get(), nullptr);
  const int e_len = i2d_ASN1_INTEGER(e_int.get(), nullptr);
  if (n_len <= 0 || e_len <= 0 || n_len > INT_MAX - e_len) return fail("unable to encode the key numbers");
  // Adds the SEQUENCE header to the content. With a full 2048-bit modulus and the exponent 65537
  // the integers take 261 and 5 bytes, and the 4-byte header brings the total to 270.
  const int total = ASN1_object_size(1, n_len + e_len, V_ASN1_SEQUENCE);
  if (total <= 0) return fail("unable to encode the key sequence");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(total));
  unsigned char* p = out.data();
  // Writes the header only and moves `p` behind it; the two calls after it append modulus and
  // exponent in the order RSAPublicKey demands. The three writes fill the buffer exactly.
  ASN1_put_object(&p, 1, n_len + e_len, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_ASN1_INTEGER(n_int.get(), &p);
  i2d_ASN1_INTEGER(e_int.get(), &p);
  return out;
}

}  // namespace

// The 16 bytes are the version, two 4-byte lengths and two 2-byte terminators. "AB" and "A02" give
// 16 + 4 + 6 = 26.
std::size_t ProductInfo::size() const { return 16 + 2 * utf16_len(company_name) + 2 * utf16_len(product_id); }

core::DecodeResult<ProductInfo> ProductInfo::decode(core::ReadCursor& src) {
  // The two reads below use 8 of these bytes. The smallest valid record, with two empty texts,
  // takes 16, so asking for 12 refuses nothing valid.
  TESSEL_TRY(core::require_remaining(kProductDecode, src, 12));
  ProductInfo info;
  info.version = src.read_u32();
  const std::uint32_t company_len = src.read_u32();
  // The lower bound guarantees room for the terminator that `read_product_text` cuts off, and the
  // upper one limits how much text a record can carry. The error position lies just behind the
  // length field.
  if (company_len < kMinTextLength || company_len > kMaxTextLength)
    return core::fail(core::invalid_field_err<core::DecodeError>(kProductDecode, "companyLen",
                                                                 "invalid company name length", src.pos()));
  info.company_name = TESSEL_TRY(read_product_text(src, company_len));
  // The company name has a variable length, so the space for the next length field needs its own
  // check.
  TESSEL_TRY(core::require_remaining(kProductDecode, src, 4));
  const std::uint32_t product_len = src.read_u32();
  if (product_len < kMinTextLength || product_len > kMaxTextLength)
    return core::fail(core::invalid_field_err<core::DecodeError>(kProductDecode, "productIdLen",
                                                                 "invalid produce ID length", src.pos()));
  info.product_id = TESSEL_TRY(read_product_text(src, product_len));
  return info;
}

core::EncodeResult<void> ProductInfo::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kProductEncode, dst, size()));
  dst.write_u32(version);
  TESSEL_TRY(write_product_text(dst, company_name, "companyLen"));
  TESSEL_TRY(write_product_text(dst, product_id, "produceLen"));
  return {};
}

core::DecodeResult<Scope> Scope::decode(core::ReadCursor& src) {
  const BlobHeader blob = TESSEL_TRY(BlobHeader::decode(src));
  if (blob.blob_type != BlobType::Scope)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kScopeDecode, "blobType", "invalid blob type", src.pos()));
  // The length counts the terminator, so even an empty name has length 1. Refusing 0 also keeps
  // `blob.length - 1` from wrapping.
  if (blob.length == 0)
    return core::fail(core::invalid_field_err<core::DecodeError>(kScopeDecode, "blobLen", "blob too small", src.pos()));
  TESSEL_TRY(core::require_remaining(kScopeDecode, src, blob.length));
  // The last byte is the terminator, taken unchecked.
  core::Bytes name = src.read_slice(blob.length).first(blob.length - 1);
  // Used as a validity check only: the decoded result is dropped and the original bytes are copied
  // into the scope.
  if (!decode_string(name, StringEncoding::Utf8, false))
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kScopeDecode, "scope", "scope is not utf8", src.pos()));
  return Scope{std::string(name.begin(), name.end())};
}

core::EncodeResult<void> Scope::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kScopeEncode, dst, size()));
  // The blob length counts the terminator written last: "abc" gives a blob length of 4 and, with
  // the 4-byte blob header, 8 bytes in all, as `Scope::size` says.
  TESSEL_TRY((BlobHeader{BlobType::Scope, value.size() + 1}.encode(dst)));
  dst.write_slice(core::Bytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  dst.write_u8(0);
  return {};
}

std::size_t ServerCertificate::size() const {
  return 4 + std::visit([](const auto& cert) { return cert.size(); }, certificate);
}

core::DecodeResult<ServerCertificate> ServerCertificate::decode(core::ReadCursor& src) {
  TESSEL_TRY(core::require_remaining(kCertDecode, src, 4));
  const std::uint32_t version = src.read_u32();
  const bool permanent = (version & kIssuedPermanently) != 0;
  // The flag is masked off before the comparison: 0x80000002 is an X.509 chain issued permanently,
  // 0x00000002 the same kind of chain without the flag.
  switch (version & ~kIssuedPermanently) {
    case kCertChainVersion1:
      return ServerCertificate{permanent, TESSEL_TRY(ProprietaryCertificate::decode(src))};
    case kCertChainVersion2:
      return ServerCertificate{permanent, TESSEL_TRY(X509CertificateChain::decode(src))};
    default:
      return core::fail(core::invalid_field_err<core::DecodeError>(kCertDecode, "certVersion",
                                                                   "invalid certificate version", src.pos()));
  }
}

core::EncodeResult<void> ServerCertificate::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kCertEncode, dst, size()));
  // The version is derived from the alternative that is held and not stored, so the written
  // version and the body after it cannot disagree.
  const bool proprietary = std::holds_alternative<ProprietaryCertificate>(certificate);
  dst.write_u32((proprietary ? kCertChainVersion1 : kCertChainVersion2) |
                (issued_permanently ? kIssuedPermanently : 0));
  return std::visit([&](const auto& cert) { return cert.encode(dst); }, certificate);
}

// Both branches yield the same DER form for an RSA key: a chain has it ready inside the
// certificate, a proprietary certificate needs it built from modulus and exponent.
LicenseResult<std::vector<std::uint8_t>> ServerCertificate::get_public_key() const {
  if (const auto* chain = std::get_if<X509CertificateChain>(&certificate)) {
    // `back()` on an empty array would be undefined, and a chain without certificates has no key
    // to give.
    if (chain->certificate_array.empty())
      return std::unexpected(ServerLicenseError(ServerLicenseError::Kind::InvalidX509CertificatesAmount));
    // The last certificate of the array is taken as the server's own; those before it are not
    // looked at.
    return x509_public_key(chain->certificate_array.back());
  }
  return rsa_public_key_der(std::get<ProprietaryCertificate>(certificate).public_key);
}

// For example, a 32-byte random, a 26-byte product, no certificate and the one scope "abc" come to
// 24 + 32 + 26 + 8 = 90.
std::size_t ServerLicenseRequest::size() const {
  // 24 fixed bytes besides the 32-byte random: header, key exchange list, certificate blob header, scope count.
  std::size_t total =
      24 + server_random.size() + product_info.size() + (server_certificate ? server_certificate->size() : 0);
  for (const Scope& scope : scope_list) total += scope.size();
  return total;
}

// The caller has already read the header and picks this decoder by it; the type is checked again
// before a byte is consumed. The header is stored as given, and its message size is not compared
// with what is read.
core::DecodeResult<ServerLicenseRequest> ServerLicenseRequest::decode(LicenseHeader header, core::ReadCursor& src) {
  if (header.preamble_message_type != PreambleType::LicenseRequest)
    return core::fail(core::invalid_field_err<core::DecodeError>(kRequestDecode, "preambleMessageType",
                                                                 "unexpected preamble type", src.pos()));
  TESSEL_TRY(core::require_remaining(kRequestDecode, src, kRandomSize));
  ServerLicenseRequest request;
  request.license_header = header;
  core::Bytes random = src.read_slice(kRandomSize);
  request.server_random.assign(random.begin(), random.end());
  request.product_info = TESSEL_TRY(ProductInfo::decode(src));

  // Only RSA exists; one algorithm is read whatever the blob length says.
  const BlobHeader exchange = TESSEL_TRY(BlobHeader::decode(src));
  if (exchange.blob_type != BlobType::KeyExchangeAlgorithm)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kRequestDecode, "blobType", "invalid blob type", src.pos()));
  TESSEL_TRY(core::require_remaining(kRequestDecode, src, 4));
  if (src.read_u32() != kKeyExchangeAlgRsa)
    return core::fail(core::invalid_field_err<core::DecodeError>(kRequestDecode, "keyAlgo",
                                                                 "invalid key exchange algorithm", src.pos()));

  // A certificate blob of length 0 means that the server sent none, and `server_certificate` stays
  // empty. The blob header itself has to be there in either case.
  const BlobHeader cert_blob = TESSEL_TRY(BlobHeader::decode(src));
  if (cert_blob.blob_type != BlobType::Certificate)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kRequestDecode, "blobType", "invalid blob type", src.pos()));
  // Reading goes on where the certificate ends, whatever the blob length claims.
  if (cert_blob.length != 0) request.server_certificate = TESSEL_TRY(ServerCertificate::decode(src));

  TESSEL_TRY(core::require_remaining(kRequestDecode, src, 4));
  const std::uint32_t scope_count = src.read_u32();
  // Checked before `reserve`, so the count on the wire cannot ask for memory for more than 256
  // scopes.
  if (scope_count > kMaxScopes)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kRequestDecode, "scopeCount", "invalid scope count", src.pos()));
  request.scope_list.reserve(scope_count);
  for (std::uint32_t k = 0; k < scope_count; ++k) request.scope_list.push_back(TESSEL_TRY(Scope::decode(src)));
  return request;
}

// The header goes out as stored, so its message size has to be set beforehand. It counts
// everything but the 4-byte security header: 86 for a request of 90 bytes.
core::EncodeResult<void> ServerLicenseRequest::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kRequestEncode, dst, size()));
  TESSEL_TRY(license_header.encode(dst));
  // Written at whatever length it has, without a length field. `decode` takes exactly
  // `kRandomSize` bytes, so a random of another size would shift the fields after it.
  dst.write_slice(server_random);
  TESSEL_TRY(product_info.encode(dst));
  TESSEL_TRY((BlobHeader{BlobType::KeyExchangeAlgorithm, 4}.encode(dst)));
  dst.write_u32(kKeyExchangeAlgRsa);
  // Length 0 stands for a missing certificate, as `decode` expects. A present one cannot be
  // confused with it, since its version word alone takes 4 bytes.
  TESSEL_TRY((BlobHeader{BlobType::Certificate, server_certificate ? server_certificate->size() : 0}.encode(dst)));
  if (server_certificate) TESSEL_TRY(server_certificate->encode(dst));
  auto count = core::try_narrow<std::uint32_t>(scope_list.size());
  if (!count)
    return core::fail(core::invalid_field_err_with_source<core::EncodeError>(
        kRequestEncode, "listLen", "too many elements", dst.pos(), count.error()));
  dst.write_u32(*count);
  for (const Scope& scope : scope_list) TESSEL_TRY(scope.encode(dst));
  return {};
}

}  // namespace tessel::pdu
