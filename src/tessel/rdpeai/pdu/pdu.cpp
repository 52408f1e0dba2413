/*
 * Converts audio input messages between bytes and RdpeaiPdu. Decoding reads a one-byte id, and
 * that id alone decides how the rest of the cursor is read; encoding visits the variant to write
 * the id and then the body. Since encode checks the room against size() before the first byte goes
 * out, a change to a layout has to be made in decode, encode and size alike. Integers are
 * little-endian.
 */
#include "tessel/rdpeai/pdu/pdu.hpp"

#include "tessel/core/overloaded.hpp"

namespace tessel::rdpeai {

using core::DecodeError;
using core::EncodeError;
using core::fail;
using core::require_remaining;

const char* to_string(Version v) {
  switch (v) {
    case Version::V1:
      return "V1";
    case Version::V2:
      return "V2";
  }
  return "?";
}

std::size_t FormatsPdu::size() const {
  // The 9 is the id (1), the format count (4) and cb_size_formats_packet (4). One 20-byte record
  // and two extra bytes give 9 + 20 + 2 = 31.
  std::size_t total = 9 + extra_data.size();
  for (const AudioFormat& f : formats) total += f.size();
  return total;
}

core::EncodeResult<void> FormatsPdu::encode(core::WriteCursor& cursor) const {
  constexpr const char* ctx = "FormatsPdu::encode";
  // Keeps the cast below from dropping high bits: the count has 32 bits on the wire, while size_t
  // may be wider.
  if (formats.size() > 0xFFFFFFFFu)
    return fail(core::invalid_field_err_with_source<EncodeError>(ctx, "NumFormats", "too many elements", cursor.pos(),
                                                                 error::IntConversionError{}));
  // The caller has written the id already, so the body needs one byte less than size() reports.
  TESSEL_TRY(require_remaining(ctx, cursor, size() - 1));
  cursor.write_u32(static_cast<std::uint32_t>(formats.size()));
  cursor.write_u32(cb_size_formats_packet);
  for (const AudioFormat& f : formats) TESSEL_TRY(f.encode(cursor));
  // Has to come last, since no length goes with it: decode takes whatever follows the final record
  // as extra data.
  cursor.write_slice(extra_data);
  return {};
}

core::EncodeResult<void> OpenPdu::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(require_remaining("OpenPdu::encode", cursor, size() - 1));
  cursor.write_u32(frames_per_packet);
  cursor.write_u32(initial_format);
  return capture_format.encode(cursor);
}

core::DecodeResult<RdpeaiPdu> RdpeaiPdu::decode(core::ReadCursor& cursor) {
  constexpr const char* ctx = "RdpeaiPdu::decode";
  TESSEL_TRY(require_remaining(ctx, cursor, 1));
  const std::uint8_t id = cursor.read_u8();
  switch (id) {
    case kVersion: {
      TESSEL_TRY(require_remaining(ctx, cursor, 4));
      const std::uint32_t v = cursor.read_u32();
      // Checked before the cast, because the enum could hold any 32-bit number; 3 is refused here
      // and never reaches a VersionPdu.
      if (v != 1 && v != 2)
        return fail(
            core::invalid_field_err<DecodeError>(ctx, "Version", "unknown audio input protocol version", cursor.pos()));
      return RdpeaiPdu{VersionPdu{static_cast<Version>(v)}};
    }
    case kFormats: {
      TESSEL_TRY(require_remaining(ctx, cursor, 8));
      const std::uint32_t count = cursor.read_u32();
      // A count with its top bit set is refused before any record is read. 0x7FFFFFFF still passes
      // and then fails on the first record the payload cannot supply.
      if (count >= 0x80000000u)
        return fail(core::invalid_field_err_with_source<DecodeError>(ctx, "NumFormats", "too many elements",
                                                                     cursor.pos(), error::IntConversionError{}));
      FormatsPdu pdu;
      pdu.cb_size_formats_packet = cursor.read_u32();
      // Nothing is reserved from the count itself: each record needs 18 bytes, so the room left
      // bounds the list, and a huge count with a short payload fails in the record decoder.
      pdu.formats.reserve(std::min<std::size_t>(count, cursor.remaining() / AudioFormat::kFixedSize));
      // Runs to the count from the wire, whatever was reserved: with 40 bytes left and a count of
      // 1000, room is made for 40 / 18 = 2 records, and the loop ends with an error once the bytes
      // run out.
      for (std::uint32_t i = 0; i < count; ++i) pdu.formats.push_back(TESSEL_TRY(AudioFormat::decode(cursor)));
      const core::Bytes extra = cursor.read_remaining();
      pdu.extra_data.assign(extra.begin(), extra.end());
      return RdpeaiPdu{std::move(pdu)};
    }
    case kOpen: {
      // Covers the two integers only; AudioFormat::decode checks the length of the record itself.
      TESSEL_TRY(require_remaining(ctx, cursor, 8));
      OpenPdu pdu;
      pdu.frames_per_packet = cursor.read_u32();
      // No format list is known here, so the index is taken as it comes; whoever looks it up must
      // test its range first.
      pdu.initial_format = cursor.read_u32();
      pdu.capture_format = TESSEL_TRY(AudioFormat::decode(cursor));
      return RdpeaiPdu{std::move(pdu)};
    }
    case kOpenReply: {
      TESSEL_TRY(require_remaining(ctx, cursor, 4));
      return RdpeaiPdu{OpenReplyPdu{cursor.read_u32()}};
    }
    case kDataIncoming:
      return RdpeaiPdu{DataIncomingPdu{}};
    case kData: {
      // The sound has no length field: it runs to the end of the cursor, and a lone id byte gives
      // an empty DataPdu.
      const core::Bytes data = cursor.read_remaining();
      return RdpeaiPdu{DataPdu{std::vector<std::uint8_t>(data.begin(), data.end())}};
    }
    case kFormatChange: {
      TESSEL_TRY(require_remaining(ctx, cursor, 4));
      return RdpeaiPdu{FormatChangePdu{cursor.read_u32()}};
    }
    // Takes 0x00 and everything from 0x08 up. The id has been consumed, so the reported position
    // lies one past it.
    default:
      return fail(
          core::invalid_field_err<DecodeError>(ctx, "MessageId", "unknown AUDIO_INPUT message id", cursor.pos()));
  }
}

