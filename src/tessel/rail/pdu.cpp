/*
 * Converts RAIL orders between their byte form and the RailPdu variant. Decoding reads the header,
 * requires its length to equal the payload, gives the rest to a body cursor and picks a decoder by
 * order type; the whole body must be consumed. Encoding validates first, then writes the header
 * from body_size() and the fields of the active alternative. Two tables tie enum and variant
 * positions to wire codes, so their row order matters. Sizes, validation, decoding and encoding of
 * an order are written separately and have to change together.
 */
#include "tessel/rail/pdu.hpp"

#include <bit>
#include <cstdint>

#include "tessel/core/overloaded.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::rail {

using core::DecodeError;
using core::EncodeError;
using core::ReadCursor;
using core::WriteCursor;

namespace {

// Builds the error result for a refused field. E defaults to DecodeError, so encoding paths must
// name EncodeError explicitly.
template <class E = DecodeError>
std::unexpected<E> bad(const char* context, const char* field, const char* reason) {
  return std::unexpected(core::invalid_field_err<E>(context, field, reason, std::nullopt));
}

// The masks list the bits each flags field may carry. The same constant serves decoding and
// encoding, so both directions apply the same limit. For example, 0x1F admits bits 0 to 4 and 0x7F
// bits 0 to 6.
constexpr std::uint32_t kHighContrastMask = 0x1F;
constexpr std::uint32_t kStickyKeysMask = 0xFFFF01FF;
constexpr std::uint32_t kToggleKeysMask = 0x1F;
constexpr std::uint32_t kFilterKeysMask = 0x7F;
constexpr std::uint32_t kAccentFlagsMask = 0xBFF;
constexpr std::size_t kMaxPaletteEntries = 16369;
constexpr std::size_t kMaxColorScheme = 65525;

// ---- system parameter kinds ----

enum class ValueType { Bool, Byte, U32, Rect, HighContrast, FilterKeys, Accent };

// Pairs a wire code with the label used in length errors and with the value layout, which selects
// the size, encoder and decoder branches.
struct KindInfo {
  std::uint32_t code;
  const char* name;
  ValueType type;
};

using Kind = ClientSystemParameter::Kind;

// Indexed by Kind: info() looks rows up by enum value, and decode_system_parameters turns a found
// row index back into a Kind. Rows must therefore stay in enum order. The compiler refuses extra
// rows but fills missing ones with zeros, so a new kind needs its row here in the same place.
constexpr KindInfo kKinds[ClientSystemParameter::kKindCount] = {
    {0x0025, "SPI_SETDRAGFULLWINDOWS", ValueType::Bool},
    {0x100B, "SPI_SETKEYBOARDCUES", ValueType::Bool},
    {0x0045, "SPI_SETKEYBOARDPREF", ValueType::Bool},
    {0x002F, "SPI_SETWORKAREA", ValueType::Rect},
    {0xF001, "RAIL_SPI_DISPLAYCHANGE", ValueType::Rect},
    {0x0021, "SPI_SETMOUSEBUTTONSWAP", ValueType::Bool},
    {0xF000, "RAIL_SPI_TASKBARPOS", ValueType::Rect},
    {0x0043, "TS_HIGHCONTRAST", ValueType::HighContrast},
    {0x2007, "SPI_SETCARETWIDTH", ValueType::U32},
    {0x003B, "SPI_SETSTICKYKEYS", ValueType::U32},
    {0x0035, "SPI_SETTOGGLEKEYS", ValueType::U32},
    {0x0033, "TS_FILTERKEYS", ValueType::FilterKeys},
    {0xF002, "RAIL_SPI_DISPLAY_ANIMATIONS_ENABLED", ValueType::Bool},
    {0xF003, "RAIL_SPI_DISPLAY_ADVANCED_EFFECTS_ENABLED", ValueType::Bool},
    {0xF004, "RAIL_SPI_DISPLAY_AUTO_HIDE_SCROLLBARS", ValueType::Bool},
    {0xF005, "RAIL_SPI_DISPLAY_MESSAGE_DURATION", ValueType::U32},
    {0xF006, "closed caption parameter", ValueType::Byte},
    {0xF007, "closed caption parameter", ValueType::Byte},
    {0xF008, "closed caption parameter", ValueType::Byte},
    {0xF009, "closed caption parameter", ValueType::Byte},
    {0xF00A, "closed caption parameter", ValueType::Byte},
    {0xF00B, "closed caption parameter", ValueType::Byte},
    {0xF00C, "closed caption parameter", ValueType::Byte},
    {0xF00D, "closed caption parameter", ValueType::Byte},
    {0xF00E, "closed caption parameter", ValueType::Byte},
    {0xF00F, "TS_ACCENTCOLOR", ValueType::Accent},
    {0xF010, "RAIL_SPI_SYSTEM_USES_LIGHT_THEME", ValueType::Bool},
    {0xF011, "RAIL_SPI_APPS_USE_LIGHT_THEME", ValueType::Bool},
};

const KindInfo& info(Kind k) { return kKinds[static_cast<std::size_t>(k)]; }
// These two kinds are Bool values that occupy four bytes on the wire instead of one.
bool is_light_theme(Kind k) { return k == Kind::SystemUsesLightTheme || k == Kind::AppsUseLightTheme; }

// Size of the value after the code, for the fixed-size types.
std::size_t fixed_value_size(Kind k, ValueType t) {
  // Rect is four 16-bit fields and FilterKeys five 32-bit ones, hence 8 and 20. HighContrast and
  // Accent would fall to the default, but body_size() and decode_system_parameters() branch off
  // for both before asking for a fixed size.
  switch (t) {
    case ValueType::Bool:
      return is_light_theme(k) ? 4 : 1;
    case ValueType::Byte:
      return 1;
    case ValueType::U32:
      return 4;
    case ValueType::Rect:
      return 8;
    case ValueType::FilterKeys:
      return 20;
    default:
      return 0;
  }
}

// Alternative getters that tolerate a value of the wrong alternative (encoded as its zero value).
template <class T>
T value_or(const ClientSystemParameter::Value& v) {
  // get_if returns null for another alternative, so a kind paired with the wrong value type gives
  // T{} instead of throwing. body_size(), validate() and encode_body() then all work with the same
  // substitute.
  if (const T* p = std::get_if<T>(&v)) return *p;
  return T{};
}

}  // namespace

// ---- routines ----

std::size_t utf16_byte_len(std::string_view text) { return 2 * pdu::utf16_len(text); }

// Walks the 16-bit units once to reject broken surrogate pairs before converting, so
// from_utf16_bytes gets only well-formed input. Nulls are let through; callers decide whether a
// terminator is allowed.
DecodeResult<std::string> decode_utf16(core::Bytes bytes, const char* field) {
  constexpr const char* ctx = "decode_utf16";
  if (bytes.size() % 2 != 0) return bad(ctx, field, "UTF-16 byte length is not even");
  const std::size_t n = bytes.size() / 2;
  // The low byte comes first: bytes 3D D8 give 0xD83D.
  auto unit = [&](std::size_t k) { return static_cast<std::uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)); };
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a low one right after it: D83D DE00 passes, D83D 0041 fails. The k
      // + 1 >= n test must come first, because unit(k + 1) would read past the end when the high
      // surrogate is the last unit.
      if (k + 1 >= n || unit(k + 1) < 0xDC00 || unit(k + 1) > 0xDFFF) return bad(ctx, field, "contains invalid UTF-16");
      // Steps over the low half, which the other branch would otherwise take for a lone one.
      ++k;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return bad(ctx, field, "contains invalid UTF-16");
    }
  }
  return pdu::from_utf16_bytes(bytes);
}

