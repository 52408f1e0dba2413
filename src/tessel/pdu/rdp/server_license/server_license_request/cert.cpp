/*
 * Converts the two server certificate layouts to and from wire bytes: a proprietary certificate
 * wrapped around an RSA key, and a chain of DER certificates. The decoders check the bytes left
 * before they read, copy the variable parts into vectors of their own, and leave the cursor just
 * behind what they consumed. The encoders check size() once up front and then write, so size() has
 * to agree with the bytes written. The proprietary form runs the blob header and key code in wire
 * order, on one shared cursor.
 */
#include "tessel/pdu/rdp/server_license/server_license_request/cert.hpp"

#include "tessel/core/int.hpp"
#include "tessel/pdu/rdp/server_license/server_license.hpp"

namespace tessel::pdu {
namespace {

constexpr const char* kPropDecode =
    "tessel_pdu::rdp::server_license::server_license_request::cert::ProprietaryCertificate::decode";
constexpr const char* kPropEncode =
    "tessel_pdu::rdp::server_license::server_license_request::cert::ProprietaryCertificate::encode";
constexpr const char* kKeyDecode =
    "tessel_pdu::rdp::server_license::server_license_request::cert::RsaPublicKey::decode";
constexpr const char* kKeyEncode =
    "tessel_pdu::rdp::server_license::server_license_request::cert::RsaPublicKey::encode";
constexpr const char* kChainDecode =
    "tessel_pdu::rdp::server_license::server_license_request::cert::X509CertificateChain::decode";
constexpr const char* kChainEncode =
    "tessel_pdu::rdp::server_license::server_license_request::cert::X509CertificateChain::encode";

constexpr std::uint32_t kSignatureAlgRsa = 1;
constexpr std::uint32_t kKeyExchangeAlgRsa = 1;

}  // namespace

core::DecodeResult<RsaPublicKey> RsaPublicKey::decode(core::ReadCursor& src) {
  TESSEL_TRY(core::require_remaining(kKeyDecode, src, kFixedSize));
  if (src.read_u32() != kMagic)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kKeyDecode, "magic", "invalid RSA public key magic", src.pos()));
  const std::uint32_t keylen = src.read_u32();
  const std::uint32_t bitlen = src.read_u32();
  // The modulus field is eight bytes longer than the number in it: 512 bits give 512 / 8 + 8 = 72.
  // The division drops a remainder, so 513 bits also go with 72. Without the lower bound, keylen
  // 8, bitlen 0 and dataLen 0xFFFFFFFF would pass both checks, because dataLen + 1 wraps to 0.
  if (keylen != bitlen / 8 + 8 || bitlen < 8)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kKeyDecode, "bitlen", "invalid RSA public key length", src.pos()));
  const std::uint32_t datalen = src.read_u32();
  // dataLen is one less than the byte count of the number, so 512 bits need 63.
  if (bitlen / 8 != static_cast<std::uint32_t>(datalen + 1))
    return core::fail(core::invalid_field_err<core::DecodeError>(kKeyDecode, "dataLen",
                                                                 "invalid RSA public key data length", src.pos()));
  RsaPublicKey key;
  key.public_exponent = src.read_u32();
  // The first check covered the five fixed fields. This one has to pass before the slice is taken
  // and copied, since keylen comes from the input.
  TESSEL_TRY(core::require_remaining(kKeyDecode, src, keylen));
  core::Bytes modulus = src.read_slice(keylen);
  key.modulus.assign(modulus.begin(), modulus.end());
  return key;
}

core::EncodeResult<void> RsaPublicKey::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kKeyEncode, dst, size()));
  auto keylen = core::try_narrow<std::uint32_t>(modulus.size());
  if (!keylen)
    return core::fail(core::invalid_field_err_with_source<core::EncodeError>(
        kKeyEncode, "modulusLen", "too many elements", dst.pos(), keylen.error()));
  // The inverse of decode for whole bytes: a 72-byte modulus gives bitlen 512 and datalen 63. A
  // key read with 513 bits is written back as 512, because the bit count is not stored. The
  // modulus needs at least nine bytes, its eight zeros included, for decode to accept the result.
  const std::uint32_t bitlen = (*keylen - 8) * 8;  // wraps as the wire fields do
  const std::uint32_t datalen = bitlen / 8 - 1;
  dst.write_u32(kMagic);
  dst.write_u32(*keylen);
  dst.write_u32(bitlen);
  dst.write_u32(datalen);
  dst.write_u32(public_exponent);
  dst.write_slice(modulus);
  return {};
}

