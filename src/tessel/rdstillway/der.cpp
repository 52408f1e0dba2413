/*
 * Reads and writes DER elements over byte cursors and buffers. On the reading side read_header
 * parses the tag and length, read_tlv checks them against the expected tag and the octets at hand,
 * and the typed readers interpret the content it returns. On the writing side the length functions
 * predict what the write functions append, so each pair must change together or the enclosing
 * lengths come out wrong.
 */
#include "tessel/rdstillway/der.hpp"

#include <limits>

#include "tessel/pdu/utils.hpp"

namespace tessel::rdstillway::der {

using core::DecodeError;

// For 30 82 01 00 the length octet 82 announces two more, which give 256, and header_length is 4.
core::DecodeResult<Header> read_header(core::Bytes bytes, const char* context) {
  Header h;
  std::size_t pos = 0;
  // The need is counted from the start of the element. This error kind is what lets a caller tell
  // a truncated header from a malformed one.
  auto short_input = [&](std::size_t need) {
    return core::fail(core::not_enough_bytes_err<DecodeError>(context, bytes.size(), need, std::nullopt));
  };
  if (bytes.empty()) return short_input(1);
  h.first_tag_octet = bytes[pos++];
  if ((h.first_tag_octet & 0x1F) == 0x1F) {
    // High tag number form: continuation octets while the top bit is set.
    h.multi_octet_tag = true;
    // The tag number itself is not kept; read_tlv refuses such tags by the flag.
    for (;;) {
      if (pos >= bytes.size()) return short_input(pos + 1);
      if ((bytes[pos++] & 0x80) == 0) break;
    }
  }
  if (pos >= bytes.size()) return short_input(pos + 1);
  const std::size_t length_pos = pos;
  const std::uint8_t first = bytes[pos++];
  if (first < 0x80) {
    h.content_length = first;
  } else {
    const std::size_t count = first & 0x7F;
    if (count == 0)
      return core::fail(core::invalid_field_err<DecodeError>(context, "length", "indefinite length", length_pos));
    // A longer count would shift high octets out of the value below.
    if (count > sizeof(std::size_t))
      return core::fail(core::invalid_field_err<DecodeError>(context, "length", "length overflow", length_pos));
    if (bytes.size() - pos < count) return short_input(pos + count);
    // A leading zero octet, as in 82 00 90, or a value that fits the short form, as in 81 7F, is a
    // second spelling of the same length, and DER allows one.
    if (bytes[pos] == 0)
      return core::fail(core::invalid_field_err<DecodeError>(context, "length", "non-minimal length", length_pos));
    std::size_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[pos++];
    if (value < 0x80)
      return core::fail(core::invalid_field_err<DecodeError>(context, "length", "non-minimal length", length_pos));
    h.content_length = value;
  }
  h.header_length = pos;
  return h;
}

bool next_is(const core::ReadCursor& cursor, std::uint8_t tag) {
  auto b = cursor.try_peek_u8();
  return b && *b == tag;
}

core::DecodeResult<core::Bytes> read_tlv(core::ReadCursor& cursor, std::uint8_t tag, const char* context) {
  const std::size_t start = cursor.pos();
  const core::Bytes rest = cursor.peek_remaining();
  const Header h = TESSEL_TRY(read_header(rest, context));
  if (h.multi_octet_tag || h.first_tag_octet != tag)
    return core::fail(core::unexpected_message_type_err<DecodeError>(context, h.first_tag_octet, start));
  // Compared by subtraction, because adding a huge content length to the header length could wrap.
  // The cursor moves only after this check, so it stays put on these errors.
  if (rest.size() - h.header_length < h.content_length)
    return core::fail(
        core::not_enough_bytes_err<DecodeError>(context, rest.size() - h.header_length, h.content_length, start));
  cursor.advance(h.header_length);
  return cursor.read_slice(h.content_length);
}

core::DecodeResult<std::uint64_t> read_unsigned(core::ReadCursor& cursor, std::uint64_t max, const char* context) {
  const std::size_t pos = cursor.pos();
  core::Bytes c = TESSEL_TRY(read_tlv(cursor, kInteger, context));
  if (c.empty()) return core::fail(core::invalid_field_err<DecodeError>(context, "INTEGER", "empty", pos));
  // The first octet is redundant when it merely repeats the sign bit of the second: 00 7F is
  // refused, while 00 80 is the proper form of 128.
  if (c.size() > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0)))
    return core::fail(core::invalid_field_err<DecodeError>(context, "INTEGER", "non-minimal encoding", pos));
  if ((c[0] & 0x80) != 0)
    return core::fail(core::invalid_field_err<DecodeError>(context, "INTEGER", "negative value", pos));
  // Dropping the sign octet lets a full 64-bit value, nine octets on the wire, pass the size
  // check. A lone 00 becomes empty and still yields 0.
  if (c[0] == 0x00) c = c.subspan(1);
  if (c.size() > 8) return core::fail(core::invalid_field_err<DecodeError>(context, "INTEGER", "out of range", pos));
  std::uint64_t value = 0;
  for (std::uint8_t b : c) value = value << 8 | b;
  if (value > max) return core::fail(core::invalid_field_err<DecodeError>(context, "INTEGER", "out of range", pos));
  return value;
}

