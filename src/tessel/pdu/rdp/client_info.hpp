// The Client Info PDU: credentials, client flags with the compression level, shell and working
// directory, client address and directory, time zone, session id, performance flags and the
// auto-reconnect cookie. The client only sends it; only the auto-reconnect cookie decodes.
//
// The password (or smart-card PIN) never appears in a printed form, and the temporary buffers that
// held its encoded bytes are wiped after encoding.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/pdu/rdp/security_header.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::pdu {

// The bulk compression level (PACKET_COMPR_TYPE_*): the low four bits of a packed compression
// byte, and bits 9-12 of the Client Info flags.
enum class CompressionType : std::uint8_t { K8 = 0, K64 = 1, Rdp6 = 2, Rdp61 = 3 };

// 0 to 3 give the four levels; the decoders that read the code refuse anything else themselves.
constexpr std::optional<CompressionType> compression_type_from_code(std::uint8_t code) {
  if (code > 3) return std::nullopt;
  return static_cast<CompressionType>(code);
}

struct ServerAutoReconnect;

struct Credentials {
  std::string username;
  std::string password;
  std::optional<std::string> domain;

  // User name and domain; the password is masked.
  std::string debug() const;
};

struct ClientInfoFlags : core::Flags<ClientInfoFlags, std::uint32_t> {
  using Flags::Flags;
  static const ClientInfoFlags MOUSE, DISABLE_CTRL_ALT_DEL, AUTOLOGON, UNICODE, MAXIMIZE_SHELL, LOGON_NOTIFY,
      COMPRESSION, ENABLE_WINDOWS_KEY, REMOTE_CONSOLE_AUDIO, FORCE_ENCRYPTED_CS_PDU, RAIL, LOGON_ERRORS,
      MOUSE_HAS_WHEEL, PASSWORD_IS_SC_PIN, NO_AUDIO_PLAYBACK, USING_SAVED_CREDS, AUDIO_CAPTURE, VIDEO_DISABLE,
      RESERVED1, RESERVED2, HIDEF_RAIL_SUPPORTED;
};
inline constexpr ClientInfoFlags ClientInfoFlags::MOUSE{0x1};
inline constexpr ClientInfoFlags ClientInfoFlags::DISABLE_CTRL_ALT_DEL{0x2};
inline constexpr ClientInfoFlags ClientInfoFlags::AUTOLOGON{0x8};
inline constexpr ClientInfoFlags ClientInfoFlags::UNICODE{0x10};
inline constexpr ClientInfoFlags ClientInfoFlags::MAXIMIZE_SHELL{0x20};
inline constexpr ClientInfoFlags ClientInfoFlags::LOGON_NOTIFY{0x40};
inline constexpr ClientInfoFlags ClientInfoFlags::COMPRESSION{0x80};
inline constexpr ClientInfoFlags ClientInfoFlags::ENABLE_WINDOWS_KEY{0x100};
inline constexpr ClientInfoFlags ClientInfoFlags::REMOTE_CONSOLE_AUDIO{0x2000};
inline constexpr ClientInfoFlags ClientInfoFlags::FORCE_ENCRYPTED_CS_PDU{0x4000};
inline constexpr ClientInfoFlags ClientInfoFlags::RAIL{0x8000};
inline constexpr ClientInfoFlags ClientInfoFlags::LOGON_ERRORS{0x10000};
inline constexpr ClientInfoFlags ClientInfoFlags::MOUSE_HAS_WHEEL{0x20000};
inline constexpr ClientInfoFlags ClientInfoFlags::PASSWORD_IS_SC_PIN{0x40000};
inline constexpr ClientInfoFlags ClientInfoFlags::NO_AUDIO_PLAYBACK{0x80000};
inline constexpr ClientInfoFlags ClientInfoFlags::USING_SAVED_CREDS{0x100000};
inline constexpr ClientInfoFlags ClientInfoFlags::AUDIO_CAPTURE{0x200000};
inline constexpr ClientInfoFlags ClientInfoFlags::VIDEO_DISABLE{0x400000};
inline constexpr ClientInfoFlags ClientInfoFlags::RESERVED1{0x800000};
inline constexpr ClientInfoFlags ClientInfoFlags::RESERVED2{0x1000000};
inline constexpr ClientInfoFlags ClientInfoFlags::HIDEF_RAIL_SUPPORTED{0x2000000};

