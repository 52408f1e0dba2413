/*
 * Checks the rail orders from both ends: records are encoded and decoded back, and hand-built
 * bytes are decoded to see which are refused and with what words. The small builders wrap a body
 * in an order header or a parameter code, so a row states only the bytes that matter. The error
 * helpers pull field and reason out of a failure, and the tables compare those texts exactly,
 * which makes the wording part of what is tested. One list of sample records feeds both the
 * round-trip test and the truncation and mutation test.
 */
#include "tessel/rail/pdu.hpp"

#include <gtest/gtest.h>

#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"

namespace tessel::rail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = ClientSystemParameter::Kind;

// An error of another kind yields a fixed text instead of a null dereference, so a comparison
// fails with something readable.
std::string reason_of(const core::DecodeError& e) {
  const auto* f = e.kind().get<core::InvalidField>();
  return f ? f->reason : "(not an invalid field)";
}
std::string reason_of(const core::EncodeError& e) {
  const auto* f = e.kind().get<core::InvalidField>();
  return f ? f->reason : "(not an invalid field)";
}
// Falls back to an empty field name when the error is not an invalid field.
std::string field_of(const core::DecodeError& e) {
  const auto* f = e.kind().get<core::InvalidField>();
  return f ? f->field : "";
}

DecodeResult<RailPdu> decode_bytes(const Bytes& b) { return core::decode<RailPdu>(b); }

// An order of the given type around a body.
Bytes order(std::uint16_t type, const Bytes& body) {
  Bytes out{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8)};
  // The length field counts the 4 header bytes as well as the body, low byte first: a 5-byte body
  // gives 09 00. Only 16 bits are written, so a body above 65531 bytes would get a wrapped length.
  const std::size_t len = 4 + body.size();
  out.push_back(static_cast<std::uint8_t>(len));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Puts the 32-bit parameter code, low byte first, before the value. sysparam(0x11, {1}) gives 03
// 00 09 00 11 00 00 00 01.
Bytes sysparam(std::uint32_t code, const Bytes& value) {
  Bytes body{static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
             static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 24)};
  body.insert(body.end(), value.begin(), value.end());
  return order(0x0003, body);
}

// Needs at least one sample for each alternative of the variant, because the round-trip test
// counts the distinct indexes. The client system parameters share one index, so their several
// samples count once there.
std::vector<RailPdu> every_variant() {
  AccentColor accent;
  accent.fields_valid_flags = 0x0BFF;
  accent.values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  accent.palette = {0xFF00FF00, 0x12345678};
  LanguageImeInfoPdu ime;
  ime.profile_type = 1;
  ime.language_id = 0x0409;
  // Nonzero GUID bytes go with profile type 1; with type 2 the decoder refuses them. Marking one
  // byte in each array, at different positions, makes a swap or a shift of the two show up in the
  // comparison.
  ime.language_profile_clsid[3] = 7;
  ime.profile_guid[15] = 9;
  ime.keyboard_layout = 0x04090409;
  // Several values sit on a limit, such as move size type 11, taskbar message 5 and text scale
  // 225. The texts include characters whose UTF-8 and UTF-16 sizes differ: the working directory
  // is 11 bytes in UTF-8 but 20 in UTF-16, and the emoji needs a surrogate pair.
  return {
      HandshakePdu{0x1DB0},
      ClientStatusPdu{0x284},
      HandshakeExPdu{0x1DB0, 0x7},
      ExecutePdu{0x6, "||notepad", "C:\\Users\\ö", "-x \"a b\" 😀"},
      ExecuteResultPdu{0x0, ExecuteResult::SessionLocked, 0xC0000022, "notepad.exe"},
      ClientSystemParameter{Kind::HighContrast, HighContrast{0x1F, "High Contrast #1"}},
      ClientSystemParameter{Kind::FilterKeys, FilterKeys{0x7F, 1, 2, 3, 4}},
      ClientSystemParameter{Kind::AccentColor, accent},
      ClientSystemParameter{Kind::ClosedCaption8, std::uint8_t{255}},
      ClientSystemParameter{Kind::AppsUseLightTheme, true},
      ClientSystemParameter{Kind::StickyKeys, std::uint32_t{0x80000001}},
      ClientSystemParameter{Kind::TaskbarPos, Rectangle{0, 1040, 1920, 1080}},
      ClientSystemParameter{Kind::DragFullWindows, true},
      ServerSystemParametersPdu{ServerSystemParameter::ScreenSaverSecure, true},
      ActivatePdu{42, true},
      SystemMenuPdu{42, -5, 300},
      SystemCommandPdu{42, SystemCommand::Restore},
      NotifyEventPdu{42, 3, NotifyEventMessage::BalloonUserClick},
      GetApplicationIdRequestPdu{42},
      MinMaxInfoPdu{42, 1, 2, 3, 4, 5, 6, 7, 8},
      LocalMoveSizePdu{42, true, 11, -1, 2},
      WindowMovePdu{42, {1, 2, 3, 4}},
      SnapArrangePdu{42, {5, 6, 7, 8}},
      GetApplicationIdResponsePdu{42, "Microsoft.Notepad"},
      GetApplicationIdResponseExPdu{42, "App", 1234, "C:\\notepad.exe"},
      LanguageBarInfoPdu{0x0081},
      ime,
      CompartmentInfoPdu{ImeState::Open, 0xFFB, 0x1F, KanaMode::On},
      ZOrderSyncPdu{42},
      CloakPdu{42, true},
      PowerDisplayRequestPdu{true},
      TaskbarInfoPdu{5, 1, 2},
      TextScaleInfoPdu{225},
      CaretBlinkInfoPdu{530},
  };
}

