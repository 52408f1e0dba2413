// Touch and pen input: the integer forms at their limits, the PDU bytes, the error texts and the
// client's state table, driven through the "drdynvc" handler.
#include <gtest/gtest.h>

#include "tessel/dvc/client.hpp"
#include "tessel/dvc/test_support.hpp"
#include "tessel/rdpei/client.hpp"

namespace tessel::rdpei {
namespace {

using namespace dvc::testing;

// For values that must encode: value() throws on an error and so fails the test. Tests of encode
// errors call core::encode_vec themselves.
template <class T>
V enc(T v) {
  return core::encode_vec(v).value();
}

// Hands back the whole result so that a test can look at the error as well. Bytes left over after
// the decode go unnoticed here; a test that cares about them keeps its own cursor.
template <class T>
core::DecodeResult<T> dec(const V& bytes) {
  core::ReadCursor c(bytes);
  return T::decode(c);
}

// The rows sit on both sides of the points where a form grows by a byte, plus its extreme values.
// The signed forms and FourByteUnsigned are checked in both directions, so the encoder and decoder
// cannot drift apart together unseen.
TEST(RdpeiVarint, ShortestFormsAtTheLimitsAndRangeErrors) {
  struct Case {
    std::int64_t value;
    V bytes;
  };
  for (const auto& [v, bytes] : std::vector<Case>{{0, {0x00}},
                                                  {-1, {0x41}},
                                                  {63, {0x3F}},
                                                  {-63, {0x7F}},
                                                  {64, {0x80, 0x40}},
                                                  {-64, {0xC0, 0x40}},
                                                  {16383, {0xBF, 0xFF}},
                                                  {-16383, {0xFF, 0xFF}}}) {
    // One byte holds six value bits, so 63 is the last short value. -64 becomes 0xC0 0x40: count
    // bit 0x80, sign bit 0x40 and no value bits in the first byte, then the magnitude 64.
    EXPECT_EQ(enc(TwoByteSigned::make(static_cast<std::int16_t>(v)).value()), bytes) << v;
    EXPECT_EQ(dec<TwoByteSigned>(bytes)->value, v) << v;
  }
  // Five value bits in the first byte put the steps at 2^5 = 32, 2^13 = 8192 and 2^21 = 0x200000.
  for (const auto& [v, bytes] : std::vector<Case>{{31, {0x1F}},
                                                  {-31, {0x3F}},
                                                  {32, {0x40, 0x20}},
                                                  {-32, {0x60, 0x20}},
                                                  {8192, {0x80, 0x20, 0x00}},
                                                  {0x200000, {0xC0, 0x20, 0, 0}},
                                                  {0x1FFFFFFF, {0xDF, 0xFF, 0xFF, 0xFF}},
                                                  {-0x1FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}}) {
    EXPECT_EQ(enc(FourByteSigned::make(static_cast<std::int32_t>(v)).value()), bytes) << v;
    EXPECT_EQ(dec<FourByteSigned>(bytes)->value, v) << v;
  }
  // Without a sign bit the first byte holds six value bits, which moves the steps to 2^6, 2^14 and
  // 2^22.
  for (const auto& [v, bytes] : std::vector<Case>{{63, {0x3F}},
                                                  {64, {0x40, 0x40}},
                                                  {0x3FFF, {0x7F, 0xFF}},
                                                  {0x4000, {0x80, 0x40, 0x00}},
                                                  {0x400000, {0xC0, 0x40, 0, 0}},
                                                  {0x3FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}}) {
    EXPECT_EQ(enc(FourByteUnsigned::make(static_cast<std::uint32_t>(v)).value()), bytes) << v;
    // The cast keeps both sides unsigned, as Case stores its values as signed 64-bit integers.
    EXPECT_EQ(dec<FourByteUnsigned>(bytes)->value, static_cast<std::uint32_t>(v)) << v;
  }
  for (const auto& [v, bytes] : std::vector<Case>{{127, {0x7F}}, {128, {0x80, 0x80}}, {32767, {0xFF, 0xFF}}})
    EXPECT_EQ(enc(TwoByteUnsigned::make(static_cast<std::uint16_t>(v)).value()), bytes) << v;
  // Built directly, without make, so the range check that runs is the one inside encode. 31 fills
  // the five value bits; 32 needs a second byte, with count 1 giving 0x20 in the first.
  EXPECT_EQ(enc(EightByteUnsigned{31}), V{0x1F});
  EXPECT_EQ(enc(EightByteUnsigned{32}), (V{0x20, 0x20}));
  EXPECT_EQ(enc(EightByteUnsigned{0x2000}), (V{0x40, 0x20, 0x00}));
  // The largest value sets each bit: count 7 gives 0xE0, the top five value bits add 0x1F, and
  // seven bytes of 0xFF follow. The parentheses matter, since braces would make a vector of the
  // two bytes 8 and 0xFF.
  EXPECT_EQ(enc(EightByteUnsigned{0x1FFFFFFFFFFFFFFF}), V(8, 0xFF));

  // These are the first values past the limits: 0x3FFF + 1, 0x7FFF + 1 and 0x3FFFFFFF + 1.
  EXPECT_EQ(what(TwoByteSigned::make(16384).error()), "TWO_BYTE_SIGNED_INTEGER: value out of range");
  EXPECT_EQ(what(TwoByteUnsigned::make(32768).error()), "TWO_BYTE_UNSIGNED_INTEGER: value out of range");
  EXPECT_EQ(what(FourByteUnsigned::make(0x40000000).error()), "FOUR_BYTE_UNSIGNED_INTEGER: value out of range");

  // Longer forms and a negative zero decode; a short form reports what it announced.
  EXPECT_EQ(dec<TwoByteSigned>({0x40})->value, 0);
  // 0x80 announces two more bytes for a 5 that the encoder would send as the single byte 0x05.
  EXPECT_EQ(dec<FourByteUnsigned>({0x80, 0x00, 0x05})->value, 5u);
  // 0xC0 announces three bytes and two follow. The first byte is not part of either number in the
  // text.
  EXPECT_EQ(what(dec<FourByteUnsigned>({0xC0, 0x01, 0x02}).error()), "not enough bytes (received 2, expected 3)");
  EXPECT_EQ(what(dec<TwoByteUnsigned>({0x80}).error()), "not enough bytes (received 0, expected 1)");
}

// One frame with one contact at (100, 200) and no optional field set, the base that later tests
// alter. It encodes to 17 bytes, a size the tests below rely on.
TouchEventPdu one_touch() {
  TouchContact c;
  c.x = 100;
  c.y = 200;
  c.contact_flags = ContactFlags::DOWN | ContactFlags::IN_RANGE | ContactFlags::IN_CONTACT;
  return TouchEventPdu{0, {TouchFrame{0, {c}}}};
}

TEST(RdpeiPdu, WireBytesAndRoundTrips) {
  // The length 0x11 includes the six-byte header: 6 + 11 = 17. The coordinate 100 does not fit in
  // five value bits, so it goes out as 0x40 0x64.
  EXPECT_EQ(enc(RdpeiPdu{one_touch()}),
            (V{0x03, 0, 0x11, 0, 0, 0, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x40, 0x64, 0x40, 0xC8, 0x19}));
  // After the header come four bytes of flags, the version with its low half first (0, 0, 0x02,
  // 0), and 10 as two bytes: 6 + 4 + 4 + 2 = 0x10.
  EXPECT_EQ(enc(RdpeiPdu{CsReadyPdu{{}, RdpInputProtocolVersion::V200, 10}}),
            (V{0x02, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x0A, 0}));
  const V sc{0x01, 0, 0x0A, 0, 0, 0, 0, 0, 0x02, 0};
  EXPECT_EQ(enc(RdpeiPdu{ScReadyPdu{RdpInputProtocolVersion::V200, std::nullopt}}), sc);
  // The optional features field adds four bytes, so the length is 0x0E here against 0x0A in the
  // PDU above, which lacks it.
  const auto with_features = dec<RdpeiPdu>({0x01, 0, 0x0E, 0, 0, 0, 0, 0, 0x02, 0, 0x03, 0, 0, 0});
  EXPECT_EQ(*with_features,
            (RdpeiPdu{ScReadyPdu{RdpInputProtocolVersion::V200, ScReadyFeatures::MULTIPEN_INJECTION_SUPPORTED}}));
  EXPECT_EQ(enc(RdpeiPdu{RdpeiPdu::SuspendInput{}}), (V{0x04, 0, 0x06, 0, 0, 0}));
  EXPECT_EQ(enc(RdpeiPdu{RdpeiPdu::DismissHoveringTouchContact{5}}), (V{0x06, 0, 0x07, 0, 0, 0, 0x05}));

  // A suspend PDU leaves what follows it in the cursor.
  const V suspend_and_more{0x04, 0, 0x06, 0, 0, 0, 0xAA, 0xBB};
  core::ReadCursor cursor(suspend_and_more);
  EXPECT_EQ(RdpeiPdu::decode(cursor).value(), RdpeiPdu{RdpeiPdu::SuspendInput{}});
  EXPECT_EQ(cursor.remaining(), 2u);

  // A pen contact with every optional field comes back as it went.
  PenContact pen;
  pen.device_id = 2;
  // The flags must name just the fields given a value below, since a flagged field without a value
  // fails to encode.
  pen.fields_present = PenContactFields::PEN_FLAGS | PenContactFields::PRESSURE | PenContactFields::ROTATION |
                       PenContactFields::TILT_X | PenContactFields::TILT_Y;
  pen.x = -5000;
  pen.y = 70000;
  pen.contact_flags = ContactFlags::UPDATE | ContactFlags::IN_RANGE;
  pen.pen_flags = PenFlags::BARREL_PRESSED | PenFlags::INVERTED;
  pen.pressure = 1024;
  pen.rotation = 359;
  pen.tilt_x = -90;
  pen.tilt_y = 45;
  // The second frame has no contacts and a number wider than 32 bits, so an empty frame and a long
  // integer take part in the round trip.
  const RdpeiPdu pen_pdu{PenEventPdu{12345, {PenFrame{7, {pen}}, PenFrame{0x123456789, {}}}}};
  const V pen_bytes = enc(pen_pdu);
  // size() must predict what encode writes, because buffers and the length field depend on it.
  EXPECT_EQ(pen_bytes.size(), pen_pdu.size());
  EXPECT_EQ(dec<RdpeiPdu>(pen_bytes).value(), pen_pdu);

  // A touch contact with its rectangle, orientation and pressure too.
  TouchEventPdu touch = one_touch();
  // A reference into the PDU, so the assignments below change touch itself.
  TouchContact& c = touch.frames[0].contacts[0];
  c.fields_present = TouchContactFields::CONTACT_RECT | TouchContactFields::ORIENTATION | TouchContactFields::PRESSURE;
  // Negative edges and one above 255 cover the sign bit and a second byte in the rectangle's
  // integers.
  c.contact_rect_left = -3;
  c.contact_rect_top = -4;
  c.contact_rect_right = 300;
  c.contact_rect_bottom = 4;
  c.orientation = 90;
  c.pressure = 512;
  EXPECT_EQ(dec<RdpeiPdu>(enc(RdpeiPdu{touch})).value(), RdpeiPdu{touch});
}

TEST(RdpeiPdu, DecodeErrors) {
  struct Case {
    V bytes;
    std::string error;
  };
  // The first three rows break a single header or version field; the next two cut the input short.
  // In the row with length 0x0A, 8 bytes are present and the error counts the header on both
  // sides: received 8, expected 10.
  for (const auto& [bytes, error] : std::vector<Case>{
           {{0x07, 0, 0x06, 0, 0, 0}, "eventId: unknown RDPINPUT event id"},
           {{0x01, 0, 0x05, 0, 0, 0}, "pduLength: less than header size"},
           {{0x01, 0, 0x0A, 0, 0, 0, 0x01, 0, 0x02, 0}, "protocolVersion: unknown RDPINPUT protocol version"},
           {{0x01, 0, 0x0A, 0, 0, 0, 0, 0}, "not enough bytes (received 8, expected 10)"},
           {{0x01, 0, 0}, "not enough bytes (received 3, expected 6)"},
           // A touch PDU announcing 2 frames of 0x7FFF contacts, cut short: fails on the missing
           // bytes without reserving room for what was announced.
           {{0x03, 0, 0x0B, 0, 0, 0, 0x00, 0x02, 0xFF, 0xFF, 0x00}, "not enough bytes (received 0, expected 1)"},
       })
    EXPECT_EQ(what(dec<RdpeiPdu>(bytes).error()), error);
  // A decoder for one PDU refuses the id of another even though the header itself is valid.
  // HeaderOnlyPdu covers two ids, so its error names both.
  EXPECT_EQ(what(dec<ScReadyPdu>({0x02, 0, 0x10, 0, 0, 0}).error()), "eventId: expected EVENTID_SC_READY");
  EXPECT_EQ(what(dec<HeaderOnlyPdu>({0x01, 0, 0x06, 0, 0, 0}).error()),
            "eventId: expected EVENTID_SUSPEND_INPUT or EVENTID_RESUME_INPUT");
}

// The description of an error of kind Other.
std::string other(const core::EncodeError& e) {
  // get yields null when the error is of another kind. The full text is returned then, so that a
  // failed comparison shows what really happened.
  const auto* o = e.kind().get<core::Other>();
  return o != nullptr ? o->description : e.to_string();
}

TEST(RdpeiPdu, EncodeErrors) {
  // A flagged field without its value, a rectangle part missing, a value outside its form.
  TouchEventPdu touch = one_touch();
  // The bit is set but orientation was given no value, and encoding stops instead of sending a
  // default.
  touch.frames[0].contacts[0].fields_present = TouchContactFields::ORIENTATION;
  EXPECT_EQ(what(core::encode_vec(touch).error()), "orientation: missing");
  touch.frames[0].contacts[0].fields_present = TouchContactFields::CONTACT_RECT;
  // With left present, the next missing part is top, and the error names that one.
  touch.frames[0].contacts[0].contact_rect_left = 1;
  EXPECT_EQ(what(core::encode_vec(touch).error()), "contactRectTop: missing");
  // A value whose bit is clear is neither counted nor sent.
  touch.frames[0].contacts[0].fields_present = {};
  // contact_rect_left is still set from above as well, yet the size stays at the 17 bytes of a
  // plain one_touch.
  touch.frames[0].contacts[0].orientation = 7;
  EXPECT_EQ(enc(touch).size(), 17u);

  PenContact pen;
  pen.fields_present = PenContactFields::TILT_X;
  // 20000 is above the two-byte signed limit of 16383.
  pen.tilt_x = 20000;
  auto bad_tilt = core::encode_vec(PenEventPdu{0, {PenFrame{0, {pen}}}});
  ASSERT_FALSE(bad_tilt);
  // The outer error names the field and the integer form's own error is its source. Both are
  // checked, because the field name alone would not tell why the value was refused.
  EXPECT_EQ(other(bad_tilt.error()), "tiltX");
  ASSERT_NE(bad_tilt.error().source(), nullptr);
  EXPECT_NE(error::report(bad_tilt.error()).find("TWO_BYTE_SIGNED_INTEGER"), std::string::npos);

  // 0x40000000 is one past the four-byte unsigned limit, and 0x8000 frames are one past the
  // two-byte limit of 0x7FFF. 0x10000 frames no longer fit in 16 bits and get a different error.
  EXPECT_EQ(other(core::encode_vec(TouchEventPdu{0x40000000, {}}).error()), "encodeTime");
  EXPECT_EQ(other(core::encode_vec(TouchEventPdu{0, std::vector<TouchFrame>(0x8000)}).error()), "frameCount");
  EXPECT_EQ(what(core::encode_vec(TouchEventPdu{0, std::vector<TouchFrame>(0x10000)}).error()),
            "frameCount: too many elements");
}

// ---- the client, through the "drdynvc" handler ----

const V kCreate = cat({0x10, 0x03}, V{'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't', ':', ':', 'W', 'i', 'n', 'd', 'o',
                                      'w', 's', ':', ':', 'R', 'D', 'S', ':', ':', 'I', 'n', 'p', 'u', 't', 0});

// Wraps a payload as data for channel 3, the id that kCreate opens.
V data(const V& payload) { return cat({0x30, 0x03}, payload); }

// Owns the handler with one RdpeiClient in it. The constructor opens the channel, so a test starts
// on an open channel where SC_READY has not arrived yet.
struct Harness {
  dvc::DrdynvcClient host = dvc::DrdynvcClient().with_dynamic_channel(std::make_unique<RdpeiClient>());
  Harness() { EXPECT_TRUE(host.process(kCreate)); }
  // The handler keeps ownership of the client. The lookup is dereferenced unchecked, which relies
  // on the constructor having opened the channel.
  RdpeiClient& client() { return *host.dynamic_channels().get_by_type<RdpeiClient>()->first; }
  std::vector<V> send(const V& payload) {
    auto out = host.process(data(payload));
    // The streamed text is evaluated on failure alone, so error() is not called on a result that
    // holds a value.
    EXPECT_TRUE(out) << error::report(out.error());
    return out ? wire(*out) : std::vector<V>{};
  }
  // Which of touch, pen and dismiss hovering the client encodes now ("ok" or the error text).
  std::vector<std::string> allowed() {
    // The encoded messages are dropped and just the outcome is kept. Tests index the list: 0 is
    // touch, 1 is pen, 2 is dismiss hovering.
    auto text = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
    return {text(client().encode_touch_event(3, one_touch())), text(client().encode_pen_event(3, PenEventPdu{0, {}})),
            text(client().encode_dismiss_hovering(3, 1))};
  }
};

// The minor number comes first on the wire: sc_ready(3, 0) ends in 0, 0, 3, 0.
V sc_ready(std::uint8_t major, std::uint8_t minor) { return {0x01, 0, 0x0A, 0, 0, 0, minor, 0, major, 0}; }
const V kSuspend{0x04, 0, 0x06, 0, 0, 0};
const V kResume{0x05, 0, 0x06, 0, 0, 0};

// Walks one client through its states in order, so later checks depend on the messages sent before
// them: not ready, suspended early, ready, suspended, resumed, ready again with a lower version,
// then a bad PDU.
TEST(RdpeiClient, AnswersScReadyAndFollowsSuspendAndResume) {
  Harness h;
  EXPECT_EQ(h.allowed(),
            (std::vector<std::string>{"[RdpeiClient] other (rdpei channel is not ready)",
                                      "[RdpeiClient] other (rdpei channel is not ready)",
                                      "[RdpeiClient::encode_dismiss_hovering] other (rdpei channel is not ready)"}));
  // Suspended before ready: SC_READY lifts it.
  EXPECT_TRUE(h.send(kSuspend).empty());
  EXPECT_TRUE(h.client().suspended());
  const V cs_ready_v200{0x02, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x0A, 0};
  // The server offers version 3.0 with features, and the client answers with V200, its own highest
  // version.
  EXPECT_EQ(h.send(cat(V{0x01, 0, 0x0E, 0, 0, 0, 0, 0, 0x03, 0}, V{1, 0, 0, 0})),
            std::vector<V>{cat({0x30, 0x03}, cs_ready_v200)});
  EXPECT_EQ(h.client().negotiated_version(), RdpInputProtocolVersion::V200);
  EXPECT_EQ(h.allowed(), (std::vector<std::string>{"ok", "ok", "ok"}));
  const auto touch = h.client().encode_touch_event(3, one_touch()).value();
  ASSERT_EQ(wire(touch).size(), 1u);
  // Two bytes of channel prefix and the 17 bytes of one_touch.
  EXPECT_EQ(wire(touch)[0].size(), 2u + 17u);

  EXPECT_TRUE(h.send(kSuspend).empty());
  EXPECT_EQ(h.allowed()[0], "[RdpeiClient] other (rdpei input is suspended)");
  EXPECT_EQ(h.allowed()[1], "[RdpeiClient] other (rdpei input is suspended)");
  // Suspending blocks touch and pen but still lets dismiss hovering through.
  EXPECT_EQ(h.allowed()[2], "ok");
  EXPECT_TRUE(h.send(kResume).empty());
  EXPECT_EQ(h.allowed(), (std::vector<std::string>{"ok", "ok", "ok"}));

  // A repeated SC_READY is answered again; a V101 server refuses pen.
  const auto again = h.send(sc_ready(1, 1));
  ASSERT_EQ(again.size(), 1u);
  // Skips the 2-byte channel prefix, then the 6-byte header and 4 bytes of flags, to reach the
  // version: 1, 0, 1, 0 is V101.
  EXPECT_EQ(V(again[0].begin() + 2 + 10, again[0].begin() + 2 + 14), (V{0x01, 0, 0x01, 0}));
  EXPECT_EQ(h.allowed()[0], "ok");
  EXPECT_EQ(h.allowed()[1],
            "[RdpeiClient::encode_pen_event] other (pen frames not allowed for negotiated protocol version)");

  // A client-to-server PDU from the server fails and changes nothing.
  auto bad = h.host.process(data(enc(RdpeiPdu{one_touch()})));
  ASSERT_FALSE(bad);
  // Searches the whole report because the handler may wrap the client's error in its own.
  EXPECT_NE(error::report(bad.error()).find("received unexpected client-to-server RDPEI PDU from server"),
            std::string::npos);
  // Still V101 from the second SC_READY, so the refused PDU did not disturb the negotiated state.
  EXPECT_EQ(h.client().negotiated_version(), RdpInputProtocolVersion::V101);
}

// Drives the client directly, without the channel handler. The version sent is the lower of the
// server's and the client's V200, so 3.0 is answered with V200. The requested flag goes out as 2
// for V101 and V200 but is left out for V100.
TEST(RdpeiClient, VersionTableAndTimestampFlag) {
  struct Case {
    V sc;
    RdpInputProtocolVersion sent;
    std::uint32_t flags;
  };
  for (const auto& [sc, sent, flags] : std::vector<Case>{{sc_ready(1, 0), RdpInputProtocolVersion::V100, 0},
                                                         {sc_ready(1, 1), RdpInputProtocolVersion::V101, 2},
                                                         {sc_ready(3, 0), RdpInputProtocolVersion::V200, 2}}) {
    RdpeiClient client(RdpInputProtocolVersion::V200, CsReadyFlags::DISABLE_TIMESTAMP_INJECTION, 10);
    auto out = client.process(1, sc);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    // The buffer is exactly size() bytes long, so a size that is too small shows up as a failed
    // encode.
    V bytes((*out)[0]->size());
    core::WriteCursor c(bytes);
    ASSERT_TRUE((*out)[0]->encode(c));
    const auto cs = dec<CsReadyPdu>(bytes).value();
    EXPECT_EQ(cs.protocol_version, sent);
    EXPECT_EQ(cs.flags.bits, flags);
    EXPECT_EQ(client.negotiated_version(), sent);
  }
}

}  // namespace
}  // namespace tessel::rdpei
