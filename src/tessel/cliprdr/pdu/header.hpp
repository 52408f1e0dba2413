// The common part of every clipboard message after its type: msgFlags and dataLen, and the helpers
// the message bodies share (flag names in debug forms, the body-length check of encoders).
//
// Every clipboard message travels whole in one static-channel message, so each body is decoded
// from the byte after msgType. Decoders take what dataLen announces only when the message holds
// it; nothing is allocated from a wire length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::cliprdr {

using core::DecodeResult;
using core::EncodeResult;

// msgFlags bits.
inline constexpr std::uint16_t kResponseOk = 0x0001;    // CB_RESPONSE_OK
inline constexpr std::uint16_t kResponseFail = 0x0002;  // CB_RESPONSE_FAIL
inline constexpr std::uint16_t kAsciiNames = 0x0004;    // CB_ASCII_NAMES

// msgFlags and dataLen (the 6 bytes after msgType).
struct PartialHeader {
  static constexpr std::size_t kSize = 6;

  std::uint16_t message_flags = 0;
  std::uint32_t data_length = 0;

  // Errors: NotEnoughBytes (expected 6).
  static DecodeResult<PartialHeader> decode(core::ReadCursor& cursor);
  // Errors: NotEnoughBytes (expected 6).
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "CLIPRDR_HEADER"; }
  std::size_t size() const { return kSize; }
  bool operator==(const PartialHeader&) const = default;
};

namespace detail {

// A flag set's debug form: the names of the set flags joined by " | ", unknown bits in hexadecimal,
// "0x0" for an empty set.
std::string flags_debug(std::uint32_t bits, std::initializer_list<std::pair<std::uint32_t, const char*>> names);

// The body length as dataLen: InvalidField "dataLen" with the conversion error as cause when it
// does not fit in 32 bits.
EncodeResult<std::uint32_t> data_length(const char* context, std::size_t body_length);

}  // namespace detail
}  // namespace tessel::cliprdr