DecodeResult<std::string> decode_non_terminated_utf16(ReadCursor& c, std::size_t len, const char* field,
                                                      std::size_t min, std::size_t max) {
  constexpr const char* ctx = "decode_non_terminated_utf16";
  // Range, evenness and available bytes are all checked before read_slice, so a bad length leaves
  // the cursor where it was. min and max count bytes, not characters; a min of 1 together with the
  // evenness test means at least one 16-bit unit.
  if (len < min || len > max) return bad(ctx, field, "UTF-16 byte length is outside the permitted range");
  if (len % 2 != 0) return bad(ctx, field, "UTF-16 byte length is not even");
  if (c.remaining() < len) return bad(ctx, "UTF-16 string", "not enough bytes");
  std::string text = TESSEL_TRY(decode_utf16(c.read_slice(len), field));
  if (text.find('\0') != std::string::npos) return bad(ctx, field, "must not contain a null terminator");
  return text;
}

// The encoding counterpart of decode_non_terminated_utf16. No evenness test is needed, as
// utf16_byte_len returns twice a count.
EncodeResult<void> validate_non_terminated_utf16(std::string_view text, const char* field, std::size_t min,
                                                 std::size_t max) {
  constexpr const char* ctx = "validate_non_terminated_utf16";
  if (text.find('\0') != std::string_view::npos)
    return bad<EncodeError>(ctx, field, "must not contain a null terminator");
  const std::size_t n = utf16_byte_len(text);
  if (n < min || n > max) return bad<EncodeError>(ctx, field, "UTF-16 byte length is outside the permitted range");
  return {};
}

// Writes neither length nor terminator; a caller that needs them writes them itself.
void write_utf16(WriteCursor& c, std::string_view text) { c.write_slice(pdu::to_utf16_bytes(text)); }

DecodeResult<std::string> decode_fixed_utf16(ReadCursor& c, const char* field) {
  constexpr const char* ctx = "decode_fixed_utf16";
  if (c.remaining() < kFixedTextBytes) return bad(ctx, "fixed UTF-16 string", "not enough bytes");
  // Takes the whole field at once, so the cursor ends behind it however short the text is, and the
  // next field starts at the right place.
  core::Bytes all = c.read_slice(kFixedTextBytes);
  std::size_t units = kFixedTextBytes / 2;
  // The value units stands for "no null found". Only the bytes ahead of the first null unit are
  // decoded; what follows it is ignored. With bytes 41 00 00 00, end is 1 and two bytes are
  // decoded.
  std::size_t end = units;
  for (std::size_t k = 0; k < units; ++k) {
    if (all[2 * k] == 0 && all[2 * k + 1] == 0) {
      end = k;
      break;
    }
  }
  if (end == units) return bad(ctx, field, "fixed UTF-16 string is not null terminated");
  return decode_utf16(all.first(2 * end), field);
}

// Cuts the text to kMaxFixedText bytes and fills the rest of the field with zeros, which also
// supply the terminator. RailPdu::encode validates beforehand, so on that path a longer text is
// refused instead of cut.
void write_fixed_utf16(WriteCursor& c, std::string_view text) {
  auto bytes = pdu::to_utf16_bytes_at_most(text, kMaxFixedText / 2);
  c.write_slice(bytes);
  c.write_zeros(kFixedTextBytes - bytes.size());
}

// Any nonzero byte counts as true, and the encoder writes 1 for it, so a byte such as 5 does not
// come back unchanged. Like the strict readers below, it does no length check; callers check the
// body size first.
bool decode_bool_u8(ReadCursor& c) { return c.read_u8() != 0; }

// For fields where anything but 0 or 1 is an error rather than true.
DecodeResult<bool> decode_strict_bool_u8(ReadCursor& c, const char* field) {
  const std::uint8_t v = c.read_u8();
  if (v > 1) return bad("decode_strict_bool_u8", field, "must be zero or one");
  return v == 1;
}

DecodeResult<bool> decode_strict_bool_u32(ReadCursor& c, const char* field) {
  const std::uint32_t v = c.read_u32();
  if (v > 1) return bad("decode_strict_bool_u32", field, "must be zero or one");
  return v == 1;
}

DecodeResult<void> validate_bits_decode(std::uint32_t value, std::uint32_t mask, const char* field) {
  return validate_bits<DecodeError>("validate_bits_decode", value, mask, field);
}

// Compares with what is still unread, so it must run before the fields are read. It is an equality
// test: short and overlong bodies both fail, and the reads that follow have enough bytes.
DecodeResult<void> expect_exact(const ReadCursor& c, std::size_t n, const char* field) {
  if (c.remaining() != n) return bad("expect_exact", field, "unexpected body length");
  return {};
}

// Only the listed values are turned into the enum; a new enumerator needs a case here before it
// can be decoded.
std::optional<SystemCommand> system_command_from_u16(std::uint16_t v) {
  switch (v) {
    case 0xF000:
    case 0xF010:
    case 0xF020:
    case 0xF030:
    case 0xF060:
    case 0xF100:
    case 0xF120:
    case 0xF160:
      return static_cast<SystemCommand>(v);
    default:
      return std::nullopt;
  }
}

std::optional<NotifyEventMessage> notify_event_message_from_u32(std::uint32_t v) {
  // Accepts the run 0x0201 to 0x0206, the single value 0x007B and the run 0x0400 to 0x0405;
  // 0x0207, for example, gives nullopt.
  if ((v >= 0x0201 && v <= 0x0206) || v == 0x007B || (v >= 0x0400 && v <= 0x0405))
    return static_cast<NotifyEventMessage>(v);
  return std::nullopt;
}

// Four 16-bit fields, 8 bytes, in the order decode() reads them. Neither method checks the cursor
// for room, so callers must.
void Rectangle::encode(WriteCursor& c) const {
  c.write_u16(left);
  c.write_u16(top);
  c.write_u16(right);
  c.write_u16(bottom);
}

Rectangle Rectangle::decode(ReadCursor& c) {
  Rectangle r;
  r.left = c.read_u16();
  r.top = c.read_u16();
  r.right = c.read_u16();
  r.bottom = c.read_u16();
  return r;
}

// ---- header ----

DecodeResult<RailPduHeader> RailPduHeader::decode(ReadCursor& c) {
  constexpr const char* ctx = "RailPduHeader::decode";
  if (c.remaining() < kSize) return bad(ctx, "TS_RAIL_PDU_HEADER", "not enough bytes");
  RailPduHeader h;
  h.order_type = c.read_u16();
  // Types 1 to 6, 8 to 26 and 0x80 are accepted; 7 falls in the gap and is refused. Each accepted
  // type has a branch in RailPdu::decode or decode_fixed, so widening this test means adding one
  // there.
  const bool known =
      (h.order_type >= 1 && h.order_type <= 6) || (h.order_type >= 8 && h.order_type <= 26) || h.order_type == 0x80;
  if (!known) return bad(ctx, "orderType", "unknown RAIL order type");
  h.order_length = c.read_u16();
  // The length field counts the header too, so an order with an empty body would have exactly
  // kSize.
  if (h.order_length < kSize) return bad(ctx, "orderLength", "RAIL PDU length is smaller than its header");
  return h;
}

