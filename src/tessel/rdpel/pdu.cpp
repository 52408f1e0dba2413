/*
 * Encodes and decodes the PDUs of a location channel: a header with type and total length, then a
 * body made of two compact number forms, a decimal float and a signed integer. LocationPdu::decode
 * checks the length, picks the body by type and requires the body to end where the input ends.
 * LocationPdu::encode writes size() as the length and takes the type from the variant's index.
 * Optional fields carry no presence mark: the decoder infers them from the bytes left, so the
 * input must hold exactly one PDU and the encoder refuses incomplete groups.
 */
#include "tessel/rdpel/pdu.hpp"

#include <cmath>

#include "tessel/core/overloaded.hpp"

namespace tessel::rdpel {
namespace {

using core::DecodeError;
using core::EncodeError;

// Two bytes of type and four of length. The length field counts these six bytes as well.
constexpr std::size_t kHeaderSize = 6;

// Big-endian remainder bytes after a first byte holding the top bits.
void write_tail(core::WriteCursor& cursor, std::uint32_t magnitude, std::size_t extra) {
  // The cast keeps the low eight bits of the shifted value, so the top bits already sent in the
  // first byte are not repeated.
  for (std::size_t i = extra; i-- > 0;) cursor.write_u8(static_cast<std::uint8_t>(magnitude >> (8 * i)));
}

// Shared by both number forms, whose first byte starts with a two-bit count of the bytes that
// follow. first_mask selects the magnitude bits of that byte. The raw first byte is returned too,
// because the caller still has to take the sign, and for floats the exponent, out of it.
core::DecodeResult<std::pair<std::uint8_t, std::uint32_t>> read_form(const char* context, core::ReadCursor& cursor,
                                                                     std::uint8_t first_mask) {
  TESSEL_TRY(core::require_remaining(context, cursor, 1));
  const std::uint8_t first = cursor.read_u8();
  const std::size_t extra = first >> 6;
  TESSEL_TRY(core::require_remaining(context, cursor, extra));
  // With mask 0x1F, the bytes 0x41 0x00 have count 1 and a top part of 1, giving 1 * 256 + 0 =
  // 256.
  std::uint32_t magnitude = first & first_mask;
  for (std::size_t i = 0; i < extra; ++i) magnitude = (magnitude << 8) | cursor.read_u8();
  return std::pair{first, magnitude};
}

std::size_t optional_size(const std::optional<FourByteFloat>& f) { return f ? f->size() : 0; }

// An absent field writes nothing, in step with optional_size, which counts it as 0.
core::EncodeResult<void> put_optional(core::WriteCursor& cursor, const std::optional<FourByteFloat>& f) {
  if (f) TESSEL_TRY(f->encode(cursor));
  return {};
}

core::DecodeResult<ReadyPdu> decode_ready(core::ReadCursor& cursor) {
  constexpr const char* kContext = "ReadyPdu::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  // Saved before the read so that the error can point at the start of the version.
  const std::size_t at = cursor.pos();
  const std::uint32_t version = cursor.read_u32();
  if (version != static_cast<std::uint32_t>(ProtocolVersion::V1) &&
      version != static_cast<std::uint32_t>(ProtocolVersion::V2))
    return std::unexpected(
        core::invalid_field_err<DecodeError>(kContext, "protocolVersion", "unknown location protocol version", at));
  ReadyPdu pdu{static_cast<ProtocolVersion>(version), std::nullopt};
  // No more bytes means the flags field is absent. That stays distinct from a flags value of 0, so
  // encoding the PDU again gives the same length.
  if (cursor.is_empty()) return pdu;
  // What is left must be one whole 32-bit field; one to three bytes, or more than four, are
  // refused.
  if (cursor.remaining() != 4)
    return std::unexpected(core::invalid_field_err<DecodeError>(
        kContext, "flags", "ready PDU has an invalid optional flags field", cursor.pos()));
  pdu.flags = cursor.read_u32();
  if (*pdu.flags != 0)
    return std::unexpected(
        core::invalid_field_err<DecodeError>(kContext, "flags", "location ready flags must be zero", cursor.pos()));
  return pdu;
}

core::DecodeResult<BaseLocation3dPdu> decode_base(core::ReadCursor& cursor) {
  BaseLocation3dPdu pdu;
  pdu.latitude = TESSEL_TRY(FourByteFloat::decode(cursor));
  pdu.longitude = TESSEL_TRY(FourByteFloat::decode(cursor));
  pdu.altitude = TESSEL_TRY(FourByteSignedInteger::decode(cursor));
  // Ending after the altitude is the short form. One further byte commits the PDU to speed,
  // heading, accuracy and source together, and a shortage in that group is an error.
  if (cursor.is_empty()) return pdu;
  pdu.speed = TESSEL_TRY(FourByteFloat::decode(cursor));
  pdu.heading = TESSEL_TRY(FourByteFloat::decode(cursor));
  pdu.horizontal_accuracy = TESSEL_TRY(FourByteFloat::decode(cursor));
  TESSEL_TRY(core::require_remaining("BaseLocation3dPdu::decode", cursor, 1));
  const std::size_t at = cursor.pos();
  const std::uint8_t source = cursor.read_u8();
  // Sources 0 to 3 are accepted; a larger byte fails with the position of the source itself.
  if (source > 3)
    return std::unexpected(
        core::invalid_field_err<DecodeError>("BaseLocation3dPdu::decode", "source", "unknown location source", at));
  pdu.source = LocationSource{source};
  return pdu;
}

// Used by both delta forms. The decoder reads speed and heading as a pair as soon as bytes remain,
// so one of them alone could not be read back.
core::EncodeResult<void> check_deltas(const std::optional<FourByteFloat>& speed,
                                      const std::optional<FourByteFloat>& heading) {
  if (speed.has_value() != heading.has_value())
    return std::unexpected(
        core::invalid_field_err<EncodeError>("LocationPdu::encode", "optionalFields",
                                             "speed and heading deltas must both be present or absent", std::nullopt));
  return {};
}

// Does no room check of its own: LocationPdu::encode has already made sure that size() bytes are
// free.
core::EncodeResult<void> encode_ready(const ReadyPdu& pdu, core::WriteCursor& cursor) {
  if (pdu.flags && *pdu.flags != 0)
    return std::unexpected(core::invalid_field_err<EncodeError>("LocationPdu::encode", "flags",
                                                                "location ready flags must be zero", cursor.pos()));
  cursor.write_u32(static_cast<std::uint32_t>(pdu.protocol_version));
  if (pdu.flags) cursor.write_u32(*pdu.flags);
  return {};
}

}  // namespace

// Finds the smallest decimal exponent that makes the value whole, within max_exponent and the
// magnitude limit. 2.5 becomes magnitude 25 with exponent 1.
core::EncodeResult<FourByteFloat> FourByteFloat::with_max_exponent(double value, std::uint8_t max_exponent) {
  constexpr const char* kContext = "FourByteFloat::with_max_exponent";
  // NaN has to be caught first. It would also pass the comparison with kMax below, which is false
  // for NaN, and reach a cast to integer that is undefined for it.
  if (std::isnan(value))
    return std::unexpected(
        core::invalid_field_err<EncodeError>(kContext, "value", "FOUR_BYTE_FLOAT value is not a number", std::nullopt));
  double m = std::fabs(value);
  std::uint8_t exponent = 0;
  constexpr double kMax = kMaxMagnitude;
  // The last condition stops before the magnitude would outgrow the form, so a large value keeps
  // fewer decimals instead of failing.
  while (m != std::trunc(m) && exponent < max_exponent && m * 10.0 <= kMax) {
    m *= 10.0;
    ++exponent;
  }
  // Infinity ends up here too: it equals its own truncation, so the loop above does not run.
  if (m > kMax)
    return std::unexpected(core::invalid_field_err<EncodeError>(
        kContext, "value", "FOUR_BYTE_FLOAT magnitude is too large", std::nullopt));
  // The cast cuts off digits beyond the last exponent: 12.345678 with max_exponent 5 is stored as
  // 1234567. Negative zero compares as not below 0 and gets no sign.
  return FourByteFloat{static_cast<std::uint32_t>(m), exponent, value < 0};
}

double FourByteFloat::to_f64() const {
  const double v = magnitude / std::pow(10.0, exponent);
  return negative ? -v : v;
}

core::DecodeResult<FourByteFloat> FourByteFloat::decode(core::ReadCursor& cursor) {
  const auto [first, magnitude] = TESSEL_TRY(read_form("FourByteFloat::decode", cursor, 0x03));
  // From the top, the first byte holds two count bits, the sign at 0x20, three exponent bits and
  // the two highest magnitude bits.
  return FourByteFloat{magnitude, static_cast<std::uint8_t>((first >> 2) & 0x7), (first & 0x20) != 0};
}

// Two magnitude bits fit in the first byte and eight in each further one, so the steps are at 2,
// 10 and 18 bits. A magnitude that is too large still reports 4; encode is what refuses it.
std::size_t FourByteFloat::size() const {
  if (magnitude < 0x4) return 1;
  if (magnitude < 0x400) return 2;
  if (magnitude < 0x40000) return 3;
  return 4;
}

core::EncodeResult<void> FourByteFloat::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "FourByteFloat::encode";
  // The fields can be filled in without with_max_exponent, so both limits are checked again here.
  if (magnitude > kMaxMagnitude)
    return std::unexpected(core::invalid_field_err<EncodeError>(
        kContext, "value", "FOUR_BYTE_FLOAT magnitude is too large", cursor.pos()));
  // The exponent has three bits. An 8 shifted by two would be 0x20 and would flip the sign bit.
  if (exponent > 7)
    return std::unexpected(
        core::invalid_field_err<EncodeError>(kContext, "exponent", "FOUR_BYTE_FLOAT exponent exceeds 7", cursor.pos()));
  const std::size_t n = size();
  TESSEL_TRY(core::require_remaining(kContext, cursor, n));
  const std::size_t extra = n - 1;
  // 12.5 is magnitude 125 with exponent 1: the count gives 0x40, the exponent 0x04 and the top
  // bits 0, so the bytes are 0x44 0x7D. -12.5 starts with 0x64 instead.
  cursor.write_u8(static_cast<std::uint8_t>(extra << 6 | (negative ? 0x20u : 0u) | unsigned{exponent} << 2 |
                                            ((magnitude >> (8 * extra)) & 0x03)));
  write_tail(cursor, magnitude, extra);
  return {};
}

