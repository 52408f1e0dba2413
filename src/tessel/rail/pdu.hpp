// Orders of the remote applications channel "rail": the order header, one record per order held in
// `RailPdu`, their encoding, decoding and validation, and the system parameter bodies.
//
// Every order both encodes and decodes, whichever side sends it; the channel client decides which
// it sends and which it accepts. Texts are held as UTF-8 and travel as UTF-16LE. Decoding is
// strict: lengths, flag bits and enumerations are checked as read. `RailPdu::validate` checks a
// record before it is encoded or queued; the encoder calls it first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rail {

using core::DecodeResult;
using core::EncodeResult;

struct Rectangle {
  std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
  void encode(core::WriteCursor& c) const;
  static Rectangle decode(core::ReadCursor& c);
  bool operator==(const Rectangle&) const = default;
};

enum class SystemCommand : std::uint16_t {
  Size = 0xF000,
  Move = 0xF010,
  Minimize = 0xF020,
  Maximize = 0xF030,
  Close = 0xF060,
  KeyMenu = 0xF100,
  Restore = 0xF120,
  Default = 0xF160,
};
std::optional<SystemCommand> system_command_from_u16(std::uint16_t v);

enum class NotifyEventMessage : std::uint32_t {
  LeftButtonDown = 0x0201,
  LeftButtonUp = 0x0202,
  LeftButtonDoubleClick = 0x0203,
  RightButtonDown = 0x0204,
  RightButtonUp = 0x0205,
  RightButtonDoubleClick = 0x0206,
  ContextMenu = 0x007B,
  Select = 0x0400,
  KeySelect = 0x0401,
  BalloonShow = 0x0402,
  BalloonHide = 0x0403,
  BalloonTimeout = 0x0404,
  BalloonUserClick = 0x0405,
};
std::optional<NotifyEventMessage> notify_event_message_from_u32(std::uint32_t v);

enum class ExecuteResult : std::uint16_t {
  Ok = 0,
  HookNotLoaded = 1,
  DecodeFailed = 2,
  NotInAllowlist = 3,
  FileNotFound = 5,
  Fail = 6,
  SessionLocked = 7,
};
enum class ImeState : std::uint32_t { Closed = 0, Open = 1 };
enum class KanaMode : std::uint32_t { Off = 0, On = 1 };

// Accepted bits of the flag fields.
inline constexpr std::uint16_t kExecuteFlagsMask = 0x001F;
inline constexpr std::uint16_t kExecuteTranslateFiles = 0x0002;
inline constexpr std::uint16_t kExecuteFile = 0x0004;
inline constexpr std::uint32_t kClientStatusMask = 0x06F7;
inline constexpr std::uint32_t kHandshakeExMask = 0x007F;
inline constexpr std::uint32_t kLanguageBarMask = 0x0FFF;
inline constexpr std::uint32_t kImeConvModeMask = 0x0FFB;
inline constexpr std::uint32_t kImeSentenceModeMask = 0x001F;

// Byte bounds of the texts.
inline constexpr std::size_t kMaxExeOrFile = 520;
inline constexpr std::size_t kMaxWorkingDir = 520;
inline constexpr std::size_t kMaxArguments = 16000;
inline constexpr std::size_t kFixedTextBytes = 520;
inline constexpr std::size_t kMaxFixedText = 518;
inline constexpr std::size_t kMaxOrderLength = 65535;

struct RailPduHeader {
  static constexpr std::size_t kSize = 4;
  std::uint16_t order_type = 0;
  std::uint16_t order_length = 0;

  static DecodeResult<RailPduHeader> decode(core::ReadCursor& c);
  EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_RAIL_PDU_HEADER"; }
  std::size_t size() const { return kSize; }
};

// ---- system parameters ----

enum class ServerSystemParameter : std::uint32_t { ScreenSaverActive = 0x11, ScreenSaverSecure = 0x77 };

struct ServerSystemParametersPdu {
  ServerSystemParameter parameter = ServerSystemParameter::ScreenSaverActive;
  bool enabled = false;
  bool operator==(const ServerSystemParametersPdu&) const = default;
};