TEST(RailPdu, EveryVariantRoundTripsWithItsExactSize) {
  std::set<std::size_t> seen;
  for (const RailPdu& pdu : every_variant()) {
    SCOPED_TRACE(pdu.order_name());
    // Collects which alternative this sample holds, for the count after the loop.
    seen.insert(pdu.value.index());
    auto bytes = core::encode_vec(pdu);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    EXPECT_EQ(bytes->size(), pdu.size());
    // The 4 is the header, so size() and body_size() must agree with each other as well as with
    // the bytes written.
    EXPECT_EQ(bytes->size(), 4 + pdu.body_size());
    EXPECT_EQ((*bytes)[0] | ((*bytes)[1] << 8), pdu.order_type());
    EXPECT_EQ((*bytes)[2] | ((*bytes)[3] << 8), bytes->size());
    auto back = decode_bytes(*bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, pdu);
  }
  // Fails when an order is added to the variant without a sample in every_variant().
  EXPECT_EQ(seen.size(), std::variant_size_v<RailPdu::Variant>);
}

TEST(RailPdu, EveryClientSystemParameterKindRoundTrips) {
  // Casting the counter to a Kind works because the enumerators run from 0 without gaps;
  // kKindCount must grow with them.
  for (std::size_t k = 0; k < ClientSystemParameter::kKindCount; ++k) {
    const auto kind = static_cast<Kind>(k);
    ClientSystemParameter p{kind, false};
    // Stores the value in p before encoding, so the comparison after decoding is against the very
    // record that was sent.
    const auto bytes_of = [&](ClientSystemParameter::Value v) {
      p.value = std::move(v);
      return core::encode_vec(RailPdu(p));
    };
    // Fill each kind with a value of its own type: try the alternatives until one round-trips.
    bool ok = false;
    for (ClientSystemParameter::Value v :
         {ClientSystemParameter::Value(true), ClientSystemParameter::Value(std::uint8_t{9}),
          ClientSystemParameter::Value(std::uint32_t{3}), ClientSystemParameter::Value(Rectangle{1, 2, 3, 4}),
          ClientSystemParameter::Value(HighContrast{1, "x"}), ClientSystemParameter::Value(FilterKeys{1, 2, 3, 4, 5}),
          ClientSystemParameter::Value(AccentColor{1, {}, {7}})}) {
      auto bytes = bytes_of(v);
      // A value that the kind does not accept is passed over; one full round trip among the
      // candidates is enough for the kind.
      if (!bytes) continue;
      auto back = decode_bytes(*bytes);
      if (back && *back == RailPdu(p)) ok = true;
    }
    EXPECT_TRUE(ok) << "kind " << k;
  }
}