core::DecodeResult<std::string> read_utf8(core::ReadCursor& cursor, const char* context) {
  const std::size_t pos = cursor.pos();
  core::Bytes c = TESSEL_TRY(read_tlv(cursor, kUtf8String, context));
  if (!pdu::is_valid_utf8(c))
    return core::fail(core::invalid_field_err<DecodeError>(context, "UTF8String", "invalid UTF-8", pos));
  return std::string(c.begin(), c.end());
}

// Returns a cursor over the content without checking how much it holds; the caller reads the inner
// element and then makes sure nothing is left.
core::DecodeResult<core::ReadCursor> read_explicit(core::ReadCursor& cursor, std::uint8_t n, const char* context) {
  return core::ReadCursor(TESSEL_TRY(read_tlv(cursor, der::context(n), context)));
}

std::expected<void, core::DecodeError> expect_end(const core::ReadCursor& cursor, const char* context) {
  if (!cursor.is_empty())
    return core::fail(core::invalid_field_err<DecodeError>(context, "element", "trailing data", cursor.pos()));
  return {};
}

namespace {
// 300 is 0x012C, so it takes two value octets plus the one that counts them: 3.
std::size_t length_octets(std::size_t content_length) {
  if (content_length < 0x80) return 1;
  std::size_t n = 0;
  for (std::size_t v = content_length; v != 0; v >>= 8) ++n;
  return 1 + n;
}
}  // namespace

std::optional<std::size_t> tlv_length(std::size_t content_length) {
  const std::size_t header = 1 + length_octets(content_length);
  if (content_length > std::numeric_limits<std::size_t>::max() - header) return std::nullopt;
  return header + content_length;
}

// 0 and 127 take one octet, 128 takes two (00 80), and the largest 64-bit value takes nine.
std::size_t unsigned_content_length(std::uint64_t value) {
  std::size_t n = 1;
  for (std::uint64_t v = value >> 8; v != 0; v >>= 8) ++n;
  // A leading zero keeps a value whose top bit is set from reading as negative.
  if (((value >> (8 * (n - 1))) & 0x80) != 0) ++n;
  return n;
}

// A content length of 300 is written as the tag followed by 82 01 2C.
void write_header(std::vector<std::uint8_t>& out, std::uint8_t tag, std::size_t content_length) {
  out.push_back(tag);
  if (content_length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content_length));
    return;
  }
  const std::size_t n = length_octets(content_length) - 1;
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(content_length >> (8 * i)));
}

void write_unsigned(std::vector<std::uint8_t>& out, std::uint64_t value) {
  const std::size_t n = unsigned_content_length(value);
  write_header(out, kInteger, n);
  // With nine octets the first has i equal to 8, and shifting a 64-bit value by 64 is undefined,
  // so the sign octet is written as a plain 0.
  for (std::size_t i = n; i-- > 0;) out.push_back(i >= 8 ? 0 : static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace tessel::rdstillway::der
