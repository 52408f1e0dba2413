/*
 * Decodes and builds the layers of RDP traffic that a relay has to look into or change. On the way
 * in, frame_length cuts frames from the stream, x224_payload and mcs::read_send_data strip the
 * outer headers, svc::read_chunk splits channel data, and DvcTracker joins the chunks into
 * messages and follows which dynamic channels are open. The gcc functions take the connect PDUs
 * apart into blocks and put a response together again around an edited list. Apart from the
 * tracker and its reassembly buffers, nothing here keeps state between calls. Parsers return an
 * empty optional for input they cannot read, whereas the small integer helpers leave bounds to
 * their callers.
 */
#include "wire.hpp"

#include <algorithm>
#include <cstring>

namespace orvex::mt_front {

namespace {

// Neither this nor le16 and le32 checks bounds: the caller must know that at + 1 lies inside the
// view, or at + 3 for le32.
std::uint16_t be16(View v, std::size_t at) { return static_cast<std::uint16_t>((v[at] << 8) | v[at + 1]); }
std::uint16_t le16(View v, std::size_t at) { return static_cast<std::uint16_t>(v[at] | (v[at + 1] << 8)); }
std::uint32_t le32(View v, std::size_t at) {
  return static_cast<std::uint32_t>(le16(v, at)) | (static_cast<std::uint32_t>(le16(v, at + 2)) << 16);
}

void put_be16(Bytes& out, std::uint16_t x) {
  out.push_back(static_cast<std::uint8_t>(x >> 8));
  out.push_back(static_cast<std::uint8_t>(x));
}
void put_le16(Bytes& out, std::uint16_t x) {
  out.push_back(static_cast<std::uint8_t>(x));
  out.push_back(static_cast<std::uint8_t>(x >> 8));
}
// Low half first, each half low byte first, which gives little-endian order whatever the host
// uses.
void put_le32(Bytes& out, std::uint32_t x) {
  put_le16(out, static_cast<std::uint16_t>(x));
  put_le16(out, static_cast<std::uint16_t>(x >> 16));
}
void append(Bytes& out, View tail) { out.insert(out.end(), tail.begin(), tail.end()); }

// PER length determinant: one byte below 128, else two with the top bit set.
void put_per_length(Bytes& out, std::size_t n) {
  // 100 is written as 64 and 300 as 81 2C. The two-byte form has room for 14 bits, so n must stay
  // below 16384.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(static_cast<std::uint8_t>(0x80 | (n >> 8)));
    out.push_back(static_cast<std::uint8_t>(n));
  }
}
// The length and the bytes it took.
std::optional<std::pair<std::size_t, std::size_t>> read_per_length(View v, std::size_t at) {
  if (at >= v.size()) return std::nullopt;
  if ((v[at] & 0x80) == 0) return std::pair{std::size_t{v[at]}, std::size_t{1}};
  // Top bits 10 mark the two-byte form, so 81 2C reads as (1 << 8) | 2C = 300. Top bits 11
  // announce a fragmented value, which is refused here.
  if ((v[at] & 0xC0) != 0x80 || at + 1 >= v.size()) return std::nullopt;
  return std::pair{(std::size_t{v[at] & 0x3Fu} << 8) | v[at + 1], std::size_t{2}};
}

// BER length: short form, or long form with one or two length bytes.
void put_ber_length(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // 300 is written as 82 01 2C. Two length bytes reach 65535, the largest n this form can carry.
    out.push_back(0x82);
    put_be16(out, static_cast<std::uint16_t>(n));
  }
}
// Returns the length and the number of bytes it took, as read_per_length does. The indefinite form
// (80), forms with three or more length bytes and a truncated field give nothing.
std::optional<std::pair<std::size_t, std::size_t>> read_ber_length(View v, std::size_t at) {
  if (at >= v.size()) return std::nullopt;
  if (v[at] < 0x80) return std::pair{std::size_t{v[at]}, std::size_t{1}};
  if (v[at] == 0x81 && at + 1 < v.size()) return std::pair{std::size_t{v[at + 1]}, std::size_t{2}};
  if (v[at] == 0x82 && at + 2 < v.size()) return std::pair{std::size_t{be16(v, at + 1)}, std::size_t{3}};
  return std::nullopt;
}