struct HighContrast {
  std::uint32_t flags = 0;
  std::string color_scheme;  // without its terminator
  bool operator==(const HighContrast&) const = default;
};

struct FilterKeys {
  std::uint32_t flags = 0, wait_time = 0, delay_time = 0, repeat_time = 0, bounce_time = 0;
  bool operator==(const FilterKeys&) const = default;
};

struct AccentColor {
  std::uint32_t fields_valid_flags = 0;
  std::array<std::uint32_t, 11> values{};
  std::vector<std::uint32_t> palette;
  bool operator==(const AccentColor&) const = default;
};

// A client system parameter: its kind and a value of the kind's type (see `value_type_of`).
struct ClientSystemParameter {
  enum class Kind : std::uint8_t {
    DragFullWindows,
    KeyboardCues,
    KeyboardPref,
    WorkArea,
    DisplayChange,
    MouseButtonSwap,
    TaskbarPos,
    HighContrast,
    CaretWidth,
    StickyKeys,
    ToggleKeys,
    FilterKeys,
    DisplayAnimationsEnabled,
    DisplayAdvancedEffectsEnabled,
    DisplayAutoHideScrollbars,
    DisplayMessageDuration,
    ClosedCaption0,  // nine consecutive codes, ClosedCaption0 .. ClosedCaption8
    ClosedCaption1,
    ClosedCaption2,
    ClosedCaption3,
    ClosedCaption4,
    ClosedCaption5,
    ClosedCaption6,
    ClosedCaption7,
    ClosedCaption8,
    AccentColor,
    SystemUsesLightTheme,
    AppsUseLightTheme,
  };
  static constexpr std::size_t kKindCount = 28;
  // bool: one-byte booleans and the light themes; uint8_t: closed captions; uint32_t: caret width,
  // sticky and toggle keys, message duration.
  using Value = std::variant<bool, std::uint8_t, std::uint32_t, Rectangle, tessel::rail::HighContrast,
                             tessel::rail::FilterKeys, tessel::rail::AccentColor>;

  Kind kind = Kind::DragFullWindows;
  Value value = false;

  static ClientSystemParameter flag(Kind kind, bool on) { return {kind, on}; }
  static ClientSystemParameter rect(Kind kind, Rectangle r) { return {kind, r}; }

  std::uint32_t code() const;
  std::size_t body_size() const;
  // Errors (encode, InvalidField): the flag, text, caret width and palette checks of each kind.
  EncodeResult<void> validate() const;
  void encode_body(core::WriteCursor& c) const;
  bool operator==(const ClientSystemParameter&) const = default;
};

// ---- order records ----

