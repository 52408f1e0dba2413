// The Save Session Info PDU: logon notifications and the extended logon information with the
// server's auto-reconnect cookie and logon errors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu {

// The values are the wire numbers. `SaveSessionInfoPdu::decode` switches on the raw number before
// casting, so a new kind needs a case there too.
enum class InfoType : std::uint32_t { Logon = 0, LogonLong = 1, PlainNotify = 2, LogonExtended = 3 };

// Shared by both logon versions. The member order matters for brace initialisation, where the user
// name comes before the domain; on the wire the domain comes first.
struct LogonInfo {
  std::uint32_t session_id = 0;
  std::string user_name;
  std::string domain_name;
  bool operator==(const LogonInfo&) const = default;
};

// TS_LOGON_INFO: fixed-size name fields.
struct LogonInfoVersion1 {
  // Two 4-byte sizes, 52 bytes of domain, 512 bytes of user name and the 4-byte session id: 4 + 52
  // + 4 + 512 + 4 = 576.
  static constexpr std::size_t kSize = 576;
  LogonInfo logon_info;

  static core::DecodeResult<LogonInfoVersion1> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "LogonInfoVersion1"; }
  // Does not depend on the names, because long ones are cut and short ones padded.
  std::size_t size() const { return kSize; }
  bool operator==(const LogonInfoVersion1&) const = default;
};

// TS_LOGON_INFO_VERSION_2: the names follow a fixed 576-byte part.
struct LogonInfoVersion2 {
  // 18 bytes of fields and 558 of padding. This is only the least a record can take, as the names
  // come on top.
  static constexpr std::size_t kFixedSize = 576;
  LogonInfo logon_info;

  static core::DecodeResult<LogonInfoVersion2> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "LogonInfoVersion2"; }
  // Grows with the names, so it is computed afresh from the strings on each call.
  std::size_t size() const;
  bool operator==(const LogonInfoVersion2&) const = default;
};

// Says which optional parts follow in the extended logon information.
struct LogonExFlags : core::Flags<LogonExFlags, std::uint32_t> {
  using Flags::Flags;
  // Declared here and defined below the struct, because a constexpr member of the type itself is
  // not possible while the type is incomplete.
  static const LogonExFlags AUTO_RECONNECT_COOKIE, LOGON_ERRORS;
};
inline constexpr LogonExFlags LogonExFlags::AUTO_RECONNECT_COOKIE{0x1};
inline constexpr LogonExFlags LogonExFlags::LOGON_ERRORS{0x2};

// ARC_SC_PRIVATE_PACKET, with its cbFieldData in front. The random bits are a secret: the printed
// form shows only the logon id.
struct ServerAutoReconnect {
  // The 4-byte size in front plus the 28-byte packet.
  static constexpr std::size_t kSize = 32;
  std::uint32_t logon_id = 0;
  std::array<std::uint8_t, 16> random_bits{};

  static core::DecodeResult<ServerAutoReconnect> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ServerAutoReconnect"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const ServerAutoReconnect&) const = default;
};

// The values fill the top of the 32-bit range without a gap, and the decoder relies on that by
// testing only the lower end. A value below 0xFFFFFFF8 would need that test changed.
enum class LogonErrorNotificationType : std::uint32_t {
  SessionBusyOptions = 0xFFFFFFF8,
  DisconnectRefused = 0xFFFFFFF9,
  NoPermission = 0xFFFFFFFA,
  BumpOptions = 0xFFFFFFFB,
  ReconnectOptions = 0xFFFFFFFC,
  SessionTerminate = 0xFFFFFFFD,
  SessionContinue = 0xFFFFFFFE,
  AccessDenied = 0xFFFFFFFF,
};

// Values 0 to 3 also mark the boundary in `LogonErrorsInfo::decode`: larger data is taken as a
// session id, so a further code means moving that limit.
enum class LogonErrorCode : std::uint32_t { FailedBadPassword = 0, FailedUpdatePassword = 1, FailedOther = 2, Warning = 3 };

struct LogonErrorNotificationData {
  // The wrapper gives the id a type of its own, so the variant and its visitors can tell it from
  // an error code.
  struct SessionId {
    std::uint32_t value;
    bool operator==(const SessionId&) const = default;
  };
  std::variant<LogonErrorCode, SessionId> value;
  bool operator==(const LogonErrorNotificationData&) const = default;
};

// TS_LOGON_ERRORS_INFO, with its cbFieldData in front.
struct LogonErrorsInfo {
  // Three 4-byte values: the size in front, the error type and the data.
  static constexpr std::size_t kSize = 12;
  LogonErrorNotificationType error_type = LogonErrorNotificationType::AccessDenied;
  LogonErrorNotificationData error_data{LogonErrorCode::FailedBadPassword};

  static core::DecodeResult<LogonErrorsInfo> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "LogonErrorsInfo"; }
  std::size_t size() const { return kSize; }
  bool operator==(const LogonErrorsInfo&) const = default;
};

// TS_LOGON_INFO_EXTENDED.
struct LogonInfoExtended {
  // With neither optional part present, 6 + 570 brings the record to 576 bytes.
  static constexpr std::size_t kPadSize = 570;
  // Has to match the two optionals below, since encoding writes both without comparing them.
  LogonExFlags present_fields_flags;
  std::optional<ServerAutoReconnect> auto_reconnect;
  std::optional<LogonErrorsInfo> errors_info;

  static core::DecodeResult<LogonInfoExtended> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "LogonInfoExtended"; }
  // The Length field: the size without the final pad.
  std::size_t length() const;
  std::size_t size() const { return length() + kPadSize; }
  bool operator==(const LogonInfoExtended&) const = default;
};

struct SaveSessionInfoData {
  // An empty tag: the 576 bytes of padding are checked on decoding but not kept, and are written
  // as zeros.
  struct PlainNotify {
    bool operator==(const PlainNotify&) const = default;
  };
  // The alternatives stand in the order of the `InfoType` values, but the decoder assigns them by
  // type and not by index.
  std::variant<LogonInfoVersion1, LogonInfoVersion2, PlainNotify, LogonInfoExtended> value;
  bool operator==(const SaveSessionInfoData&) const = default;
};

// TS_SAVE_SESSION_INFO_PDU_DATA.
struct SaveSessionInfoPdu {
  // Together with the 4-byte type, a plain notification takes 580 bytes.
  static constexpr std::size_t kPlainNotifyPad = 576;
  // The two defaults belong together: a default-constructed PDU encodes as type 2 followed by 576
  // zero bytes.
  InfoType info_type = InfoType::PlainNotify;
  SaveSessionInfoData info_data{SaveSessionInfoData::PlainNotify{}};

  static core::DecodeResult<SaveSessionInfoPdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "SaveSessionInfoPdu"; }
  std::size_t size() const;
  bool operator==(const SaveSessionInfoPdu&) const = default;
};

}  // namespace tessel::pdu