struct PerformanceFlags : core::Flags<PerformanceFlags, std::uint32_t> {
  using Flags::Flags;
  static const PerformanceFlags DISABLE_WALLPAPER, DISABLE_FULLWINDOWDRAG, DISABLE_MENUANIMATIONS, DISABLE_THEMING,
      RESERVED1, DISABLE_CURSOR_SHADOW, DISABLE_CURSORSETTINGS, ENABLE_FONT_SMOOTHING, ENABLE_DESKTOP_COMPOSITION,
      RESERVED2;
};
inline constexpr PerformanceFlags PerformanceFlags::DISABLE_WALLPAPER{0x1};
inline constexpr PerformanceFlags PerformanceFlags::DISABLE_FULLWINDOWDRAG{0x2};
inline constexpr PerformanceFlags PerformanceFlags::DISABLE_MENUANIMATIONS{0x4};
inline constexpr PerformanceFlags PerformanceFlags::DISABLE_THEMING{0x8};
inline constexpr PerformanceFlags PerformanceFlags::RESERVED1{0x10};
inline constexpr PerformanceFlags PerformanceFlags::DISABLE_CURSOR_SHADOW{0x20};
inline constexpr PerformanceFlags PerformanceFlags::DISABLE_CURSORSETTINGS{0x40};
inline constexpr PerformanceFlags PerformanceFlags::ENABLE_FONT_SMOOTHING{0x80};
inline constexpr PerformanceFlags PerformanceFlags::ENABLE_DESKTOP_COMPOSITION{0x100};
inline constexpr PerformanceFlags PerformanceFlags::RESERVED2{0x80000000};

enum class Month : std::uint16_t {
  January = 1, February, March, April, May, June, July, August, September, October, November, December
};
enum class DayOfWeek : std::uint16_t { Sunday = 0, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };
enum class DayOfWeekOccurrence : std::uint16_t { First = 1, Second, Third, Fourth, Last };

struct SystemTime {
  Month month = Month::January;
  DayOfWeek day_of_week = DayOfWeek::Sunday;
  DayOfWeekOccurrence day = DayOfWeekOccurrence::First;
  std::uint16_t hour = 0, minute = 0, second = 0, milliseconds = 0;
  bool operator==(const SystemTime&) const = default;
};

// TS_SYSTEMTIME, 16 bytes whether present or not.
struct OptionalSystemTime {
  static constexpr std::size_t kSize = 16;
  std::optional<SystemTime> time;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "OptionalSystemTime"; }
  std::size_t size() const { return kSize; }
};

// TS_TIME_ZONE_INFORMATION.
struct TimezoneInfo {
  static constexpr std::size_t kSize = 172;
  std::int32_t bias = 0;
  std::string standard_name;
  OptionalSystemTime standard_date;
  std::int32_t standard_bias = 0;
  std::string daylight_name;
  OptionalSystemTime daylight_date;
  std::int32_t daylight_bias = 0;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TimezoneInfo"; }
  std::size_t size() const { return kSize; }
};

class HmacMd5;

// ARC_CS_PRIVATE_PACKET. The security verifier is a secret: the printed form shows the logon id.
struct ClientAutoReconnect {
  static constexpr std::size_t kSize = 28;
  std::uint32_t logon_id = 0;
  std::array<std::uint8_t, 16> security_verifier{};

  static core::DecodeResult<ClientAutoReconnect> decode(core::ReadCursor& c);
  std::array<std::uint8_t, kSize> to_bytes() const;
  static ClientAutoReconnect from_server_cookie(const ServerAutoReconnect& server);
  // HMAC-MD5 keyed with the server's random bits, the 32-byte client random already fed in.
  static HmacMd5 keyed_hmac(const std::array<std::uint8_t, 16>& random_bits);
  std::string debug() const;
};

// An HMAC-MD5 computation in progress.
class HmacMd5 {
 public:
  explicit HmacMd5(core::Bytes key);
  HmacMd5(HmacMd5&&) noexcept;
  ~HmacMd5();
  void update(core::Bytes data);
  std::array<std::uint8_t, 16> finalize() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The optional tail of the extended info. Each field may be present only when every earlier field
// is: build it with ExtendedClientOptionalInfoBuilder, which admits the steps in wire order.
struct ExtendedClientOptionalInfo {
  std::optional<TimezoneInfo> timezone;
  std::optional<std::uint32_t> session_id;
  std::optional<PerformanceFlags> performance_flags;
  std::optional<ClientAutoReconnect> auto_reconnect;
  std::optional<std::array<std::uint8_t, ClientAutoReconnect::kSize>> reconnect_cookie;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ExtendedClientOptionalInfo"; }
  std::size_t size() const;
  std::string debug() const;
};

class ExtendedClientOptionalInfoBuilderStateDone {
 public:
  explicit ExtendedClientOptionalInfoBuilderStateDone(ExtendedClientOptionalInfo info) : info_(std::move(info)) {}
  ExtendedClientOptionalInfo build() && { return std::move(info_); }

