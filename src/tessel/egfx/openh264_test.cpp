#include "tessel/egfx/openh264.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "tessel/egfx/test_h264_encoder.hpp"

namespace tessel::egfx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RGB peak signal-to-noise ratio of two RGBA buffers.
double psnr(const Bytes& a, const Bytes& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

Bytes reference(const testing::I420& p) {
  Bytes out(std::size_t(p.width) * p.height * 4);
  yuv420_to_rgba(p.y.data(), p.width, p.u.data(), p.v.data(), (p.width + 1) / 2, p.width, p.height, out.data());
  return out;
}

// The same access unit with 4-byte big-endian lengths in place of start codes.
Bytes length_prefixed(const Bytes& annex_b) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 < annex_b.size(); ++i)
    if (annex_b[i] == 0 && annex_b[i + 1] == 0 && annex_b[i + 2] == 0 && annex_b[i + 3] == 1) starts.push_back(i);
  Bytes out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t from = starts[k] + 4, to = k + 1 < starts.size() ? starts[k + 1] : annex_b.size();
    const auto n = static_cast<std::uint32_t>(to - from);
    out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    out.insert(out.end(), annex_b.begin() + std::ptrdiff_t(from), annex_b.begin() + std::ptrdiff_t(to));
  }
  return out;
}

std::string text(const DecoderError& e) { return e.to_string(); }

TEST(OpenH264Decoder, DecodesEachInputsOwnPicture) {
  testing::Encoder encoder(96, 64);
  const testing::I420 first = testing::test_picture(96, 64, 0), second = testing::test_picture(96, 64, 9);
  Bytes sets;
  const Bytes intra = encoder.encode(first, &sets);
  const Bytes predicted = encoder.encode(second);
  ASSERT_FALSE(sets.empty());

  auto decoder = OpenH264Decoder::create();
  ASSERT_TRUE(decoder) << text(decoder.error());
  auto a = (*decoder)->decode(intra);
  ASSERT_TRUE(a) << text(a.error());
  EXPECT_EQ(a->width, 96u);
  EXPECT_EQ(a->height, 64u);
  EXPECT_GT(psnr(a->data, reference(first)), 35.0);
  // The P picture comes out of its own call, not the next one.
  auto b = (*decoder)->decode(length_prefixed(predicted));
  ASSERT_TRUE(b) << text(b.error());
  EXPECT_GT(psnr(b->data, reference(second)), 35.0);
  EXPECT_LT(psnr(b->data, reference(first)), psnr(b->data, reference(second)));

  // Parameter sets alone give no picture; after a reset a P picture has no reference.
  auto fresh = OpenH264Decoder::create();
  auto none = (*fresh)->decode(sets);
  ASSERT_FALSE(none);
  EXPECT_EQ(text(none.error()), "decoder error: OpenH264 returned no picture");
  (*decoder)->reset();
  auto orphan = (*decoder)->decode(predicted);
  EXPECT_TRUE(!orphan || orphan->data.empty());
  // Short inputs go through the length-prefixed path and fail cleanly.
  EXPECT_FALSE((*fresh)->decode(Bytes{0, 0}));
}