TEST(RailPdu, HeaderAndLengthErrors) {
  const Bytes handshake = {0x05, 0x00, 0x08, 0x00, 0xB0, 0x1D, 0x00, 0x00};
  auto ok = decode_bytes(handshake);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get<HandshakePdu>()->build_number, 0x1DB0u);

  // The rows also pin the order of checks: type 0x81 with length 0xFFFF and no body reports the
  // type, not the length. Lengths 9 and 3 fail for different reasons, one disagreeing with the 8
  // bytes present and the other falling below the 4-byte header. Execute result 4 is refused
  // because the enumeration skips from 3 to 5. The last row is profile type 2 with the first GUID
  // byte set to 1.
  struct Row {
    Bytes bytes;
    const char* reason;
  } rows[] = {
      {{0x05, 0x00, 0x09, 0x00, 0xB0, 0x1D, 0x00, 0x00}, "RAIL PDU length does not match the payload size"},
      {{0x05, 0x00, 0x03, 0x00, 0xB0, 0x1D, 0x00, 0x00}, "RAIL PDU length is smaller than its header"},
      {{0x07, 0x00, 0x08, 0x00, 0, 0, 0, 0}, "unknown RAIL order type"},
      {{0x07, 0x00}, "not enough bytes"},
      {{0x81, 0x00, 0xFF, 0xFF}, "unknown RAIL order type"},
      {order(0x0002, {1, 0, 0, 0, 1, 0}), "unexpected body length"},
      {order(0x0015, {1, 0, 0, 0, 2}), "must be zero or one"},
      {order(0x0016, {2, 0, 0, 0}), "must be zero or one"},
      {order(0x0019, {99, 0, 0, 0}), "must be between 100 and 225"},
      {order(0x0019, {226, 0, 0, 0}), "must be between 100 and 225"},
      {order(0x000D, {0x01, 0x10, 0, 0}), "contains undefined flag bits"},
      {order(0x000D, {0x03, 0, 0, 0}), "language bar primary state flags are mutually exclusive"},
      {order(0x0004, {1, 0, 0, 0, 0x00, 0xF2}), "unknown system command"},
      {order(0x0080, {0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 'a', 0}), "unknown execute result"},
      {order(0x0011, {2, 0, 0, 0, 9, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "keyboard layouts require null language profile GUIDs"},
  };
  for (const auto& row : rows) {
    auto r = decode_bytes(row.bytes);
    ASSERT_FALSE(r) << row.reason;
    EXPECT_EQ(reason_of(r.error()), row.reason);
  }
  // A byte of 2 reads as true in this order, while order 0x0015 refuses the same body in the table
  // above.
  auto activate = decode_bytes(order(0x0002, {1, 0, 0, 0, 2}));
  ASSERT_TRUE(activate);
  EXPECT_TRUE(activate->get<ActivatePdu>()->enabled);
  // A length error names the order itself as the field, since no single member is at fault.
  EXPECT_EQ(field_of(decode_bytes(order(0x0002, {1, 0, 0, 0, 1, 0})).error()), "TS_RAIL_ORDER_ACTIVATE");
  // The same body with result 4 is refused above; 7 is a known value.
  auto locked = decode_bytes(order(0x0080, {0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 2, 0, 'a', 0}));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->get<ExecuteResultPdu>()->result, ExecuteResult::SessionLocked);
}

// Builds the 8 fixed bytes (flags, then the byte lengths of executable, working directory and
// arguments) and the text behind them, with the directory left empty. Lengths are in bytes, so
// text is added as half as many two-byte units. Lengths 3 and 1 still give 4 text bytes, so the
// body adds up and the odd length is what fails. An odd sum would leave the body one byte short.
Bytes execute_body(std::uint16_t flags, std::size_t exe, std::size_t args) {
  Bytes b{static_cast<std::uint8_t>(flags),
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(exe),
          static_cast<std::uint8_t>(exe >> 8),
          0,
          0,
          static_cast<std::uint8_t>(args),
          static_cast<std::uint8_t>(args >> 8)};
  for (std::size_t i = 0; i < (exe + args) / 2; ++i) {
    b.push_back('a');
    b.push_back(0);
  }
  return b;
}