// Checks the length and the room before the first write, so a failure leaves no partial header.
EncodeResult<void> RailPduHeader::encode(WriteCursor& c) const {
  constexpr const char* ctx = "RailPduHeader::encode";
  if (order_length < kSize) return bad<EncodeError>(ctx, "orderLength", "RAIL PDU length is smaller than its header");
  if (c.remaining() < kSize) return bad<EncodeError>(ctx, "TS_RAIL_PDU_HEADER", "not enough bytes");
  c.write_u16(order_type);
  c.write_u16(order_length);
  return {};
}

// ---- system parameters ----

std::uint32_t ClientSystemParameter::code() const { return info(kind).code; }

// Counts the 4-byte code and everything after it. The result must match what encode_body() writes,
// since RailPdu::encode sizes the order from it.
std::size_t ClientSystemParameter::body_size() const {
  const KindInfo& k = info(kind);
  switch (k.type) {
    case ValueType::HighContrast:
      // 14 is code, flags and length at 4 bytes each plus a 2-byte terminator. A scheme named "ab"
      // adds 4 and gives 18.
      return 14 + utf16_byte_len(value_or<tessel::rail::HighContrast>(value).color_scheme);
    case ValueType::Accent: {
      const auto* a = std::get_if<tessel::rail::AccentColor>(&value);
      // 56 is the code, the flags, eleven 32-bit values and the palette length. A palette of 8
      // entries gives 56 + 32 = 88.
      return 56 + 4 * (a ? a->palette.size() : 0);
    }
    default:
      return 4 + fixed_value_size(kind, k.type);
  }
}

// Checks only the kinds whose values have limits of their own. A wrong alternative is judged by
// its substitute: for flags the zero passes, but for CaretWidth it is refused.
EncodeResult<void> ClientSystemParameter::validate() const {
  constexpr const char* ctx = "ClientSystemParameter::validate";
  switch (kind) {
    case Kind::HighContrast: {
      const auto hc = value_or<tessel::rail::HighContrast>(value);
      TESSEL_TRY(validate_bits<EncodeError>(ctx, hc.flags, kHighContrastMask, "HighContrast.Flags"));
      TESSEL_TRY(validate_non_terminated_utf16(hc.color_scheme, "ColorScheme", 0, kMaxColorScheme));
      return {};
    }
    case Kind::CaretWidth:
      if (value_or<std::uint32_t>(value) == 0)
        return bad<EncodeError>(ctx, "CaretWidth", "caret width must be nonzero");
      return {};
    case Kind::StickyKeys:
      return validate_bits<EncodeError>(ctx, value_or<std::uint32_t>(value), kStickyKeysMask, "StickyKeys.Flags");
    case Kind::ToggleKeys:
      return validate_bits<EncodeError>(ctx, value_or<std::uint32_t>(value), kToggleKeysMask, "ToggleKeys.Flags");
    case Kind::FilterKeys:
      return validate_bits<EncodeError>(ctx, value_or<tessel::rail::FilterKeys>(value).flags, kFilterKeysMask,
                                        "FilterKeys.Flags");
    case Kind::AccentColor: {
      const auto* a = std::get_if<tessel::rail::AccentColor>(&value);
      // Another alternative is encoded as a default accent value, so there is nothing to check.
      if (!a) return {};
      TESSEL_TRY(validate_bits<EncodeError>(ctx, a->fields_valid_flags, kAccentFlagsMask, "FieldsValidFlags"));
      if (a->palette.size() > kMaxPaletteEntries)
        return bad<EncodeError>(ctx, "AccentPaletteLength", "accent palette is too large");
      return {};
    }
    default:
      return {};
  }
}

// Writes the code, then the value in the layout named by the table. It reports no errors and
// checks no room: RailPdu::encode has validated the value and tested the remaining space by then.
void ClientSystemParameter::encode_body(WriteCursor& c) const {
  const KindInfo& k = info(kind);
  c.write_u32(k.code);
  switch (k.type) {
    case ValueType::Bool:
      if (is_light_theme(kind))
        c.write_u32(value_or<bool>(value) ? 1 : 0);
      else
        c.write_u8(value_or<bool>(value) ? 1 : 0);
      break;
    case ValueType::Byte:
      c.write_u8(value_or<std::uint8_t>(value));
      break;
    case ValueType::U32:
      c.write_u32(value_or<std::uint32_t>(value));
      break;
    case ValueType::Rect:
      value_or<Rectangle>(value).encode(c);
      break;
    case ValueType::FilterKeys: {
      const auto f = value_or<tessel::rail::FilterKeys>(value);
      for (std::uint32_t v : {f.flags, f.wait_time, f.delay_time, f.repeat_time, f.bounce_time}) c.write_u32(v);
      break;
    }
    case ValueType::HighContrast: {
      const auto hc = value_or<tessel::rail::HighContrast>(value);
      c.write_u32(hc.flags);
      // Unlike the text lengths of the execute orders, this one includes the terminator: "ab"
      // gives 2 + 4 = 6.
      c.write_u32(static_cast<std::uint32_t>(2 + utf16_byte_len(hc.color_scheme)));
      write_utf16(c, hc.color_scheme);
      c.write_u16(0);
      break;
    }
    case ValueType::Accent: {
      const auto* a = std::get_if<tessel::rail::AccentColor>(&value);
      // Stands in when the value is another alternative. Working through a pointer avoids copying
      // the palette, which value_or would do.
      const tessel::rail::AccentColor empty;
      if (!a) a = &empty;
      c.write_u32(a->fields_valid_flags);
      for (std::uint32_t v : a->values) c.write_u32(v);
      c.write_u32(static_cast<std::uint32_t>(4 * a->palette.size()));
      for (std::uint32_t v : a->palette) c.write_u32(v);
      break;
    }
  }
}

namespace {

DecodeResult<ClientSystemParameter> decode_high_contrast(ReadCursor& c) {
  constexpr const char* ctx = "decode_high_contrast";
  // The 4-byte code is already consumed, so these 8 bytes are the flags and the length.
  if (c.remaining() < 8) return bad(ctx, "TS_HIGHCONTRAST", "not enough bytes");
  tessel::rail::HighContrast hc;
  hc.flags = c.read_u32();
  TESSEL_TRY(validate_bits_decode(hc.flags, kHighContrastMask, "HighContrast.Flags"));
  const std::uint32_t len = c.read_u32();
  // Since the length has to cover exactly what is left, the slice read below cannot run short and
  // no bytes remain behind it.
  if (len != c.remaining()) return bad(ctx, "ColorSchemeLength", "does not match the remaining body size");
  if (len < 2) return bad(ctx, "ColorScheme", "null-terminated string is empty");
  std::string text = TESSEL_TRY(decode_utf16(c.read_slice(len), "ColorScheme"));
  // The emptiness test has to come before back(). The terminator is dropped next, and only then
  // does a search for nulls make sense, as it would otherwise find the terminator itself.
  if (text.empty() || text.back() != '\0') return bad(ctx, "ColorScheme", "string is not null terminated");
  text.pop_back();
  if (text.find('\0') != std::string::npos) return bad(ctx, "ColorScheme", "string contains an embedded null");
  hc.color_scheme = std::move(text);
  return ClientSystemParameter{Kind::HighContrast, std::move(hc)};
}

DecodeResult<ClientSystemParameter> decode_accent_color(ReadCursor& c) {
  constexpr const char* ctx = "decode_accent_color";
  // 52 is the flags, eleven values and the palette length; body_size() counts 4 more for the code.
  if (c.remaining() < 52) return bad(ctx, "TS_ACCENTCOLOR", "not enough bytes");
  tessel::rail::AccentColor a;
  a.fields_valid_flags = c.read_u32();
  TESSEL_TRY(validate_bits_decode(a.fields_valid_flags, kAccentFlagsMask, "FieldsValidFlags"));
  for (auto& v : a.values) v = c.read_u32();
  const std::uint32_t len = c.read_u32();
  // The length is in bytes and must give whole 32-bit entries: 12 with 12 bytes left gives three
  // entries, while 10 is refused. Zero is valid and means an empty palette.
  if (len != c.remaining() || len % 4 != 0)
    return bad(ctx, "AccentPaletteLength", "must match the remaining body size and be a multiple of four");
  a.palette.resize(len / 4);  // bounded by the order's own length
  for (auto& v : a.palette) v = c.read_u32();
  return ClientSystemParameter{Kind::AccentColor, std::move(a)};
}

}  // namespace