// One BER element inside a constructed one: tag (one byte), content start and end.
struct Tlv {
  std::uint8_t tag;
  // Offset of the tag byte, where replace_blocks stops copying the old content.
  std::size_t start;
  std::size_t content;
  // One past the last content byte, so end - content is the length.
  std::size_t end;
};
// Lists the siblings between `from` and `to` without descending into them; the offsets stay
// relative to v. One bad element makes the whole read fail.
std::optional<std::vector<Tlv>> read_elements(View v, std::size_t from, std::size_t to) {
  std::vector<Tlv> out;
  std::size_t at = from;
  while (at < to) {
    auto length = read_ber_length(v, at + 1);
    if (!length) return std::nullopt;
    const std::size_t content = at + 1 + length->second;
    // read_ber_length guards only the end of v, so a length field may have been read from beyond
    // `to`. The content would then start past `to` as well, and this test refuses it.
    if (content + length->first > to) return std::nullopt;
    out.push_back({v[at], at, content, content + length->first});
    at = content + length->first;
  }
  return out;
}

// The MCS Connect Initial (7F 65) or Connect Response (7F 66): its content and its user data (the
// last OCTET STRING).
struct ConnectPdu {
  std::size_t content;
  std::vector<Tlv> fields;
  Tlv user_data;
};
std::optional<ConnectPdu> read_connect_pdu(View v) {
  // The outer tag takes two bytes, which read_elements cannot handle, so it is matched here and
  // its length is read at offset 2.
  if (v.size() < 3 || v[0] != 0x7F || (v[1] != 0x65 && v[1] != 0x66)) return std::nullopt;
  auto length = read_ber_length(v, 2);
  if (!length) return std::nullopt;
  const std::size_t content = 2 + length->second;
  if (content + length->first > v.size()) return std::nullopt;
  auto fields = read_elements(v, content, content + length->first);
  // The user data has to come last: replace_blocks copies what precedes it and writes a new string
  // at the end.
  if (!fields || fields->empty() || fields->back().tag != 0x04) return std::nullopt;
  return ConnectPdu{content, *fields, fields->back()};
}

// Where the blocks start inside the GCC conference create PDU: after the H.221 key ("Duca" from
// the client, "McDn" from the server) and the PER length that follows it.
struct GccLayout {
  std::size_t connect_length_at;  // the PER length after the T.124 key
  std::size_t key_end;            // just past the H.221 key
  std::size_t blocks_at;
  std::size_t blocks_length;
};
constexpr std::size_t kT124KeySize = 7;  // 00 05 00 14 7C 00 01
// Finds the key by searching for its four bytes instead of decoding the PER fields before it, so
// optional fields there do not matter. The server's key is tried first, then the client's, which
// lets one function serve both directions.
std::optional<GccLayout> read_gcc_layout(View gcc) {
  static constexpr std::array<std::uint8_t, 4> kClientKey{'D', 'u', 'c', 'a'};
  static constexpr std::array<std::uint8_t, 4> kServerKey{'M', 'c', 'D', 'n'};
  if (gcc.size() < kT124KeySize + 1) return std::nullopt;
  auto connect_length = read_per_length(gcc, kT124KeySize);
  if (!connect_length) return std::nullopt;
  const auto search_from = gcc.begin() + static_cast<std::ptrdiff_t>(kT124KeySize + connect_length->second);
  auto key = std::search(search_from, gcc.end(), kServerKey.begin(), kServerKey.end());
  if (key == gcc.end()) key = std::search(search_from, gcc.end(), kClientKey.begin(), kClientKey.end());
  if (key == gcc.end()) return std::nullopt;
  const std::size_t key_end = static_cast<std::size_t>(key - gcc.begin()) + 4;
  auto blocks_length = read_per_length(gcc, key_end);
  if (!blocks_length) return std::nullopt;
  const std::size_t blocks_at = key_end + blocks_length->second;
  // The blocks must end exactly where the user data ends. read_blocks depends on this when it
  // walks on to gcc.size().
  if (blocks_at + blocks_length->first != gcc.size()) return std::nullopt;
  return GccLayout{kT124KeySize, key_end, blocks_at, blocks_length->first};
}

}  // namespace

