// The bitmap codecs capability set: the codecs a peer can receive, each named by a GUID and an id
// of the client's choosing, with the RemoteFX and NSCodec properties. Also the parser that turns
// the user's codec switches ("remotefx", "remotefx:off", ...) into the client's list.
//
// The RemoteFX blocks (`RfxCaps`, `RfxCapset`, `RfxICap`) are reused by the RemoteFX message
// decoder for the capability blocks of a RemoteFX stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::capability_sets {

// The 16-byte GUID wire form: data1 u32, data2 u16, data3 u16, then data4 byte by byte.
struct Guid {
  static constexpr std::size_t kSize = 16;

  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  static core::DecodeResult<Guid> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "Guid"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const Guid&) const = default;
};

inline constexpr Guid CODEC_GUID_NSCODEC{0xCA8D1BB9, 0x000F, 0x154F, {0x58, 0x9F, 0xAE, 0x2D, 0x1A, 0x87, 0xE2, 0xD6}};
inline constexpr Guid CODEC_GUID_REMOTEFX{0x76772F12, 0xBD72, 0x4463, {0xAF, 0xB3, 0xB7, 0x3C, 0x9C, 0x6F, 0x78, 0x86}};
inline constexpr Guid CODEC_GUID_IMAGE_REMOTEFX{
    0x2744CCD4, 0x9D8A, 0x4E74, {0x80, 0x3C, 0x0E, 0xCB, 0xEE, 0xA1, 0x9C, 0x54}};
inline constexpr Guid CODEC_GUID_IGNORE{0x9C4351A6, 0x3535, 0x42AE, {0x91, 0x0C, 0xCD, 0xFC, 0xE5, 0x76, 0x0B, 0x58}};

// The id the client gives a codec; the server names it in surface bits commands. Any value is kept.
struct CodecId {
  std::uint8_t value = 0;

  static const CodecId None, RemoteFx;
  bool operator==(const CodecId&) const = default;
};
inline constexpr CodecId CodecId::None{0};
inline constexpr CodecId CodecId::RemoteFx{3};

// TS_NSCODEC_CAPABILITYSET.
struct NsCodec {
  static constexpr std::size_t kSize = 3;

  bool is_dynamic_fidelity_allowed = false;
  bool is_subsampling_allowed = false;
  std::uint8_t color_loss_level = 1;  // 1 to 7 once decoded

  static core::DecodeResult<NsCodec> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "NsCodec"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const NsCodec&) const = default;
};

struct CaptureFlags : core::Flags<CaptureFlags, std::uint32_t> {
  using Flags::Flags;
  static const CaptureFlags CARDP_CAPS_CAPTURE_NON_CAC;
};
inline constexpr CaptureFlags CaptureFlags::CARDP_CAPS_CAPTURE_NON_CAC{0x1};

struct RfxICapFlags : core::Flags<RfxICapFlags, std::uint8_t> {
  using Flags::Flags;
  static const RfxICapFlags CODEC_MODE;
};
inline constexpr RfxICapFlags RfxICapFlags::CODEC_MODE{0x02};

enum class EntropyBits : std::uint8_t { Rlgr1 = 1, Rlgr3 = 4 };

// TS_RFX_ICAP: one image codec configuration; only the entropy coder and the flags vary.
struct RfxICap {
  static constexpr std::size_t kSize = 8;

  RfxICapFlags flags;
  EntropyBits entropy_bits = EntropyBits::Rlgr3;

  static core::DecodeResult<RfxICap> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "RfxICap"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const RfxICap&) const = default;
};

// TS_RFX_CAPSET: the list of image codec configurations.
struct RfxCapset {
  static constexpr std::size_t kFixedSize = 13;

  std::vector<RfxICap> icaps;

  static core::DecodeResult<RfxCapset> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "RfxCapset"; }
  std::size_t size() const { return kFixedSize + RfxICap::kSize * icaps.size(); }
  std::string debug() const;
  bool operator==(const RfxCapset&) const = default;
};

// TS_RFX_CAPS: exactly one capset.
struct RfxCaps {
  static constexpr std::size_t kFixedSize = 8;

  RfxCapset capset;

  static core::DecodeResult<RfxCaps> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "RfxCaps"; }
  std::size_t size() const { return kFixedSize + capset.size(); }
  std::string debug() const;
  bool operator==(const RfxCaps&) const = default;
};

// TS_RFX_CLNT_CAPS_CONTAINER: the client's RemoteFX properties. The two length fields are
// computed when encoding and not trusted when decoding.
struct RfxClientCapsContainer {
  static constexpr std::size_t kFixedSize = 12;

  CaptureFlags capture_flags;
  RfxCaps caps_data;

  static core::DecodeResult<RfxClientCapsContainer> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "RfxClientCapsContainer"; }
  std::size_t size() const { return kFixedSize + caps_data.size(); }
  std::string debug() const;
  bool operator==(const RfxClientCapsContainer&) const = default;
};

// The RemoteFX properties: the client's container, or the server's opaque properties of which
// only the length is kept (written back as that many zero bytes).
struct RemoteFxContainer {
  using ClientContainer = RfxClientCapsContainer;
  struct ServerContainer {
    std::size_t length = 0;
    bool operator==(const ServerContainer&) const = default;
  };

  std::variant<ClientContainer, ServerContainer> value;

  std::size_t size() const;
  std::string debug() const;
  bool operator==(const RemoteFxContainer&) const = default;
};

// The properties of a codec, chosen by its GUID. `None` stands for a GUID this system does not
// know; such a codec is kept when received but cannot be sent.
struct CodecProperty {
  struct RemoteFx {
    RemoteFxContainer container;
    bool operator==(const RemoteFx&) const = default;
  };
  struct ImageRemoteFx {
    RemoteFxContainer container;
    bool operator==(const ImageRemoteFx&) const = default;
  };
  struct Ignore {
    bool operator==(const Ignore&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };

  std::variant<NsCodec, RemoteFx, ImageRemoteFx, Ignore, None> value;

  // Bytes of the properties on the wire.
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const CodecProperty&) const = default;
};

// TS_BITMAPCODEC.
struct Codec {
  static constexpr std::size_t kFixedSize = 19;

  CodecId id;
  CodecProperty property;

  static core::DecodeResult<Codec> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "Codec"; }
  std::size_t size() const { return kFixedSize + property.size(); }
  std::string debug() const;
  bool operator==(const Codec&) const = default;
};

// TS_BITMAPCODECS_CAPABILITYSET body: a count byte and the codecs.
struct BitmapCodecs {
  std::vector<Codec> codecs;

  static core::DecodeResult<BitmapCodecs> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "BitmapCodecs"; }
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const BitmapCodecs&) const = default;
};

// Codec switches: "name" (on), "name:on" or "name:off"; a later switch for a name wins. Fails with
// "Unhandled configuration: " and the text after the colon when that is neither "on" nor "off".
std::expected<std::map<std::string, bool>, std::string> parse_codecs_config(std::span<const std::string> switches);

// The client's codecs from the user's switches: RemoteFX unless "remotefx:off". Fails with the
// help text when a switch is "help", and with "Unknown codecs: ..." for any other name.
std::expected<BitmapCodecs, std::string> client_codecs_capabilities(std::span<const std::string> switches);

}  // namespace tessel::pdu::capability_sets