std::size_t RdpeaiPdu::size() const {
  // Must equal what encode writes for the same alternative; 5 is the id plus one 32-bit field. A
  // new alternative without a lambda here does not compile.
  return std::visit(core::Overloaded{
                        [](const VersionPdu&) -> std::size_t { return 5; },
                        [](const FormatsPdu& p) { return p.size(); },
                        [](const OpenPdu& p) { return p.size(); },
                        [](const OpenReplyPdu&) -> std::size_t { return 5; },
                        [](const DataIncomingPdu&) -> std::size_t { return 1; },
                        [](const DataPdu& p) { return 1 + p.data.size(); },
                        [](const FormatChangePdu&) -> std::size_t { return 5; },
                    },
                    value);
}

core::EncodeResult<void> RdpeaiPdu::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(require_remaining("RdpeaiPdu::encode", cursor, size()));
  // std::visit needs one return type from all lambdas; those ending in return {} must name it, as
  // the braces give nothing to deduce from.
  return std::visit(core::Overloaded{
                        [&](const VersionPdu& p) -> core::EncodeResult<void> {
                          cursor.write_u8(kVersion);
                          cursor.write_u32(static_cast<std::uint32_t>(p.version));
                          return {};
                        },
                        [&](const FormatsPdu& p) {
                          cursor.write_u8(kFormats);
                          return p.encode(cursor);
                        },
                        [&](const OpenPdu& p) {
                          cursor.write_u8(kOpen);
                          return p.encode(cursor);
                        },
                        [&](const OpenReplyPdu& p) -> core::EncodeResult<void> {
                          cursor.write_u8(kOpenReply);
                          cursor.write_u32(p.result);
                          return {};
                        },
                        [&](const DataIncomingPdu&) -> core::EncodeResult<void> {
                          cursor.write_u8(kDataIncoming);
                          return {};
                        },
                        [&](const DataPdu& p) -> core::EncodeResult<void> {
                          cursor.write_u8(kData);
                          cursor.write_slice(p.data);
                          return {};
                        },
                        [&](const FormatChangePdu& p) -> core::EncodeResult<void> {
                          cursor.write_u8(kFormatChange);
                          cursor.write_u32(p.new_format);
                          return {};
                        },
                    },
                    value);
}

std::string RdpeaiPdu::debug() const {
  return std::visit(
      core::Overloaded{
          [](const VersionPdu& p) {
            return std::string("Version(VersionPdu { version: ") + to_string(p.version) + " })";
          },
          [](const FormatsPdu& p) {
            std::string out = "Formats(FormatsPdu { formats: [";
            // The separator precedes every record but the first, so an empty list prints as [].
            for (std::size_t i = 0; i < p.formats.size(); ++i) out += (i ? ", " : "") + p.formats[i].debug();
            return out + "], cb_size_formats_packet: " + std::to_string(p.cb_size_formats_packet) +
                   ", extra_data: " + std::to_string(p.extra_data.size()) + " bytes })";
          },
          [](const OpenPdu& p) {
            return "Open(OpenPdu { frames_per_packet: " + std::to_string(p.frames_per_packet) +
                   ", initial_format: " + std::to_string(p.initial_format) +
                   ", capture_format: " + p.capture_format.debug() + " })";
          },
          [](const OpenReplyPdu& p) { return "OpenReply(OpenReplyPdu { result: " + std::to_string(p.result) + " })"; },
          [](const DataIncomingPdu&) { return std::string("DataIncoming"); },
          [](const DataPdu& p) { return "Data(DataPdu { data: " + std::to_string(p.data.size()) + " bytes })"; },
          [](const FormatChangePdu& p) {
            return "FormatChange(FormatChangePdu { new_format: " + std::to_string(p.new_format) + " })";
          },
      },
      value);
}

}  // namespace tessel::rdpeai