// Client and server parameters share one order type, so the code alone decides which of the two
// alternatives results.
DecodeResult<RailPdu> decode_system_parameters(ReadCursor& c) {
  constexpr const char* ctx = "decode_system_parameters";
  if (c.remaining() < 4) return bad(ctx, "TS_RAIL_ORDER_SYSPARAM", "not enough bytes");
  const std::uint32_t code = c.read_u32();
  // The server codes are tested first and do not occur in kKinds. A client kind given one of these
  // codes would never be reached.
  if (code == 0x11 || code == 0x77) {
    if (c.remaining() != 1) return bad(ctx, "server system parameter", "unexpected body length");
    return RailPdu(ServerSystemParametersPdu{static_cast<ServerSystemParameter>(code), decode_bool_u8(c)});
  }
  std::size_t index = ClientSystemParameter::kKindCount;
  // The position of the match is what counts, because it becomes the Kind below.
  for (std::size_t i = 0; i < ClientSystemParameter::kKindCount; ++i) {
    if (kKinds[i].code == code) {
      index = i;
      break;
    }
  }
  if (index == ClientSystemParameter::kKindCount) return bad(ctx, "SystemParam", "unknown client system parameter");
  const Kind kind = static_cast<Kind>(index);
  const KindInfo& k = kKinds[index];
  // The variable-size kinds leave here, with decoders that check their own lengths; the rest share
  // the exact size test below.
  if (k.type == ValueType::HighContrast) return RailPdu(TESSEL_TRY(decode_high_contrast(c)));
  if (k.type == ValueType::Accent) return RailPdu(TESSEL_TRY(decode_accent_color(c)));

  // The code has been read, so only the value is counted: 4 bytes for the two light theme kinds, 1
  // for the other Bool kinds. After this the reads in the switch cannot run short.
  TESSEL_TRY(expect_exact(c, fixed_value_size(kind, k.type), k.name));
  // false is a placeholder until a case below assigns the real value. The default case is not
  // reached, as the two layouts without a case have returned already.
  ClientSystemParameter p{kind, false};
  switch (k.type) {
    case ValueType::Bool:
      if (is_light_theme(kind)) {
        // The four-byte form is strict, unlike the one-byte form, which takes any nonzero value as
        // true.
        const std::uint32_t v = c.read_u32();
        if (v > 1)
          return bad(ctx, kind == Kind::SystemUsesLightTheme ? "SystemUsesLightTheme" : "AppsUseLightTheme",
                     "must be zero or one");
        p.value = v == 1;
      } else {
        p.value = decode_bool_u8(c);
      }
      break;
    case ValueType::Byte:
      p.value = c.read_u8();
      break;
    case ValueType::U32: {
      const std::uint32_t v = c.read_u32();
      // The U32 kinds share one read, but three of them have a limit of their own, the same one
      // that validate() applies when encoding.
      if (kind == Kind::CaretWidth && v == 0) return bad(ctx, "CaretWidth", "caret width must be nonzero");
      if (kind == Kind::StickyKeys) TESSEL_TRY(validate_bits_decode(v, kStickyKeysMask, "StickyKeys.Flags"));
      if (kind == Kind::ToggleKeys) TESSEL_TRY(validate_bits_decode(v, kToggleKeysMask, "ToggleKeys.Flags"));
      p.value = v;
      break;
    }
    case ValueType::Rect:
      p.value = Rectangle::decode(c);
      break;
    case ValueType::FilterKeys: {
      tessel::rail::FilterKeys f;
      f.flags = c.read_u32();
      TESSEL_TRY(validate_bits_decode(f.flags, kFilterKeysMask, "FilterKeys.Flags"));
      f.wait_time = c.read_u32();
      f.delay_time = c.read_u32();
      f.repeat_time = c.read_u32();
      f.bounce_time = c.read_u32();
      p.value = f;
      break;
    }
    default:
      break;
  }
  return RailPdu(std::move(p));
}

// ---- orders ----

