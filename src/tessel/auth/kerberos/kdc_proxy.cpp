/*
 * Converts between a bare Kerberos message and the DER envelope of an HTTPS KDC proxy, adding the
 * TCP length prefix on the way out and checking and removing it on the way in.
 */
#include "tessel/auth/kerberos/kdc_proxy.hpp"

#include "tessel/auth/der.hpp"

namespace tessel::auth {
namespace {

constexpr std::uint8_t kGeneralString = 0x1B;
constexpr const char* kCtx = "KdcProxyMessage";

}  // namespace

std::vector<std::uint8_t> encode_kdc_proxy_request(core::Bytes kerberos_message, const std::string& realm) {
  std::vector<std::uint8_t> framed;
  const auto n = static_cast<std::uint32_t>(kerberos_message.size());
  // The length counts the message alone, not these four bytes: 300 bytes give 00 00 01 2C.
  framed = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  framed.insert(framed.end(), kerberos_message.begin(), kerberos_message.end());

  std::vector<std::uint8_t> inner;
  std::vector<std::uint8_t> tlv;
  der::write_tlv(tlv, der::kOctetString, framed);
  der::write_explicit(inner, 0, tlv);
  // The scratch buffer is emptied so that field [1] does not carry the bytes of field [0] again.
  tlv.clear();
  der::write_tlv(tlv, kGeneralString, core::Bytes(reinterpret_cast<const std::uint8_t*>(realm.data()), realm.size()));
  der::write_explicit(inner, 1, tlv);
  std::vector<std::uint8_t> out;
  der::write_tlv(out, der::kSequence, inner);
  return out;
}

core::DecodeResult<std::vector<std::uint8_t>> decode_kdc_proxy_reply(core::Bytes body) {
  core::ReadCursor cursor(body);
  core::ReadCursor seq(TESSEL_TRY(der::read_tlv(cursor, der::kSequence, kCtx)));
  core::Bytes framed = TESSEL_TRY(der::read_explicit(seq, 0, der::kOctetString, kCtx));
  // target-domain and dclocator-hint, when present, say nothing the client needs.
  core::ReadCursor message(framed);
  TESSEL_TRY(core::require_remaining(kCtx, message, 4));
  const std::uint32_t length = message.read_u32_be();
  // Both a truncated message and trailing bytes are refused: a prefix of 5 needs exactly 5 bytes
  // after it.
  if (length != message.remaining())
    return core::fail(core::invalid_field_err<core::DecodeError>(kCtx, "kerb-message", "length mismatch", 0));
  core::Bytes rest = message.read_slice(length);
  return std::vector<std::uint8_t>(rest.begin(), rest.end());
}

}  // namespace tessel::auth