core::DecodeResult<ProprietaryCertificate> ProprietaryCertificate::decode(core::ReadCursor& src) {
  TESSEL_TRY(core::require_remaining(kPropDecode, src, 8));
  if (src.read_u32() != kSignatureAlgRsa)
    return core::fail(core::invalid_field_err<core::DecodeError>(kPropDecode, "sigAlgId",
                                                                 "invalid signature algorithm ID", src.pos()));
  if (src.read_u32() != kKeyExchangeAlgRsa)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kPropDecode, "keyAlgId", "invalid key algorithm ID", src.pos()));

  // The key blob's length is not needed: the key says how long it is.
  const BlobHeader key_blob = TESSEL_TRY(BlobHeader::decode(src));
  if (key_blob.blob_type != BlobType::RsaKey)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kPropDecode, "blobType", "invalid blob type", src.pos()));
  ProprietaryCertificate cert;
  cert.public_key = TESSEL_TRY(RsaPublicKey::decode(src));

  // The key decoder leaves the cursor right behind the modulus, so the signature's header is
  // looked for there, whatever length the key blob gave.
  const BlobHeader sig_blob = TESSEL_TRY(BlobHeader::decode(src));
  if (sig_blob.blob_type != BlobType::RsaSignature)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kPropDecode, "blobType", "invalid blob type", src.pos()));
  // Unlike the key, the signature has no length of its own, so the blob's length decides. Zero
  // gives an empty signature.
  TESSEL_TRY(core::require_remaining(kPropDecode, src, sig_blob.length));
  core::Bytes signature = src.read_slice(sig_blob.length);
  cert.signature.assign(signature.begin(), signature.end());
  return cert;
}

core::EncodeResult<void> ProprietaryCertificate::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kPropEncode, dst, size()));
  dst.write_u32(kSignatureAlgRsa);
  dst.write_u32(kKeyExchangeAlgRsa);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  TESSEL_TRY((BlobHeader{BlobType::RsaKey, public_key.size()}.encode(dst)));
  TESSEL_TRY(public_key.encode(dst));
  TESSEL_TRY((BlobHeader{BlobType::RsaSignature, signature.size()}.encode(dst)));
  dst.write_slice(signature);
  return {};
}

std::size_t X509CertificateChain::size() const {
  // 12 is the count field plus eight bytes of fixed padding, and each certificate adds four more
  // bytes of padding. The loop adds the length fields and contents, so two certificates of 4096
  // bytes take 20 + 2 * 4100 = 8220.
  std::size_t total = 12 + 4 * certificate_array.size();
  for (const auto& cert : certificate_array) total += 4 + cert.size();
  return total;
}

core::DecodeResult<X509CertificateChain> X509CertificateChain::decode(core::ReadCursor& src) {
  TESSEL_TRY(core::require_remaining(kChainDecode, src, 4));
  const std::uint32_t count = src.read_u32();
  // Checked before the reserve below, so a count from the input can ask for room for at most 199
  // entries.
  if (count < kMinCertificates || count > kMaxCertificates)
    return core::fail(core::invalid_field_err<core::DecodeError>(kChainDecode, "certArrayLen",
                                                                 "invalid x509 certificate amount", src.pos()));
  X509CertificateChain chain;
  chain.certificate_array.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    TESSEL_TRY(core::require_remaining(kChainDecode, src, 4));
    const std::uint32_t len = src.read_u32();
    // The limit comes before the check for remaining bytes, so an oversized length is reported as
    // certLen even when the input is short. A length of zero passes and gives an empty entry.
    if (len > kMaxCertificateLength)
      return core::fail(core::invalid_field_err<core::DecodeError>(kChainDecode, "certLen",
                                                                   "invalid x509 certificate length", src.pos()));
    TESSEL_TRY(core::require_remaining(kChainDecode, src, len));
    core::Bytes cert = src.read_slice(len);
    chain.certificate_array.emplace_back(cert.begin(), cert.end());
  }
  // The padding grows with the count: two certificates are followed by 16 bytes. They must be
  // present, but their values are skipped and not kept.
  const std::size_t padding = 8 + 4 * static_cast<std::size_t>(count);
  TESSEL_TRY(core::require_remaining(kChainDecode, src, padding));
  src.advance(padding);
  return chain;
}

core::EncodeResult<void> X509CertificateChain::encode(core::WriteCursor& dst) const {
  TESSEL_TRY(core::require_remaining(kChainEncode, dst, size()));
  // Here the count just has to fit 32 bits. The ranges for the count and the certificate length
  // are applied by decode alone.
  auto count = core::try_narrow<std::uint32_t>(certificate_array.size());
  if (!count)
    return core::fail(core::invalid_field_err_with_source<core::EncodeError>(
        kChainEncode, "certArrayLen", "too many elements", dst.pos(), count.error()));
  dst.write_u32(*count);
  for (const auto& cert : certificate_array) {
    // A failure at this point leaves the count and the earlier certificates already written to
    // dst.
    auto len = core::try_narrow<std::uint32_t>(cert.size());
    if (!len)
      return core::fail(core::invalid_field_err_with_source<core::EncodeError>(
          kChainEncode, "certLen", "too many elements", dst.pos(), len.error()));
    dst.write_u32(*len);
    dst.write_slice(cert);
  }
  dst.write_zeros(8 + 4 * certificate_array.size());
  return {};
}

}  // namespace tessel::pdu