// A decoder warmed for the stream's size, one prepared on its own thread and one made at the first
// picture all decode a stream exactly as a fresh decoder does, at sizes of whole macroblocks and
// not; a stream that starts without its parameter sets fails on them as on a fresh one.
TEST(OpenH264Decoder, WarmedAndPreparedDecodeLikeFresh) {
  const std::pair<int, int> sizes[] = {{96, 64}, {37, 21}, {1024, 768}, {1920, 1080}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    testing::Encoder encoder(w, h);
    Bytes sets;
    const Bytes intra = encoder.encode(testing::test_picture(w, h, 0), &sets);
    const Bytes predicted = encoder.encode(testing::test_picture(w, h, 5));
    ASSERT_TRUE(!sets.empty() && std::equal(sets.begin(), sets.end(), intra.begin()));
    const Bytes bare_intra(intra.begin() + std::ptrdiff_t(sets.size()), intra.end());
    auto fresh = OpenH264Decoder::create();
    ASSERT_TRUE(fresh);
    const auto first = (*fresh)->decode(intra);
    const auto second = (*fresh)->decode(predicted);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE((*OpenH264Decoder::create())->decode(bare_intra));
    EXPECT_FALSE((*OpenH264Decoder::create())->decode(predicted));

    auto warmed = OpenH264Decoder::create();
    ASSERT_TRUE(warmed);
    const auto warm = (*warmed)->warm(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    ASSERT_TRUE(warm) << text(warm.error());
    DeferredOpenH264Decoder prepared, lazy;
    prepared.prepare(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    EXPECT_TRUE(prepared.holds_decoder());
    EXPECT_FALSE(lazy.holds_decoder());
    for (H264Decoder* decoder : {static_cast<H264Decoder*>(warmed->get()), static_cast<H264Decoder*>(&prepared),
                                 static_cast<H264Decoder*>(&lazy)}) {
      const auto a = decoder->decode(intra);
      const auto b = decoder->decode(predicted);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->data, first->data);
      EXPECT_EQ(b->data, second->data);
    }

    for (const Bytes* orphan : {&bare_intra, &predicted}) {
      auto warmed_only = OpenH264Decoder::create();
      ASSERT_TRUE((*warmed_only)->warm(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)));
      EXPECT_FALSE((*warmed_only)->decode(*orphan));
      DeferredOpenH264Decoder prepared_only;
      prepared_only.prepare(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
      EXPECT_FALSE(prepared_only.decode(*orphan));
    }
  }
}

// A reset drops the decoder once it has decoded, also while a warm-up runs, and keeps one that has
// decoded nothing; preparing leaves a decoder in use alone and replaces an unused one made for
// another size; resets and preparations in quick succession leave it decoding as a fresh decoder
// does; sizes the library refuses are not warmed.
TEST(OpenH264Decoder, PreparationResetAndSizesPastTheLimit) {
  testing::Encoder encoder(64, 48);
  const Bytes intra = encoder.encode(testing::test_picture(64, 48, 0));
  const Bytes predicted = encoder.encode(testing::test_picture(64, 48, 7));
  auto fresh = OpenH264Decoder::create();
  ASSERT_TRUE(fresh);
  const auto first = (*fresh)->decode(intra);
  const auto second = (*fresh)->decode(predicted);
  ASSERT_TRUE(first && second);

  DeferredOpenH264Decoder decoder;
  decoder.prepare(64, 48);
  decoder.reset();
  EXPECT_TRUE(decoder.holds_decoder());
  const auto a = decoder.decode(intra);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, first->data);
  // In use: preparing changes nothing, the P picture still finds its reference.
  decoder.prepare(1920, 1080);
  const auto b = decoder.decode(predicted);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data, second->data);
  decoder.reset();
  EXPECT_FALSE(decoder.holds_decoder());

  for (int i = 0; i < 5; ++i) {
    decoder.prepare(1920, 1080);
    decoder.prepare(64 + 16 * static_cast<std::uint32_t>(i), 48);
    decoder.reset();
    ASSERT_TRUE(decoder.decode(intra));
    decoder.reset();
  }
  decoder.prepare(64, 48);
  const auto after = decoder.decode(intra);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, first->data);
  decoder.reset();
  decoder.prepare(8192, 8192);
  EXPECT_TRUE(decoder.decode(intra));
  // Dropped while warming: the owner goes without the warm-up's result.
  DeferredOpenH264Decoder dropped;
  dropped.prepare(1920, 1080);
  dropped.prepare(64, 48);

  auto warmed = OpenH264Decoder::create();
  ASSERT_TRUE(warmed);
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{8192, 8192}, {0, 48}, {64, 0}, {0xFFFFFFFF, 16}})
    EXPECT_TRUE((*warmed)->warm(w, h)) << w << "x" << h;
  EXPECT_TRUE((*warmed)->decode(intra));
}

