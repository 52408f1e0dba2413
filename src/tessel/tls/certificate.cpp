/*
 * Wraps an X.509 certificate together with its DER bytes, and extracts the raw public key octets
 * from such bytes. Both ways of making a certificate end with an owned OpenSSL reference and a
 * private copy of the encoding. The key extraction does not use OpenSSL: it walks the nested DER
 * elements with a small bounds-checked reader, going from the certificate to its signed part and
 * on to the key, and gives up at the first element that does not fit.
 */
#include "tessel/tls/certificate.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <optional>

namespace tessel::tls {

void Certificate::Free::operator()(X509* x) const { X509_free(x); }

async::IoResult<Certificate> Certificate::from_der(core::Bytes der) {
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    // Empties the thread's OpenSSL error queue, so that a later TLS call does not report this
    // failure as its own.
    ERR_clear_error();
    return std::unexpected(async::IoError::with_inner(async::IoErrorKind::Other,
                                                      tessel::error::MessageSource{"invalid DER X.509 certificate"}));
  }
  Certificate out;
  out.x509_ = std::shared_ptr<X509>(x, Free());
  out.der_.assign(der.begin(), der.end());
  return out;
}

async::IoResult<Certificate> Certificate::from_x509(X509* x509) {
  unsigned char* der = nullptr;
  // A null certificate becomes a negative length and takes the common error path. With der null,
  // OpenSSL allocates the buffer, which must be freed on both paths.
  const int der_len = x509 != nullptr ? i2d_X509(x509, &der) : -1;
  // The reference is taken last, so the error path has none to give back.
  if (der_len <= 0 || X509_up_ref(x509) != 1) {
    OPENSSL_free(der);
    ERR_clear_error();
    return std::unexpected(async::IoError::with_inner(async::IoErrorKind::Other,
                                                      tessel::error::MessageSource{"invalid DER X.509 certificate"}));
  }
  Certificate out;
  out.x509_ = std::shared_ptr<X509>(x509, Free());
  out.der_.assign(der, der + der_len);
  OPENSSL_free(der);
  return out;
}

namespace {

struct Tlv {
  std::uint8_t tag;
  core::Bytes content;
};

// One DER element at the cursor (definite lengths only, at most four length octets).
std::optional<Tlv> read_tlv(core::ReadCursor& c) {
  if (c.remaining() < 2) return std::nullopt;
  const std::uint8_t tag = c.read_u8();
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // multi-byte tags do not occur here
  std::uint8_t first = c.read_u8();
  std::uint64_t length = first;
  // Long form: the low seven bits count the length octets that follow, so 82 01 0A means two
  // octets and a length of 266. A count of zero is the indefinite form and is refused.
  if (first & 0x80) {
    const std::size_t n = first & 0x7f;
    if (n == 0 || n > 4 || c.remaining() < n) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | c.read_u8();
  }
  if (length > c.remaining()) return std::nullopt;
  const core::Bytes content = c.peek_remaining().first(static_cast<std::size_t>(length));
  c.advance(static_cast<std::size_t>(length));
  return Tlv{tag, content};
}

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kVersionTag = 0xa0;

tessel::error::MessageSource malformed() { return {"malformed certificate"}; }

}  // namespace

std::expected<std::vector<std::uint8_t>, tessel::error::MessageSource> subject_public_key(core::Bytes der) {
  core::ReadCursor outer(der);
  const auto cert = read_tlv(outer);
  if (!cert || cert->tag != kSequence) return std::unexpected(malformed());
  core::ReadCursor cert_c(cert->content);
  const auto tbs = read_tlv(cert_c);
  if (!tbs || tbs->tag != kSequence) return std::unexpected(malformed());

  // TBSCertificate: [0] version (optional), serialNumber, signature, issuer, validity, subject,
  // subjectPublicKeyInfo, ...
  core::ReadCursor tbs_c(tbs->content);
  auto field = read_tlv(tbs_c);
  if (field && field->tag == kVersionTag) field = read_tlv(tbs_c);
  // From the serial number, five reads pass signature, issuer, validity and subject and land on
  // the key info. A failed read ends the loop early.
  for (int skipped = 0; skipped < 5 && field; ++skipped) field = read_tlv(tbs_c);
  if (!field || field->tag != kSequence) return std::unexpected(malformed());

  core::ReadCursor spki_c(field->content);
  const auto algorithm = read_tlv(spki_c);
  const auto key = read_tlv(spki_c);
  if (!algorithm || algorithm->tag != kSequence || !key || key->tag != kBitString || key->content.empty())
    return std::unexpected(malformed());
  // The first octet of a BIT STRING counts unused bits and is not part of the key.
  if (key->content[0] != 0) return std::unexpected(tessel::error::MessageSource{"subjectPublicKey has unused bits"});
  const core::Bytes octets = key->content.subspan(1);
  return std::vector<std::uint8_t>(octets.begin(), octets.end());
}

}  // namespace tessel::tls
