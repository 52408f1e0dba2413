/*
 * Checks the ZGFX decompressor with hand-written bit streams, with output of the test compressor
 * and with a fixture file, then checks the token table and the ring buffer on their own.
 * Hand-written messages are framed by `single` and decoded by `run`. A `Decompressor` carries its
 * history from one message to the next, so tests of back references reuse one object in a fixed
 * order, while the table-driven cases take a new one to start from a zeroed history. Decompression
 * failures are compared as whole error values, including the sizes they carry.
 */
#include "tessel/graphics/zgfx/zgfx.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tessel/graphics/test_files.hpp"
#include "tessel/graphics/zgfx/test_compressor.hpp"
#include "tessel/graphics/zgfx/token_table.hpp"

namespace tessel::graphics::zgfx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Frames `data` as a one-segment message: descriptor 0xE0, then the header byte. Header 0x24 has
// flags 2 (compressed) in its upper four bits and type 4 (RDP 8.0) in its lower four; 0x04 is the
// same type stored raw.
Bytes single(std::uint8_t header, Bytes data) {
  Bytes out{0xE0, header};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// `decompress` appends, so the byte count it returns equals `out.size()` only because `out` starts
// empty here. The check is an EXPECT because ASSERT macros cannot be used in a function that
// returns a value.
ZgfxResult<Bytes> run(Decompressor& d, const Bytes& message) {
  Bytes out;
  auto n = d.decompress(message, out);
  if (!n) return std::unexpected(std::move(n).error());
  EXPECT_EQ(*n, out.size());
  return out;
}

TEST(Zgfx, DecodesTheTokenKinds) {
  // The last byte of compressed data counts the unused bits of the byte before it. 30 80 07 leaves
  // 16 - 7 = 9 bits: 0, then 01100001 = 0x61. In the length 5 case, 10001 00001 is a match of
  // distance 1, 10 is a length code with one leading one, and the two bits 01 add 1 to a base of
  // 4. In the run, 10001 00000 is distance 0, the next 15 bits give the length 2, and the rest of
  // that byte is skipped before the two plain bytes.
  const std::vector<std::pair<Bytes, Bytes>> cases = {
      {{0x30, 0x80, 0x07}, {0x61}},                                // null literal
      {{0x30, 0xC4, 0x20, 0x04}, {0x61, 0x61, 0x61, 0x61}},        // match, length 3
      {{0x31, 0x44, 0x32, 0x01}, Bytes(6, 0x62)},                  // match, length 5
      {{0x88, 0x00, 0x01, 0x00, 0x68, 0x69, 0x00}, {0x68, 0x69}},  // unencoded run
      {{0x00}, {}},                                                // no stream bits
      {{0xC0, 0x03}, {0x00}},                                      // literal 11000 (0x00), 3 bits unused
  };
  for (const auto& [data, expected] : cases) {
    Decompressor d;
    auto out = run(d, single(0x24, data));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, expected);
  }
}

// The second message holds nothing but a match, so its bytes can only come from the history that
// the raw message filled. The order of the two calls on the one decompressor is what is tested.
TEST(Zgfx, RawSegmentFeedsTheHistoryOfLaterMessages) {
  Decompressor d;
  EXPECT_EQ(run(d, single(0x04, {0x61, 0x62, 0x63})).value(), (Bytes{0x61, 0x62, 0x63}));
  // Distance 3, length 3: 10001 00011 0, then 5 unused bits.
  EXPECT_EQ(run(d, single(0x24, {0x88, 0xC0, 0x05})).value(), (Bytes{0x61, 0x62, 0x63}));
}

// Read in place, a raw single segment is its own bytes in the message (and still feeds the
// history); a compressed or multipart message comes back in the output buffer, cleared first.
TEST(Zgfx, InPlaceReadingOfAMessage) {
  Decompressor d;
  Bytes output{0x01, 0x02};
  const Bytes raw = single(0x04, {0x61, 0x62, 0x63});
  auto view = d.decompress_in_place(raw, output);
  ASSERT_TRUE(view) << view.error().to_string();
  // The view starts after two bytes, the descriptor and the segment header, and points into `raw`,
  // so `raw` must outlive it.
  EXPECT_EQ(view->data(), raw.data() + 2);
  EXPECT_EQ(Bytes(view->begin(), view->end()), (Bytes{0x61, 0x62, 0x63}));
  EXPECT_EQ(output, (Bytes{0x01, 0x02}));

  // Distance 3 reaches the three bytes of the raw message, which proves that reading in place
  // still wrote them to the history.
  const Bytes match = single(0x24, {0x88, 0xC0, 0x05});
  view = d.decompress_in_place(match, output);
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_EQ(view->data(), output.data());
  EXPECT_EQ(output, (Bytes{0x61, 0x62, 0x63}));

  // Layout: descriptor 0xE1, a 16-bit segment count of 1, a 32-bit total size of 3, then a 32-bit
  // segment size of 4 that covers the header byte and three data bytes. `output` already holds the
  // same three bytes, so a result of three rather than six shows that it was cleared.
  const Bytes multipart{0xE1, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x61, 0x62, 0x63};
  view = d.decompress_in_place(multipart, output);
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_EQ(view->data(), output.data());
  EXPECT_EQ(output, (Bytes{0x61, 0x62, 0x63}));

  EXPECT_EQ(d.decompress_in_place(Bytes{0xE0, 0x23, 0x00}, output).error(),
            ZgfxError{zgfx_error::InvalidCompressionType{}});
}

