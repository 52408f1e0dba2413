// Fast-path output: frame header, update framing, the update dispatcher and a synthetic frame.
#include "tessel/pdu/basic_output/fast_path.hpp"

#include <gtest/gtest.h>

#include "tessel/core/decode.hpp"
#include "tessel/pdu/basic_output/test_helpers.hpp"
#include "tessel/pdu/per.hpp"

namespace tessel::pdu {
namespace {

using namespace tessel::pdu::testing;

// The result holds plain values and no view of `in`, so passing a braced temporary is fine.
core::DecodeResult<FastPathHeader> header(const Bytes& in) {
  core::ReadCursor c(in);
  return FastPathHeader::decode(c);
}

TEST(FastPathHeader, LengthForms) {
  struct Case {
    Bytes in;
    std::size_t data_length;
    bool forced_long;
  };
  // The length counts the header too: 0x02 is just the two header bytes, and 0x7F leaves 127 - 2 =
  // 125. The two-byte form makes the header three bytes long, so 0x81 0x00 means 256 - 3 = 253,
  // and 0x80 0x03 leaves nothing and is marked as forced.
  const Case cases[] = {
      {{0x00, 0x02}, 0, false},   {{0x00, 0x80, 0x03}, 0, true}, {{0x00, 0x81, 0x00}, 253, false},
      {{0x00, 0x7F}, 125, false}, {{0x03, 0x05}, 3, false},  // action bits are not examined
  };
  for (const Case& k : cases) {
    auto h = header(k.in);
    ASSERT_TRUE(h) << h.error().debug();
    EXPECT_EQ(h->data_length, k.data_length);
    EXPECT_EQ(h->forced_long_length, k.forced_long);
  }
  // The flags are the top two bits, so 0xC0 shifts down to 3, which is both of them.
  EXPECT_EQ(header({0xC0, 0x02})->flags, EncryptionFlags::SECURE_CHECKSUM | EncryptionFlags::ENCRYPTED);

  // Totals of 1 and 0 are less than the two header bytes. In the last input the total is 2, but
  // the long form already takes three.
  for (const Bytes& in : {Bytes{0x00, 0x01}, Bytes{0x00, 0x00}, Bytes{0x00, 0x80, 0x02}})
    EXPECT_TRUE(fails_invalid(header(in), "length", "received fastpath PDU length is smaller than header size"));
  EXPECT_TRUE(fails_short(header({}), 0, 1));

  // A missing length byte: empty context, no offset, the PER failure as the cause.
  for (const Bytes& in : {Bytes{0x00}, Bytes{0x00, 0x80}}) {
    // In the second input 0x80 announces a two-byte length whose second byte is absent. Both
    // inputs therefore end with the same cause: one byte needed, none left.
    auto h = header(in);
    ASSERT_TRUE(fails_invalid(h, "length", "Invalid encoded fast path PDU length"));
    EXPECT_STREQ(h.error().context(), "");
    EXPECT_FALSE(h.error().kind().get<core::InvalidField>()->offset);
    // The cast recovers the typed PER error from the generic source pointer. The assertion after
    // it is fatal because `cause` is dereferenced next.
    const auto* cause = dynamic_cast<const error::BoxedSource<per::PerError>*>(h.error().source());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->get(), per::PerError::not_enough_bytes(0, 1));
  }
}

TEST(FastPathUpdatePdu, HeaderAndCompressionByte) {
  // Three updates back to back, of 5, 5 and 3 bytes. 0x21 is fragmentation 2 with code 1. 0xB4 has
  // the compression bit, fragmentation 3 and code 4, so a compression byte, 0x61, follows before
  // the size.
  const Bytes in{0x21, 0x02, 0x00, 0xAA, 0xBB, 0xB4, 0x61, 0x01, 0x00, 0xCC, 0x40, 0x00, 0x00};
  core::ReadCursor c(in);
  auto first = FastPathUpdatePdu::decode(c);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->update_code, UpdateCode::Bitmap);
  EXPECT_EQ(first->fragmentation, Fragmentation::First);
  EXPECT_FALSE(first->compression_flags);
  EXPECT_FALSE(first->compression_type);
  EXPECT_EQ(to_vec(first->data), (Bytes{0xAA, 0xBB}));

  auto second = FastPathUpdatePdu::decode(c);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->update_code, UpdateCode::SurfaceCommands);
  EXPECT_EQ(second->fragmentation, Fragmentation::Next);
  EXPECT_EQ(second->compression_type, CompressionType::K64);
  // 0x61 with its low four bits, the type, masked off.
  EXPECT_EQ(second->compression_flags, CompressionFlags(0x60));
  EXPECT_EQ(to_vec(second->data), (Bytes{0xCC}));

  auto third = FastPathUpdatePdu::decode(c);  // bit 6 alone: no compression byte
  ASSERT_TRUE(third);
  EXPECT_EQ(third->fragmentation, Fragmentation::Single);
  EXPECT_FALSE(third->compression_type);
  EXPECT_TRUE(third->data.empty());
  // The sizes must add up exactly for the third update to end at the last byte.
  EXPECT_TRUE(c.is_empty());
}

