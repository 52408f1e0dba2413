/*
 * Turns the bytes of a call body into pointer ids and text, moving one shared cursor forward. The
 * pointer check depends on an index that the caller carries from call to call, while the text
 * readers keep no state but the cursor's position. Both the counted string and the list are built
 * on the same terminated-text reader; only the counted string aligns afterwards.
 */
#include "tessel/rdpdr/pdu/esc/ndr.hpp"

#include "tessel/rdpdr/pdu/text.hpp"

namespace tessel::rdpdr::ndr {

core::DecodeResult<std::uint32_t> decode_ptr(core::ReadCursor& cursor, std::uint32_t& index) {
  constexpr const char* kContext = "decode_ptr";
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  const std::uint32_t ptr = cursor.read_u32();
  if (ptr == 0) return 0u;
  // In 64 bits: a forged call cannot hold enough pointers to wrap, but the comparison stays exact.
  const std::uint64_t expected = 0x20000ull + 4ull * index;
  // With index 2 the only accepted non-null id is 0x20008; the index moves on only after a match.
  if (ptr != expected)
    return core::fail(core::invalid_field_err<core::DecodeError>(kContext, "ptr", "ptr != expect_ptr", cursor.pos()));
  ++index;
  return ptr;
}

core::DecodeResult<std::string> read_terminated_text(core::ReadCursor& cursor, StringEncoding encoding) {
  const core::Bytes rest = cursor.peek_remaining();
  std::size_t n = 0;
  if (encoding == StringEncoding::Utf8) {
    n = rest.size();
    for (std::size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] == 0) {
        n = k + 1;
        break;
      }
    }
  } else {
    // Without a terminator an odd last byte stays unread: 5 bytes left give n = 4.
    n = rest.size() & ~std::size_t{1};
    for (std::size_t k = 0; k + 1 < rest.size(); k += 2) {
      if (rest[k] == 0 && rest[k + 1] == 0) {
        n = k + 2;
        break;
      }
    }
  }
  const core::Bytes bytes = cursor.read_slice(n);
  return encoding == StringEncoding::Utf8 ? utf8_strict(bytes, cursor.pos()) : utf16_strict(bytes, cursor.pos());
}

core::DecodeResult<std::vector<std::string>> read_multistring(core::ReadCursor& cursor, StringEncoding encoding) {
  std::vector<std::string> texts;
  for (;;) {
    std::string text = TESSEL_TRY(read_terminated_text(cursor, encoding));
    // An exhausted cursor also yields empty text, so a list without its closing terminator still
    // ends here.
    if (text.empty()) return texts;
    texts.push_back(std::move(text));
  }
}

core::DecodeResult<std::string> read_string_from_cursor(core::ReadCursor& cursor, StringEncoding encoding) {
  TESSEL_TRY(core::require_remaining("ndr::read_string_from_cursor", cursor, 12));
  // MaximumCount, Offset and ActualCount: the text ends at its terminator whatever they say.
  cursor.advance(12);
  std::string text = TESSEL_TRY(read_terminated_text(cursor, encoding));
  TESSEL_TRY(skip_pad(cursor));
  return text;
}

core::DecodeResult<void> skip_pad(core::ReadCursor& cursor) {
  // Position 13 gives 3; the outer modulo turns 4 into 0 at position 16.
  const std::size_t pad = (4 - cursor.pos() % 4) % 4;
  TESSEL_TRY(core::require_remaining("ndr::skip_pad", cursor, pad));
  cursor.advance(pad);
  return {};
}

}  // namespace tessel::rdpdr::ndr