// A distance is limited by the size of the history, not by how much has been written. On a new
// decompressor the largest distance therefore reads zeros from the initial ring, and one more is
// refused.
TEST(Zgfx, MatchDistanceAtTheEdgeOfTheHistory) {
  auto message = [](std::uint32_t distance) {
    testing::BitWriter bits;
    testing::Compressor::put_match(bits, distance, 3);
    Bytes out{0xE0, 0x24};
    const Bytes data = bits.finish();
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  Decompressor d;
  EXPECT_EQ(run(d, message(2'500'000)).value(), Bytes(3, 0x00));
  auto refused = run(d, message(2'500'001));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ZgfxError{zgfx_error::MatchDistanceOutOfRange{2'500'001, 2'500'000}}));
  EXPECT_EQ(refused.error().to_string(), "match distance 2500001 exceeds history buffer size 2500000");
}

TEST(Zgfx, Failures) {
  struct Case {
    const char* label;
    Bytes message;
    ZgfxError error;
  };
  // Builds a multipart message with count and size in little-endian order. `rest` is taken as is,
  // so a case can give a segment size that disagrees with the bytes that follow.
  auto multipart = [](std::uint16_t count, std::uint32_t size, Bytes rest) {
    Bytes out{0xE1,
              static_cast<std::uint8_t>(count),
              static_cast<std::uint8_t>(count >> 8),
              static_cast<std::uint8_t>(size),
              static_cast<std::uint8_t>(size >> 8),
              static_cast<std::uint8_t>(size >> 16),
              static_cast<std::uint8_t>(size >> 24)};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  const ZgfxError io = ZgfxError::io("failed to fill whole buffer");
  // A match of distance 1 whose length code has `ones` leading ones, then (if `zero`) its zero
  // and a value of 1 in ones + 1 bits.
  auto length_code = [](unsigned ones, bool zero = true) {
    testing::BitWriter bits;
    bits.put(0b10001, 5);
    bits.put(1, 5);
    for (unsigned i = 0; i < ones; ++i) bits.put(1, 1);
    if (zero) {
      bits.put(0, 1);
      bits.put(0, ones);
      bits.put(1, 1);
    }
    Bytes out{0xE0, 0x24};
    const Bytes data = bits.finish();
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  // Where the numbers come from: {0x00, 0x00} has 8 stream bits, and the null prefix uses one, so
  // the literal needs 8 and finds 7. A segment size of 9 meets only the 2 bytes left after the
  // size field. With n leading ones the base length is 2^(n+1), so 62 ones and a value of 1 give
  // 2^63 + 1, which still fits in 64 bits and is stopped by the output limit, while 63 ones are
  // refused as a code.
  const std::vector<Case> cases = {
      {"empty", {}, io},
      {"lone descriptor", {0xE0}, io},
      {"short multipart", {0xE1, 0, 0, 0, 0, 0}, io},
      {"descriptor 0xE2", {0xE2, 0x24}, ZgfxError{zgfx_error::InvalidSegmentedDescriptor{}}},
      {"header 0x23", {0xE0, 0x23, 0x00}, ZgfxError{zgfx_error::InvalidCompressionType{}}},
      {"one-byte segment with unused bits", single(0x24, {0x05}), ZgfxError{zgfx_error::InvalidTrailingBitCount{5}}},
      {"null literal cut short", single(0x24, {0x00, 0x00}), ZgfxError{zgfx_error::IncompleteBitStream{8, 7}}},
      {"unknown prefix 10000", single(0x24, {0x80, 0x03}), ZgfxError{zgfx_error::TokenBitsNotFound{}}},
      {"empty multipart declaring 5", multipart(0, 5, {}), ZgfxError{zgfx_error::InvalidDecompressedSize{0, 5}}},
      {"segment longer than the message", multipart(1, 3, {0x09, 0, 0, 0, 0x04, 0x61}),
       ZgfxError{zgfx_error::SegmentSizeExceedsBuffer{9, 2}}},
      {"zero-size segment", multipart(1, 0, {0, 0, 0, 0}), io},
      {"segments beyond the declared size", multipart(1, 2, {0x04, 0, 0, 0, 0x04, 0x61, 0x62, 0x63}),
       ZgfxError{zgfx_error::MultipartTotalExceedsDeclared{3, 2}}},
      {"63 length ones", length_code(63), ZgfxError{zgfx_error::LengthTokenSizeTooLarge{63}}},
      {"62 length ones", length_code(62),
       ZgfxError{zgfx_error::SegmentDecompressedSizeExceedsLimit{(std::uint64_t{1} << 63) + 1, kSegmentOutputLimit}}},
      {"length ones to the end", length_code(20, false), ZgfxError{zgfx_error::IncompleteBitStream{21, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Decompressor d;
    auto out = run(d, c.message);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error) << out.error().to_string();
  }
  // A multipart message without segments is valid when it declares size 0; the same message
  // declaring 5 fails in the table above.
  Decompressor d;
  EXPECT_EQ(run(d, multipart(0, 0, {})).value(), Bytes{});
  EXPECT_EQ(error::report(io), "IO error, caused by: failed to fill whole buffer");
}

TEST(Zgfx, SegmentCeilingIsHitBeforeCopying) {
  // A literal, then matches of distance 1 and length 65535 + ... each; the one that would cross
  // 0x4000000 fails before its bytes are appended.
  testing::BitWriter bits;
  bits.put(0b11000, 5);                                         // literal 0x00
  const std::size_t match_length = (std::size_t{1} << 20) + 5;  // 20 ones then 21 bits
  // The division gives 63, so there are 64 matches of 1,048,581 bytes. The first 63 and the
  // literal make 66,060,604 bytes; the last would reach 67,109,185, past the limit of 67,108,864.
  const std::size_t matches = kSegmentOutputLimit / match_length + 1;
  for (std::size_t i = 0; i < matches; ++i) testing::Compressor::put_match(bits, 1, match_length);
  Bytes message{0xE0, 0x24};
  const Bytes data = bits.finish();
  message.insert(message.end(), data.begin(), data.end());

  Decompressor d;
  Bytes out;
  auto result = d.decompress(message, out);
  ASSERT_FALSE(result);
  const std::uint64_t before = 1 + (matches - 1) * match_length;
  EXPECT_EQ(result.error(),
            (ZgfxError{zgfx_error::SegmentDecompressedSizeExceedsLimit{before + match_length, kSegmentOutputLimit}}));
  // Output written before the failure stays in `out`, and nothing of the refused match was added.
  EXPECT_EQ(out.size(), before);
}

// Compressor and decompressor both live through all six messages, because matches may point into
// earlier ones. The fixed seed makes a failure repeatable, and odd-numbered messages take the
// multipart path.
TEST(Zgfx, CompressedStreamAcrossMessagesRoundTrips) {
  std::mt19937 rng(7);
  testing::Compressor compressor;
  Decompressor d;
  Bytes previous;
  for (int message = 0; message < 6; ++message) {
    // Half repeats the previous message (matches into older messages), half is new.
    Bytes input(previous.begin(), previous.begin() + static_cast<std::ptrdiff_t>(previous.size() / 2));
    // About one byte in seven is random, and the others form runs of 97 equal values, so the input
    // has both literals and matches and still shrinks.
    for (int i = 0; i < 40000; ++i) input.push_back(static_cast<std::uint8_t>(rng() % 7 == 0 ? rng() : i / 97));
    const Bytes wire =
        message % 2 == 0 ? compressor.compress_message(input) : compressor.compress_multipart(input, 9000);
    EXPECT_LT(wire.size(), input.size());
    Bytes out;
    auto n = d.decompress(wire, out);
    ASSERT_TRUE(n) << n.error().to_string();
    ASSERT_EQ(out, input);
    previous = input;
  }
}

// Messages from the test compressor that an independent decompressor also gives back: raw bytes
// referred to later, single and multipart messages, an unencoded run, every literal token.
TEST(Zgfx, IndependentlyCheckedStream) {
  const Bytes file = graphics::testing::read_testdata("zgfx_stream.bin");
  ASSERT_FALSE(file.empty());
  // Reads one chunk, a 32-bit little-endian length and its bytes, and reports whether the file is
  // used up. `at` belongs to the closure, so each call continues where the last one stopped.
  auto take = [&, at = std::size_t{0}]() mutable {
    const std::size_t n = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24;
    Bytes out(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
              file.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
    return std::pair{out, at >= file.size()};
  };
  Decompressor d;
  for (bool done = false; !done;) {
    // Chunks come in pairs, message then expected bytes, so the end of the file only counts after
    // the second.
    const auto [wire, ignored] = take();
    const auto [original, last] = take();
    done = last;
    EXPECT_EQ(run(d, wire).value(), original);
  }
}

// The address is compared from a second thread to show that both see one table. It is joined
// before the checks go on.
TEST(Zgfx, TokenTableIsOnePrefixCodeBuiltOnce) {
  const auto* first = &token_table();
  std::thread other([&] { EXPECT_EQ(&token_table(), first); });
  other.join();
  int literals = 0, matches = 0;
  for (const Token& t : token_table()) {
    literals += t.kind == Token::Kind::Literal;
    matches += t.kind == Token::Kind::Match;
  }
  EXPECT_EQ(literals, 25);
  EXPECT_EQ(matches, 14);
  // No prefix begins another.
  for (const Token& a : token_table())
    for (const Token& b : token_table())
      if (&a != &b && a.prefix_length <= b.prefix_length) {
        // Cuts the longer prefix to the length of the shorter: 10001 against 0 compares 10001 >> 4
        // = 1 with 0. Equal lengths shift by zero, which also rules out duplicates.
        EXPECT_NE(b.prefix >> (b.prefix_length - a.prefix_length), a.prefix);
      }
}

TEST(FixedCircularBuffer, WrapsAndRepeats) {
  FixedCircularBuffer ring(5);
  ring.write(Bytes{1, 2, 3, 4});
  ring.write(Bytes{5, 6, 7});  // wraps: 6 7 3 4 5, position 2
  EXPECT_EQ(ring.position(), 2u);
  Bytes out;
  ASSERT_TRUE(ring.read_with_offset(4, 4, out));
  EXPECT_EQ(out, (Bytes{4, 5, 6, 7}));
  out.clear();
  // A length greater than the offset repeats the last `offset` bytes, here 6 7, as overlapping
  // matches need.
  ASSERT_TRUE(ring.read_with_offset(2, 5, out));
  EXPECT_EQ(out, (Bytes{6, 7, 6, 7, 6}));
  ring.write(Bytes{10, 11, 12, 13, 14, 15, 16});  // longer than the ring: the last 5 bytes stay
  out.clear();
  ASSERT_TRUE(ring.read_with_offset(5, 5, out));
  EXPECT_EQ(out, (Bytes{12, 13, 14, 15, 16}));
  EXPECT_EQ(ring.read_with_offset(6, 1, out).error(), "circular buffer offset 6 exceeds buffer size 5");
}

// A write that bypasses the caches leaves the ring exactly as a plain write does: at any
// alignment, across the wrap, and for writes longer than the ring.
TEST(FixedCircularBuffer, StreamingWriteMatchesPlainWrite) {
  // `first` bytes are written beforehand to set the position at which the tested write of `length`
  // bytes starts. With 99,990 in a ring of 100,003, the write wraps after 13 bytes.
  struct Case {
    std::size_t ring, first, length;
  };
  const Case cases[] = {
      {100'003, 7, 16'383},       // short: stays a plain copy
      {100'003, 13, 70'001},      // unaligned start and end
      {100'003, 99'990, 50'000},  // wraps
      {100'003, 3, 250'011},      // longer than the ring: the last bytes stay
      {kHistorySize, kHistorySize - 65'535, 491'520},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    FixedCircularBuffer plain(c.ring), streamed(c.ring);
    Bytes lead(c.first), data(c.length);
    for (auto& b : lead) b = static_cast<std::uint8_t>(random());
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    plain.write(lead);
    streamed.write(lead);
    EXPECT_EQ(plain.write(data), streamed.write_streaming(data));
    EXPECT_EQ(plain.position(), streamed.position());
    Bytes a, b;
    // An offset and a length equal to the ring size read the whole ring, so a stray change outside
    // the written range would show too.
    ASSERT_TRUE(plain.read_with_offset(c.ring, c.ring, a));
    ASSERT_TRUE(streamed.read_with_offset(c.ring, c.ring, b));
    EXPECT_TRUE(a == b);
  }
}

}  // namespace
}  // namespace tessel::graphics::zgfx
