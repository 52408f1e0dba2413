// The PDUs of the location channel: the ready handshake, an absolute position and the two- and
// three-dimensional deltas, with their one-to-four-byte float and signed integer forms. A PDU
// fills its whole channel message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpel {

// magnitude × 10^-exponent, negated when `negative`; the magnitude has at most 26 bits.
struct FourByteFloat {
  static constexpr std::uint32_t kMaxMagnitude = 0x3FFFFFF;
  std::uint32_t magnitude = 0;
  std::uint8_t exponent = 0;
  bool negative = false;

  // Scales |value| by 10 until it is whole, the exponent reaches `max_exponent` or one more step
  // would pass the largest magnitude; the rest is truncated. Fails with invalid field "value" for
  // a magnitude above 26 bits or a value that is not a number.
  static core::EncodeResult<FourByteFloat> with_max_exponent(double value, std::uint8_t max_exponent);
  double to_f64() const;

  static core::DecodeResult<FourByteFloat> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  const char* name() const { return "FOUR_BYTE_FLOAT"; }
  bool operator==(const FourByteFloat&) const = default;
};

// A signed value whose magnitude has at most 29 bits.
struct FourByteSignedInteger {
  static constexpr std::int32_t kMaxMagnitude = 0x1FFFFFFF;
  std::int32_t value = 0;

  // Fails with invalid field "value" for a magnitude above 29 bits.
  static core::EncodeResult<FourByteSignedInteger> make(std::int32_t value);

  static core::DecodeResult<FourByteSignedInteger> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  const char* name() const { return "FOUR_BYTE_SIGNED_INTEGER"; }
  bool operator==(const FourByteSignedInteger&) const = default;
};

enum class ProtocolVersion : std::uint32_t { V1 = 0x00010000, V2 = 0x00020000 };

// Where the position comes from; 0 to 3.
struct LocationSource {
  std::uint8_t value = 0;
  bool operator==(const LocationSource&) const = default;
};

struct ReadyPdu {
  ProtocolVersion protocol_version = ProtocolVersion::V1;
  // When present, 0.
  std::optional<std::uint32_t> flags;
  bool operator==(const ReadyPdu&) const = default;
};

struct BaseLocation3dPdu {
  FourByteFloat latitude;
  FourByteFloat longitude;
  FourByteSignedInteger altitude;
  // All four present or all absent.
  std::optional<FourByteFloat> speed;
  std::optional<FourByteFloat> heading;
  std::optional<FourByteFloat> horizontal_accuracy;
  std::optional<LocationSource> source;
  bool operator==(const BaseLocation3dPdu&) const = default;
};

struct Location2dDeltaPdu {
  FourByteFloat latitude_delta;
  FourByteFloat longitude_delta;
  // Both present or both absent.
  std::optional<FourByteFloat> speed_delta;
  std::optional<FourByteFloat> heading_delta;
  bool operator==(const Location2dDeltaPdu&) const = default;
};

struct Location3dDeltaPdu {
  FourByteFloat latitude_delta;
  FourByteFloat longitude_delta;
  FourByteSignedInteger altitude_delta;
  std::optional<FourByteFloat> speed_delta;
  std::optional<FourByteFloat> heading_delta;
  bool operator==(const Location3dDeltaPdu&) const = default;
};

struct LocationPdu {
  struct ServerReady : ReadyPdu {};
  struct ClientReady : ReadyPdu {};
  // pduType is the alternative's index plus one.
  std::variant<ServerReady, ClientReady, BaseLocation3dPdu, Location2dDeltaPdu, Location3dDeltaPdu> value;

  // Fails with not enough bytes, or invalid field "pduLength" (length does not match the message,
  // trailing bytes), "pduType", "protocolVersion", "flags" or "source".
  static core::DecodeResult<LocationPdu> decode(core::ReadCursor& cursor);
  // Fails with not enough bytes, invalid field "flags" (non-zero) or "optionalFields" (a partial
  // set of optional fields), or a field's own encode error.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  const char* name() const { return "RDPLOCATION_PDU"; }
  bool operator==(const LocationPdu&) const = default;
};

}  // namespace tessel::rdpel
