/*
 * Decodes the RemoteFX header messages. Sync and codec versions accept a single set of values, so
 * success itself is the result and the returned objects are empty. ChannelsPdu::decode_into reads
 * a count and then that many RfxChannel entries into the caller's vector; decode does the same
 * with a fresh object.
 */
#include "tessel/pdu/codecs/rfx/header_messages.hpp"

#include <algorithm>

namespace tessel::pdu::rfx {
namespace {

constexpr std::uint8_t kCodecId = 1;
constexpr std::uint16_t kCodecVersion = 0x0100;

core::DecodeError invalid(const char* context, const char* field, const char* reason, const core::ReadCursor& cursor,
                          core::Loc loc = core::Loc::current()) {
  return core::invalid_field_err<core::DecodeError>(context, field, reason, cursor.pos(), loc);
}

}  // namespace

core::DecodeResult<SyncPdu> SyncPdu::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::header_messages::SyncPdu::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kSize));
  if (cursor.read_u32() != kMagic) return core::fail(invalid(kContext, "magic", "Invalid sync magic", cursor));
  if (cursor.read_u16() != kVersion) return core::fail(invalid(kContext, "version", "Invalid sync version", cursor));
  return SyncPdu{};
}

core::DecodeResult<CodecVersion> CodecVersion::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::header_messages::CodecVersion::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kSize));
  if (cursor.read_u8() != kCodecId) return core::fail(invalid(kContext, "codec_id", "Invalid codec ID", cursor));
  if (cursor.read_u16() != kCodecVersion) {
    return core::fail(invalid(kContext, "codec_version", "Invalid codec version", cursor));
  }
  return CodecVersion{};
}

core::DecodeResult<CodecVersionsPdu> CodecVersionsPdu::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::header_messages::CodecVersionsPdu::decode";
  // The 4 bytes are the count and one 3-byte CodecVersion, whose own decode repeats the check for
  // its part.
  TESSEL_TRY(core::require_remaining(kContext, cursor, kSize));
  if (cursor.read_u8() != 1) return core::fail(invalid(kContext, "codec_number", "Invalid codec number", cursor));
  TESSEL_TRY(CodecVersion::decode(cursor));
  return CodecVersionsPdu{};
}

// The channel id must be 0. Width and height are read as signed, so 0xFFFF arrives as -1 and is
// passed on for the caller to judge.
core::DecodeResult<RfxChannel> RfxChannel::decode(core::ReadCursor& cursor) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::header_messages::RfxChannel::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kSize));
  if (cursor.read_u8() != 0) return core::fail(invalid(kContext, "channelId", "Invalid channel ID", cursor));
  RfxChannel channel;
  channel.width = cursor.read_i16();
  channel.height = cursor.read_i16();
  return channel;
}

core::DecodeResult<ChannelsPdu> ChannelsPdu::decode(core::ReadCursor& cursor) {
  ChannelsPdu pdu;
  TESSEL_TRY(decode_into(cursor, pdu));
  return pdu;
}

core::DecodeResult<void> ChannelsPdu::decode_into(core::ReadCursor& cursor, ChannelsPdu& pdu) {
  static constexpr const char* kContext = "tessel_pdu::codecs::rfx::header_messages::ChannelsPdu::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, 1));
  const std::uint8_t count = cursor.read_u8();
  pdu.channels.clear();
  // The reservation is bounded by the input as well as by the count: 3 announced with 10 bytes
  // left reserves 2, and the third decode fails with two channels already in pdu. A count of zero
  // succeeds with an empty list.
  pdu.channels.reserve(std::min<std::size_t>(count, cursor.remaining() / RfxChannel::kSize));
  for (std::uint8_t i = 0; i < count; ++i) pdu.channels.push_back(TESSEL_TRY(RfxChannel::decode(cursor)));
  return {};
}

}  // namespace tessel::pdu::rfx
