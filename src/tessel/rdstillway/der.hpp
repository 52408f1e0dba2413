// Strict DER for the proxy's records: definite minimal lengths, minimal INTEGERs, well-formed
// UTF-8 texts, nothing skipped and nothing left over.
//
// The reader refuses what DER forbids (indefinite or non-minimal lengths, non-minimal or negative
// INTEGERs, out-of-range values, truncated elements) with the core's decode error kinds; it never
// allocates from a length it read. The writer works in two passes: lengths first (with checked
// arithmetic), then the octets into a buffer of exactly that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdstillway::der {

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kUtf8String = 0x0C;
inline constexpr std::uint8_t kSequence = 0x30;
// The constructed context-specific tag [n] (n < 31).
constexpr std::uint8_t context(std::uint8_t n) { return static_cast<std::uint8_t>(0xA0 | n); }

// An element's identifier and length octets.
struct Header {
  std::uint8_t first_tag_octet = 0;  // the whole tag when it is a low-number tag
  bool multi_octet_tag = false;
  std::size_t header_length = 0;  // tag and length octets
  std::size_t content_length = 0;
};

// Parses the header at the start of `bytes` without looking at the content. Errors: NotEnoughBytes
// when the bytes end inside the tag or the length, InvalidField for an indefinite, non-minimal or
// oversized length.
core::DecodeResult<Header> read_header(core::Bytes bytes, const char* context);

// Reads one element with exactly the tag `tag` and returns its content; the element must lie
// wholly in the cursor. UnexpectedMessageType when another tag stands there.
core::DecodeResult<core::Bytes> read_tlv(core::ReadCursor& cursor, std::uint8_t tag, const char* context);
// Whether the next element's tag octet is `tag` (nothing read).
bool next_is(const core::ReadCursor& cursor, std::uint8_t tag);

// INTEGER content as an unsigned value no greater than `max`.
core::DecodeResult<std::uint64_t> read_unsigned(core::ReadCursor& cursor, std::uint64_t max, const char* context);
core::DecodeResult<std::string> read_utf8(core::ReadCursor& cursor, const char* context);
// `[n]` around an inner element: the content of `[n]`, which must hold exactly one element.
core::DecodeResult<core::ReadCursor> read_explicit(core::ReadCursor& cursor, std::uint8_t n, const char* context);
// Fails when `cursor` still holds octets ("trailing data").
std::expected<void, core::DecodeError> expect_end(const core::ReadCursor& cursor, const char* context);

// Lengths for the writer; nullopt on overflow.
std::optional<std::size_t> tlv_length(std::size_t content_length);
std::size_t unsigned_content_length(std::uint64_t value);

// Appends to a buffer reserved to its final size.
void write_header(std::vector<std::uint8_t>& out, std::uint8_t tag, std::size_t content_length);
void write_unsigned(std::vector<std::uint8_t>& out, std::uint64_t value);

}  // namespace tessel::rdstillway::der
