/*
 * Reads and writes the flags and body length that follow a message's type, and supplies two
 * helpers for the bodies. The header codec only moves the two fields; comparing `data_length` with
 * the bytes that remain is left to the caller.
 */
#include "tessel/cliprdr/pdu/header.hpp"

#include <fmt/format.h>

#include "tessel/core/int.hpp"

namespace tessel::cliprdr {

DecodeResult<PartialHeader> PartialHeader::decode(core::ReadCursor& cursor) {
  // One check covers both reads below, so a short header consumes nothing.
  TESSEL_TRY(core::require_remaining("PartialHeader::decode", cursor, kSize));
  PartialHeader header;
  header.message_flags = cursor.read_u16();
  header.data_length = cursor.read_u32();
  return header;
}

EncodeResult<void> PartialHeader::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("PartialHeader::encode", cursor, kSize));
  cursor.write_u16(message_flags);
  cursor.write_u32(data_length);
  return {};
}

namespace detail {

std::string flags_debug(std::uint32_t bits, std::initializer_list<std::pair<std::uint32_t, const char*>> names) {
  if (bits == 0) return "0x0";
  std::string out;
  for (const auto& [bit, name] : names) {
    if ((bits & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
    // Clearing each named bit leaves only unknown ones for the hexadecimal tail: 0x102 with a name
    // for 0x2 gives that name, then "0x100".
    bits &= ~bit;
  }
  if (bits != 0) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", bits);
  }
  return out;
}

EncodeResult<std::uint32_t> data_length(const char* context, std::size_t body_length) {
  // A plain cast would wrap a larger size and announce a wrong body length.
  auto narrowed = core::try_narrow<std::uint32_t>(body_length);
  if (!narrowed)
    return core::fail(core::invalid_field_err_with_source<core::EncodeError>(
        context, "dataLen", "out of range integral type conversion", std::nullopt, narrowed.error()));
  return *narrowed;
}

}  // namespace detail
}  // namespace tessel::cliprdr
