/*
 * Reads and writes the tag-length-value records that CredSSP messages are built from. `read_tlv`
 * and `write_tlv` handle the tag and the length, and the integer and explicit-tag functions are
 * layered on them. Reading checks the bytes that remain before it takes them, so short input ends
 * in an error; the cursor may already have moved by then.
 */
#include "tessel/auth/der.hpp"

namespace tessel::auth::der {

using core::DecodeError;

// Does not consume the byte, and an empty cursor gives false, so a caller can test for an optional
// field at the end of a record.
bool next_is(const core::ReadCursor& cursor, std::uint8_t tag) {
  auto b = cursor.try_peek_u8();
  return b && *b == tag;
}

core::DecodeResult<core::Bytes> read_tlv(core::ReadCursor& cursor, std::uint8_t tag, const char* context) {
  TESSEL_TRY(core::require_remaining(context, cursor, 2));
  std::size_t tag_pos = cursor.pos();
  std::uint8_t got = cursor.read_u8();
  if (got != tag) return core::fail(core::unexpected_message_type_err<DecodeError>(context, got, tag_pos));
  std::size_t len_pos = cursor.pos();
  std::uint8_t first = cursor.read_u8();
  std::size_t length = first;
  // In the long form the low seven bits count the length bytes that follow: 82 01 0a means two
  // bytes, length 266.
  if (first >= 0x80) {
    std::size_t count = first & 0x7F;
    // A count of zero is BER's indefinite length. With at most two bytes the length cannot exceed
    // 65535.
    if (count == 0 || count > 2)
      return core::fail(core::invalid_field_err<DecodeError>(context, "length", "unsupported length form", len_pos));
    TESSEL_TRY(core::require_remaining(context, cursor, count));
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | cursor.read_u8();
  }
  TESSEL_TRY(core::require_remaining(context, cursor, length));
  return cursor.read_slice(length);
}

core::DecodeResult<std::int64_t> read_integer(core::ReadCursor& cursor, const char* context) {
  std::size_t pos = cursor.pos();
  core::Bytes content = TESSEL_TRY(read_tlv(cursor, kInteger, context));
  if (content.empty() || content.size() > 8)
    return core::fail(core::invalid_field_err<DecodeError>(context, "integer", "invalid length", pos));
  // Starting from all ones extends the sign of a negative value: ff becomes -1, while 00 80
  // becomes 128.
  std::uint64_t v = (content[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : content) v = v << 8 | b;
  return static_cast<std::int64_t>(v);
}

core::DecodeResult<core::Bytes> read_explicit(core::ReadCursor& cursor, std::uint8_t n, std::uint8_t inner_tag,
                                              const char* context) {
  // The second cursor covers just the content of the outer tag, so the inner record cannot reach
  // beyond it.
  core::ReadCursor outer(TESSEL_TRY(read_tlv(cursor, der::context(n), context)));
  core::Bytes inner = TESSEL_TRY(read_tlv(outer, inner_tag, context));
  if (!outer.is_empty())
    return core::fail(core::invalid_field_err<DecodeError>(context, "explicit tag", "trailing bytes", cursor.pos()));
  return inner;
}

void write_tlv(std::vector<std::uint8_t>& out, std::uint8_t tag, core::Bytes content) {
  out.push_back(tag);
  std::size_t len = content.size();
  // DER demands the shortest length form: 127 is written as 7f, 200 as 81 c8 and 266 as 82 01 0a.
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 0x10000) {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    // Longer than any CredSSP record may be; the record's own size check refuses the result.
    out.push_back(0x83);
    out.push_back(static_cast<std::uint8_t>(len >> 16));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  }
  out.insert(out.end(), content.begin(), content.end());
}

void write_integer(std::vector<std::uint8_t>& out, std::int64_t value) {
  std::uint8_t bytes[8];
  auto u = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  // Minimal two's complement: drop leading bytes that only repeat the sign.
  int start = 0;
  // 128 keeps its leading zero as 00 80, since 80 alone would read as -128. Stopping at 7 leaves
  // one byte, so zero is written as 02 01 00.
  while (start < 7 && ((bytes[start] == 0x00 && (bytes[start + 1] & 0x80) == 0) ||
                       (bytes[start] == 0xFF && (bytes[start + 1] & 0x80) != 0)))
    ++start;
  write_tlv(out, kInteger, core::Bytes(bytes + start, 8 - start));
}

void write_explicit(std::vector<std::uint8_t>& out, std::uint8_t n, core::Bytes inner_tlv) {
  write_tlv(out, context(n), inner_tlv);
}

}  // namespace tessel::auth::der