TEST(RailPdu, ExecuteFlagsAndTextBounds) {
  // Flag 0x2 needs 0x4 beside it, so 0x6 passes, and 0x20 lies outside the mask 0x1F. For
  // arguments, 16000 bytes is the last accepted length and 16002 the next even one. An empty
  // executable falls below its minimum.
  struct Row {
    std::uint16_t flags;
    std::size_t exe, args;
    const char* reason;  // nullptr: accepted
  } rows[] = {
      {0x2, 2, 0, "TRANSLATE_FILES requires FILE"},
      {0x6, 2, 0, nullptr},
      {0x20, 2, 0, "contains undefined flag bits"},
      {0x0, 0, 0, "UTF-16 byte length is outside the permitted range"},
      {0x0, 2, 16000, nullptr},
      {0x0, 2, 16002, "UTF-16 byte length is outside the permitted range"},
      {0x0, 3, 1, "UTF-16 byte length is not even"},
  };
  for (const auto& row : rows) {
    auto r = decode_bytes(order(0x0001, execute_body(row.flags, row.exe, row.args)));
    if (row.reason == nullptr) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(reason_of(r.error()), row.reason);
    }
  }
  // An embedded zero unit and an unpaired surrogate.
  Bytes nul = execute_body(0, 4, 0);
  // Offset 8 is the low byte of the first text unit. Its high byte is already 0, so clearing it
  // makes the unit U+0000.
  nul[8] = 0;
  EXPECT_EQ(reason_of(decode_bytes(order(0x0001, nul)).error()), "must not contain a null terminator");
  Bytes sur = execute_body(0, 2, 0);
  // Gives the unit 0xDC00, a low surrogate with no high surrogate before it.
  sur[8] = 0x00, sur[9] = 0xDC;
  EXPECT_EQ(reason_of(decode_bytes(order(0x0001, sur)).error()), "contains invalid UTF-16");
}

TEST(RailPdu, ValidationChecksSizeFirst) {
  // 60000 characters take 120000 bytes, over both the order limit and the 16000-byte argument
  // limit, so the reason shows which check runs first.
  const ExecutePdu huge{0, "a", "", std::string(60000, 'x')};
  const RailPdu pdu(huge);
  // The uncapped sum would be 4 + 8 + 2 + 120000 = 120014. A size of 65535 can therefore mean a
  // larger record, and validate() must decide.
  EXPECT_EQ(pdu.size(), 65535u);
  ASSERT_FALSE(pdu.validate());
  EXPECT_EQ(reason_of(pdu.validate().error()), "RAIL PDU is larger than 65535 bytes");
  EXPECT_FALSE(core::encode_vec(pdu));

  // 40000 bytes of arguments fit in an order but not in the argument bound, so the text check is
  // reached.
  const RailPdu big(ExecutePdu{0, "a", "", std::string(20000, 'x')});
  EXPECT_EQ(reason_of(big.validate().error()), "UTF-16 byte length is outside the permitted range");

  // These records are refused before any byte is written. Some reasons are worded differently from
  // the decoder's, as with the text scale. The 260-character application id needs 520 bytes, over
  // the 518 left beside the terminator. The string with an embedded zero gets an explicit length,
  // as the literal would otherwise end at "a".
  struct Row {
    RailPdu pdu;
    const char* reason;
  } rows[] = {
      {ClientStatusPdu{0x800}, "contains undefined flag bits"},
      {ExecutePdu{0x2, "a", "", ""}, "TRANSLATE_FILES requires FILE"},
      {ExecutePdu{0, std::string("a\0b", 3), "", ""}, "must not contain a null terminator"},
      {GetApplicationIdResponsePdu{1, std::string(260, 'x')}, "UTF-16 byte length is outside the permitted range"},
      {TextScaleInfoPdu{99}, "text scale factor must be between 100 and 225"},
      {LanguageBarInfoPdu{0x0180}, "language bar display flags are mutually exclusive"},
      {CompartmentInfoPdu{ImeState::Open, 0x4, 0, KanaMode::Off}, "contains undefined flag bits"},
      {ClientSystemParameter{Kind::CaretWidth, std::uint32_t{0}}, "caret width must be nonzero"},
      {ClientSystemParameter{Kind::StickyKeys, std::uint32_t{0x200}}, "contains undefined flag bits"},
  };
  for (const auto& row : rows) {
    auto v = row.pdu.validate();
    ASSERT_FALSE(v) << row.reason;
    EXPECT_EQ(reason_of(v.error()), row.reason);
  }
}

