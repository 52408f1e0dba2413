// Slow-path graphics update type, bitmap rectangles and pointer messages. Decoded records borrow
// from their input, so inputs whose records are inspected are kept named.
#include "tessel/pdu/basic_output/slow_path.hpp"

#include <gtest/gtest.h>

#include "tessel/core/decode.hpp"
#include "tessel/pdu/basic_output/test_helpers.hpp"

namespace tessel::pdu {
namespace {

using namespace tessel::pdu::testing;

// The cursor dies on return, but slices in the result point into `in`. A temporary input lives
// until the end of the calling statement, which is enough for a check made within it.
template <class F>
auto on(const Bytes& in, F f) {
  core::ReadCursor c(in);
  return f(c);
}

TEST(SlowPath, GraphicsUpdateType) {
  EXPECT_EQ(*on({0, 0}, read_graphics_update_type), UpdateType::Orders);
  EXPECT_EQ(*on({3, 0}, read_graphics_update_type), UpdateType::Synchronize);
  // 4 is the first value above the enum's range.
  EXPECT_TRUE(
      fails_invalid(on({4, 0}, read_graphics_update_type), "updateType", "unknown slow-path graphics update type"));
  EXPECT_TRUE(fails_short(on({4}, read_graphics_update_type), 1, 2));
}

TEST(SlowPath, Bitmap) {
  auto none = on({0, 0}, decode_slow_path_bitmap);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rectangles.empty());
  // One uncompressed rectangle of 2 bytes: no updateType is read before the count.
  const Bytes one_in{1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 8, 0, 0, 0, 2, 0, 0xAB, 0xCD};
  // The 22 input bytes are the count (2), the fixed part of the rectangle (18) and its data (2).
  auto one = on(one_in, decode_slow_path_bitmap);
  ASSERT_TRUE(one) << one.error().debug();
  ASSERT_EQ(one->rectangles.size(), 1u);
  EXPECT_EQ(to_vec(one->rectangles[0].bitmap_data), (Bytes{0xAB, 0xCD}));
  EXPECT_TRUE(fails_short(on({1}, decode_slow_path_bitmap), 1, 2));
  // After the count, 1 byte is left of the 18 that a rectangle needs at least.
  EXPECT_TRUE(fails_short(on({1, 0, 0}, decode_slow_path_bitmap), 1, 18));
}

TEST(SlowPath, Pointer) {
  EXPECT_TRUE(std::holds_alternative<HiddenPointer>(*on({1, 0, 0, 0, 0, 0, 0, 0}, decode_slow_path_pointer)));
  // The bytes 0, 0x7F, 0, 0 read as little-endian 0x00007F00.
  EXPECT_TRUE(std::holds_alternative<DefaultPointer>(*on({1, 0, 0, 0, 0, 0x7F, 0, 0}, decode_slow_path_pointer)));
  EXPECT_TRUE(fails_invalid(on({1, 0, 0, 0, 1, 0, 0, 0}, decode_slow_path_pointer), "systemPointerType",
                            "unknown system pointer type"));
  EXPECT_TRUE(fails_short(on({1, 0, 0, 0, 0, 0}, decode_slow_path_pointer), 2, 4));

  // The padding holds 0xEE to show that its value is ignored.
  EXPECT_EQ(std::get<Point16>(*on({3, 0, 0xEE, 0xEE, 10, 0, 20, 0}, decode_slow_path_pointer)), (Point16{10, 20}));
  auto short_position = on({3, 0, 0, 0, 10, 0}, decode_slow_path_pointer);
  EXPECT_TRUE(fails_short(short_position, 2, 4));
  // The context shows that the inner decoder's error comes through without being rewritten.
  EXPECT_STREQ(short_position.error().context(), "tessel_pdu::basic_output::pointer::Point16::decode");
  EXPECT_EQ(std::get<CachedPointerAttribute>(*on({7, 0, 0, 0, 5, 0}, decode_slow_path_pointer)).cache_index, 5);

  // Cache index 0, hot spot (1, 1), size 1 x 1 and two mask lengths of 2. The XOR mask is
  // therefore 0xA, 0xB, and the AND mask is 0xC, 0xD.
  const Bytes color{0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 2, 0, 2, 0, 0xA, 0xB, 0xC, 0xD};
  const Bytes color_in = cat({{6, 0, 0, 0}, color});
  auto c = on(color_in, decode_slow_path_pointer);
  ASSERT_TRUE(c) << c.error().debug();
  EXPECT_EQ(to_vec(std::get<ColorPointerAttribute>(*c).xor_mask), (Bytes{0xA, 0xB}));
  // The joined input is gone after this statement, so only xor_bpp, which is held by value, may be
  // read from the result; its masks would dangle.
  auto n = on(cat({{8, 0, 0, 0, 32, 0}, color}), decode_slow_path_pointer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<PointerAttribute>(*n).xor_bpp, 32);
  // The type and padding, then a 20-byte record with size 1 x 1 and both mask lengths 0, which the
  // scanline check accepts.
  const Bytes large{9, 0, 0, 0, 32, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::holds_alternative<LargePointerAttribute>(*on(large, decode_slow_path_pointer)));

  // These values fill the gaps around the known types 1, 3, 6, 7, 8 and 9.
  for (std::uint8_t t : {0, 2, 4, 5, 10})
    EXPECT_TRUE(fails_invalid(on({t, 0, 0, 0, 0, 0, 0, 0}, decode_slow_path_pointer), "messageType",
                              "unknown slow-path pointer message type"))
        << int(t);
  EXPECT_TRUE(fails_short(on({1, 0, 0}, decode_slow_path_pointer), 3, 4));
}

}  // namespace
}  // namespace tessel::pdu