namespace {

struct OrderInfo {
  std::uint16_t code;
  const char* name;
};

// Indexed by the position of the alternative in RailPdu::value, so the rows must follow the order
// of RailPdu::Variant. 0x0003 appears twice because client and server parameters are separate
// alternatives with one order type.
constexpr OrderInfo kOrders[] = {
    {0x0005, "TS_RAIL_ORDER_HANDSHAKE"},       {0x000B, "TS_RAIL_ORDER_CLIENTSTATUS"},
    {0x0013, "TS_RAIL_ORDER_HANDSHAKE_EX"},    {0x0001, "TS_RAIL_ORDER_EXEC"},
    {0x0080, "TS_RAIL_ORDER_EXEC_RESULT"},     {0x0003, "TS_RAIL_ORDER_SYSPARAM"},
    {0x0003, "TS_RAIL_ORDER_SYSPARAM"},        {0x0002, "TS_RAIL_ORDER_ACTIVATE"},
    {0x000C, "TS_RAIL_ORDER_SYSMENU"},         {0x0004, "TS_RAIL_ORDER_SYSCOMMAND"},
    {0x0006, "TS_RAIL_ORDER_NOTIFY_EVENT"},    {0x000E, "TS_RAIL_ORDER_GET_APPID_REQ"},
    {0x000A, "TS_RAIL_ORDER_MINMAXINFO"},      {0x0009, "TS_RAIL_ORDER_LOCALMOVESIZE"},
    {0x0008, "TS_RAIL_ORDER_WINDOWMOVE"},      {0x0017, "TS_RAIL_ORDER_SNAP_ARRANGE"},
    {0x000F, "TS_RAIL_ORDER_GET_APPID_RESP"},  {0x0018, "TS_RAIL_ORDER_GET_APPID_RESP_EX"},
    {0x000D, "TS_RAIL_ORDER_LANGBARINFO"},     {0x0011, "TS_RAIL_ORDER_LANGUAGEIMEINFO"},
    {0x0012, "TS_RAIL_ORDER_COMPARTMENTINFO"}, {0x0014, "TS_RAIL_ORDER_ZORDER_SYNC"},
    {0x0015, "TS_RAIL_ORDER_CLOAK"},           {0x0016, "TS_RAIL_ORDER_POWER_DISPLAY_REQUEST"},
    {0x0010, "TS_RAIL_ORDER_TASKBARINFO"},     {0x0019, "TS_RAIL_ORDER_TEXTSCALEINFO"},
    {0x001A, "TS_RAIL_ORDER_CARETBLINKINFO"},
};
// Catches a missing or extra row, but not two rows in the wrong order.
static_assert(std::size(kOrders) == std::variant_size_v<RailPdu::Variant>);

bool guid_is_null(const std::array<std::uint8_t, 16>& g) {
  for (auto b : g)
    if (b != 0) return false;
  return true;
}

// A template, so that decoding and encoding apply the same rule and differ only in the error type.
// The translate flag needs the file flag; the file flag alone is accepted.
template <class E>
std::expected<void, E> check_execute_flags(const char* ctx, std::uint16_t flags) {
  TESSEL_TRY(validate_bits<E>(ctx, flags, kExecuteFlagsMask, "Flags"));
  if ((flags & kExecuteTranslateFiles) && !(flags & kExecuteFile))
    return bad<E>(ctx, "Flags", "TRANSLATE_FILES requires FILE");
  return {};
}

EncodeResult<void> validate_language_bar(std::uint32_t status) {
  constexpr const char* ctx = "validate_language_bar";
  constexpr const char* field = "LanguageBarStatus";
  if (status >= 0x1000) return bad<EncodeError>(ctx, field, "contains undefined flag bits");
  // More than one bit of a group is a conflict; none at all is allowed. 0x003 has two bits of
  // group 0x80F and fails, while 0x011 has one bit in each of two groups and passes.
  auto many = [&](std::uint32_t group) { return std::popcount(status & group) > 1; };
  if (many(0x80F)) return bad<EncodeError>(ctx, field, "language bar primary state flags are mutually exclusive");
  if (many(0x070)) return bad<EncodeError>(ctx, field, "language bar transparency flags are mutually exclusive");
  if (many(0x180) || many(0x600))
    return bad<EncodeError>(ctx, field, "language bar display flags are mutually exclusive");
  return {};
}

// Reads a body whose size the order table fixes.
DecodeResult<RailPdu> decode_fixed(std::uint16_t type, ReadCursor& c) {
  constexpr const char* ctx = "RailPdu::decode";
  // Each order's case starts with this test, or the reads after it could run past the body. The
  // sizes must match those in RailPdu::body_size().
  auto exact = [&](std::size_t n, const char* field) { return expect_exact(c, n, field); };
  switch (type) {
    case 0x0005:
      TESSEL_TRY(exact(4, "TS_RAIL_ORDER_HANDSHAKE"));
      return RailPdu(HandshakePdu{c.read_u32()});
    case 0x000B: {
      TESSEL_TRY(exact(4, "TS_RAIL_ORDER_CLIENTSTATUS"));
      const std::uint32_t flags = c.read_u32();
      TESSEL_TRY(validate_bits_decode(flags, kClientStatusMask, "Flags"));
      return RailPdu(ClientStatusPdu{flags});
    }
    case 0x0013: {
      TESSEL_TRY(exact(8, "TS_RAIL_ORDER_HANDSHAKE_EX"));
      // Braced initializers are evaluated left to right, so the build number is read first.
      HandshakeExPdu p{c.read_u32(), c.read_u32()};
      TESSEL_TRY(validate_bits_decode(p.flags, kHandshakeExMask, "railHandshakeFlags"));
      return RailPdu(p);
    }
    case 0x0002: {
      TESSEL_TRY(exact(5, "TS_RAIL_ORDER_ACTIVATE"));
      ActivatePdu p;
      p.window_id = c.read_u32();
      p.enabled = decode_bool_u8(c);
      return RailPdu(p);
    }
    case 0x000C: {
      TESSEL_TRY(exact(8, "TS_RAIL_ORDER_SYSMENU"));
      SystemMenuPdu p;
      p.window_id = c.read_u32();
      p.left = c.read_i16();
      p.top = c.read_i16();
      return RailPdu(p);
    }
    case 0x0004: {
      TESSEL_TRY(exact(6, "TS_RAIL_ORDER_SYSCOMMAND"));
      SystemCommandPdu p;
      p.window_id = c.read_u32();
      auto cmd = system_command_from_u16(c.read_u16());
      if (!cmd) return bad(ctx, "Command", "unknown system command");
      p.command = *cmd;
      return RailPdu(p);
    }
    case 0x0006: {
      TESSEL_TRY(exact(12, "TS_RAIL_ORDER_NOTIFY_EVENT"));
      NotifyEventPdu p;
      p.window_id = c.read_u32();
      p.notify_icon_id = c.read_u32();
      auto msg = notify_event_message_from_u32(c.read_u32());
      if (!msg) return bad(ctx, "Message", "unknown notification event");
      p.message = *msg;
      return RailPdu(p);
    }
    case 0x000E:
      TESSEL_TRY(exact(4, "TS_RAIL_ORDER_GET_APPID_REQ"));
      return RailPdu(GetApplicationIdRequestPdu{c.read_u32()});
    case 0x000A: {
      TESSEL_TRY(exact(20, "TS_RAIL_ORDER_MINMAXINFO"));
      MinMaxInfoPdu p;
      p.window_id = c.read_u32();
      // The list is the wire order, eight 16-bit fields after the id: 4 + 16 = 20. RailPdu::encode
      // repeats the same list, and both must change together.
      for (std::uint16_t* v : {&p.max_width, &p.max_height, &p.max_pos_x, &p.max_pos_y, &p.min_track_width,
                               &p.min_track_height, &p.max_track_width, &p.max_track_height})
        *v = c.read_u16();
      return RailPdu(p);
    }
    case 0x0009: {
      TESSEL_TRY(exact(12, "TS_RAIL_ORDER_LOCALMOVESIZE"));
      LocalMoveSizePdu p;
      p.window_id = c.read_u32();
      // Any nonzero value means start and is written back as 1.
      p.is_move_size_start = c.read_u16() != 0;
      p.move_size_type = c.read_u16();
      if (p.move_size_type == 0 || p.move_size_type > 11) return bad(ctx, "MoveSizeType", "unknown move/size type");
      p.pos_x = c.read_i16();
      p.pos_y = c.read_i16();
      return RailPdu(p);
    }
    case 0x0008:
    case 0x0017: {
      // Both types have the same layout, an id and a rectangle, 4 + 8 bytes, and differ only in
      // the alternative returned.
      TESSEL_TRY(exact(12, "window move body"));
      const std::uint32_t id = c.read_u32();
      const Rectangle r = Rectangle::decode(c);
      if (type == 0x0008) return RailPdu(WindowMovePdu{id, r});
      return RailPdu(SnapArrangePdu{id, r});
    }
    case 0x000F: {
      // 4 bytes of window id plus one text field of 520 bytes.
      TESSEL_TRY(exact(524, "TS_RAIL_ORDER_GET_APPID_RESP"));
      GetApplicationIdResponsePdu p;
      p.window_id = c.read_u32();
      p.application_id = TESSEL_TRY(decode_fixed_utf16(c, "ApplicationId"));
      return RailPdu(std::move(p));
    }
    case 0x0018: {
      // Two ids of 4 bytes and two text fields of 520 bytes: 8 + 1040 = 1048.
      TESSEL_TRY(exact(1048, "TS_RAIL_ORDER_GET_APPID_RESP_EX"));
      GetApplicationIdResponseExPdu p;
      p.window_id = c.read_u32();
      p.application_id = TESSEL_TRY(decode_fixed_utf16(c, "ApplicationId"));
      p.process_id = c.read_u32();
      p.process_image_name = TESSEL_TRY(decode_fixed_utf16(c, "ProcessImageName"));
      return RailPdu(std::move(p));
    }
    case 0x000D: {
      TESSEL_TRY(exact(4, "TS_RAIL_ORDER_LANGBARINFO"));
      LanguageBarInfoPdu p{c.read_u32()};
      if (auto v = validate_language_bar(p.status); !v) {
        // The rule is shared with the encoder and so yields an EncodeError. Its field and reason
        // are copied into a DecodeError, which relies on validate_language_bar building all its
        // errors with bad().
        const auto* f = v.error().kind().get<core::InvalidField>();
        return bad(ctx, f->field, f->reason);
      }
      return RailPdu(p);
    }
    case 0x0011: {
      TESSEL_TRY(exact(42, "TS_RAIL_ORDER_LANGUAGEIMEINFO"));
      LanguageImeInfoPdu p;
      p.profile_type = c.read_u32();
      if (p.profile_type == 0 || p.profile_type > 2) return bad(ctx, "ProfileType", "unknown language profile type");
      p.language_id = c.read_u16();
      p.language_profile_clsid = c.read_array<16>();
      p.profile_guid = c.read_array<16>();
      p.keyboard_layout = c.read_u32();
      // Profile type 2 must have both GUIDs zero; type 1 may carry any. RailPdu::validate applies
      // the same test.
      if (p.profile_type == 2 && !(guid_is_null(p.language_profile_clsid) && guid_is_null(p.profile_guid)))
        return bad(ctx, "LanguageProfileCLSID", "keyboard layouts require null language profile GUIDs");
      return RailPdu(p);
    }
    case 0x0012: {
      TESSEL_TRY(exact(16, "TS_RAIL_ORDER_COMPARTMENTINFO"));
      // All four fields are read in wire order before any is checked. ime and kana are tested
      // before the casts to their enums.
      const std::uint32_t ime = c.read_u32();
      const std::uint32_t conv = c.read_u32();
      const std::uint32_t sentence = c.read_u32();
      const std::uint32_t kana = c.read_u32();
      if (ime > 1) return bad(ctx, "ImeState", "must be zero or one");
      if (kana > 1) return bad(ctx, "KANAMode", "must be zero or one");
      TESSEL_TRY(validate_bits_decode(conv, kImeConvModeMask, "ImeConvMode"));
      TESSEL_TRY(validate_bits_decode(sentence, kImeSentenceModeMask, "ImeSentenceMode"));
      return RailPdu(CompartmentInfoPdu{static_cast<ImeState>(ime), conv, sentence, static_cast<KanaMode>(kana)});
    }
    case 0x0014:
      TESSEL_TRY(exact(4, "TS_RAIL_ORDER_ZORDER_SYNC"));
      return RailPdu(ZOrderSyncPdu{c.read_u32()});
    case 0x0015: {
      TESSEL_TRY(exact(5, "TS_RAIL_ORDER_CLOAK"));
      CloakPdu p;
      p.window_id = c.read_u32();
      // Strict here, although the similar flag of the activate order takes any nonzero byte.
      p.cloaked = TESSEL_TRY(decode_strict_bool_u8(c, "Cloaked"));
      return RailPdu(p);
    }
    case 0x0016:
      TESSEL_TRY(exact(4, "TS_RAIL_ORDER_POWER_DISPLAY_REQUEST"));
      return RailPdu(PowerDisplayRequestPdu{TESSEL_TRY(decode_strict_bool_u32(c, "Active"))});
    case 0x0010: {
      TESSEL_TRY(exact(12, "TS_RAIL_ORDER_TASKBARINFO"));
      TaskbarInfoPdu p;
      p.taskbar_message = c.read_u32();
      if (p.taskbar_message == 0 || p.taskbar_message > 5) return bad(ctx, "TaskbarMessage", "unknown taskbar message");
      p.window_id_tab = c.read_u32();
      p.body = c.read_u32();
      return RailPdu(p);
    }
    case 0x0019: {
      TESSEL_TRY(exact(4, "TS_RAIL_ORDER_TEXTSCALEINFO"));
      const std::uint32_t f = c.read_u32();
      // Both ends are allowed: 100 and 225 pass, 99 and 226 do not. RailPdu::validate repeats the
      // range.
      if (f < 100 || f > 225) return bad(ctx, "TextScaleFactor", "must be between 100 and 225");
      return RailPdu(TextScaleInfoPdu{f});
    }
    case 0x001A:
      TESSEL_TRY(exact(4, "TS_RAIL_ORDER_CARETBLINKINFO"));
      return RailPdu(CaretBlinkInfoPdu{c.read_u32()});
    default:
      return bad(ctx, "orderType", "unknown RAIL order type");
  }
}

DecodeResult<RailPdu> decode_execute(ReadCursor& c) {
  constexpr const char* ctx = "decode_execute";
  if (c.remaining() < 8) return bad(ctx, "TS_RAIL_ORDER_EXEC", "not enough bytes");
  // Taken before the first read, so that it includes the 8 fixed bytes counted in the sum below.
  const std::size_t body = c.remaining();
  ExecutePdu p;
  p.flags = c.read_u16();
  TESSEL_TRY(check_execute_flags<DecodeError>(ctx, p.flags));
  // The three lengths stand together ahead of the three texts, in the same order. Each declarator
  // is complete before the next begins, so the reads happen in sequence. Held as size_t, their sum
  // does not wrap at 16 bits: lengths 6, 0 and 4 need a body of 18 bytes.
  const std::size_t exe = c.read_u16(), dir = c.read_u16(), args = c.read_u16();
  if (8 + exe + dir + args != body) return bad(ctx, "string lengths", "do not match the PDU body length");
  p.executable = TESSEL_TRY(decode_non_terminated_utf16(c, exe, "ExeOrFile", 1, kMaxExeOrFile));
  p.working_directory = TESSEL_TRY(decode_non_terminated_utf16(c, dir, "WorkingDir", 0, kMaxWorkingDir));
  p.arguments = TESSEL_TRY(decode_non_terminated_utf16(c, args, "Arguments", 0, kMaxArguments));
  return RailPdu(std::move(p));
}

DecodeResult<RailPdu> decode_execute_result(ReadCursor& c) {
  constexpr const char* ctx = "decode_execute_result";
  if (c.remaining() < 12) return bad(ctx, "TS_RAIL_ORDER_EXEC_RESULT", "not enough bytes");
  const std::size_t body = c.remaining();
  ExecuteResultPdu p;
  p.flags = c.read_u16();
  TESSEL_TRY(check_execute_flags<DecodeError>(ctx, p.flags));
  const std::uint16_t result = c.read_u16();
  // Accepts 0 to 3 and 5 to 7, so the cast below sees no other numbers.
  if (result == 4 || result > 7) return bad(ctx, "ExecResult", "unknown execute result");
  p.result = static_cast<ExecuteResult>(result);
  p.raw_result = c.read_u32();
  // The two bytes are skipped without a look at their value; the encoder writes zeros there.
  c.advance(2);  // padding
  const std::size_t len = c.read_u16();
  // 12 is flags, result, raw result, padding and length: 2 + 2 + 4 + 2 + 2.
  if (12 + len != body) return bad(ctx, "ExeOrFileLength", "does not match the remaining PDU body");
  p.executable = TESSEL_TRY(decode_non_terminated_utf16(c, len, "ExeOrFile", 1, kMaxExeOrFile));
  return RailPdu(std::move(p));
}

}  // namespace