 private:
  ExtendedClientOptionalInfo info_;
};

class ExtendedClientOptionalInfoBuilderStateSetReconnectCookie {
 public:
  explicit ExtendedClientOptionalInfoBuilderStateSetReconnectCookie(ExtendedClientOptionalInfo info)
      : info_(std::move(info)) {}
  // Stores the bytes for the wire and keeps their decoded form when they decode.
  ExtendedClientOptionalInfoBuilderStateDone reconnect_cookie(const std::array<std::uint8_t, 28>& cookie) &&;
  ExtendedClientOptionalInfo build() && { return std::move(info_); }

 private:
  ExtendedClientOptionalInfo info_;
};

class ExtendedClientOptionalInfoBuilderStateSetPerformanceFlags {
 public:
  explicit ExtendedClientOptionalInfoBuilderStateSetPerformanceFlags(ExtendedClientOptionalInfo info)
      : info_(std::move(info)) {}
  ExtendedClientOptionalInfoBuilderStateSetReconnectCookie performance_flags(PerformanceFlags flags) && {
    info_.performance_flags = flags;
    return ExtendedClientOptionalInfoBuilderStateSetReconnectCookie(std::move(info_));
  }
  ExtendedClientOptionalInfo build() && { return std::move(info_); }

 private:
  ExtendedClientOptionalInfo info_;
};

class ExtendedClientOptionalInfoBuilderStateSetSessionId {
 public:
  explicit ExtendedClientOptionalInfoBuilderStateSetSessionId(ExtendedClientOptionalInfo info)
      : info_(std::move(info)) {}
  ExtendedClientOptionalInfoBuilderStateSetPerformanceFlags session_id(std::uint32_t id) && {
    info_.session_id = id;
    return ExtendedClientOptionalInfoBuilderStateSetPerformanceFlags(std::move(info_));
  }
  ExtendedClientOptionalInfo build() && { return std::move(info_); }

 private:
  ExtendedClientOptionalInfo info_;
};

class ExtendedClientOptionalInfoBuilderStateSetTimeZone {
 public:
  ExtendedClientOptionalInfoBuilderStateSetTimeZone() = default;
  ExtendedClientOptionalInfoBuilderStateSetSessionId timezone(TimezoneInfo tz) && {
    info_.timezone = std::move(tz);
    return ExtendedClientOptionalInfoBuilderStateSetSessionId(std::move(info_));
  }
  ExtendedClientOptionalInfo build() && { return std::move(info_); }

 private:
  ExtendedClientOptionalInfo info_;
};

using ExtendedClientOptionalInfoBuilder = ExtendedClientOptionalInfoBuilderStateSetTimeZone;

// AF_INET 0x0002 or AF_INET6 0x0017.
struct AddressFamily {
  std::uint16_t value = 0x0002;
  static const AddressFamily INET, INET6;
  bool operator==(const AddressFamily&) const = default;
};
inline constexpr AddressFamily AddressFamily::INET{0x0002};
inline constexpr AddressFamily AddressFamily::INET6{0x0017};

// TS_EXTENDED_INFO_PACKET; its strings follow the encoding of the enclosing Client Info.
struct ExtendedClientInfo {
  AddressFamily address_family;
  std::string address;
  std::string dir;
  ExtendedClientOptionalInfo optional_data;

  core::EncodeResult<void> encode(core::WriteCursor& c, StringEncoding encoding) const;
  std::size_t size(StringEncoding encoding) const;
};

// TS_INFO_PACKET.
struct ClientInfo {
  Credentials credentials;
  std::uint32_t code_page = 0;
  ClientInfoFlags flags;
  CompressionType compression_type = CompressionType::K8;
  std::string alternate_shell;
  std::string work_dir;
  ExtendedClientInfo extra_info;

  StringEncoding string_encoding() const {
    return flags.contains(ClientInfoFlags::UNICODE) ? StringEncoding::Utf16 : StringEncoding::Utf8;
  }
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ClientInfo"; }
  std::size_t size() const;
  std::string debug() const;
};

// The Client Info PDU: a basic security header (flags as set by the caller, INFO_PKT in practice)
// and the info packet.
struct ClientInfoPdu {
  BasicSecurityHeader security_header;
  ClientInfo client_info;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ClientInfoPdu"; }
  std::size_t size() const { return BasicSecurityHeader::kSize + client_info.size(); }
  std::string debug() const;
};

}  // namespace tessel::pdu