TEST(OpenH264Decoder, ConvertsOnlyTheChosenPart) {
  testing::Encoder encoder(96, 64);
  const Bytes intra = encoder.encode(testing::test_picture(96, 64, 3));
  auto decoder = OpenH264Decoder::create();
  ASSERT_TRUE(decoder) << text(decoder.error());
  auto whole = (*decoder)->decode(intra);
  ASSERT_TRUE(whole) << text(whole.error());

  struct Row {
    PicturePart asked;
    PicturePart kept;  // a part outside the picture keeps all of it
  };
  const PicturePart all{0, 0, 96, 64};
  const Row rows[] = {
      {{2, 4, 50, 30}, {2, 4, 50, 30}},
      {{3, 5, 41, 27}, {3, 5, 41, 27}},
      {{0, 1, 96, 63}, {0, 1, 96, 63}},
      {{95, 63, 1, 1}, {95, 63, 1, 1}},
      {{1, 0, 2, 64}, {1, 0, 2, 64}},
      {{90, 0, 10, 10}, all},
      {{0, 0, 0, 0}, all},
  };
  for (const Row& row : rows) {
    const PicturePart& p = row.asked;
    SCOPED_TRACE(std::to_string(p.left) + "," + std::to_string(p.top) + " " + std::to_string(p.width) + "x" +
                 std::to_string(p.height));
    std::pair<std::uint32_t, std::uint32_t> seen;
    auto part = (*decoder)->decode_part(intra, [&](std::uint32_t w, std::uint32_t h) {
      seen = {w, h};
      return std::optional<PicturePart>(p);
    });
    ASSERT_TRUE(part) << text(part.error());
    EXPECT_EQ(seen, (std::pair<std::uint32_t, std::uint32_t>{96, 64}));
    const PicturePart& k = row.kept;
    ASSERT_EQ(part->width, k.width);
    ASSERT_EQ(part->height, k.height);
    ASSERT_EQ(part->data.size(), std::size_t{k.width} * k.height * 4);
    for (std::size_t y = 0; y < k.height; ++y) {
      const auto from = whole->data.begin() + std::ptrdiff_t(((k.top + y) * 96 + k.left) * 4);
      ASSERT_TRUE(std::equal(from, from + k.width * 4, part->data.begin() + std::ptrdiff_t(y * k.width * 4)))
          << "row " << y;
    }
  }
}

TEST(OpenH264Decoder, ConversionAndSizeLimit) {
  // Full-range BT.709: grey stays grey, pure chroma offsets give the matrix's primaries.
  const std::uint8_t y[2] = {128, 255}, u[1] = {128}, v[1] = {255};
  std::uint8_t out[8];
  yuv420_to_rgba(y, 2, u, v, 1, 2, 1, out);
  EXPECT_EQ(out[0], 255);  // 128 + 1.5748 × 127
  EXPECT_EQ(out[1], 69);   // 128 − 0.4681 × 127
  EXPECT_EQ(out[2], 128);
  EXPECT_EQ(out[3], 255);
  EXPECT_EQ(out[6], 255);

  // The vector forms (the one chosen here, and SSE2) equal the scalar reference, odd sizes and
  // padded strides included; the random planes reach both clamps.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{37, 5}, {64, 4}, {7, 3}}) {
    const std::size_t ys = w + 3, cs = (w + 1) / 2 + 5;
    Bytes yp(ys * h), up(cs * ((h + 1) / 2)), vp(up.size());
    std::uint32_t seed = 1;
    for (Bytes* plane : {&yp, &up, &vp})
      for (auto& b : *plane) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    Bytes fast(w * h * 4), sse2(w * h * 4), slow(w * h * 4);
    yuv420_to_rgba(yp.data(), ys, up.data(), vp.data(), cs, w, h, fast.data());
    yuv420_to_rgba_sse2(yp.data(), ys, up.data(), vp.data(), cs, w, h, sse2.data());
    yuv420_to_rgba_scalar(yp.data(), ys, up.data(), vp.data(), cs, w, h, slow.data());
    EXPECT_EQ(fast, slow) << w << "x" << h;
    EXPECT_EQ(sse2, slow) << w << "x" << h;
  }

  EXPECT_TRUE(check_rgba_size(8192, 8192));
  for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{8192, 8193}, {0x3FFFFFFF, 1}, {1ull << 40, 1ull << 40}}) {
    auto r = check_rgba_size(w, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), "decoder error: frame dimensions too large for RGBA allocation");
  }
  EXPECT_EQ(text(DecoderError::make("OpenH264 decode failed", "state 4")),
            "decoder error: OpenH264 decode failed: state 4");
}

}  // namespace
}  // namespace tessel::egfx