struct HandshakePdu {
  std::uint32_t build_number = 0;
  bool operator==(const HandshakePdu&) const = default;
};
struct ClientStatusPdu {
  std::uint32_t flags = 0;
  bool operator==(const ClientStatusPdu&) const = default;
};
struct HandshakeExPdu {
  std::uint32_t build_number = 0;
  std::uint32_t flags = 0;
  bool operator==(const HandshakeExPdu&) const = default;
};
struct ExecutePdu {
  std::uint16_t flags = 0;
  std::string executable;
  std::string working_directory;
  std::string arguments;
  bool operator==(const ExecutePdu&) const = default;
};
struct ExecuteResultPdu {
  std::uint16_t flags = 0;
  ExecuteResult result = ExecuteResult::Ok;
  std::uint32_t raw_result = 0;
  std::string executable;
  bool operator==(const ExecuteResultPdu&) const = default;
};
struct ActivatePdu {
  std::uint32_t window_id = 0;
  bool enabled = false;
  bool operator==(const ActivatePdu&) const = default;
};
struct SystemMenuPdu {
  std::uint32_t window_id = 0;
  std::int16_t left = 0, top = 0;
  bool operator==(const SystemMenuPdu&) const = default;
};
struct SystemCommandPdu {
  std::uint32_t window_id = 0;
  SystemCommand command = SystemCommand::Size;
  bool operator==(const SystemCommandPdu&) const = default;
};
struct NotifyEventPdu {
  std::uint32_t window_id = 0;
  std::uint32_t notify_icon_id = 0;
  NotifyEventMessage message = NotifyEventMessage::LeftButtonDown;
  bool operator==(const NotifyEventPdu&) const = default;
};
struct GetApplicationIdRequestPdu {
  std::uint32_t window_id = 0;
  bool operator==(const GetApplicationIdRequestPdu&) const = default;
};
struct MinMaxInfoPdu {
  std::uint32_t window_id = 0;
  std::uint16_t max_width = 0, max_height = 0, max_pos_x = 0, max_pos_y = 0, min_track_width = 0, min_track_height = 0,
                max_track_width = 0, max_track_height = 0;
  bool operator==(const MinMaxInfoPdu&) const = default;
};
struct LocalMoveSizePdu {
  std::uint32_t window_id = 0;
  bool is_move_size_start = false;
  std::uint16_t move_size_type = 1;  // 1 to 11
  std::int16_t pos_x = 0, pos_y = 0;
  bool operator==(const LocalMoveSizePdu&) const = default;
};
struct WindowMovePdu {
  std::uint32_t window_id = 0;
  Rectangle rect;
  bool operator==(const WindowMovePdu&) const = default;
};
struct SnapArrangePdu {
  std::uint32_t window_id = 0;
  Rectangle rect;
  bool operator==(const SnapArrangePdu&) const = default;
};
struct GetApplicationIdResponsePdu {
  std::uint32_t window_id = 0;
  std::string application_id;
  bool operator==(const GetApplicationIdResponsePdu&) const = default;
};
struct GetApplicationIdResponseExPdu {
  std::uint32_t window_id = 0;
  std::string application_id;
  std::uint32_t process_id = 0;
  std::string process_image_name;
  bool operator==(const GetApplicationIdResponseExPdu&) const = default;
};
struct LanguageBarInfoPdu {
  std::uint32_t status = 0;
  bool operator==(const LanguageBarInfoPdu&) const = default;
};
struct LanguageImeInfoPdu {
  std::uint32_t profile_type = 1;  // 1 input processor, 2 keyboard layout
  std::uint16_t language_id = 0;
  std::array<std::uint8_t, 16> language_profile_clsid{};
  std::array<std::uint8_t, 16> profile_guid{};
  std::uint32_t keyboard_layout = 0;
  bool operator==(const LanguageImeInfoPdu&) const = default;
};
struct CompartmentInfoPdu {
  ImeState ime_state = ImeState::Closed;
  std::uint32_t ime_conversion_mode = 0;
  std::uint32_t ime_sentence_mode = 0;
  KanaMode kana_mode = KanaMode::Off;
  bool operator==(const CompartmentInfoPdu&) const = default;
};
struct ZOrderSyncPdu {
  std::uint32_t window_id_marker = 0;
  bool operator==(const ZOrderSyncPdu&) const = default;
};
struct CloakPdu {
  std::uint32_t window_id = 0;
  bool cloaked = false;
  bool operator==(const CloakPdu&) const = default;
};
struct PowerDisplayRequestPdu {
  bool active = false;
  bool operator==(const PowerDisplayRequestPdu&) const = default;
};
struct TaskbarInfoPdu {
  std::uint32_t taskbar_message = 1;  // 1 to 5
  std::uint32_t window_id_tab = 0;
  std::uint32_t body = 0;
  bool operator==(const TaskbarInfoPdu&) const = default;
};
struct TextScaleInfoPdu {
  std::uint32_t text_scale_factor = 100;
  bool operator==(const TextScaleInfoPdu&) const = default;
};
struct CaretBlinkInfoPdu {
  std::uint32_t caret_blink_rate = 0;
  bool operator==(const CaretBlinkInfoPdu&) const = default;
};

