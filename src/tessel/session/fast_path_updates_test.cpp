// Bitmap and pointer updates of the fast-path processor.
#include <gtest/gtest.h>

#include "tessel/session/fast_path.hpp"
#include "tessel/session/test_support.hpp"

namespace tessel::session::fast_path {
namespace {

using namespace testing;
using Rgb = std::array<std::uint8_t, 3>;

// The defaults accept server pointers and leave their drawing to the host; tests of the other
// modes pass their own flags.
Processor make_processor(bool server_pointer = true, bool software = false) {
  return ProcessorBuilder{0x10000, 1003, 1007, server_pointer, software}.build();
}

// Leaves compression_flags at its default, which selects the raw path; compressed cases set the
// flag on the returned record.
pdu::BitmapData bitmap(InclusiveRectangle rect, std::uint16_t width, std::uint16_t height, std::uint16_t bpp,
                       const Bytes& data) {
  pdu::BitmapData b;
  b.rectangle = rect;
  b.width = width;
  b.height = height;
  b.bits_per_pixel = bpp;
  b.bitmap_data = data;
  return b;
}

TEST(BitmapUpdate, UncompressedRowsLoseTheirPadding) {
  Processor p = make_processor();
  DecodedImage image = make_image(8, 4);
  // Three 24-bit pixels: 9 bytes padded to 12; rows bottom-up.
  const Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xEE, 0xEE, 0xEE};
  // A row of 9 bytes is stripped to 18 bytes for both rows. Had the padding stayed, the 24 bytes
  // would fail the image's exact length check.
  auto drawn = p.process_bitmap_update(image, {{bitmap({{1, 1, 3, 2}}, 3, 2, 24, data)}});
  ASSERT_TRUE(drawn);
  EXPECT_EQ(*drawn, (std::vector<UpdateKind>{UpdateKind{UpdateKind::Region{{{1, 1, 3, 2}}}}}));
  // The first source row lands on the bottom line, y = 2, and its bytes 1, 2, 3 are blue, green,
  // red.
  EXPECT_EQ(pixel(image, 1, 2), (Rgb{3, 2, 1}));
  EXPECT_EQ(pixel(image, 3, 2), (Rgb{9, 8, 7}));
  // The second row starts at byte 12 of the data with 11, just past the three padding bytes.
  EXPECT_EQ(pixel(image, 1, 1), (Rgb{13, 12, 11}));
  EXPECT_FALSE(p.take_full_redraw_request());