TEST(RailPdu, FixedTextField) {
  // 259 characters fill the field with the text and its terminator, no padding.
  const RailPdu full(GetApplicationIdResponsePdu{1, std::string(259, 'x')});
  auto bytes = core::encode_vec(full);
  ASSERT_TRUE(bytes);
  // The offset skips the order header and the window id. The text fills bytes 0 to 517 of the
  // field, so 518 starts the terminator, 517 is the high byte of the last character and 516 its
  // low byte.
  EXPECT_EQ((*bytes)[4 + 4 + 518], 0);
  EXPECT_EQ((*bytes)[4 + 4 + 517], 0);
  EXPECT_EQ((*bytes)[4 + 4 + 516], 'x');

  Bytes body(524, 0);
  body[0] = 1;
  // 524 bytes are the window id and the 520-byte field. Filled with 'y', the field has no zero
  // unit at all.
  for (std::size_t i = 4; i < 524; ++i) body[i] = 'y';
  EXPECT_EQ(reason_of(decode_bytes(order(0x000F, body)).error()), "fixed UTF-16 string is not null terminated");
  body[4] = 'a', body[5] = 0, body[6] = 0, body[7] = 0;  // "a", terminator, then garbage
  // Decoding stops at the first zero unit, so the leftover bytes are ignored and not required to
  // be zero.
  auto ok = decode_bytes(order(0x000F, body));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get<GetApplicationIdResponsePdu>()->application_id, "a");
}