core::EncodeResult<FourByteSignedInteger> FourByteSignedInteger::make(std::int32_t value) {
  if (value > kMaxMagnitude || value < -kMaxMagnitude)
    return std::unexpected(core::invalid_field_err<EncodeError>(
        "FourByteSignedInteger::new", "value", "FOUR_BYTE_SIGNED_INTEGER exceeds its 29-bit magnitude", std::nullopt));
  return FourByteSignedInteger{value};
}

core::DecodeResult<FourByteSignedInteger> FourByteSignedInteger::decode(core::ReadCursor& cursor) {
  const auto [first, magnitude] = TESSEL_TRY(read_form("FourByteSignedInteger::decode", cursor, 0x1F));
  // At most 5 + 24 = 29 bits were read, so the conversion and the negation cannot overflow. A
  // negative zero comes out as 0.
  const auto m = static_cast<std::int32_t>(magnitude);
  return FourByteSignedInteger{(first & 0x20) != 0 ? -m : m};
}

std::size_t FourByteSignedInteger::size() const {
  // Subtracting in unsigned arithmetic is defined even for the lowest 32-bit value, where negating
  // the signed value would overflow.
  const std::uint32_t m = value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  // The first byte holds five magnitude bits, so the steps are at 5, 13 and 21 bits: 31 takes one
  // byte and 32 takes two.
  if (m < 0x20) return 1;
  if (m < 0x2000) return 2;
  if (m < 0x200000) return 3;
  return 4;
}