// One order. The variant's alternatives are the 27 orders; their type codes come from a table, not
// from the alternative's position.
struct RailPdu {
  using Variant =
      std::variant<HandshakePdu, ClientStatusPdu, HandshakeExPdu, ExecutePdu, ExecuteResultPdu, ClientSystemParameter,
                   ServerSystemParametersPdu, ActivatePdu, SystemMenuPdu, SystemCommandPdu, NotifyEventPdu,
                   GetApplicationIdRequestPdu, MinMaxInfoPdu, LocalMoveSizePdu, WindowMovePdu, SnapArrangePdu,
                   GetApplicationIdResponsePdu, GetApplicationIdResponseExPdu, LanguageBarInfoPdu, LanguageImeInfoPdu,
                   CompartmentInfoPdu, ZOrderSyncPdu, CloakPdu, PowerDisplayRequestPdu, TaskbarInfoPdu,
                   TextScaleInfoPdu, CaretBlinkInfoPdu>;
  Variant value;

  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, RailPdu>) RailPdu(T v) : value(std::move(v)) {}  // NOLINT: implicit
  RailPdu() : value(HandshakePdu{}) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  std::uint16_t order_type() const;
  // The order's name, e.g. "TS_RAIL_ORDER_EXEC".
  const char* order_name() const;
  // Body bytes as the order table gives them (texts counted in UTF-16 bytes).
  std::size_t body_size() const;

  // Errors (encode, InvalidField): "RAIL PDU is larger than 65535 bytes" first, then the checks of
  // the variant (flags, text bounds, mutually exclusive language bar bits, text scale range).
  EncodeResult<void> validate() const;

  // Decodes one order from a cursor that ends exactly at the order's end. Errors (decode,
  // InvalidField): header, length, body size, enumeration, flag and text errors.
  static DecodeResult<RailPdu> decode(core::ReadCursor& c);
  // Validates, then writes the header and the body. Errors: validation errors, not enough room.
  EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_RAIL_PDU"; }
  // Header and body, capped at 65535.
  std::size_t size() const;

  bool operator==(const RailPdu&) const = default;
};

// The body of TS_RAIL_ORDER_SYSPARAM (after the header): a server or a client parameter.
DecodeResult<RailPdu> decode_system_parameters(core::ReadCursor& c);

// ---- routines shared by the orders ----

// Strict UTF-16LE: an odd length or an unpaired surrogate fails with `field`.
DecodeResult<std::string> decode_utf16(core::Bytes bytes, const char* field);
// A counted text of `len` bytes within [min, max]; never holds U+0000.
DecodeResult<std::string> decode_non_terminated_utf16(core::ReadCursor& c, std::size_t len, const char* field,
                                                      std::size_t min, std::size_t max);
EncodeResult<void> validate_non_terminated_utf16(std::string_view text, const char* field, std::size_t min,
                                                 std::size_t max);
// UTF-16LE bytes of the text written at the cursor, no terminator.
void write_utf16(core::WriteCursor& c, std::string_view text);
// 520-byte field: the text, a zero unit, zero padding.
DecodeResult<std::string> decode_fixed_utf16(core::ReadCursor& c, const char* field);
void write_fixed_utf16(core::WriteCursor& c, std::string_view text);
bool decode_bool_u8(core::ReadCursor& c);
DecodeResult<bool> decode_strict_bool_u8(core::ReadCursor& c, const char* field);
DecodeResult<bool> decode_strict_bool_u32(core::ReadCursor& c, const char* field);
template <class E>
std::expected<void, E> validate_bits(const char* context, std::uint32_t value, std::uint32_t mask, const char* field) {
  if ((value & ~mask) != 0)
    return std::unexpected(core::invalid_field_err<E>(context, field, "contains undefined flag bits", std::nullopt));
  return {};
}
DecodeResult<void> validate_bits_decode(std::uint32_t value, std::uint32_t mask, const char* field);
// The body must be exactly `n` bytes, else "unexpected body length" on `field`.
DecodeResult<void> expect_exact(const core::ReadCursor& c, std::size_t n, const char* field);
// UTF-16 byte count of a UTF-8 text.
std::size_t utf16_byte_len(std::string_view text);

}  // namespace tessel::rail
