// The two headers before every smart-card call body (RPC type serialization version 1): the common
// stream header and the private type header, and the reader that takes both and then the body.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/rdpdr/pdu/esc/ndr.hpp"

namespace tessel::rdpdr::rpce {

enum class RpceEndianness : std::uint8_t { Big = 0x00, Little = 0x10 };

// Version, CommonHeaderLength and Filler are kept as read, not compared.
struct StreamHeader {
  std::uint8_t version = 1;
  RpceEndianness endianness = RpceEndianness::Little;
  std::uint16_t common_header_length = 8;
  std::uint32_t filler = 0xCCCCCCCC;

  // Errors: NotEnoughBytes (needed 8); InvalidField "StreamHeader" for big-endian data (not read
  // here); InvalidField "RpceEndianness" / "unsupported value" for any other byte than 0x00 or 0x10.
  static core::DecodeResult<StreamHeader> decode(core::ReadCursor& cursor);
  bool operator==(const StreamHeader&) const = default;
};

// ObjectBufferLength does not bound the body: the body's own counts do.
struct TypeHeader {
  std::uint32_t object_buffer_length = 0;
  std::uint32_t filler = 0;

  // Error: NotEnoughBytes (needed 8).
  static core::DecodeResult<TypeHeader> decode(core::ReadCursor& cursor);
  bool operator==(const TypeHeader&) const = default;
};

// A call record read from the NDR body of one call.
template <class T>
concept HeaderlessDecode = requires(core::ReadCursor& cursor, Charset charset) {
  { T::headerless_decode(cursor, charset) } -> std::same_as<core::DecodeResult<T>>;
};

template <HeaderlessDecode T>
struct Pdu {
  // The two headers, then T's body; the first error of any of them.
  static core::DecodeResult<T> decode(core::ReadCursor& cursor, Charset charset) {
    TESSEL_TRY(StreamHeader::decode(cursor));
    TESSEL_TRY(TypeHeader::decode(cursor));
    return T::headerless_decode(cursor, charset);
  }
};

}  // namespace tessel::rdpdr::rpce