std::uint16_t RailPdu::order_type() const { return kOrders[value.index()].code; }
const char* RailPdu::order_name() const { return kOrders[value.index()].name; }

// Gives the body length that encode() relies on. There is no catch-all handler, so a new
// alternative does not compile until it has a size here.
std::size_t RailPdu::body_size() const {
  return std::visit(core::Overloaded{
                        [](const HandshakePdu&) -> std::size_t { return 4; },
                        [](const ClientStatusPdu&) -> std::size_t { return 4; },
                        [](const HandshakeExPdu&) -> std::size_t { return 8; },
                        [](const ExecutePdu& p) -> std::size_t {
                          // 8 is the flags plus three 16-bit lengths. An executable of 3 ASCII
                          // letters with the other texts empty gives 14.
                          return 8 + utf16_byte_len(p.executable) + utf16_byte_len(p.working_directory) +
                                 utf16_byte_len(p.arguments);
                        },
                        [](const ExecuteResultPdu& p) -> std::size_t { return 12 + utf16_byte_len(p.executable); },
                        [](const ClientSystemParameter& p) -> std::size_t { return p.body_size(); },
                        [](const ServerSystemParametersPdu&) -> std::size_t { return 5; },
                        [](const ActivatePdu&) -> std::size_t { return 5; },
                        [](const SystemMenuPdu&) -> std::size_t { return 8; },
                        [](const SystemCommandPdu&) -> std::size_t { return 6; },
                        [](const NotifyEventPdu&) -> std::size_t { return 12; },
                        [](const GetApplicationIdRequestPdu&) -> std::size_t { return 4; },
                        [](const MinMaxInfoPdu&) -> std::size_t { return 20; },
                        [](const LocalMoveSizePdu&) -> std::size_t { return 12; },
                        [](const WindowMovePdu&) -> std::size_t { return 12; },
                        [](const SnapArrangePdu&) -> std::size_t { return 12; },
                        [](const GetApplicationIdResponsePdu&) -> std::size_t { return 524; },
                        [](const GetApplicationIdResponseExPdu&) -> std::size_t { return 1048; },
                        [](const LanguageBarInfoPdu&) -> std::size_t { return 4; },
                        [](const LanguageImeInfoPdu&) -> std::size_t { return 42; },
                        [](const CompartmentInfoPdu&) -> std::size_t { return 16; },
                        [](const ZOrderSyncPdu&) -> std::size_t { return 4; },
                        [](const CloakPdu&) -> std::size_t { return 5; },
                        [](const PowerDisplayRequestPdu&) -> std::size_t { return 4; },
                        [](const TaskbarInfoPdu&) -> std::size_t { return 12; },
                        [](const TextScaleInfoPdu&) -> std::size_t { return 4; },
                        [](const CaretBlinkInfoPdu&) -> std::size_t { return 4; },
                    },
                    value);
}

