// Surface commands: bits commands with and without the extended header, frame markers.
#include "tessel/pdu/basic_output/surface_commands.hpp"

#include <gtest/gtest.h>

#include "tessel/core/decode.hpp"
#include "tessel/pdu/basic_output/test_helpers.hpp"

namespace tessel::pdu {
namespace {

using namespace tessel::pdu::testing;

// TS_BITMAP_DATA_EX fixed part: 32 bpp, codec 3, 64 x 64.
Bytes ex_fixed(std::uint8_t flags, std::uint32_t length) {
  return {32,
          flags,
          0,
          3,
          64,
          0,
          64,
          0,
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 24)};
}

TEST(SurfaceCommands, SetAndStreamBitsDecodeAlike) {
  const Bytes body = cat({{10, 0, 20, 0, 74, 0, 84, 0}, ex_fixed(0x00, 3), {0xA, 0xB, 0xC}, {0xFF}});
  for (std::uint8_t type : {0x01, 0x06}) {
    const Bytes in = cat({{type, 0x00}, body});
    core::ReadCursor c(in);
    auto cmd = SurfaceCommand::decode(c);
    ASSERT_TRUE(cmd) << cmd.error().debug();
    const SurfaceBits* bits = type == 0x01 ? static_cast<const SurfaceBits*>(std::get_if<SetSurfaceBits>(&cmd->value))
                                           : std::get_if<StreamSurfaceBits>(&cmd->value);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(bits->destination, (ExclusiveRectangle{{10, 20, 74, 84}}));
    const ExtendedBitmapDataPdu& ex = bits->extended_bitmap_data;
    EXPECT_EQ(ex.bpp, 32);
    EXPECT_EQ(ex.codec_id, 3);
    EXPECT_EQ(ex.width, 64);
    EXPECT_FALSE(ex.header);
    EXPECT_EQ(to_vec(ex.data), (Bytes{0xA, 0xB, 0xC}));
    EXPECT_EQ(c.remaining(), 1u);  // each command ends where its parts end
  }
  for (std::uint8_t type : {0x00, 0x02, 0x05})
    EXPECT_TRUE(
        fails_invalid(core::decode<SurfaceCommand>(Bytes{type, 0, 0, 0}), "cmdType", "invalid surface command"));
  EXPECT_TRUE(fails_short(core::decode<SurfaceCommand>(Bytes{1}), 1, 2));
}

TEST(SurfaceCommands, ExtendedBitmapDataLengths) {
  // With the header flag, the header and the data must both be there.
  Bytes with_header = cat({ex_fixed(0x01, 10), Bytes(33, 0)});
  EXPECT_TRUE(fails_short(core::decode<ExtendedBitmapDataPdu>(with_header), 33, 34));
  with_header.push_back(0);
  for (int i = 0; i < 4; ++i) with_header[12 + i] = static_cast<std::uint8_t>(i + 1);  // high_unique_id
  auto h = core::decode<ExtendedBitmapDataPdu>(with_header);
  ASSERT_TRUE(h) << h.error().debug();
  ASSERT_TRUE(h->header);
  EXPECT_EQ(h->header->high_unique_id, 0x04030201u);
  EXPECT_EQ(h->data.size(), 10u);

  // Other flag bits do not announce a header.
  auto no_header = core::decode<ExtendedBitmapDataPdu>(cat({ex_fixed(0x02, 0)}));
  ASSERT_TRUE(no_header);
  EXPECT_FALSE(no_header->header);
  EXPECT_TRUE(no_header->data.empty());

  // A length near 4 GiB is reported as such, not wrapped.
  EXPECT_TRUE(fails_short(core::decode<ExtendedBitmapDataPdu>(ex_fixed(0x01, 0xFFFFFFF0)), 0, 0x100000008ull));
  EXPECT_TRUE(fails_short(core::decode<ExtendedBitmapDataPdu>(Bytes(11, 0)), 11, 12));
  EXPECT_TRUE(fails_short(core::decode<BitmapDataHeader>(Bytes(23, 0)), 23, 24));
}

TEST(SurfaceCommands, FrameMarker) {
  auto begin = core::decode<FrameMarkerPdu>(Bytes{0, 0});
  ASSERT_TRUE(begin);
  EXPECT_EQ(*begin, (FrameMarkerPdu{FrameAction::Begin, std::nullopt}));
  auto end = core::decode<FrameMarkerPdu>(Bytes{1, 0, 7, 0, 0, 0});
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (FrameMarkerPdu{FrameAction::End, 7}));
  EXPECT_TRUE(fails_short(core::decode<FrameMarkerPdu>(Bytes{1, 0, 7, 0}), 2, 4));
  EXPECT_TRUE(fails_invalid(core::decode<FrameMarkerPdu>(Bytes{2, 0}), "frameAction", "invalid frame action"));
  EXPECT_TRUE(fails_short(core::decode<FrameMarkerPdu>(Bytes{0}), 1, 2));

  // A marker without an id followed by another command takes that command's first bytes as its id.
  const Bytes two{4, 0, 0, 0, 4, 0, 1, 0};
  core::ReadCursor c(two);
  auto first = SurfaceCommand::decode(c);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<FrameMarkerPdu>(first->value).frame_id, 0x00010004u);
  EXPECT_TRUE(c.is_empty());
}

}  // namespace
}  // namespace tessel::pdu
