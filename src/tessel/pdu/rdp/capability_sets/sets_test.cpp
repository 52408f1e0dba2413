// Bodies of the individual capability sets (everything but the bitmap codecs).
#include <gtest/gtest.h>

#include "tessel/core/core.hpp"
#include "tessel/pdu/rdp/capability_sets.hpp"
#include "tessel/pdu/rdp/capability_sets/test_hex.hpp"

namespace tessel::pdu::capability_sets {
namespace {

using core::InvalidField;
using testing::hex;
using V = std::vector<std::uint8_t>;

V zeros(std::size_t n) { return V(n, 0); }
// Joins the parts in order, so that long wire images can be written as a few meaningful bytes
// between runs of zeros.
V cat(std::initializer_list<V> parts) {
  V out;
  for (const V& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Decodes `wire`, compares with `expected`, and encodes back to `sent` (the same bytes unless a
// field is normalised on the way).
template <class T>
void check(const V& wire, const T& expected, const V& sent) {
  // Many calls share the assertions below, so the trace names the set that failed.
  SCOPED_TRACE(expected.debug());
  core::ReadCursor c(wire);
  auto decoded = T::decode(c);
  // A fatal failure leaves only this helper, before the result is dereferenced; the calling test
  // goes on with its next set.
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, expected) << decoded->debug();
  // Trailing pads must be consumed too, or a reader of the following set would start in the wrong
  // place.
  EXPECT_EQ(c.pos(), wire.size());
  // Encodes the decoded object, not the expected one, so the bytes depend on what decode really
  // kept.
  auto encoded = core::encode_vec(*decoded);
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  EXPECT_EQ(*encoded, sent);
}
template <class T>
void check(const V& wire, const T& expected) {
  // The common case, in which nothing is normalised and the input itself is the expected output.
  check(wire, expected, wire);
}

TEST(CapabilitySets, RoundTripsKeepEveryFieldAndUnknownBits) {
  // Numbers are little-endian: ff 7f is the unnamed minor platform 0x7FFF, and 15 84 is 0x8415
  // with an unnamed top bit.
  check(hex("04 00 ff 7f 00 02 00 00 00 00 15 84 00 00 00 00 00 00 01 00"),
        General{MajorPlatformType::UNIX, MinorPlatformType{0x7FFF}, 0x0200, GeneralExtraFlags(0x8415), true, false});
  check(hex("10 00 01 00 01 00 01 00 00 05 c0 03 00 00 01 00 01 00 00 1a 01 00 00 00"),
        Bitmap{16, 1280, 960, true, BitmapDrawingFlags(0x1A)});
  Order order{OrderFlags(0x00AA), {}, OrderSupportExFlags(0x0006), 230400, 1252};
  // Marking the first and last support bytes, at offsets 32 and 63, exposes an array that is
  // shifted or cut short.
  order.order_support[0] = 1;
  order.order_support[31] = 0xFF;
  check(cat({zeros(20), hex("01 00 14 00 00 00 01 00 00 00 aa 00 01"), zeros(30),
             hex("ff 00 00 06 00 00 00 00 00 00 84 03 00 00 00 00 00 e4 04 00 00")}),
        order);
  check(hex("01 00 19 00 20 00"), Pointer{25, 32});
  // The name field is the 6 bytes of "ime" and 58 zeros, which completes the 84 bytes after 20
  // bytes of numbers.
  check(cat({hex("35 80 00 00 09 04 00 00 04 00 00 00 00 00 00 00 0c 00 00 00"), hex("69 00 6d 00 65 00"), zeros(58)}),
        Input{InputFlags(0x8035), 0x409, KeyboardType::IbmEnhanced, 0, 12, "ime"});
  check(hex("02 00 00 00"), Brush{BrushSupportLevel::ColorFull});
  check(hex("01 00 00 00"), Sound{SoundFlags::BEEPS});
  check(hex("03 00 00 00 40 06 00 00"), VirtualChannel{VirtualChannelFlags(3), 1600});
  // An absent chunk size adds no bytes when encoded, so this set stays 4 bytes long where the one
  // above takes 8.
  check(hex("00 00 00 00"), VirtualChannel{VirtualChannelFlags::NO_COMPRESSION, std::nullopt});
  check(hex("03 80"), LargePointer{LargePointerSupportFlags(0x8003)});
  check(hex("52 01 00 00 00 00 00 00"), SurfaceCommands{CmdFlags(0x152)});
  check(hex("14 00 00 00"), FrameAcknowledge{20});
  check(hex("00 00 80 00"), MultifragmentUpdate{0x800000});
  check(cat({zeros(24), hex("58 02 00 01 2c 01 00 04 06 04 00 10")}),
        BitmapCache{{CacheEntry{600, 256}, CacheEntry{300, 1024}, CacheEntry{1030, 4096}}});
  // Five cell infos whatever NumCellCaches says; bit 31 is the persistence flag.
  check(cat({hex("03 00 00 02 58 02 00 80 00 01 00 00 ff ff ff 7f 00 00 00 00 01 00 00 80"), zeros(12)}),
        BitmapCacheRev2{CacheFlags(3),
                        2,
                        {CellInfo{600, true}, CellInfo{256, false}, CellInfo{0x7FFFFFFF, false}, CellInfo{0, false},
                         CellInfo{1, true}}});
  GlyphCache glyph;
  // Slots 0 and 9 are the ends of the array; the 32 zero bytes in the wire image are the eight
  // slots between them.
  glyph.glyph_cache[0] = {254, 4};
  glyph.glyph_cache[9] = {64, 2048};
  glyph.frag_cache = {256, 256};
  glyph.glyph_support_level = GlyphSupportLevel::Encode;
  check(cat({hex("fe 00 04 00"), zeros(32), hex("40 00 00 08 00 01 00 01 03 00 00 00")}), glyph);
  check(hex("01 00 00 00 00 1e 64 00"), OffscreenBitmapCache{true, 7680, 100});
  // 0x83 is 0x80, 0x02 and the required 0x01, and the next line covers the other valid form, zero.
  check(hex("83 00 00 00"), Rail{RailSupportLevel(0x83)});
  check(hex("00 00 00 00"), Rail{RailSupportLevel(0)});
  check(hex("02 00 00 00 03 0c 00"), WindowList{WindowSupportLevel::SupportedEx, 3, 12});
}

// These sets decode successfully but are not sent back byte for byte, so each check gives the
// expected output separately.
TEST(CapabilitySets, ValuesNormalisedWhenSentAgain) {
  // protocolVersion is kept but always sent as 0x0200; a nonzero byte is true and sent as 1.
  check(hex("01 00 03 00 00 01 00 00 00 00 01 00 00 00 00 00 00 00 02 07"),
        General{MajorPlatformType::WINDOWS, MinorPlatformType::WINDOWS_NT, 0x0100, GeneralExtraFlags(1), true, true},
        hex("01 00 03 00 00 02 00 00 00 00 01 00 00 00 00 00 00 00 01 01"));
  // Skipped Bitmap fields go out as their fixed values; a compression flag of 0x0100 is accepted.
  check(hex("20 00 00 00 00 00 00 00 00 04 00 03 ff ff 05 00 00 01 ff 08 00 00 ee ee"),
        Bitmap{32, 1024, 768, true, BitmapDrawingFlags::ALLOW_SKIP_ALPHA},
        hex("20 00 01 00 01 00 01 00 00 04 00 03 00 00 01 00 01 00 00 08 01 00 00 00"));
  // Order: the granularities, order level and pads take their fixed values.
  check(cat({hex("ff"), zeros(15), hex("40 42 0f 00 01 00 14 00 00 00 01 00 2f 00 22 00"), zeros(32),
             hex("01 00 00 00 40 42 0f 00 40 42 0f 00 01 00 00 00 00 00 00 00")}),
        Order{OrderFlags(0x22), {}, OrderSupportExFlags(0), 1000000, 0},
        cat({zeros(20), hex("01 00 14 00 00 00 01 00 00 00 22 00"), zeros(32),
             hex("00 00 00 00 00 00 00 00 40 42 0f 00 00 00 00 00 00 00 00 00")}));
  // The colour flag arrives as 0 and leaves as 1, while the two cache sizes are untouched.
  check(hex("00 00 20 00 20 00"), Pointer{32, 32}, hex("01 00 20 00 20 00"));
  check(cat({hex("aa bb cc dd"), zeros(20), hex("01 00 02 00 03 00 04 00 05 00 06 00")}),
        BitmapCache{{CacheEntry{1, 2}, CacheEntry{3, 4}, CacheEntry{5, 6}}},
        cat({zeros(24), hex("01 00 02 00 03 00 04 00 05 00 06 00")}));
  // Support arrives as 5, becomes true and is written as 1.
  check(hex("05 00 00 00 00 00 00 00"), OffscreenBitmapCache{true, 0, 0}, hex("01 00 00 00 00 00 00 00"));
  check(hex("01 00 ee ee"), Sound{SoundFlags::BEEPS}, hex("01 00 00 00"));
  check(hex("40 00 00 00 ee ee ee ee"), SurfaceCommands{CmdFlags::STREAM_SURFACE_BITS}, hex("40 00 00 00 00 00 00 00"));
}

TEST(CapabilitySets, VirtualChannelChunkSizeOnlyWithFourMoreBytes) {
  // The two extra bytes are half of a chunk size, which needs four, so they must not be taken for
  // one.
  const V six = hex("00 00 00 00 40 06");
  core::ReadCursor c(six);
  auto vc = VirtualChannel::decode(c);
  ASSERT_TRUE(vc);
  EXPECT_FALSE(vc->chunk_size);
  EXPECT_EQ(vc->size(), 4u);
  EXPECT_EQ(c.pos(), 4u);  // the last 2 bytes are left alone
}

// Gives every set the same function signature, so that one table can hold cases for different
// types. An empty result means that decoding succeeded.
template <class T>
std::optional<core::DecodeError> decode_error(const V& wire) {
  auto r = core::decode<T>(wire);
  if (r) return std::nullopt;
  return std::move(r).error();
}

TEST(CapabilitySets, FieldChecks) {
  struct Case {
    std::optional<core::DecodeError> (*decode)(const V&);
    V wire;
    const char* context;
    InvalidField error;
  };
  // Each General case changes only the bytes it lists, so the reported error can be traced to
  // them.
  const V general = hex("01 00 03 00 00 02 00 00 00 00 01 04 00 00 00 00 00 00 00 00");
  // Takes the base by value, which leaves the shared image unchanged between cases. Positions are
  // not range checked and must lie inside the base.
  auto with = [](V base, std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes) {
    for (auto [at, v] : changes) base[at] = v;
    return base;
  };
  // Where an offset is expected, it is the position after the offending field: compression types
  // at byte 8 give 10. Byte 15 is the high half of the field at 14, hence 16. The RAIL and window
  // list errors carry no offset.
  const Case cases[] = {
      // With both set, the compression types are judged first.
      {decode_error<General>,
       with(general, {{8, 1}, {12, 1}}),
       "general::General::decode",
       {"compressionTypes", "invalid compression types", 10}},
      {decode_error<General>,
       with(general, {{12, 1}}),
       "general::General::decode",
       {"updateCapFlags", "invalid update cap flags", 14}},
      {decode_error<General>,
       with(general, {{15, 1}}),
       "general::General::decode",
       {"remoteUnshareFlags", "invalid remote unshare flag", 16}},
      {decode_error<General>,
       with(general, {{16, 2}}),
       "general::General::decode",
       {"compressionLevel", "invalid compression level", 18}},
      {decode_error<Bitmap>,
       hex("20 00 01 00 01 00 01 00 00 04 00 03 00 00 01 00 00 00 00 08 01 00 00 00"),
       "bitmap::Bitmap::decode",
       {"isBitmapCompressFlagSet", "invalid compression flag", 18}},
      {decode_error<Brush>,
       hex("03 00 00 00"),
       "brush::Brush::decode",
       {"supportLevel", "invalid brush support level", 4}},
      {decode_error<GlyphCache>,
       cat({zeros(44), hex("04 00 00 00")}),
       "glyph_cache::GlyphCache::decode",
       {"glyphSupport", "invalid glyph support level", 46}},
      {decode_error<Rail>,
       hex("02 00 00 00"),
       "rail::Rail::decode",
       {"railSupportLevel", "RAIL extension support requires remote programs support", std::nullopt}},
      {decode_error<Rail>,
       hex("00 01 00 00"),
       "rail::Rail::decode",
       {"railSupportLevel", "invalid RAIL support level", std::nullopt}},
      {decode_error<WindowList>,
       hex("03 00 00 00 00 00 00"),
       "window_list::WindowList::decode",
       {"wndSupportLevel", "invalid window support level", std::nullopt}},
  };
  for (const Case& k : cases) {
    auto e = k.decode(k.wire);
    // An unexpected success stops here, before the empty optional is used; the reason tells which
    // case it was.
    ASSERT_TRUE(e) << k.error.reason;
    // The table holds only the end of each context, since all of them share this prefix.
    EXPECT_EQ(std::string(e->context()), std::string("tessel_pdu::rdp::capability_sets::") + k.context);
    ASSERT_TRUE(e->kind().is<InvalidField>()) << e->to_string();
    EXPECT_EQ(*e->kind().get<InvalidField>(), k.error);
  }
}

TEST(CapabilitySets, RailLevelIsCheckedBeforeSending) {
  // 0x02 lacks the base bit and 0x100 breaks both rules. 0x1FF includes the base bit, so only the
  // range limit can catch it.
  for (std::uint32_t level : {0x100u, 0x02u, 0x1FFu}) {
    // Exactly the size of the set, so a failure cannot be due to lack of space.
    V out(4, 0xEE);
    core::WriteCursor c(out);
    auto r = Rail{RailSupportLevel(level)}.encode(c);
    ASSERT_FALSE(r) << level;
    EXPECT_EQ(
        *r.error().kind().get<InvalidField>(),
        (InvalidField{"railSupportLevel", "RAIL extension support requires remote programs support", std::nullopt}));
    // A refused level must leave nothing written.
    EXPECT_EQ(c.pos(), 0u);
  }
}

TEST(CapabilitySets, ImeFileNameFillsItsFieldAndIsCutAtACharacterBoundary) {
  // Returns just the name field, which is the last 64 of the 84 encoded bytes.
  auto ime_field = [](const std::string& name) {
    Input in;
    in.keyboard_ime_filename = name;
    V bytes = *core::encode_vec(in);
    return V(bytes.end() - 64, bytes.end());
  };
  // 40 characters: the first 31 UTF-16 units and a zero unit.
  const std::string forty(40, 'x');
  V expected;
  // ASCII characters take one unit each, low byte first; 31 units are 62 bytes and the zero unit
  // completes 64.
  for (int i = 0; i < 31; ++i) expected.insert(expected.end(), {'x', 0});
  expected.insert(expected.end(), {0, 0});
  EXPECT_EQ(ime_field(forty), expected);

  // A character outside the BMP that would straddle the 31st unit is left out whole.
  const std::string straddling = std::string(30, 'a') + "\U0001F600";
  V cut;
  // The 30 letters leave one unit free, but the emoji needs a surrogate pair, units 31 and 32, so
  // it is dropped entirely.
  for (int i = 0; i < 30; ++i) cut.insert(cut.end(), {'a', 0});
  // Pads the 60 bytes of letters with 4 zeros, the free unit and the terminator.
  cut.resize(64, 0);
  EXPECT_EQ(ime_field(straddling), cut);

  EXPECT_EQ(ime_field(""), zeros(64));

  // An empty name and a zero keyboard type decode as empty and absent, and go out the same way.
  const V wire = cat({hex("01 00 00 00 09 04 00 00"), zeros(76)});
  auto in = core::decode<Input>(wire);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->keyboard_ime_filename, "");
  EXPECT_FALSE(in->keyboard_type);
  // The absent type is written as zero again, so the image is reproduced exactly.
  EXPECT_EQ(*core::encode_vec(*in), wire);

  // Inner NUL characters are kept, trailing ones dropped.
  const V inner = cat({zeros(20), hex("61 00 00 00 62 00"), zeros(58)});
  // The explicit length of 3 is needed, since a plain literal would end at the inner NUL and give
  // just "a".
  EXPECT_EQ(core::decode<Input>(inner)->keyboard_ime_filename, std::string("a\0b", 3));
}

}  // namespace
}  // namespace tessel::pdu::capability_sets
