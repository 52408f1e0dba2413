// The client core data block (TS_UD_CS_CORE): 128 fixed bytes and an optional tail whose present
// fields must form an unbroken run from the first one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/pdu/gcc/keyboard_type.hpp"
#include "tessel/pdu/nego.hpp"

namespace tessel::pdu {

// Wraps the raw 32-bit version, so a value without a named constant can still be held and
// compared. The server core data uses the same type.
struct RdpVersion {
  std::uint32_t value = 0;
  static const RdpVersion V5_PLUS;
  bool operator==(const RdpVersion&) const = default;
};
// Defined outside the struct because the type is still incomplete inside its own body, where a
// constexpr member of that type could not be initialized. The flag types below follow the same
// pattern.
inline constexpr RdpVersion RdpVersion::V5_PLUS{0x00080004};

// The values are wire codes, not bit counts: 24 bits per pixel is sent as 0xCA04 here, but as 24
// in HighColorDepth.
enum class ColorDepth : std::uint16_t {
  Bpp4 = 0xCA00,
  Bpp8 = 0xCA01,
  Rgb555Bpp16 = 0xCA02,
  Rgb565Bpp16 = 0xCA03,
  Bpp24 = 0xCA04,
};

enum class SecureAccessSequence : std::uint16_t { Del = 0xAA03 };

// Here the value is the depth itself, with 15 and 16 telling the two 16-bit pixel layouts apart.
enum class HighColorDepth : std::uint16_t { Bpp4 = 4, Bpp8 = 8, Rgb555Bpp16 = 15, Rgb565Bpp16 = 16, Bpp24 = 24 };

// A set of depths, one bit for each. The bits do not follow the order of depth: 24 bpp is the
// lowest and 32 bpp the highest, so offering both gives 0x1 + 0x8 = 0x9.
struct SupportedColorDepths : core::Flags<SupportedColorDepths, std::uint16_t> {
  using Flags::Flags;
  static const SupportedColorDepths BPP24, BPP16, BPP15, BPP32;
};
inline constexpr SupportedColorDepths SupportedColorDepths::BPP24{0x1};
inline constexpr SupportedColorDepths SupportedColorDepths::BPP16{0x2};
inline constexpr SupportedColorDepths SupportedColorDepths::BPP15{0x4};
inline constexpr SupportedColorDepths SupportedColorDepths::BPP32{0x8};

// Sent as 16 bits, while the server's early capability flags take 32, so the two types are not
// interchangeable.
struct ClientEarlyCapabilityFlags : core::Flags<ClientEarlyCapabilityFlags, std::uint16_t> {
  using Flags::Flags;
  static const ClientEarlyCapabilityFlags SUPPORT_ERR_INFO_PDU, WANT_32_BPP_SESSION, SUPPORT_STATUS_INFO_PDU,
      STRONG_ASYMMETRIC_KEYS, RELATIVE_MOUSE_INPUT, VALID_CONNECTION_TYPE, SUPPORT_MONITOR_LAYOUT_PDU,
      SUPPORT_NET_CHAR_AUTODETECT, SUPPORT_DYN_VC_GFX_PROTOCOL, SUPPORT_DYNAMIC_TIME_ZONE, SUPPORT_HEART_BEAT_PDU,
      SUPPORT_SKIP_CHANNELJOIN;
};
inline constexpr ClientEarlyCapabilityFlags ClientEarlyCapabilityFlags::SUPPORT_ERR_INFO_PDU{0x1};
inline constexpr ClientEarlyCapabilityFlags ClientEarlyCapabilityFlags::WANT_32_BPP_SESSION{0x2};
inline constexpr ClientEarlyCapabilityFlags ClientEarlyCapabilityFlags::SUPPORT_STATUS_INFO_PDU{0x4};
inline constexpr ClientEarlyCapabilityFlags ClientEarlyCapabilityFlags::STRONG_ASYMMETRIC_KEYS{0x8};
inline constexpr ClientEarlyCapabilityFlags ClientEarlyCapabilityFlags::RELATIVE_MOUSE_INPUT{0x10};
// Tells the server that the connectionType field holds a meaningful value. The encoder writes the
// flag and the field independently, so the caller has to set them to match.
inline constexpr ClientEarlyCapabilityFlags ClientEarlyCapabilityFlags::VALID_CONNECTION_TYPE{0x20};
inline constexpr ClientEarlyCapabilityFlags ClientEarlyCapabilityFlags::SUPPORT_MONITOR_LAYOUT_PDU{0x40};
inline constexpr ClientEarlyCapabilityFlags ClientEarlyCapabilityFlags::SUPPORT_NET_CHAR_AUTODETECT{0x80};
inline constexpr ClientEarlyCapabilityFlags ClientEarlyCapabilityFlags::SUPPORT_DYN_VC_GFX_PROTOCOL{0x100};
inline constexpr ClientEarlyCapabilityFlags ClientEarlyCapabilityFlags::SUPPORT_DYNAMIC_TIME_ZONE{0x200};
inline constexpr ClientEarlyCapabilityFlags ClientEarlyCapabilityFlags::SUPPORT_HEART_BEAT_PDU{0x400};
inline constexpr ClientEarlyCapabilityFlags ClientEarlyCapabilityFlags::SUPPORT_SKIP_CHANNELJOIN{0x800};

enum class ConnectionType : std::uint8_t {
  NotUsed = 0,
  Modem = 1,
  BroadbandLow = 2,
  Satellite = 3,
  BroadbandHigh = 4,
  Wan = 5,
  Lan = 6,
  Autodetect = 7,
};

// The wire order comes from the sequence of steps in encode, which the declarations follow. To
// send one field, set all those declared before it: early_capability_flags, for example, needs the
// five fields above it. A new field needs a matching entry in both encode and size().
struct ClientCoreOptionalData {
  std::optional<ColorDepth> post_beta2_color_depth;
  std::optional<std::uint16_t> client_product_id;
  std::optional<std::uint32_t> serial_number;
  std::optional<HighColorDepth> high_color_depth;
  std::optional<SupportedColorDepths> supported_color_depths;
  std::optional<ClientEarlyCapabilityFlags> early_capability_flags;
  // Takes 64 bytes on the wire whenever it is set, with at most 31 UTF-16 units of text.
  std::optional<std::string> dig_product_id;
  std::optional<ConnectionType> connection_type;
  std::optional<SecurityProtocol> server_selected_protocol;
  std::optional<std::uint32_t> desktop_physical_width;
  std::optional<std::uint32_t> desktop_physical_height;
  // 16 bits wide here, unlike the 32-bit orientation in the monitor extended data.
  std::optional<std::uint16_t> desktop_orientation;
  std::optional<std::uint32_t> desktop_scale_factor;
  std::optional<std::uint32_t> device_scale_factor;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ClientCoreOptionalData"; }
  // The wire sizes of the present fields.
  std::size_t size() const;
};

struct ClientCoreData {
  // The sum of the fields before the optional tail: 20 bytes up to client_build, 32 for the client
  // name, 12 for the three keyboard fields and 64 for the IME file name. It must change together
  // with ClientCoreData::encode.
  static constexpr std::size_t kFixedSize = 128;

  RdpVersion version;
  std::uint16_t desktop_width = 0;
  std::uint16_t desktop_height = 0;
  ColorDepth color_depth = ColorDepth::Bpp8;
  SecureAccessSequence sec_access_sequence = SecureAccessSequence::Del;
  std::uint32_t keyboard_layout = 0;
  std::uint32_t client_build = 0;
  std::string client_name;  // at most 15 UTF-16 units are sent
  KeyboardType keyboard_type;
  std::uint32_t keyboard_subtype = 0;
  std::uint32_t keyboard_functional_keys_count = 0;
  std::string ime_file_name;  // at most 31 UTF-16 units are sent
  ClientCoreOptionalData optional_data;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ClientCoreData"; }
  // Ranges from 128 bytes with no optional field to 128 + 102 = 230 with all of them.
  std::size_t size() const { return kFixedSize + optional_data.size(); }
};

// Writes a text into a fixed field of `field_size` bytes: UTF-16LE cut at a character boundary to
// leave room for the terminating zero unit, then zero-padded.
void write_fixed_utf16(core::WriteCursor& c, std::string_view text, std::size_t field_size);

}  // namespace tessel::pdu