// Nothing means that more bytes are needed; 0 reports a TPKT length too small to cover its own
// header. A first byte of 03 means TPKT with a big-endian length at offset 2, anything else a
// fast-path PDU. Both lengths count their headers: 03 00 01 2C gives 300.
std::optional<std::size_t> frame_length(View stream) {
  if (stream.size() < 2) return std::nullopt;
  if (stream[0] == 0x03) {
    if (stream.size() < 4) return std::nullopt;
    const std::size_t n = be16(stream, 2);
    return n < 4 ? 0 : n;
  }
  // Fast-path lengths take one byte up to 127, else two with the top bit set and 15 bits of value:
  // 81 2C gives 300. This differs from the PER form, which has 14 bits.
  if ((stream[1] & 0x80) == 0) return std::size_t{stream[1]};
  if (stream.size() < 3) return std::nullopt;
  return (std::size_t{stream[1] & 0x7Fu} << 8) | stream[2];
}

// The 7 added bytes are the 4-byte TPKT header and the 3-byte X.224 data header, so a payload of
// 100 bytes gets the length 107. The length field has 16 bits, which limits the payload to 65528
// bytes.
Bytes x224_data(View payload) {
  Bytes out{0x03, 0x00};
  put_be16(out, static_cast<std::uint16_t>(payload.size() + 7));
  out.insert(out.end(), {0x02, 0xF0, 0x80});
  append(out, payload);
  return out;
}

// Expects exactly one frame, as measured by frame_length, because everything after the headers is
// returned. X.224 connection PDUs and fast-path frames give nothing. The result points into
// `frame` and must not outlive its bytes.
std::optional<View> x224_payload(View frame) {
  if (frame.size() < 7 || frame[0] != 0x03 || frame[4] != 0x02 || frame[5] != 0xF0) return std::nullopt;
  return frame.subspan(7);
}

namespace mcs {

// The PDU choice takes the top six bits; the low two already belong to the fields that follow. A
// first byte of 68 gives 26.
std::optional<std::uint8_t> pdu_type(View v) {
  if (v.empty()) return std::nullopt;
  return static_cast<std::uint8_t>(v[0] >> 2);
}

// The header is the type byte, user id, channel id and a priority and segmentation byte, which
// puts the PER length at offset 6. That length must end exactly at the end of the view, so
// trailing bytes are refused.
std::optional<SendData> read_send_data(View v) {
  auto type = pdu_type(v);
  if (!type || (*type != kSendDataRequest && *type != kSendDataIndication) || v.size() < 7) return std::nullopt;
  auto length = read_per_length(v, 6);
  if (!length || 6 + length->second + length->first != v.size()) return std::nullopt;
  // User ids travel as offsets from kUserIdBase and channel ids as they are. send_data and
  // join_confirm take the base off again.
  return SendData{*type == kSendDataIndication, static_cast<std::uint16_t>(be16(v, 1) + kUserIdBase), be16(v, 3),
                  v.subspan(6 + length->second)};
}

Bytes send_data(bool indication, std::uint16_t user_id, std::uint16_t channel_id, View data) {
  Bytes out{static_cast<std::uint8_t>((indication ? kSendDataIndication : kSendDataRequest) << 2)};
  put_be16(out, static_cast<std::uint16_t>(user_id - kUserIdBase));
  put_be16(out, channel_id);
  out.push_back(0x70);  // high priority, begin and end of the segment
  put_per_length(out, data.size());
  append(out, data);
  return out;
}

std::optional<JoinRequest> read_join_request(View v) {
  // For an empty view pdu_type returns nothing, which compares unequal to the constant, so no byte
  // is read before the size is known.
  if (pdu_type(v) != kChannelJoinRequest || v.size() < 5) return std::nullopt;
  return JoinRequest{static_cast<std::uint16_t>(be16(v, 1) + kUserIdBase), be16(v, 3)};
}

Bytes join_confirm(std::uint16_t user_id, std::uint16_t channel_id) {
  // The channel id is present, hence the low bit pair 0b10; the result rt-successful is 0.
  Bytes out{static_cast<std::uint8_t>((kChannelJoinConfirm << 2) | 0x02), 0x00};
  put_be16(out, static_cast<std::uint16_t>(user_id - kUserIdBase));
  // The first copy is the channel the client asked for and the second the one it has joined; they
  // are equal because the join is granted as requested.
  put_be16(out, channel_id);
  put_be16(out, channel_id);
  return out;
}

std::optional<std::uint16_t> read_attach_user_confirm(View v) {
  // Bit 02 says that a user id is present, and a zero second byte goes with success. A confirm
  // without both yields nothing rather than a wrong id.
  if (pdu_type(v) != kAttachUserConfirm || v.size() < 4 || (v[0] & 0x02) == 0 || v[1] != 0) return std::nullopt;
  return static_cast<std::uint16_t>(be16(v, 2) + kUserIdBase);
}

}  // namespace mcs

