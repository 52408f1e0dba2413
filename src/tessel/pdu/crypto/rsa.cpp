/*
 * Computes message^e mod n with OpenSSL big numbers, on a key whose DER structure is walked here
 * with ASN1_get_object. encrypt_with_public_key first has read_tlv and well_formed check the whole
 * encoding, then takes two primitive items from the outer sequence as modulus and exponent, in
 * that order. The key's numbers are read big-endian, the message little-endian. Its failures
 * return through invalid_data, which also clears OpenSSL's error queue.
 */
#include "tessel/pdu/crypto/rsa.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <memory>
#include <optional>

namespace tessel::pdu {
namespace {

constexpr int kMaxNesting = 50;
constexpr std::size_t kTrailingZeros = 8;

struct BnFree {
  // BN_clear_free zeroes the number before releasing it, so operands do not linger in freed
  // memory.
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Failures leave nothing in OpenSSL's per-thread error queue, where a later TLS call would take
// them for its own.
std::unexpected<IoError> invalid_data(std::string message) {
  ERR_clear_error();
  return std::unexpected(IoError{IoErrorKind::InvalidData, std::move(message)});
}

struct Tlv {
  int tag = 0;
  int xclass = 0;
  bool constructed = false;
  core::Bytes content;
};

// Reads one definite-length TLV from the front of `in`; nullopt when it is not valid DER.
std::optional<Tlv> read_tlv(core::Bytes& in) {
  if (in.empty()) return std::nullopt;
  const unsigned char* p = in.data();
  long len = 0;
  int tag = 0;
  int xclass = 0;
  const long max = static_cast<long>(in.size());
  // Moves p past the tag and length bytes, so the distance from in.data() is the header size: 30
  // 03 02 01 05 gives a header of 2 and a len of 3.
  const int ret = ASN1_get_object(&p, &len, &tag, &xclass, max);
  // 0x80: malformed or too long; 0x21: indefinite length, which DER forbids.
  if ((ret & 0x80) != 0 || ret == 0x21) return std::nullopt;
  const auto header = static_cast<std::size_t>(p - in.data());
  const auto content_len = static_cast<std::size_t>(len);
  // Compares by subtraction, after the header check, so that no sum can overflow.
  if (header > in.size() || content_len > in.size() - header) return std::nullopt;
  // The content is a view into the caller's bytes, which must outlive the Tlv.
  Tlv tlv{tag, xclass, (ret & V_ASN1_CONSTRUCTED) != 0, in.subspan(header, content_len)};
  in = in.subspan(header + content_len);
  return tlv;
}

// Checks that a constructed value holds only well-formed values, down to the nesting limit.
bool well_formed(core::Bytes content, int depth) {
  if (depth > kMaxNesting) return false;
  // Siblings are handled by the loop and only constructed values recurse, so the nesting limit
  // also bounds the stack use.
  while (!content.empty()) {
    auto tlv = read_tlv(content);
    if (!tlv) return false;
    if (tlv->constructed && !well_formed(tlv->content, depth + 1)) return false;
  }
  return true;
}

}  // namespace

void IoError::write_debug(std::string& out) const {
  out += "Custom { kind: ";
  out += kind == IoErrorKind::InvalidData ? "InvalidData" : "Other";
  out += ", error: \"";
  out += message;
  out += "\" }";
}

std::expected<std::vector<std::uint8_t>, IoError> encrypt_with_public_key(core::Bytes message,
                                                                          core::Bytes public_key_der) {
  core::Bytes rest = public_key_der;
  auto outer = read_tlv(rest);
  // A non-empty rest means bytes follow the outer value, which is refused. The content of the
  // outer value counts as depth 1.
  if (!outer || !rest.empty() || (outer->constructed && !well_formed(outer->content, 1)))
    return invalid_data("unable to parse public key from DER: DerError(InvalidEncoding)");
  if (!outer->constructed || outer->tag != V_ASN1_SEQUENCE || outer->xclass != V_ASN1_UNIVERSAL)
    return invalid_data("unable to extract a sequence from the DER object: UnexpectedTag(" +
                        std::to_string(outer->tag) + ")");

  core::Bytes items_in = outer->content;
  // Reading stops at three items, enough to tell a pair from a longer list. Dereferencing
  // read_tlv's result unchecked relies on well_formed having accepted these same bytes above.
  std::vector<Tlv> items;
  while (!items_in.empty() && items.size() < 3) items.push_back(*read_tlv(items_in));
  if (items.size() != 2 || !items_in.empty()) return invalid_data("DER object sequence is empty");
  if (items[0].constructed)
    return invalid_data("unable to extract a slice from public key modulus sequence: NotPrimitive");
  if (items[1].constructed)
    return invalid_data("unable to extract a slice from public key exponent sequence: NotPrimitive");

  // The bound also keeps each size within int, which the BN conversion calls below take.
  constexpr std::size_t kMaxNumberBytes = 1 << 16;  // far beyond any RSA key in use
  if (message.size() > kMaxNumberBytes || items[0].content.size() > kMaxNumberBytes ||
      items[1].content.size() > kMaxNumberBytes)
    return invalid_data("RSA operand too large");

  auto from_be = [](core::Bytes b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); };
  // A leading zero byte in the DER number does not count towards BN_num_bytes, so 65 content bytes
  // that start 00 C0 give a key length of 64.
  Bn modulus = from_be(items[0].content);
  Bn exponent = from_be(items[1].content);
  Bn base(BN_lebin2bn(message.data(), static_cast<int>(message.size()), nullptr));
  Bn result(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  if (!modulus || !exponent || !base || !result || !ctx) return invalid_data("unable to allocate RSA numbers");
  // Empty modulus content also ends here, since zero bytes convert to the number 0.
  if (BN_is_zero(modulus.get())) return invalid_data("public key modulus is zero");
  if (BN_mod_exp(result.get(), base.get(), exponent.get(), modulus.get(), ctx.get()) != 1)
    return invalid_data("RSA modular exponentiation failed");

  // The result is below the modulus, so it always fits the modulus length.
  const auto key_len = static_cast<std::size_t>(BN_num_bytes(modulus.get()));
  // The zero fill supplies the trailing bytes, because the conversion below writes only the first
  // key_len of them: a 64-byte modulus gives 72 bytes.
  std::vector<std::uint8_t> out(key_len + kTrailingZeros, 0);
  if (BN_bn2lebinpad(result.get(), out.data(), static_cast<int>(key_len)) < 0)
    return invalid_data("RSA result does not fit the key length");
  return out;
}

}  // namespace tessel::pdu