std::size_t RailPdu::size() const {
  const std::size_t body = body_size();
  // Compares the body with the limit minus the header, so the addition cannot overflow. An
  // oversized body reports the limit itself; encode() refuses such an order, so the capped number
  // is not written as its length.
  return body > kMaxOrderLength - RailPduHeader::kSize ? kMaxOrderLength : RailPduHeader::kSize + body;
}

EncodeResult<void> RailPdu::validate() const {
  constexpr const char* ctx = "RailPdu::validate";
  const std::size_t body = body_size();
  // Keeps the addition in the next test from wrapping to a small number.
  if (body > SIZE_MAX - RailPduHeader::kSize) return bad<EncodeError>(ctx, "orderLength", "RAIL PDU length overflow");
  if (RailPduHeader::kSize + body > kMaxOrderLength)
    return bad<EncodeError>(ctx, "orderLength", "RAIL PDU is larger than 65535 bytes");
  // Alternatives without a handler fall to the generic one at the end and pass; exact handlers win
  // over it. A new order with limits therefore needs its own handler here, and the compiler will
  // not ask for one. All handlers return the same type, which std::visit requires.
  return std::visit(
      core::Overloaded{
          [&](const ClientStatusPdu& p) {
            return validate_bits<EncodeError>(ctx, p.flags, kClientStatusMask, "Flags");
          },
          [&](const HandshakeExPdu& p) {
            return validate_bits<EncodeError>(ctx, p.flags, kHandshakeExMask, "railHandshakeFlags");
          },
          [&](const ExecutePdu& p) -> EncodeResult<void> {
            TESSEL_TRY(check_execute_flags<EncodeError>(ctx, p.flags));
            TESSEL_TRY(validate_non_terminated_utf16(p.executable, "ExeOrFile", 1, kMaxExeOrFile));
            TESSEL_TRY(validate_non_terminated_utf16(p.working_directory, "WorkingDir", 0, kMaxWorkingDir));
            return validate_non_terminated_utf16(p.arguments, "Arguments", 0, kMaxArguments);
          },
          [&](const ExecuteResultPdu& p) -> EncodeResult<void> {
            TESSEL_TRY(check_execute_flags<EncodeError>(ctx, p.flags));
            return validate_non_terminated_utf16(p.executable, "ExeOrFile", 1, kMaxExeOrFile);
          },
          [&](const ClientSystemParameter& p) { return p.validate(); },
          [&](const GetApplicationIdResponsePdu& p) {
            return validate_non_terminated_utf16(p.application_id, "ApplicationId", 0, kMaxFixedText);
          },
          [&](const GetApplicationIdResponseExPdu& p) -> EncodeResult<void> {
            TESSEL_TRY(validate_non_terminated_utf16(p.application_id, "ApplicationId", 0, kMaxFixedText));
            return validate_non_terminated_utf16(p.process_image_name, "ProcessImageName", 0, kMaxFixedText);
          },
          [&](const LanguageBarInfoPdu& p) { return validate_language_bar(p.status); },
          [&](const LanguageImeInfoPdu& p) -> EncodeResult<void> {
            if (p.profile_type == 2 && !(guid_is_null(p.language_profile_clsid) && guid_is_null(p.profile_guid)))
              return bad<EncodeError>(ctx, "LanguageProfileCLSID",
                                      "keyboard layouts require null language profile GUIDs");
            return {};
          },
          [&](const CompartmentInfoPdu& p) -> EncodeResult<void> {
            TESSEL_TRY(validate_bits<EncodeError>(ctx, p.ime_conversion_mode, kImeConvModeMask, "ImeConvMode"));
            return validate_bits<EncodeError>(ctx, p.ime_sentence_mode, kImeSentenceModeMask, "ImeSentenceMode");
          },
          [&](const TextScaleInfoPdu& p) -> EncodeResult<void> {
            if (p.text_scale_factor < 100 || p.text_scale_factor > 225)
              return bad<EncodeError>(ctx, "TextScaleFactor", "text scale factor must be between 100 and 225");
            return {};
          },
          [](const auto&) -> EncodeResult<void> { return {}; },
      },
      value);
}