namespace gcc {

// Works on the client's Connect Initial as well as the server's Connect Response, since the
// helpers accept both tags and both keys. The bodies are copies without the 4-byte header. One
// malformed block discards the whole list.
std::optional<std::vector<Block>> read_blocks(View connect_pdu) {
  auto pdu = read_connect_pdu(connect_pdu);
  if (!pdu) return std::nullopt;
  View gcc = connect_pdu.subspan(pdu->user_data.content, pdu->user_data.end - pdu->user_data.content);
  auto layout = read_gcc_layout(gcc);
  if (!layout) return std::nullopt;
  std::vector<Block> out;
  std::size_t at = layout->blocks_at;
  while (at < gcc.size()) {
    if (at + 4 > gcc.size()) return std::nullopt;
    const std::size_t length = le16(gcc, at + 2);
    // A block's length counts its own type and length fields, so 8 means a body of 4 bytes.
    // Refusing values below 4 also keeps a zero length from stalling the loop.
    if (length < 4 || at + length > gcc.size()) return std::nullopt;
    out.push_back({le16(gcc, at), Bytes(gcc.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                        gcc.begin() + static_cast<std::ptrdiff_t>(at + length))});
    at += length;
  }
  return out;
}

// Builds the PDU from the inside out, because each enclosing length depends on the size of what it
// holds: the blocks, the PER length after the key, the T.124 length, the octet string and finally
// the outer BER length. Fields before the user data are copied byte for byte.
std::optional<Bytes> replace_blocks(View connect_response, const std::vector<Block>& blocks) {
  auto pdu = read_connect_pdu(connect_response);
  if (!pdu) return std::nullopt;
  View gcc = connect_response.subspan(pdu->user_data.content, pdu->user_data.end - pdu->user_data.content);
  auto layout = read_gcc_layout(gcc);
  if (!layout) return std::nullopt;

  Bytes encoded_blocks;
  for (const auto& block : blocks) {
    put_le16(encoded_blocks, block.type);
    put_le16(encoded_blocks, static_cast<std::uint16_t>(block.body.size() + 4));
    append(encoded_blocks, block.body);
  }
  // read_gcc_layout has already read this length successfully, so the optional can be dereferenced
  // without a test.
  auto connect_length = read_per_length(gcc, layout->connect_length_at);
  const std::size_t mid_at = layout->connect_length_at + connect_length->second;
  // The conference fields up to and including the H.221 key, which go into the new PDU unchanged.
  View mid = gcc.subspan(mid_at, layout->key_end - mid_at);

  Bytes tail(mid.begin(), mid.end());
  put_per_length(tail, encoded_blocks.size());
  append(tail, encoded_blocks);
  Bytes new_gcc(gcc.begin(), gcc.begin() + static_cast<std::ptrdiff_t>(kT124KeySize));
  // Some servers write a length here that does not match what follows; such a value is kept as
  // it was, since the client cannot have relied on it.
  if (connect_length->first == gcc.size() - mid_at)
    put_per_length(new_gcc, tail.size());
  else
    new_gcc.insert(new_gcc.end(), gcc.begin() + static_cast<std::ptrdiff_t>(layout->connect_length_at),
                   gcc.begin() + static_cast<std::ptrdiff_t>(mid_at));
  append(new_gcc, tail);

  // Runs from the first content byte up to the tag of the old user data. Bytes that followed the
  // PDU in the input are not carried over.
  Bytes content(connect_response.begin() + static_cast<std::ptrdiff_t>(pdu->content),
                connect_response.begin() + static_cast<std::ptrdiff_t>(pdu->user_data.start));
  content.push_back(0x04);
  put_ber_length(content, new_gcc.size());
  append(content, new_gcc);
  Bytes out{connect_response[0], connect_response[1]};
  put_ber_length(out, content.size());
  append(out, content);
  return out;
}

// The order matters: a name's position pairs it with the id at the same position in
// server_channels.
std::vector<std::string> client_channel_names(const std::vector<Block>& client_blocks) {
  std::vector<std::string> names;
  for (const auto& block : client_blocks) {
    if (block.type != 0xC003 || block.body.size() < 4) continue;
    const std::size_t count = le32(block.body, 0);
    // Entries are 12 bytes after a 4-byte count, 8 for the name and 4 for options. The second
    // condition stops at the last entry that fits, so a body of 28 bytes yields at most 2 names
    // whatever the count says.
    for (std::size_t i = 0; i < count && 4 + (i + 1) * 12 <= block.body.size(); ++i) {
      const char* name = reinterpret_cast<const char*>(block.body.data() + 4 + i * 12);
      // A name that fills all 8 bytes has no terminator, hence the bounded length.
      names.emplace_back(name, strnlen(name, 8));
    }
  }
  return names;
}

// The block holds the I/O channel id, a count and then the ids of the static channels.
std::optional<ServerChannels> server_channels(const std::vector<Block>& server_blocks) {
  for (const auto& block : server_blocks) {
    if (block.type != kServerNetwork || block.body.size() < 4) continue;
    ServerChannels out{le16(block.body, 0), {}};
    const std::size_t count = le16(block.body, 2);
    // Three ids need 4 + 6 = 10 bytes. A larger body is fine, since an odd count is followed by
    // padding. A short one fails as a whole, because a partial list would leave channels without
    // an id.
    if (block.body.size() < 4 + 2 * count) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) out.channel_ids.push_back(le16(block.body, 4 + 2 * i));
    return out;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> message_channel(const std::vector<Block>& server_blocks) {
  for (const auto& block : server_blocks)
    if (block.type == kServerMessageChannel && block.body.size() >= 2) return le16(block.body, 0);
  return std::nullopt;
}

// Edits its own copy of the list, whose result is meant for replace_blocks. `channel` is used only
// when the server's blocks name no message channel; otherwise the server's own id stays in force.
std::vector<Block> with_multitransport(std::vector<Block> blocks, std::uint32_t multitransport_flags,
                                       std::uint16_t channel) {
  // The server's own block goes first, so the client sees a single one with the flags given here.
  std::erase_if(blocks, [](const Block& b) { return b.type == kServerMultitransport; });
  if (!message_channel(blocks)) {
    Block m{kServerMessageChannel, {}};
    put_le16(m.body, channel);
    blocks.push_back(std::move(m));
  }
  Block t{kServerMultitransport, {}};
  put_le32(t.body, multitransport_flags);
  blocks.push_back(std::move(t));
  return blocks;
}

}  // namespace gcc

namespace share {

std::optional<std::uint32_t> demand_active_share_id(View v) {
  // The low four bits hold the PDU type and the rest the protocol version, hence the mask. The
  // share id follows three 16-bit fields at offset 6, which makes 10 bytes the minimum.
  if (v.size() < 10 || (le16(v, 2) & 0x0F) != kDemandActive) return std::nullopt;
  return le32(v, 6);
}

// Builds the body first so that the lengths in the headers can be computed from it. The result is
// a bare share data PDU; the caller still has to wrap it with mcs::send_data and x224_data.
Bytes save_session_cookie(std::uint32_t share_id, std::uint16_t pdu_source, std::uint32_t logon_id,
                          const std::array<std::uint8_t, 16>& random_bits) {
  constexpr std::uint8_t kSaveSessionInfo = 38;
  constexpr std::uint32_t kLogonExtendedInfo = 3;
  constexpr std::uint32_t kAutoReconnectCookiePresent = 0x1;
  constexpr std::uint32_t kArcLength = 28;
  constexpr std::size_t kLogonExtendedPad = 570;

  Bytes body;
  put_le32(body, kLogonExtendedInfo);
  // Its length counts itself, the present fields and the one field (its length and the cookie).
  put_le16(body, static_cast<std::uint16_t>(2 + 4 + 4 + kArcLength));
  put_le32(body, kAutoReconnectCookiePresent);
  // Written twice for two reasons: the first is the size of the field that follows, the second is
  // the cookie's own length member, which counts itself: 4 + 4 + 4 + 16 = 28.
  put_le32(body, kArcLength);
  put_le32(body, kArcLength);
  put_le32(body, 1);  // version
  put_le32(body, logon_id);
  append(body, random_bits);
  body.insert(body.end(), kLogonExtendedPad, 0);

  // 6 bytes of share control header and 12 of share data header. The body is 4 + 2 + 4 + 4 + 28 +
  // 570 = 612 bytes, so the total is 630.
  const std::size_t total = 6 + 12 + body.size();
  Bytes out;
  put_le16(out, static_cast<std::uint16_t>(total));
  put_le16(out, 0x0017);  // a data PDU, protocol version 1
  put_le16(out, pdu_source);
  put_le32(out, share_id);
  out.push_back(0);  // pad
  out.push_back(1);  // low priority stream
  // This length counts from the PDU type byte on, leaving out the 14 bytes up to and including
  // itself: 630 - 14 = 616.
  put_le16(out, static_cast<std::uint16_t>(total - 14));
  out.push_back(kSaveSessionInfo);
  out.push_back(0);  // not compressed
  put_le16(out, 0);
  append(out, body);
  return out;
}

}  // namespace share

namespace multitransport {

// Starts with a security header (flags and flagsHi) in place of a share control header, so it is
// sent as the data of a message channel PDU.
Bytes request(std::uint32_t request_id, std::uint16_t protocol, const Cookie& cookie) {
  Bytes out;
  put_le16(out, kTransportRequest);
  put_le16(out, 0);  // flagsHi
  put_le32(out, request_id);
  put_le16(out, protocol);
  put_le16(out, 0);  // reserved
  out.insert(out.end(), cookie.begin(), cookie.end());
  return out;
}

std::optional<Response> read_response(View v) {
  // The flag is tested as a bit, so others may be set beside it. The request id at offset 4 is
  // what ties the answer to its offer.
  if (v.size() < 12 || (le16(v, 0) & kTransportResponse) == 0) return std::nullopt;
  return Response{le32(v, 4), le32(v, 8)};
}

}  // namespace multitransport

namespace svc {

// The first field is the length of the whole message, not of this chunk, and is not compared with
// the data.
std::optional<Chunk> read_chunk(View v) {
  if (v.size() < 8) return std::nullopt;
  return Chunk{le32(v, 0), le32(v, 4), v.subspan(8)};
}

Bytes chunk(std::uint32_t total_length, std::uint32_t flags, View data) {
  Bytes out;
  put_le32(out, total_length);
  put_le32(out, flags);
  append(out, data);
  return out;
}

// 3000 bytes with a chunk length of 1600 become 1600 bytes marked first and 1400 marked last, both
// carrying the total 3000. chunk_length must be above 0, or the loop would never advance.
std::vector<Bytes> chunks(View message, std::size_t chunk_length) {
  std::vector<Bytes> out;
  const auto total = static_cast<std::uint32_t>(message.size());
  std::size_t at = 0;
  // The test comes last so that an empty message still gives one chunk, marked both first and
  // last.
  do {
    const std::size_t n = std::min(message.size() - at, chunk_length);
    std::uint32_t flags = 0;
    if (at == 0) flags |= kFirst;
    if (at + n == message.size()) flags |= kLast;
    out.push_back(chunk(total, flags, message.subspan(at, n)));
    at += n;
  } while (at < message.size());
  return out;
}

}  // namespace svc

namespace dvc {

std::optional<std::uint16_t> caps_version(View v) {
  // Command 5 in the top four bits; the low bits are unused in a capabilities message.
  if (v.size() < 4 || (v[0] >> 4) != 0x05) return std::nullopt;
  return le16(v, 2);
}

// Version 3 carries four priority charges after the version; zeros are sent for them, which makes
// 12 bytes in all.
Bytes caps_request_v3() {
  Bytes out{0x50, 0x00};
  put_le16(out, 3);
  for (int i = 0; i < 4; ++i) put_le16(out, 0);
  return out;
}

// A response is 4 bytes long and has no priority charges, whatever the version.
Bytes caps_response(std::uint16_t version) {
  Bytes out{0x50, 0x00};
  put_le16(out, version);
  return out;
}

namespace {
// Widths of the channel id (cbId) and length (Sp) fields; code 3 is reserved.
std::optional<std::size_t> width(unsigned code) {
  if (code == 0) return 1;
  if (code == 1) return 2;
  if (code == 2) return 4;
  return std::nullopt;
}
// w must come from width(): anything other than 1 or 2 is read as four bytes.
std::uint32_t read_uint(View v, std::size_t at, std::size_t w) {
  if (w == 1) return v[at];
  if (w == 2) return le16(v, at);
  return le32(v, at);
}
}  // namespace

// The direction has to be given because a create message uses the same command both ways: the
// server's carries a channel name, the client's a status. The data in the result points into v.
std::optional<Message> read_message(View v, bool from_server) {
  if (v.empty()) return std::nullopt;
  Message m;
  m.cmd = static_cast<std::uint8_t>(v[0] >> 4);
  if (m.cmd != kCreate && m.cmd != kDataFirst && m.cmd != kData && m.cmd != kClose) {
    if (m.cmd == 0 || m.cmd > kSoftSyncResponse) return std::nullopt;
    return m;  // capabilities and Soft-Sync carry no channel id
  }
  // The low two bits give the width of the channel id: a first byte of 31 is command 3 with a
  // 2-byte id, so at least 3 bytes are needed.
  auto w = width(v[0] & 0x03u);
  if (!w || v.size() < 1 + *w) return std::nullopt;
  m.channel_id = read_uint(v, 1, *w);
  std::size_t at = 1 + *w;
  if (m.cmd == kCreate) {
    if (from_server) {
      View rest = v.subspan(at);
      // The name ends at its NUL; without one it takes the rest of the message.
      auto end = std::find(rest.begin(), rest.end(), 0);
      m.name.assign(rest.begin(), end);
    } else {
      if (v.size() < at + 4) return std::nullopt;
      m.status = le32(v, at);
    }
  } else if (m.cmd == kDataFirst) {
    // Bits 2 and 3 give the width of the total length. That length is skipped and not reported, so
    // the data is just the part carried in this message.
    auto lw = width((v[0] >> 2) & 0x03u);
    if (!lw || v.size() < at + *lw) return std::nullopt;
    m.data = v.subspan(at + *lw);
  } else if (m.cmd == kData) {
    m.data = v.subspan(at);
  }
  return m;
}

// One list with two channels makes a body of 2 + 2 + 4 + 2 + 8 = 18 bytes, a length field of 22
// and a PDU of 24 bytes.
Bytes soft_sync_request(std::uint16_t flags, const std::vector<ChannelList>& lists) {
  Bytes body;
  put_le16(body, flags);
  put_le16(body, static_cast<std::uint16_t>(lists.size()));
  for (const auto& list : lists) {
    put_le32(body, list.tunnel_type);
    put_le16(body, static_cast<std::uint16_t>(list.channel_ids.size()));
    for (auto id : list.channel_ids) put_le32(body, id);
  }
  // Length counts everything after the pad byte, itself included.
  Bytes out{static_cast<std::uint8_t>(kSoftSyncRequest << 4), 0x00};
  put_le32(out, static_cast<std::uint32_t>(body.size() + 4));
  append(out, body);
  return out;
}

std::optional<std::vector<std::uint32_t>> read_soft_sync_response(View v) {
  if (v.size() < 6 || v[0] != (kSoftSyncResponse << 4)) return std::nullopt;
  const std::size_t count = le32(v, 2);
  // Dividing first keeps a huge count from overflowing the multiplication. The size must then
  // match exactly: two tunnel types need 6 + 8 = 14 bytes.
  if (count > (v.size() - 6) / 4 || v.size() != 6 + 4 * count) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(le32(v, 6 + 4 * i));
  return out;
}

}  // namespace dvc

namespace {
// Far above any dynamic-channel PDU relayed over a static channel.
constexpr std::size_t kMaxDvcMessage = 1 << 20;
}  // namespace

// Gives a message only when its last chunk arrives, and nothing until then. `r` carries the
// partial message between calls, so interleaved streams, such as the two directions of a channel,
// each need their own.
std::optional<Bytes> DvcTracker::add(Reassembly& r, const svc::Chunk& chunk) {
  if (chunk.flags & svc::kFirst) {
    // A first chunk drops whatever an unfinished message had left behind.
    r.buffer.clear();
    r.open = true;
  }
  if (!r.open) return std::nullopt;  // a middle chunk without its start
  // Giving up closes `r`, so the remaining chunks of the oversized message are skipped until the
  // next first chunk.
  if (r.buffer.size() + chunk.data.size() > kMaxDvcMessage) {
    r.buffer.clear();
    r.open = false;
    return std::nullopt;
  }
  append(r.buffer, chunk.data);
  if ((chunk.flags & svc::kLast) == 0) return std::nullopt;
  r.open = false;
  // The moved-from buffer needs no reset here, since the next first chunk clears it before use.
  return std::move(r.buffer);
}

std::optional<dvc::Message> DvcTracker::server_message(View message) {
  auto m = dvc::read_message(message, true);
  if (!m) return std::nullopt;
  // The create only notes the name; the channel counts as open once client_message sees the client
  // accept it.
  if (m->cmd == dvc::kCreate) requested_[m->channel_id] = m->name;
  if (m->cmd == dvc::kClose) open_.erase(m->channel_id);
  return m;
}

// Completes what server_message began, so both directions of a connection must go through the same
// tracker, the server's create before the client's answer.
std::optional<dvc::Message> DvcTracker::client_message(View message) {
  auto m = dvc::read_message(message, false);
  if (!m) return std::nullopt;
  if (m->cmd == dvc::kCreate) {
    auto it = requested_.find(m->channel_id);
    if (it != requested_.end()) {
      // Status 0 is acceptance. The request is forgotten after a refusal too, so a later answer
      // with the same id cannot open the channel under the old name.
      if (m->status == 0) open_[m->channel_id] = it->second;
      requested_.erase(it);
    }
  }
  if (m->cmd == dvc::kClose) open_.erase(m->channel_id);
  return m;
}

// An id that is unknown, closed or still waiting for the client's answer gives an empty name.
std::string DvcTracker::name_of(std::uint32_t id) const {
  auto it = open_.find(id);
  return it == open_.end() ? std::string() : it->second;
}

}  // namespace orvex::mt_front
