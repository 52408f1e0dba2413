#include "tessel/rdpdr/pdu/esc/ndr.hpp"

namespace tessel::rdpdr::ndr {

core::DecodeResult<std::uint32_t> decode_ptr(core::ReadCursor& cursor, std::uint32_t& index) {
  constexpr const char* kContext = "decode_ptr";
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  const std::uint32_t ptr = cursor.read_u32();
  if (ptr == 0) return 0u;
  // In 64 bits: a forged call cannot hold enough pointers to wrap, but the comparison stays exact.
  const std::uint64_t expected = 0x20000ull + 4ull * index;
  if (ptr != expected)
    return core::fail(core::invalid_field_err<core::DecodeError>(kContext, "ptr", "ptr != expect_ptr", cursor.pos()));
  ++index;
  return ptr;
}

core::DecodeResult<std::string> read_string_from_cursor(core::ReadCursor& cursor, pdu::StringEncoding encoding) {
  TESSEL_TRY(core::require_remaining("ndr::read_string_from_cursor", cursor, 12));
  // MaximumCount, Offset and ActualCount: the text ends at its terminator whatever they say.
  cursor.advance(12);
  std::string text = TESSEL_TRY(pdu::read_string_from_cursor(cursor, encoding, true));
  TESSEL_TRY(skip_pad(cursor));
  return text;
}

core::DecodeResult<void> skip_pad(core::ReadCursor& cursor) {
  const std::size_t pad = (4 - cursor.pos() % 4) % 4;
  TESSEL_TRY(core::require_remaining("ndr::skip_pad", cursor, pad));
  cursor.advance(pad);
  return {};
}

}  // namespace tessel::rdpdr::ndr
