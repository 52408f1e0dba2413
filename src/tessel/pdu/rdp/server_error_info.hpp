// The Set Error Info PDU: why the server is about to end the connection, with the classification
// of its 32-bit code into four classes and a readable description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

// The named values run from 0x0000 to 0x001A with holes: 0x0008, 0x000D, 0x000E and 0x0013 to
// 0x0016 have no enumerator. A range check alone would accept numbers that this enum does not
// name.
enum class ProtocolIndependentCode : std::uint32_t {
  // Zero belongs to this class, so it is a classified code like the others and not a missing
  // value.
  None = 0x0000,
  RpcInitiatedDisconnect = 0x0001,
  RpcInitiatedLogoff = 0x0002,
  IdleTimeout = 0x0003,
  LogonTimeout = 0x0004,
  DisconnectedByOtherconnection = 0x0005,
  OutOfMemory = 0x0006,
  ServerDeniedConnection = 0x0007,
  ServerInsufficientPrivileges = 0x0009,
  ServerFreshCredentialsRequired = 0x000A,
  RpcInitiatedDisconnectByuser = 0x000B,
  LogoffByUser = 0x000C,
  CloseStackOnDriverNotReady = 0x000F,
  ServerDwmCrash = 0x0010,
  CloseStackOnDriverFailure = 0x0011,
  CloseStackOnDriverIfaceFailure = 0x0012,
  ServerWinlogonCrash = 0x0017,
  ServerCsrssCrash = 0x0018,
  ServerShutdown = 0x0019,
  ServerReboot = 0x001A,
};

// The only one of the four classes without holes: every value from 0x0100 to 0x010A is named.
enum class ProtocolIndependentLicensingCode : std::uint32_t {
  Internal = 0x0100,
  NoLicenseServer = 0x0101,
  NoLicense = 0x0102,
  BadClientMsg = 0x0103,
  HwidDoesntMatchLicense = 0x0104,
  BadClientLicense = 0x0105,
  CantFinishProtocol = 0x0106,
  ClientEndedProtocol = 0x0107,
  BadClientEncryption = 0x0108,
  CantUpgradeLicense = 0x0109,
  NoRemoteConnections = 0x010A,
};

// The values are hexadecimal and not consecutive: 0x0409 is followed by 0x0410, which leaves
// 0x040A to 0x040F unnamed, as are 0x0401 and 0x0403.
enum class ProtocolIndependentConnectionBrokerCode : std::uint32_t {
  DestinationNotFound = 0x0400,
  LoadingDestination = 0x0402,
  RedirectingToDestination = 0x0404,
  SessionOnlineVmWake = 0x0405,
  SessionOnlineVmBoot = 0x0406,
  SessionOnlineVmNoDns = 0x0407,
  DestinationPoolNotFree = 0x0408,
  ConnectionCancelled = 0x0409,
  ConnectionErrorInvalidSettings = 0x0410,
  SessionOnlineVmBootTimeout = 0x0411,
  SessionOnlineVmSessmonFailed = 0x0412,
};