TEST(FastPathUpdatePdu, Errors) {
  auto update = [](const Bytes& in) { return core::decode<FastPathUpdatePdu>(in); };
  // 7 is the hole in the code range, and 0x0D is the first value past its end.
  EXPECT_TRUE(fails_invalid(update({0x07, 0, 0}), "updateHeader", "Invalid update code"));
  EXPECT_TRUE(fails_invalid(update({0x0D, 0, 0}), "updateHeader", "Invalid update code"));
  // The low four bits of 0x24 are 4, which is no known type; the flag bits above them play no part
  // in the failure.
  EXPECT_TRUE(fails_invalid(update({0x80, 0x24, 0, 0}), "compressionFlags", "invalid compression type"));
  EXPECT_TRUE(fails_short(update({}), 0, 1));
  // The counts are taken after the header byte: two bytes are left where a compression byte and a
  // size need three.
  EXPECT_TRUE(fails_short(update({0x80, 0x21, 0}), 2, 3));
  EXPECT_TRUE(fails_short(update({0x01, 0}), 1, 2));
  // The declared size is 5 and four bytes follow it.
  EXPECT_TRUE(fails_short(update({0x01, 5, 0, 1, 2, 3, 4}), 4, 5));
}

TEST(FastPathUpdate, Dispatcher) {
  // An empty body is accepted for orders and for the hidden and default pointers, which read no
  // bytes.
  const Bytes empty;
  EXPECT_TRUE(std::get<FastPathUpdate::Orders>(FastPathUpdate::decode_with_code(empty, UpdateCode::Orders)->value)
                  .data.empty());
  const Bytes palette{1, 2, 3};
  EXPECT_EQ(
      to_vec(std::get<FastPathUpdate::Palette>(FastPathUpdate::decode_with_code(palette, UpdateCode::Palette)->value)
                 .data),
      palette);
  EXPECT_TRUE(fails_invalid(FastPathUpdate::decode_with_code(empty, UpdateCode::Synchronize), "updateCode",
                            "unsupported fast-path update code"));
  EXPECT_TRUE(std::holds_alternative<HiddenPointer>(
      std::get<PointerUpdate>(FastPathUpdate::decode_with_code(empty, UpdateCode::HiddenPointer)->value)));
  EXPECT_TRUE(std::holds_alternative<DefaultPointer>(
      std::get<PointerUpdate>(FastPathUpdate::decode_with_code(empty, UpdateCode::DefaultPointer)->value)));
  // The cache index is little-endian, so 3, 0 is index 3.
  EXPECT_EQ(std::get<CachedPointerAttribute>(std::get<PointerUpdate>(
                FastPathUpdate::decode_with_code(Bytes{3, 0}, UpdateCode::CachedPointer)->value)),
            CachedPointerAttribute{3});
  // A position is two 16-bit coordinates, so three bytes are one short.
  EXPECT_TRUE(fails_short(FastPathUpdate::decode_with_code(Bytes{1, 0, 2}, UpdateCode::PositionPointer), 3, 4));
  EXPECT_TRUE(fails_short(FastPathUpdate::decode_with_code(Bytes{1}, UpdateCode::CachedPointer), 1, 2));

  // Surface commands: a lone byte is no command; a stray byte after a command is left.
  auto one_byte = FastPathUpdate::decode_with_code(Bytes{4}, UpdateCode::SurfaceCommands);
  ASSERT_TRUE(one_byte);
  EXPECT_TRUE(std::get<FastPathUpdate::SurfaceCommands>(one_byte->value).commands.empty());
  // One 8-byte frame marker: command type 4, action 1 (End), frame id 9. The 0xEE after it is a
  // single byte, too few for another command type.
  const Bytes stray{4, 0, 1, 0, 9, 0, 0, 0, 0xEE};
  core::ReadCursor c(stray);
  // Uses the cursor form because the stray byte has to be seen; the form taking a body hides its
  // cursor.
  auto marker = FastPathUpdate::decode_cursor_with_code(c, UpdateCode::SurfaceCommands);
  ASSERT_TRUE(marker) << marker.error().debug();
  const auto& commands = std::get<FastPathUpdate::SurfaceCommands>(marker->value).commands;
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<FrameMarkerPdu>(commands[0].value), (FrameMarkerPdu{FrameAction::End, 9}));
  EXPECT_EQ(c.remaining(), 1u);
  // One bad command fails the whole update.
  EXPECT_TRUE(
      fails_invalid(FastPathUpdate::decode_with_code(Bytes{4, 0, 0, 0, 1, 0, 0, 0, 2, 0}, UpdateCode::SurfaceCommands),
                    "cmdType", "invalid surface command"));
}