core::EncodeResult<void> FourByteSignedInteger::encode(core::WriteCursor& cursor) const {
  // Called for its range check alone; the object it returns is dropped. This covers a value set
  // without make.
  TESSEL_TRY(make(value));
  const std::size_t n = size();
  TESSEL_TRY(core::require_remaining("FourByteSignedInteger::encode", cursor, n));
  const std::size_t extra = n - 1;
  const std::uint32_t m = value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  // For -300 the magnitude is 0x12C and extra is 1: 0x40 | 0x20 | 0x01 gives 0x61, and the tail
  // adds 0x2C.
  cursor.write_u8(static_cast<std::uint8_t>(extra << 6 | (value < 0 ? 0x20u : 0u) | ((m >> (8 * extra)) & 0x1F)));
  write_tail(cursor, m, extra);
  return {};
}

core::DecodeResult<LocationPdu> LocationPdu::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "LocationPdu::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kHeaderSize));
  // Measured before the header is read, because the length field includes the header.
  const std::size_t available = cursor.remaining();
  const std::size_t at = cursor.pos();
  const std::uint16_t type = cursor.read_u16();
  const std::uint32_t length = cursor.read_u32();
  // The lengths must be equal, so both a cut-off PDU and one with more data behind it are refused.
  // The body decoders depend on this when they take an empty cursor as the end of the PDU. The
  // error points at the length field, two bytes after the type.
  if (length != available)
    return std::unexpected(core::invalid_field_err<DecodeError>(
        kContext, "pduLength", "location PDU length does not match its payload", at + 2));
  LocationPdu pdu;
  switch (type) {
    case 1:
      pdu.value = ServerReady{TESSEL_TRY(decode_ready(cursor))};
      break;
    case 2:
      pdu.value = ClientReady{TESSEL_TRY(decode_ready(cursor))};
      break;
    case 3:
      pdu.value = TESSEL_TRY(decode_base(cursor));
      break;
    case 4: {
      Location2dDeltaPdu d;
      d.latitude_delta = TESSEL_TRY(FourByteFloat::decode(cursor));
      d.longitude_delta = TESSEL_TRY(FourByteFloat::decode(cursor));
      // Leftover bytes mean that speed and heading follow, both of them; a lone speed fails in the
      // second decode.
      if (!cursor.is_empty()) {
        d.speed_delta = TESSEL_TRY(FourByteFloat::decode(cursor));
        d.heading_delta = TESSEL_TRY(FourByteFloat::decode(cursor));
      }
      pdu.value = d;
      break;
    }
    case 5: {
      Location3dDeltaPdu d;
      d.latitude_delta = TESSEL_TRY(FourByteFloat::decode(cursor));
      d.longitude_delta = TESSEL_TRY(FourByteFloat::decode(cursor));
      d.altitude_delta = TESSEL_TRY(FourByteSignedInteger::decode(cursor));
      if (!cursor.is_empty()) {
        d.speed_delta = TESSEL_TRY(FourByteFloat::decode(cursor));
        d.heading_delta = TESSEL_TRY(FourByteFloat::decode(cursor));
      }
      pdu.value = d;
      break;
    }
    default:
      return std::unexpected(
          core::invalid_field_err<DecodeError>(kContext, "pduType", "unknown location PDU type", at));
  }
  // Catches bytes left behind by a body that decoded in full, such as extra data after the heading
  // delta.
  if (!cursor.is_empty())
    return std::unexpected(core::invalid_field_err<DecodeError>(
        kContext, "pduLength", "trailing bytes after location PDU body", cursor.pos()));
  return pdu;
}

