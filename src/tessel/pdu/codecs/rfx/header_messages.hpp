// RemoteFX header messages: synchronisation, codec versions and channels. They carry no codec
// channel header and open every RemoteFX stream.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::rfx {

// TS_RFX_SYNC: checked and kept without content.
struct SyncPdu {
  static constexpr std::size_t kSize = 6;
  static constexpr std::uint32_t kMagic = 0xCACCACCA;
  static constexpr std::uint16_t kVersion = 0x0100;

  static core::DecodeResult<SyncPdu> decode(core::ReadCursor& cursor);
  const char* name() const { return "TS_RFX_SYNC"; }
  bool operator==(const SyncPdu&) const = default;
};

// TS_RFX_CODEC_VERSIONT: checked and kept without content.
struct CodecVersion {
  static constexpr std::size_t kSize = 3;

  static core::DecodeResult<CodecVersion> decode(core::ReadCursor& cursor);
  const char* name() const { return "TS_RFX_CODEC_VERSIONT"; }
  bool operator==(const CodecVersion&) const = default;
};

// TS_RFX_CODEC_VERSIONS: exactly one codec version; checked and kept without content.
struct CodecVersionsPdu {
  static constexpr std::size_t kSize = 4;

  static core::DecodeResult<CodecVersionsPdu> decode(core::ReadCursor& cursor);
  const char* name() const { return "TS_RFX_CODEC_VERSIONS"; }
  bool operator==(const CodecVersionsPdu&) const = default;
};

// TS_RFX_CHANNELT. The size is kept as received; the decoder refuses negative values.
struct RfxChannel {
  static constexpr std::size_t kSize = 5;

  std::int16_t width = 0;
  std::int16_t height = 0;

  static core::DecodeResult<RfxChannel> decode(core::ReadCursor& cursor);
  const char* name() const { return "TS_RFX_CHANNELT"; }
  bool operator==(const RfxChannel&) const = default;
};

// TS_RFX_CHANNELS
struct ChannelsPdu {
  std::vector<RfxChannel> channels;

  static core::DecodeResult<ChannelsPdu> decode(core::ReadCursor& cursor);
  // The same into `pdu` (replacing what it held), reusing its storage.
  static core::DecodeResult<void> decode_into(core::ReadCursor& cursor, ChannelsPdu& pdu);
  const char* name() const { return "TS_RFX_CHANNELS"; }
  bool operator==(const ChannelsPdu&) const = default;
};

}  // namespace tessel::pdu::rfx
