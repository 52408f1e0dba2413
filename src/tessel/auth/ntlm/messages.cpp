/*
 * Builds the client's NEGOTIATE and AUTHENTICATE messages and takes the server's CHALLENGE apart.
 * Each message is a fixed little-endian header whose eight-byte descriptors give the length,
 * maximum length and offset of data placed after it. The encoders fill a zeroed header by
 * position, and put_field() appends the data behind it; the decoders check the remaining length
 * before they move a cursor. The attribute-value list has its own pair of functions, as a message
 * carries it as plain field bytes.
 */
#include "tessel/auth/ntlm/messages.hpp"

#include <cstring>

namespace tessel::auth::ntlm {
namespace {

using core::DecodeError;

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint32_t kNegotiateType = 1;
constexpr std::uint32_t kChallengeType = 2;
constexpr std::uint32_t kAuthenticateType = 3;

void put_u16(std::vector<std::uint8_t>& out, std::size_t pos, std::uint16_t v) {
  out[pos] = static_cast<std::uint8_t>(v);
  out[pos + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::vector<std::uint8_t>& out, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes a field's length, maximum length and offset at `pos` and appends its bytes.
void put_field(std::vector<std::uint8_t>& out, std::size_t pos, core::Bytes value) {
  auto len = static_cast<std::uint16_t>(value.size());
  put_u16(out, pos, len);
  put_u16(out, pos + 2, len);
  put_u32(out, pos + 4, static_cast<std::uint32_t>(out.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// Reads the field descriptor at the cursor and returns the bytes it points to in `message`.
core::DecodeResult<std::vector<std::uint8_t>> read_field(core::ReadCursor& cursor, core::Bytes message,
                                                         const char* name) {
  constexpr const char* ctx = "NTLM CHALLENGE";
  std::size_t pos = cursor.pos();
  std::uint16_t len = cursor.read_u16();
  cursor.read_u16();
  std::uint32_t offset = cursor.read_u32();
  // The offset of an empty field is not looked at, so it may hold any value.
  if (len == 0) return std::vector<std::uint8_t>{};
  // The sum is made in 64 bits: in 32 bits an offset of 0xffffffff plus a length of 2 would wrap
  // to 1 and pass.
  if (std::uint64_t{offset} + len > message.size())
    return core::fail(core::invalid_field_err<DecodeError>(ctx, name, "points past the end of the message", pos));
  auto slice = message.subspan(offset, len);
  return std::vector<std::uint8_t>(slice.begin(), slice.end());
}

}  // namespace

core::DecodeResult<std::vector<AvPair>> decode_av_pairs(core::Bytes bytes) {
  constexpr const char* ctx = "NTLM target info";
  core::ReadCursor cursor(bytes);
  std::vector<AvPair> pairs;
  while (true) {
    // A list that ends without its terminator fails here instead of returning the pairs read so
    // far, and so does empty input.
    TESSEL_TRY(core::require_remaining(ctx, cursor, 4));
    std::uint16_t id = cursor.read_u16();
    std::uint16_t len = cursor.read_u16();
    if (id == static_cast<std::uint16_t>(AvId::Eol)) return pairs;
    TESSEL_TRY(core::require_remaining(ctx, cursor, len));
    core::Bytes value = cursor.read_slice(len);
    pairs.push_back(AvPair{id, std::vector<std::uint8_t>(value.begin(), value.end())});
  }
}

std::vector<std::uint8_t> encode_av_pairs(const std::vector<AvPair>& pairs) {
  std::vector<std::uint8_t> out;
  for (const AvPair& pair : pairs) {
    std::size_t pos = out.size();
    out.resize(pos + 4);
    put_u16(out, pos, pair.id);
    put_u16(out, pos + 2, static_cast<std::uint16_t>(pair.value.size()));
    out.insert(out.end(), pair.value.begin(), pair.value.end());
  }
  // Four zero bytes are the terminator, id 0 with length 0, so an empty list still encodes to four
  // bytes.
  out.resize(out.size() + 4, 0);
  return out;
}

std::vector<std::uint8_t> encode_negotiate(std::uint32_t flags) {
  // The 40 bytes are the signature (8), type (4), flags (4), two descriptors (8 each) and the
  // version (8).
  std::vector<std::uint8_t> out(40, 0);
  std::memcpy(out.data(), kSignature, 8);
  put_u32(out, 8, kNegotiateType);
  put_u32(out, 12, flags);
  // No domain or workstation is supplied: both fields are empty and point at the end.
  put_u32(out, 20, 40);
  put_u32(out, 28, 40);
  std::memcpy(out.data() + 32, kClientVersion.data(), 8);
  return out;
}

core::DecodeResult<ChallengeMessage> ChallengeMessage::decode(core::Bytes message) {
  constexpr const char* ctx = "NTLM CHALLENGE";
  core::ReadCursor cursor(message);
  // The version field is optional; older servers end the fixed part before it.
  TESSEL_TRY(core::require_remaining(ctx, cursor, 48));
  // The fixed reads add up to 8 + 4 + 8 + 4 + 8 + 8 + 8 = 48, so the check above covers them all;
  // read_field() only has to check where the data lies.
  core::Bytes signature = cursor.read_slice(8);
  if (std::memcmp(signature.data(), kSignature, 8) != 0)
    return core::fail(core::invalid_field_err<DecodeError>(ctx, "Signature", "not an NTLM message", 0));
  std::uint32_t type = cursor.read_u32();
  if (type != kChallengeType)
    return core::fail(core::unexpected_message_type_err<DecodeError>(ctx, static_cast<std::uint8_t>(type), 8));
  ChallengeMessage msg;
  msg.target_name = TESSEL_TRY(read_field(cursor, message, "TargetName"));
  msg.flags = cursor.read_u32();
  msg.server_challenge = cursor.read_array<8>();
  cursor.advance(8);
  msg.target_info = TESSEL_TRY(read_field(cursor, message, "TargetInfo"));
  return msg;
}

std::vector<std::uint8_t> encode_authenticate(const AuthenticateFields& f) {
  std::vector<std::uint8_t> out(88, 0);
  std::memcpy(out.data(), kSignature, 8);
  put_u32(out, 8, kAuthenticateType);
  // The data follows in the order of these calls, not of the descriptors: the domain starts at 88,
  // and if it has 12 bytes the user name starts at 100.
  put_field(out, 28, f.domain);
  put_field(out, 36, f.user);
  put_field(out, 44, f.workstation);
  put_field(out, 12, f.lm_response);
  put_field(out, 20, f.nt_response);
  put_field(out, 52, f.encrypted_session_key);
  put_u32(out, 60, f.flags);
  // The version ends at 72, where the 16 bytes of the MIC begin and stay zero.
  std::memcpy(out.data() + 64, kClientVersion.data(), 8);
  return out;
}

}  // namespace tessel::auth::ntlm
