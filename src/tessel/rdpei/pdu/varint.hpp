// The variable-length integers of the touch and pen input PDUs. The top bits of the first byte
// count the bytes that follow; the value follows most significant byte first, its highest bits in
// the first byte. Signed forms hold a sign bit and a magnitude, not two's complement.
//
// Encoders write the shortest form; decoders take any length the count announces, so a longer
// form than needed decodes and a negative zero reads as 0. Values outside a form's range are
// refused with invalid field (the form's name, "value out of range") by `make` and by every encoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpei {

struct TwoByteUnsigned {
  static constexpr const char* kName = "TWO_BYTE_UNSIGNED_INTEGER";
  static constexpr std::uint16_t kMax = 0x7FFF;
  std::uint16_t value = 0;

  static core::EncodeResult<TwoByteUnsigned> make(std::uint16_t value);
  static std::size_t size_of(std::uint64_t value);
  static core::DecodeResult<TwoByteUnsigned> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return size_of(value); }
  const char* name() const { return kName; }
};

struct TwoByteSigned {
  static constexpr const char* kName = "TWO_BYTE_SIGNED_INTEGER";
  static constexpr std::int16_t kMax = 0x3FFF;
  std::int16_t value = 0;

  static core::EncodeResult<TwoByteSigned> make(std::int16_t value);
  static std::size_t size_of(std::int64_t value);
  static core::DecodeResult<TwoByteSigned> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return size_of(value); }
  const char* name() const { return kName; }
};

struct FourByteUnsigned {
  static constexpr const char* kName = "FOUR_BYTE_UNSIGNED_INTEGER";
  static constexpr std::uint32_t kMax = 0x3FFFFFFF;
  std::uint32_t value = 0;

  static core::EncodeResult<FourByteUnsigned> make(std::uint32_t value);
  static std::size_t size_of(std::uint64_t value);
  static core::DecodeResult<FourByteUnsigned> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return size_of(value); }
  const char* name() const { return kName; }
};

struct FourByteSigned {
  static constexpr const char* kName = "FOUR_BYTE_SIGNED_INTEGER";
  static constexpr std::int32_t kMax = 0x1FFFFFFF;
  std::int32_t value = 0;

  static core::EncodeResult<FourByteSigned> make(std::int32_t value);
  static std::size_t size_of(std::int64_t value);
  static core::DecodeResult<FourByteSigned> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return size_of(value); }
  const char* name() const { return kName; }
};

struct EightByteUnsigned {
  static constexpr const char* kName = "EIGHT_BYTE_UNSIGNED_INTEGER";
  static constexpr std::uint64_t kMax = 0x1FFFFFFFFFFFFFFF;
  std::uint64_t value = 0;

  static core::EncodeResult<EightByteUnsigned> make(std::uint64_t value);
  static std::size_t size_of(std::uint64_t value);
  static core::DecodeResult<EightByteUnsigned> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return size_of(value); }
  const char* name() const { return kName; }
};

}  // namespace tessel::rdpei