TEST(RailSystemParameters, DecodeRows) {
  auto active = decode_bytes(sysparam(0x11, {1}));
  ASSERT_TRUE(active);
  EXPECT_EQ(*active->get<ServerSystemParametersPdu>(),
            (ServerSystemParametersPdu{ServerSystemParameter::ScreenSaverActive, true}));
  // One-byte booleans take any nonzero byte as true; the light theme value, four bytes wide, must
  // be exactly 0 or 1.
  auto drag = decode_bytes(sysparam(0x25, {7}));
  ASSERT_TRUE(drag);
  EXPECT_EQ(std::get<bool>(drag->get<ClientSystemParameter>()->value), true);
  // A closed caption keeps its whole byte, so 255 must come back as 255 and be written unchanged.
  auto cc = decode_bytes(sysparam(0xF006, {255}));
  ASSERT_TRUE(cc);
  EXPECT_EQ(std::get<std::uint8_t>(cc->get<ClientSystemParameter>()->value), 255);
  EXPECT_EQ(*core::encode_vec(*cc), sysparam(0xF006, {255}));
  // The length counts the terminator, so an empty scheme has length 2. Length 0 is refused in the
  // table below.
  auto empty_hc = decode_bytes(sysparam(0x43, {0, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(empty_hc);
  EXPECT_EQ(std::get<HighContrast>(empty_hc->get<ClientSystemParameter>()->value).color_scheme, "");
  // 52 bytes is the smallest accent body: 4 of flags, 11 values of 4 bytes, and a 4-byte palette
  // length, here 0.
  Bytes accent(52, 0);
  auto empty_accent = decode_bytes(sysparam(0xF00F, accent));
  ASSERT_TRUE(empty_accent);
  EXPECT_TRUE(std::get<AccentColor>(empty_accent->get<ClientSystemParameter>()->value).palette.empty());
  // The flags read 0x80000001; the top bit is accepted, while 0x200 is refused below.
  EXPECT_TRUE(decode_bytes(sysparam(0x3B, {1, 0, 0, 0x80})));

  Bytes accent6(52, 0);
  // Offset 48 holds the palette length. The body grows to 58 bytes so that 6 matches what remains,
  // and only the multiple-of-four rule is broken.
  accent6[48] = 6;
  accent6.resize(58);
  // Field names are compared too, because several rows share a reason. In the ColorScheme rows,
  // two zero units count as an embedded null, since only the last unit may be zero. A length of 9
  // is caught earlier, against the 2 bytes that remain. The last row has 2 of the 4 code bytes.
  struct Row {
    Bytes bytes;
    const char* field;
    const char* reason;
  } rows[] = {
      {sysparam(0x11, {1, 0}), "server system parameter", "unexpected body length"},
      {sysparam(0x1234, {0}), "SystemParam", "unknown client system parameter"},
      {sysparam(0x25, {1, 0}), "SPI_SETDRAGFULLWINDOWS", "unexpected body length"},
      {sysparam(0x2007, {0, 0, 0, 0}), "CaretWidth", "caret width must be nonzero"},
      {sysparam(0x3B, {0, 2, 0, 0}), "StickyKeys.Flags", "contains undefined flag bits"},
      {sysparam(0xF010, {2, 0, 0, 0}), "SystemUsesLightTheme", "must be zero or one"},
      {sysparam(0x43, {0, 0, 0, 0, 0, 0, 0, 0}), "ColorScheme", "null-terminated string is empty"},
      {sysparam(0x43, {0, 0, 0, 0, 2, 0, 0, 0, 'a', 0}), "ColorScheme", "string is not null terminated"},
      {sysparam(0x43, {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}), "ColorScheme", "string contains an embedded null"},
      {sysparam(0x43, {0x20, 0, 0, 0, 2, 0, 0, 0, 0, 0}), "HighContrast.Flags", "contains undefined flag bits"},
      {sysparam(0x43, {0, 0, 0, 0, 9, 0, 0, 0, 0, 0}), "ColorSchemeLength", "does not match the remaining body size"},
      {sysparam(0xF00F, accent6), "AccentPaletteLength",
       "must match the remaining body size and be a multiple of four"},
      {sysparam(0xF00F, Bytes(51, 0)), "TS_ACCENTCOLOR", "not enough bytes"},
      {order(0x0003, {0x11, 0}), "TS_RAIL_ORDER_SYSPARAM", "not enough bytes"},
  };
  for (const auto& row : rows) {
    auto r = decode_bytes(row.bytes);
    ASSERT_FALSE(r) << row.reason;
    EXPECT_EQ(field_of(r.error()), row.field);
    EXPECT_EQ(reason_of(r.error()), row.reason);
  }
}

TEST(RailSystemParameters, HighContrastAbcExactBytes) {
  // Length 24 is the header, code, flags and text length at 4 bytes each, plus 8 bytes of text:
  // three letters and the terminator.
  auto bytes = core::encode_vec(RailPdu(ClientSystemParameter{Kind::HighContrast, HighContrast{0x1, "abc"}}));
  ASSERT_TRUE(bytes);
  const Bytes expected = {0x03, 0x00, 0x18, 0x00,  // TS_RAIL_ORDER_SYSPARAM, 24 bytes
                          0x43, 0x00, 0x00, 0x00,  // TS_HIGHCONTRAST
                          0x01, 0x00, 0x00, 0x00,  // flags
                          0x08, 0x00, 0x00, 0x00,  // ColorSchemeLength
                          0x61, 0x00, 0x62, 0x00, 0x63, 0x00, 0x00, 0x00};
  EXPECT_EQ(*bytes, expected);
}

// Every truncation and every single-byte change of valid orders decodes or fails cleanly.
TEST(RailPdu, TruncatedAndMutatedOrdersRunClean) {
  for (const RailPdu& pdu : every_variant()) {
    const Bytes bytes = *core::encode_vec(pdu);
    // Stops before the full size, so each prefix is shorter than the length its header states and
    // must fail.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_FALSE(decode_bytes(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n))));
    }
    // Covers at most the first 64 bytes, so a long order costs no more than 192 decodes.
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 64); ++i) {
      for (std::uint8_t x : {0x01, 0x80, 0xFF}) {
        Bytes m = bytes;
        m[i] ^= x;
        // A changed order may still be valid, for instance with another window id, so neither
        // result is asserted. Re-encoding runs the encoder on records that the samples do not
        // contain.
        if (auto r = decode_bytes(m)) (void)core::encode_vec(*r);
      }
    }
  }
}

}  // namespace
}  // namespace tessel::rail