// These values start at 0x10C9, far above the highest connection broker code, 0x0412. No number
// appears in two of the four enums, so a number alone settles the class, and a new enumerator has
// to keep it that way.
enum class RdpSpecificCode : std::uint32_t {
  UnknownPduType2 = 0x10C9,
  UnknownPduType = 0x10CA,
  DataPdusEquence = 0x10CB,
  ControlPduSequence = 0x10CD,
  InvalidControlPduAction = 0x10CE,
  InvalidInputPduType = 0x10CF,
  InvalidInputPduMouse = 0x10D0,
  InvalidRefreshRectPdu = 0x10D1,
  CreateUserDataFailed = 0x10D2,
  ConnectFailed = 0x10D3,
  ConfirmActiveWrongShareId = 0x10D4,
  ConfirmActiveWrongOriginator = 0x10D5,
  PersistentKeyPduBadLength = 0x10DA,
  PersistentKeyPduIllegalFirst = 0x10DB,
  PersistentKeyPduTooManyTotalKeys = 0x10DC,
  PersistentKeyPduTooManyCacheKeys = 0x10DD,
  InputPduBadLength = 0x10DE,
  BitmapCacheErrorPduBadLength = 0x10DF,
  SecurityDataTooShort = 0x10E0,
  VcHannelDataTooShort = 0x10E1,
  ShareDataTooShort = 0x10E2,
  BadSuppressOutputPdu = 0x10E3,
  ConfirmActivePduTooShort = 0x10E5,
  CapabilitySetTooSmall = 0x10E7,
  CapabilitySetTooLarge = 0x10E8,
  NoCursorCache = 0x10E9,
  BadCapabilities = 0x10EA,
  VirtualChannelDecompressionError = 0x10EC,
  InvalidVcCompressionType = 0x10ED,
  InvalidChannelId = 0x10EF,
  VirtualChannelsTooMany = 0x10F0,
  RemoteAppsNotEnabled = 0x10F3,
  CacheCapabilityNotSet = 0x10F4,
  BitmapCacheErrorPduBadLength2 = 0x10F5,
  OffscrCacheErrorPduBadLength = 0x10F6,
  DngCacheErrorPduBadLength = 0x10F7,
  GdiPlusPduBadLength = 0x10F8,
  // The numbered names are consecutive: number n has the value 0x1111 + (n - 2), so 23 is 0x1111 +
  // 21 = 0x1126. The unnumbered SecurityDataTooShort stands apart at 0x10E0.
  SecurityDataTooShort2 = 0x1111,
  SecurityDataTooShort3 = 0x1112,
  SecurityDataTooShort4 = 0x1113,
  SecurityDataTooShort5 = 0x1114,
  SecurityDataTooShort6 = 0x1115,
  SecurityDataTooShort7 = 0x1116,
  SecurityDataTooShort8 = 0x1117,
  SecurityDataTooShort9 = 0x1118,
  SecurityDataTooShort10 = 0x1119,
  SecurityDataTooShort11 = 0x111A,
  SecurityDataTooShort12 = 0x111B,
  SecurityDataTooShort13 = 0x111C,
  SecurityDataTooShort14 = 0x111D,
  SecurityDataTooShort15 = 0x111E,
  SecurityDataTooShort16 = 0x111F,
  SecurityDataTooShort17 = 0x1120,
  SecurityDataTooShort18 = 0x1121,
  SecurityDataTooShort19 = 0x1122,
  SecurityDataTooShort20 = 0x1123,
  SecurityDataTooShort21 = 0x1124,
  SecurityDataTooShort22 = 0x1125,
  SecurityDataTooShort23 = 0x1126,
  BadMonitorData = 0x1129,
  VcDecompressedReassembleFailed = 0x112A,
  VcDataTooLong = 0x112B,
  BadFrameAckData = 0x112C,
  GraphicsModeNotSupported = 0x112D,
  GraphicsSubsystemResetFailed = 0x112E,
  GraphicsSubsystemFailed = 0x112F,
  TimezoneKeyNameLengthTooShort = 0x1130,
  TimezoneKeyNameLengthTooLong = 0x1131,
  DynamicDstDisabledFieldMissing = 0x1132,
  VcDecodingError = 0x1133,
  VirtualDesktopTooLarge = 0x1134,
  MonitorGeometryValidationFailed = 0x1135,
  InvalidMonitorCount = 0x1136,
  UpdateSessionKeyFailed = 0x1191,
  DecryptFailed = 0x1192,
  EncryptFailed = 0x1193,
  EncPkgMismatch = 0x1194,
  DecryptFailed2 = 0x1195,
};

// The signed 64-bit parameter holds every 32-bit code without wrapping. The optional result leaves
// room for numbers without an enumerator, such as 0x10CC between 0x10CB and 0x10CD.
std::optional<RdpSpecificCode> rdp_specific_code_from_i64(std::int64_t value);
// The static description of an RDP-specific code.
const char* description(RdpSpecificCode code);

struct ErrorInfo {
  // The active alternative is the class. A variant starts in its first alternative with a zero
  // value, so a default-constructed ErrorInfo holds ProtocolIndependentCode::None; reordering the
  // alternatives would change that default.
  std::variant<ProtocolIndependentCode, ProtocolIndependentLicensingCode, ProtocolIndependentConnectionBrokerCode,
               RdpSpecificCode>
      value;

  // The class of a code, or none for a value that belongs to none.
  static std::optional<ErrorInfo> from_u64(std::uint64_t code);
  // All four enums have std::uint32_t underneath, so the number fits whichever class is held, and
  // because the values do not overlap it still identifies the class.
  std::uint32_t code() const;
  // The class prefix followed by the code's description.
  std::string description() const;
  // Variant equality compares the active alternative first and then the value inside it.
  bool operator==(const ErrorInfo&) const = default;
};

// TS_SET_ERROR_INFO_PDU.
struct ServerSetErrorInfoPdu {
  // The body is a single 32-bit code, so the size does not depend on the contents.
  static constexpr std::size_t kSize = 4;
  ErrorInfo error_info;

  // error_info is not optional, so a code for which ErrorInfo::from_u64 gives none has no
  // representation in this struct.
  static core::DecodeResult<ServerSetErrorInfoPdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ServerSetErrorInfoPdu"; }
  std::size_t size() const { return kSize; }
  bool operator==(const ServerSetErrorInfoPdu&) const = default;
};

}  // namespace tessel::pdu