DecodeResult<RailPdu> RailPdu::decode(ReadCursor& c) {
  // The cursor may already stand past the start of its buffer, so the length is measured from
  // here. The order must fill the rest exactly; a second order behind it in the same payload is
  // refused.
  const std::size_t start = c.pos();
  const RailPduHeader h = TESSEL_TRY(RailPduHeader::decode(c));
  if (c.len() - start != h.order_length)
    return bad("RailPdu::decode", "orderLength", "RAIL PDU length does not match the payload size");
  // A cursor over the body alone, so that remaining() in the decoders starts as the body size.
  ReadCursor body(c.read_remaining());
  RailPdu pdu;
  switch (h.order_type) {
    case 0x0001:
      pdu = TESSEL_TRY(decode_execute(body));
      break;
    case 0x0080:
      pdu = TESSEL_TRY(decode_execute_result(body));
      break;
    case 0x0003:
      pdu = TESSEL_TRY(decode_system_parameters(body));
      break;
    default:
      // The types left here have a fixed size; the header decoder has already refused unknown
      // ones.
      pdu = TESSEL_TRY(decode_fixed(h.order_type, body));
      break;
  }
  if (!body.is_empty()) return bad("RailPdu::decode", "orderLength", "trailing bytes after RAIL PDU body");
  return pdu;
}

// Limits and room are checked before the first byte is written, so a refused order writes nothing.
EncodeResult<void> RailPdu::encode(WriteCursor& c) const {
  TESSEL_TRY(validate());
  const std::size_t total = RailPduHeader::kSize + body_size();
  if (c.remaining() < total) return bad<EncodeError>("RailPdu::encode", "RAIL PDU", "not enough bytes");
  // validate() has held the total to the 16-bit limit, so the cast loses nothing.
  TESSEL_TRY(RailPduHeader{order_type(), static_cast<std::uint16_t>(total)}.encode(c));
  // Each handler writes its fields in the order the decoder reads them and must produce exactly
  // body_size() bytes, since the length is already in the header. The handlers have no way to
  // return an error.
  std::visit(core::Overloaded{
                 [&](const HandshakePdu& p) { c.write_u32(p.build_number); },
                 [&](const ClientStatusPdu& p) { c.write_u32(p.flags); },
                 [&](const HandshakeExPdu& p) {
                   c.write_u32(p.build_number);
                   c.write_u32(p.flags);
                 },
                 [&](const ExecutePdu& p) {
                   c.write_u16(p.flags);
                   // All three lengths go first, then the texts without terminators. The casts
                   // fit, since the texts are part of an order already within the limit.
                   c.write_u16(static_cast<std::uint16_t>(utf16_byte_len(p.executable)));
                   c.write_u16(static_cast<std::uint16_t>(utf16_byte_len(p.working_directory)));
                   c.write_u16(static_cast<std::uint16_t>(utf16_byte_len(p.arguments)));
                   write_utf16(c, p.executable);
                   write_utf16(c, p.working_directory);
                   write_utf16(c, p.arguments);
                 },
                 [&](const ExecuteResultPdu& p) {
                   c.write_u16(p.flags);
                   c.write_u16(static_cast<std::uint16_t>(p.result));
                   c.write_u32(p.raw_result);
                   // The padding that decode_execute_result skips.
                   c.write_u16(0);
                   c.write_u16(static_cast<std::uint16_t>(utf16_byte_len(p.executable)));
                   write_utf16(c, p.executable);
                 },
                 [&](const ClientSystemParameter& p) { p.encode_body(c); },
                 [&](const ServerSystemParametersPdu& p) {
                   c.write_u32(static_cast<std::uint32_t>(p.parameter));
                   c.write_u8(p.enabled ? 1 : 0);
                 },
                 [&](const ActivatePdu& p) {
                   c.write_u32(p.window_id);
                   c.write_u8(p.enabled ? 1 : 0);
                 },
                 [&](const SystemMenuPdu& p) {
                   c.write_u32(p.window_id);
                   c.write_i16(p.left);
                   c.write_i16(p.top);
                 },
                 [&](const SystemCommandPdu& p) {
                   c.write_u32(p.window_id);
                   c.write_u16(static_cast<std::uint16_t>(p.command));
                 },
                 [&](const NotifyEventPdu& p) {
                   c.write_u32(p.window_id);
                   c.write_u32(p.notify_icon_id);
                   c.write_u32(static_cast<std::uint32_t>(p.message));
                 },
                 [&](const GetApplicationIdRequestPdu& p) { c.write_u32(p.window_id); },
                 [&](const MinMaxInfoPdu& p) {
                   c.write_u32(p.window_id);
                   for (std::uint16_t v : {p.max_width, p.max_height, p.max_pos_x, p.max_pos_y, p.min_track_width,
                                           p.min_track_height, p.max_track_width, p.max_track_height})
                     c.write_u16(v);
                 },
                 [&](const LocalMoveSizePdu& p) {
                   c.write_u32(p.window_id);
                   c.write_u16(p.is_move_size_start ? 1 : 0);
                   c.write_u16(p.move_size_type);
                   c.write_i16(p.pos_x);
                   c.write_i16(p.pos_y);
                 },
                 [&](const WindowMovePdu& p) {
                   c.write_u32(p.window_id);
                   p.rect.encode(c);
                 },
                 [&](const SnapArrangePdu& p) {
                   c.write_u32(p.window_id);
                   p.rect.encode(c);
                 },
                 [&](const GetApplicationIdResponsePdu& p) {
                   c.write_u32(p.window_id);
                   write_fixed_utf16(c, p.application_id);
                 },
                 [&](const GetApplicationIdResponseExPdu& p) {
                   c.write_u32(p.window_id);
                   // Fills the whole field whatever the text length, so the process id that
                   // follows sits at a fixed offset.
                   write_fixed_utf16(c, p.application_id);
                   c.write_u32(p.process_id);
                   write_fixed_utf16(c, p.process_image_name);
                 },
                 [&](const LanguageBarInfoPdu& p) { c.write_u32(p.status); },
                 [&](const LanguageImeInfoPdu& p) {
                   c.write_u32(p.profile_type);
                   c.write_u16(p.language_id);
                   c.write_array(p.language_profile_clsid);
                   c.write_array(p.profile_guid);
                   c.write_u32(p.keyboard_layout);
                 },
                 [&](const CompartmentInfoPdu& p) {
                   c.write_u32(static_cast<std::uint32_t>(p.ime_state));
                   c.write_u32(p.ime_conversion_mode);
                   c.write_u32(p.ime_sentence_mode);
                   c.write_u32(static_cast<std::uint32_t>(p.kana_mode));
                 },
                 [&](const ZOrderSyncPdu& p) { c.write_u32(p.window_id_marker); },
                 [&](const CloakPdu& p) {
                   c.write_u32(p.window_id);
                   c.write_u8(p.cloaked ? 1 : 0);
                 },
                 [&](const PowerDisplayRequestPdu& p) { c.write_u32(p.active ? 1 : 0); },
                 [&](const TaskbarInfoPdu& p) {
                   c.write_u32(p.taskbar_message);
                   c.write_u32(p.window_id_tab);
                   c.write_u32(p.body);
                 },
                 [&](const TextScaleInfoPdu& p) { c.write_u32(p.text_scale_factor); },
                 [&](const CaretBlinkInfoPdu& p) { c.write_u32(p.caret_blink_rate); },
             },
             value);
  return {};
}

}  // namespace tessel::rail