  // Four pixels need no padding: the data is drawn as it is.
  const Bytes exact{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Four pixels of 3 bytes make 12, already a multiple of four, so this takes the path without the
  // copy into the work buffer.
  ASSERT_TRUE(p.process_bitmap_update(image, {{bitmap({{0, 0, 3, 0}}, 4, 1, 24, exact)}}));
  EXPECT_EQ(pixel(image, 3, 0), (Rgb{12, 11, 10}));
}

// Runs one rectangle per case and checks that a skipped one gives a None update and a redraw
// request, while a drawn one gives a Region and no request.
TEST(BitmapUpdate, SkippedRectanglesAskForARedraw) {
  struct Case {
    const char* what;
    InclusiveRectangle destination;
    std::uint16_t width, height, bpp;
    Bytes data;
    bool compressed;
    bool drawn;
  };
  // Sixteen bytes are one row of four pixels at 32 bpp.
  const Bytes row4(16, 0x80);
  // The cases reach different checks. "too few rows" passes the destination test, then fails in
  // the image, which expects 2 x 16 bytes and gets 16. The 65-pixel source carries 68 bytes
  // because its rows are padded, so its width is the reason it is refused.
  const Case cases[] = {
      {"height one short", {{0, 0, 3, 1}}, 4, 1, 32, row4, false, false},
      {"right edge at the image width", {{5, 0, 8, 0}}, 4, 1, 32, row4, false, false},
      {"inverted", {{3, 0, 0, 0}}, 4, 1, 32, row4, false, false},
      {"source wider than the destination", {{0, 0, 1, 0}}, 4, 1, 32, row4, false, true},
      {"too few rows", {{0, 0, 3, 1}}, 4, 2, 32, row4, false, false},
      {"unsupported depth", {{0, 0, 3, 0}}, 4, 1, 0, row4, false, false},
      {"bad RLE", {{0, 0, 3, 0}}, 4, 1, 16, {0xFF}, true, false},
      {"bad planar stream", {{0, 0, 3, 0}}, 4, 1, 32, {0xFF}, true, false},
      // Encoders round widths up to a tile; far beyond the desktop is refused.
      {"source within a tile of the edge", {{0, 0, 3, 0}}, 64, 1, 8, Bytes(64, 1), false, true},
      {"source far wider than the desktop", {{0, 0, 3, 0}}, 65, 1, 8, Bytes(68, 1), false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh processor and image per case keep a pending redraw request from leaking into the
    // next one.
    Processor p = make_processor();
    DecodedImage image = make_image(8, 4);
    pdu::BitmapData rect = bitmap(k.destination, k.width, k.height, k.bpp, k.data);
    if (k.compressed) rect.compression_flags = pdu::Compression::BITMAP_COMPRESSION;
    auto result = p.process_bitmap_update(image, {{rect}});
    // A skipped rectangle still counts as success; bad bitmap data must not surface as an error
    // here.
    ASSERT_TRUE(result) << error::report(result.error());
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ(result->front().get<UpdateKind::Region>() != nullptr, k.drawn);
    EXPECT_EQ(p.take_full_redraw_request(), !k.drawn);
  }

  // Two drawn rectangles give one region around both.
  Processor p = make_processor();
  DecodedImage image = make_image(8, 4);
  const Bytes one(4, 1);
  auto both =
      p.process_bitmap_update(image, {{bitmap({{0, 0, 0, 0}}, 1, 1, 32, one), bitmap({{5, 2, 5, 2}}, 1, 1, 32, one)}});
  ASSERT_TRUE(both);
  // The region spans from the first pixel at (0, 0) to the second at (5, 2), although the pixels
  // between them were not drawn.
  EXPECT_EQ(*both, (std::vector<UpdateKind>{UpdateKind{UpdateKind::Region{{{0, 0, 5, 2}}}}}));
}

// A 1 × 1 pointer of the given XOR depth.
pdu::PointerAttribute new_pointer(std::uint16_t cache_index, std::uint16_t xor_bpp, const Bytes& xor_mask,
                                  const Bytes& and_mask) {
  pdu::PointerAttribute p;
  p.xor_bpp = xor_bpp;
  p.color_pointer.cache_index = cache_index;
  p.color_pointer.width = 1;
  p.color_pointer.height = 1;
  p.color_pointer.xor_mask = xor_mask;
  p.color_pointer.and_mask = and_mask;
  return p;
}

// The steps share one processor and build on each other: index 3 is stored, fetched, then lost
// through a failed decode.
TEST(PointerUpdate, NewAndCachedPointersForTheHost) {
  Processor p = make_processor();
  DecodedImage image = make_image(8, 4);
  // The XOR mask is one 32-bit pixel; the AND mask is one row of a single bit, rounded up to two
  // bytes.
  const Bytes xor_mask{0x10, 0x20, 0x30, 0xFF}, and_mask{0x00, 0x00};
  auto shown = p.process_pointer_update(image, new_pointer(3, 32, xor_mask, and_mask));
  ASSERT_TRUE(shown) << error::report(shown.error());
  ASSERT_EQ(shown->size(), 1u);
  // Points into `shown`, which therefore has to outlive the comparison with the cached shape
  // below.
  const auto* bitmap = shown->front().get<UpdateKind::PointerBitmap>();
  ASSERT_TRUE(bitmap);

  auto cached = p.process_pointer_update(image, pdu::CachedPointerAttribute{3});
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, (std::vector<UpdateKind>{UpdateKind{UpdateKind::PointerHidden{}},
                                              UpdateKind{UpdateKind::PointerBitmap{bitmap->pointer}}}));
  EXPECT_FALSE(p.system_pointer_in_use());

  auto missing = p.process_pointer_update(image, pdu::CachedPointerAttribute{9});
  ASSERT_TRUE(missing);
  // Nothing was stored under index 9, so the update succeeds without any output.
  EXPECT_TRUE(missing->empty());

  // A shape that cannot be decoded falls back to the default pointer and forgets its index.
  auto unsupported = p.process_pointer_update(image, new_pointer(3, 7, xor_mask, and_mask));
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(*unsupported, (std::vector<UpdateKind>{UpdateKind{UpdateKind::PointerDefault{}}}));
  // Index 3 held a good shape until now; the failed decode has to remove it, or a later cached
  // update would show the old pointer.
  EXPECT_EQ(p.pointer_cache().get(3), nullptr);

  auto position = p.process_pointer_update(image, pdu::Point16{4, 5});
  ASSERT_TRUE(position);
  EXPECT_EQ(*position, (std::vector<UpdateKind>{UpdateKind{UpdateKind::PointerPosition{4, 5}}}));
}

// The largest pointer the protocol knows is 384 x 384; a larger one is refused before its shape
// is expanded (a 1-bpp mask grows 32 times), and the default pointer takes its place.
TEST(PointerUpdate, PointersLargerThanTheProtocolAllowsAreRefused) {
  Processor p = make_processor();
  DecodedImage image = make_image(8, 4);
  // Each side is tried one pixel past the limit while the other stays at 1, so both dimensions are
  // tested on their own.
  for (const auto& [width, height, shown] : {std::tuple{384, 1, true}, {385, 1, false}, {1, 385, false}}) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height);
    // One-bit rows are rounded up to 16 bits: 384 pixels take 48 bytes, 385 take 50. With masks of
    // full size, a refusal cannot be blamed on missing data.
    const std::size_t stride = (static_cast<std::size_t>(width) + 15) / 16 * 2;
    const Bytes mask(stride * static_cast<std::size_t>(height), 0);
    pdu::LargePointerAttribute large;
    large.xor_bpp = 1;
    large.cache_index = 1;
    large.width = static_cast<std::uint16_t>(width);
    large.height = static_cast<std::uint16_t>(height);
    large.xor_mask = mask;
    large.and_mask = mask;
    auto result = p.process_pointer_update(image, large);
    ASSERT_TRUE(result) << error::report(result.error());
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ(result->front().get<UpdateKind::PointerBitmap>() != nullptr, shown);
    EXPECT_EQ(result->front().get<UpdateKind::PointerDefault>() != nullptr, !shown);
  }
}