// One frame holding a two-rectangle bitmap update, a pointer position and surface commands.
TEST(FastPathFrame, SyntheticFrameDecodesToRecords) {
  // Update type 1 and a count of 2, then the rectangles: 4 + 22 + 19 = 45 bytes.
  const Bytes bitmap = {0x01, 0x00, 0x02, 0x00,
                        // rectangle 1: (0,0)-(1,0), 2x1 at 16 bpp, uncompressed, 4 bytes
                        0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 16, 0, 0x00, 0x00, 4, 0, 0x11, 0x22, 0x33, 0x44,
                        // rectangle 2: (8,8)-(8,8), 1x1 at 32 bpp, compressed without header, 1 byte
                        8, 0, 8, 0, 8, 0, 8, 0, 1, 0, 1, 0, 32, 0, 0x01, 0x04, 1, 0, 0x55};
  const Bytes surface = {0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,         // begin frame 7
                         0x01, 0x00, 10,   0,    20,   0,    12,   0,    21, 0,  // set bits: destination
                         32,   0,    0,    3,    2,    0,    1,    0,    2,  0, 0, 0, 0xAB, 0xCD,  // 2x1, codec 3
                         0x04, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00};                          // end frame 7
  // Each update is a code byte, a 16-bit size and a body. The size's high byte can be a fixed 0
  // because the bodies are 45, 4 and 40 bytes long.
  Bytes updates = cat({{0x01, static_cast<std::uint8_t>(bitmap.size()), 0},
                       bitmap,                        //
                       {0x08, 4, 0, 100, 0, 200, 0},  //
                       {0x04, static_cast<std::uint8_t>(surface.size()), 0},
                       surface});
  // The length covers the two header bytes as well: 98 bytes of updates give 100, which is under
  // 128 and so fits the one-byte form.
  const Bytes frame = cat({{0x00, static_cast<std::uint8_t>(updates.size() + 2)}, updates});

  core::ReadCursor c(frame);
  auto h = FastPathHeader::decode(c);
  ASSERT_TRUE(h);
  // Nothing follows the frame in this input, so the header must account for exactly what is left.
  ASSERT_EQ(h->data_length, c.remaining());
  std::vector<FastPathUpdate> decoded;
  while (!c.is_empty()) {
    auto pdu = FastPathUpdatePdu::decode(c);
    ASSERT_TRUE(pdu) << pdu.error().debug();
    ASSERT_EQ(pdu->fragmentation, Fragmentation::Single);
    // The updates are uncompressed and Single, so each body can be decoded directly, with no
    // joining or decompression.
    auto update = FastPathUpdate::decode_with_code(pdu->data, pdu->update_code);
    ASSERT_TRUE(update) << update.error().debug();
    // The records point into `frame` and not into `pdu`, so they stay usable after `pdu` goes out
    // of scope.
    decoded.push_back(std::move(*update));
  }
  ASSERT_EQ(decoded.size(), 3u);

  const auto& rects = std::get<BitmapUpdateData>(decoded[0].value).rectangles;
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0].rectangle, (InclusiveRectangle{{0, 0, 1, 0}}));
  EXPECT_EQ(rects[0].bits_per_pixel, 16);
  EXPECT_EQ(to_vec(rects[0].bitmap_data), (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(rects[1].rectangle, (InclusiveRectangle{{8, 8, 8, 8}}));
  // The bytes 0x01, 0x04 are 0x0401. The second flag suppresses the header, so the single data
  // byte is all pixels.
  EXPECT_EQ(rects[1].compression_flags, Compression::BITMAP_COMPRESSION | Compression::NO_BITMAP_COMPRESSION_HDR);
  EXPECT_FALSE(rects[1].compressed_data_header);
  EXPECT_EQ(to_vec(rects[1].bitmap_data), (Bytes{0x55}));

  EXPECT_EQ(std::get<Point16>(std::get<PointerUpdate>(decoded[1].value)), (Point16{100, 200}));

  const auto& commands = std::get<FastPathUpdate::SurfaceCommands>(decoded[2].value).commands;
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(std::get<FrameMarkerPdu>(commands[0].value), (FrameMarkerPdu{FrameAction::Begin, 7}));
  const auto& bits = std::get<SetSurfaceBits>(commands[1].value);
  // Right and bottom are exclusive: 10 to 12 by 20 to 21 is the 2x1 area given by the bitmap's own
  // width and height.
  EXPECT_EQ(bits.destination, (ExclusiveRectangle{{10, 20, 12, 21}}));
  EXPECT_EQ(bits.extended_bitmap_data.codec_id, 3);
  EXPECT_EQ(bits.extended_bitmap_data.width, 2);
  EXPECT_EQ(to_vec(bits.extended_bitmap_data.data), (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(std::get<FrameMarkerPdu>(commands[2].value), (FrameMarkerPdu{FrameAction::End, 7}));
}

}  // namespace
}  // namespace tessel::pdu