std::size_t LocationPdu::size() const {
  // Both ready alternatives derive from ReadyPdu, so a single lambda handles them. Its 4 or 8
  // bytes are the version, with or without flags.
  return kHeaderSize +
         std::visit(core::Overloaded{
                        [](const ReadyPdu& r) -> std::size_t { return r.flags ? 8 : 4; },
                        [](const BaseLocation3dPdu& b) -> std::size_t {
                          // Counts whichever optional fields are set, even an incomplete group;
                          // encode is where such a group is refused.
                          return b.latitude.size() + b.longitude.size() + b.altitude.size() + optional_size(b.speed) +
                                 optional_size(b.heading) + optional_size(b.horizontal_accuracy) + (b.source ? 1 : 0);
                        },
                        [](const Location2dDeltaPdu& d) -> std::size_t {
                          return d.latitude_delta.size() + d.longitude_delta.size() + optional_size(d.speed_delta) +
                                 optional_size(d.heading_delta);
                        },
                        [](const Location3dDeltaPdu& d) -> std::size_t {
                          return d.latitude_delta.size() + d.longitude_delta.size() + d.altitude_delta.size() +
                                 optional_size(d.speed_delta) + optional_size(d.heading_delta);
                        },
                    },
                    value);
}

core::EncodeResult<void> LocationPdu::encode(core::WriteCursor& cursor) const {
  const std::size_t n = size();
  // Covers the header and body in one check before the first write, which the unchecked writes
  // below rely on.
  TESSEL_TRY(core::require_remaining("LocationPdu::encode", cursor, n));
  // The index plus one must match the case numbers in decode, so reordering the variant's
  // alternatives would change the type on the wire.
  cursor.write_u16(static_cast<std::uint16_t>(value.index() + 1));
  cursor.write_u32(static_cast<std::uint32_t>(n));
  return std::visit(core::Overloaded{
                        [&](const ReadyPdu& r) { return encode_ready(r, cursor); },
                        [&](const BaseLocation3dPdu& b) -> core::EncodeResult<void> {
                          const int present = b.speed.has_value() + b.heading.has_value() +
                                              b.horizontal_accuracy.has_value() + b.source.has_value();
                          // Either none or all four fields may be set, since the decoder reads
                          // them as one group. The header is already written when this fails, so
                          // the buffer's contents must be discarded after an error.
                          if (present != 0 && present != 4)
                            return std::unexpected(core::invalid_field_err<EncodeError>(
                                "LocationPdu::encode", "optionalFields",
                                "base location version 2 optional fields must all be present or absent", std::nullopt));
                          TESSEL_TRY(b.latitude.encode(cursor));
                          TESSEL_TRY(b.longitude.encode(cursor));
                          TESSEL_TRY(b.altitude.encode(cursor));
                          TESSEL_TRY(put_optional(cursor, b.speed));
                          TESSEL_TRY(put_optional(cursor, b.heading));
                          TESSEL_TRY(put_optional(cursor, b.horizontal_accuracy));
                          if (b.source) cursor.write_u8(b.source->value);
                          return {};
                        },
                        [&](const Location2dDeltaPdu& d) -> core::EncodeResult<void> {
                          // Checked before the first delta is written, but after the header, as
                          // with the base location.
                          TESSEL_TRY(check_deltas(d.speed_delta, d.heading_delta));
                          TESSEL_TRY(d.latitude_delta.encode(cursor));
                          TESSEL_TRY(d.longitude_delta.encode(cursor));
                          TESSEL_TRY(put_optional(cursor, d.speed_delta));
                          return put_optional(cursor, d.heading_delta);
                        },
                        [&](const Location3dDeltaPdu& d) -> core::EncodeResult<void> {
                          TESSEL_TRY(check_deltas(d.speed_delta, d.heading_delta));
                          TESSEL_TRY(d.latitude_delta.encode(cursor));
                          TESSEL_TRY(d.longitude_delta.encode(cursor));
                          TESSEL_TRY(d.altitude_delta.encode(cursor));
                          TESSEL_TRY(put_optional(cursor, d.speed_delta));
                          return put_optional(cursor, d.heading_delta);
                        },
                    },
                    value);
}

}  // namespace tessel::rdpel
