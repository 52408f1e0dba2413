// Pointer records: field order, mask order and the mask rule.
#include "tessel/pdu/basic_output/pointer.hpp"

#include <gtest/gtest.h>

#include "tessel/core/decode.hpp"
#include "tessel/pdu/basic_output/test_helpers.hpp"

namespace tessel::pdu {
namespace {

using namespace tessel::pdu::testing;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}

// A colour pointer with the given mask lengths; the XOR mask is filled with 0x11, the AND mask with 0x22.
Bytes color_pointer(std::uint16_t height, std::uint16_t and_len, std::uint16_t xor_len,
                    std::size_t present = SIZE_MAX) {
  Bytes b;
  for (std::uint16_t v :
       {std::uint16_t{5}, std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{32}, height, and_len, xor_len})
    put16(b, v);
  b.insert(b.end(), xor_len, 0x11);
  b.insert(b.end(), and_len, 0x22);
  if (present != SIZE_MAX) b.resize(14 + present);
  return b;
}

TEST(Pointer, ColorPointerFieldsAndMaskOrder) {
  Bytes in = color_pointer(32, 128, 3072);
  in.push_back(0x00);  // the optional pad byte is not read
  core::ReadCursor c(in);
  auto p = ColorPointerAttribute::decode(c);
  ASSERT_TRUE(p) << p.error().debug();
  EXPECT_EQ(p->cache_index, 5);
  EXPECT_EQ(p->hot_spot, (Point16{1, 2}));
  EXPECT_EQ(p->width, 32);
  EXPECT_EQ(p->height, 32);
  ASSERT_EQ(p->xor_mask.size(), 3072u);
  ASSERT_EQ(p->and_mask.size(), 128u);
  EXPECT_EQ(p->xor_mask.data(), in.data() + 14);
  EXPECT_EQ(p->xor_mask.front(), 0x11);
  EXPECT_EQ(p->and_mask.front(), 0x22);
  EXPECT_EQ(c.remaining(), 1u);
}

TEST(Pointer, MaskRule) {
  struct Case {
    std::uint16_t height, and_len, xor_len;
    const char* field;  // nullptr: accepted
    const char* reason;
  };
  const Case cases[] = {
      {32, 128, 3072, nullptr, nullptr},
      {1, 0, 0, nullptr, nullptr},
      {32, 128, 3071, "lengthXorMask", "pointer mask have incomplete scanlines"},
      {3, 9, 5, "lengthAndMask", "pointer mask scanlines should be aligned to 16 bits"},  // AND judged first
      {3, 6, 9, "lengthXorMask", "pointer mask scanlines should be aligned to 16 bits"},
      {3, 7, 6, "lengthAndMask", "pointer mask have incomplete scanlines"},
      {0, 0, 0, "lengthAndMask", "pointer height cannot be zero"},
  };
  for (const Case& k : cases) {
    auto p = core::decode<ColorPointerAttribute>(color_pointer(k.height, k.and_len, k.xor_len));
    if (k.field == nullptr) {
      EXPECT_TRUE(p) << k.height << "/" << k.and_len << "/" << k.xor_len;
    } else {
      EXPECT_TRUE(fails_invalid(p, k.field, k.reason)) << k.height << "/" << k.and_len << "/" << k.xor_len;
      // Offset: after the AND mask.
      EXPECT_EQ(p.error().kind().get<core::InvalidField>()->offset, 14u + k.and_len + k.xor_len);
    }
  }
}

TEST(Pointer, RoomChecks) {
  // Masks past the end: NotEnoughBytes with the sum, before any mask check.
  EXPECT_TRUE(fails_short(core::decode<ColorPointerAttribute>(color_pointer(0, 100, 101, 10)), 10, 201));
  EXPECT_TRUE(fails_short(core::decode<ColorPointerAttribute>(Bytes(13, 0)), 13, 14));
  EXPECT_TRUE(fails_short(core::decode<PointerAttribute>(Bytes{1}), 1, 2));
  EXPECT_TRUE(fails_short(core::decode<LargePointerAttribute>(Bytes(19, 0)), 19, 20));
  EXPECT_TRUE(fails_short(core::decode<CachedPointerAttribute>(Bytes{1}), 1, 2));
  EXPECT_TRUE(fails_short(core::decode<Point16>(Bytes{1, 2, 3}), 3, 4));

  // Two lengths near 4 GiB each must not wrap to a small sum.
  Bytes large;
  for (std::uint16_t v : {32, 0, 0, 0, 8, 8}) put16(large, v);
  put32(large, 0xFFFFFFF0);
  put32(large, 0x20);
  large.resize(large.size() + 16, 0);
  EXPECT_TRUE(fails_short(core::decode<LargePointerAttribute>(large), 16, 0x100000010ull));
}

TEST(Pointer, NewAndLargePointers) {
  Bytes np;
  put16(np, 7);  // the depth is judged later, by the pointer decoder
  const Bytes cp = color_pointer(2, 4, 4);
  np.insert(np.end(), cp.begin(), cp.end());
  auto n = core::decode<PointerAttribute>(np);
  ASSERT_TRUE(n) << n.error().debug();
  EXPECT_EQ(n->xor_bpp, 7);
  EXPECT_EQ(n->color_pointer.cache_index, 5);
  EXPECT_EQ(n->color_pointer.and_mask.size(), 4u);

  // 384 x 384 at 32 bpp: mask lengths above 65,535.
  Bytes lp;
  for (std::uint16_t v : {32, 9, 10, 11, 384, 384}) put16(lp, v);
  put32(lp, 18432);
  put32(lp, 589824);
  lp.insert(lp.end(), 589824, 0x33);
  lp.insert(lp.end(), 18432, 0x44);
  auto l = core::decode<LargePointerAttribute>(lp);
  ASSERT_TRUE(l) << l.error().debug();
  EXPECT_EQ(l->xor_bpp, 32);
  EXPECT_EQ(l->cache_index, 9);
  EXPECT_EQ(l->hot_spot, (Point16{10, 11}));
  EXPECT_EQ(l->xor_mask.size(), 589824u);
  EXPECT_EQ(l->and_mask.front(), 0x44);

  lp[10] = 0;  // height 0
  lp[11] = 0;
  EXPECT_TRUE(fails_invalid(core::decode<LargePointerAttribute>(lp), "lengthAndMask", "pointer height cannot be zero"));
}

}  // namespace
}  // namespace tessel::pdu