TEST(PointerUpdate, DisabledServerPointerIgnoresEverything) {
  Processor p = make_processor(false);
  DecodedImage image = make_image(8, 4);
  auto result = p.process_pointer_update(image, new_pointer(1, 32, {1, 2, 3, 4}, {0, 0}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  // The pointer sent is one that would decode, so an empty cache shows that the update was dropped
  // before being stored.
  EXPECT_EQ(p.pointer_cache().size(), 0u);
}

TEST(PointerUpdate, SoftwarePointerIsDrawnIntoTheImage) {
  Processor p = make_processor(true, true);
  DecodedImage image = make_image(8, 4);
  // Right after build the system pointer is in use: positions go to the user interface.
  auto early = p.process_pointer_update(image, pdu::Point16{1, 1});
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, (std::vector<UpdateKind>{UpdateKind{UpdateKind::PointerPosition{1, 1}}}));

  ASSERT_TRUE(p.process_pointer_update(image, new_pointer(2, 32, {0x10, 0x20, 0x30, 0xFF}, {0, 0})));
  auto cached = p.process_pointer_update(image, pdu::CachedPointerAttribute{2});
  ASSERT_TRUE(cached);
  // PointerHidden comes first, then the Region in which the image drew the shape.
  ASSERT_EQ(cached->size(), 2u);
  EXPECT_TRUE(cached->at(1).get<UpdateKind::Region>());
  // The shape was drawn where the image had its pointer (0, 0); moving reports both areas.
  auto moved = p.process_pointer_update(image, pdu::Point16{5, 2});
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 1u);
  // The box reaches from the old place at (0, 0) to the new one at (5, 2), so that one repaint
  // both erases and draws.
  EXPECT_EQ(moved->front().get<UpdateKind::Region>()->rectangle, (InclusiveRectangle{{0, 0, 5, 2}}));
  // The image starts out as zero bytes and no bitmap was drawn, so a colour here can only come
  // from the pointer.
  EXPECT_NE(pixel(image, 5, 2), (Rgb{0, 0, 0}));
}

}  // namespace
}  // namespace tessel::session::fast_path
