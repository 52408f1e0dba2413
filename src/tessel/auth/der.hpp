// The DER subset of the CredSSP records: definite lengths of up to two length bytes, INTEGER,
// OCTET STRING, SEQUENCE and context-specific constructed tags. The reader also takes the
// non-minimal long length forms that BER peers send.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::auth::der {

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t context(std::uint8_t n) { return static_cast<std::uint8_t>(0xA0 | n); }

// True when the next byte is `tag`.
bool next_is(const core::ReadCursor& cursor, std::uint8_t tag);

// Reads a tag-length-value with the given tag; the content points into the cursor's input.
core::DecodeResult<core::Bytes> read_tlv(core::ReadCursor& cursor, std::uint8_t tag, const char* context);

// An INTEGER of at most eight content bytes, two's complement.
core::DecodeResult<std::int64_t> read_integer(core::ReadCursor& cursor, const char* context);

// Reads `[n] EXPLICIT` around an inner TLV and returns the inner cursor's content.
core::DecodeResult<core::Bytes> read_explicit(core::ReadCursor& cursor, std::uint8_t n, std::uint8_t inner_tag,
                                              const char* context);

void write_tlv(std::vector<std::uint8_t>& out, std::uint8_t tag, core::Bytes content);
void write_integer(std::vector<std::uint8_t>& out, std::int64_t value);
// `[n] EXPLICIT` wrapping of an already encoded TLV.
void write_explicit(std::vector<std::uint8_t>& out, std::uint8_t n, core::Bytes inner_tlv);

}  // namespace tessel::auth::der
