// Progressive RemoteFX decoding: streams of an independent encoder against that encoder's own
// decoding and the source picture; coefficients sent as a coarse pass plus upgrades against the
// same coefficients sent at once; the decoder's frame, context and error behaviour; its memory
// budget.
#include "tessel/graphics/progressive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tessel/graphics/progressive_bands.hpp"
#include "tessel/graphics/progressive_color.hpp"
#include "tessel/graphics/test_encoders.hpp"
#include "tessel/graphics/test_files.hpp"

namespace tessel::graphics::progressive {
namespace {

using testing::ProgressiveMessage;
using Bytes = std::vector<std::uint8_t>;
using Rect = ProgressiveMessage::Rect;
using ProgQuant = std::pair<std::uint8_t, std::array<BitPositions, 3>>;

// The default table of `message` holds only this entry, so tiles built with it must use
// quantisation index 0.
constexpr BitPositions kNeutral{6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
// A component needs at least this byte: an empty one fails with `Rlgr(EmptyTile)`.
const Bytes kZeroComponent{0x00};  // RLGR1: 4096 zeros

// Draws decoded tiles into an RGBA picture of the surface.
struct Picture {
  std::uint16_t width, height;
  std::vector<std::uint8_t> rgba;
  Picture(std::uint16_t w, std::uint16_t h) : width(w), height(h), rgba(std::size_t{w} * h * 4) {}
  // Copies in list order, so where update rectangles of two tiles overlap the later tile wins. The
  // picture is never cleared, which lets a test accumulate several messages in it.
  void draw(std::span<const DecodedTile> tiles) {
    for (const DecodedTile& t : tiles) {
      for (const auto& r : t.update_rects) {
        for (std::size_t y = r.top; y < r.bottom; ++y) {
          for (std::size_t x = r.left; x < r.right; ++x) {
            // Surface to tile coordinates: in tile (1, 1), surface pixel (70, 65) is tile pixel
            // (6, 1), at byte offset (1·64 + 6)·4 = 280. A rectangle reaching outside its tile
            // would make this index wrong.
            const std::size_t tx = x - 64u * t.x_idx, ty = y - 64u * t.y_idx;
            std::copy_n(&t.pixels[(ty * 64 + tx) * 4], 4, &rgba[(y * width + x) * 4]);
          }
        }
      }
    }
  }
};

// Builds a complete message with one frame and one region. The tests set `flags` to 1 for the
// reduce-extrapolate layout and to 0 for the standard one. With the default empty `prog`, only
// tiles that need no quality entry decode.
Bytes message(std::uint8_t flags, const std::vector<Rect>& rects, const std::vector<Bytes>& tiles,
              const std::vector<ProgQuant>& prog = {}, const std::vector<BitPositions>& quants = {kNeutral}) {
  ProgressiveMessage m;
  m.sync().context(flags).frame_begin().region(rects, quants, prog, tiles).frame_end();
  return m.bytes();
}

// A tile at full precision whose 4096 coefficients are 0 in each component; it is the cheapest way
// to give a position a state and a reference.
Bytes zero_tile(std::uint16_t x, std::uint16_t y) {
  return ProgressiveMessage::simple_tile(x, y, 0, 0, kZeroComponent, kZeroComponent, kZeroComponent);
}

// ---- fixtures of the independent encoder ----

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Measures colour only: every fourth byte is alpha and is skipped. `b` must be at least as long
  // as `a`.
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  // Identical pictures would divide by zero, so they report 99 dB. A difference of 1 on every
  // channel gives 10·log10(65025), about 48.1 dB.
  return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// The decoding keeps the five fractional bits of the coefficients through the inverse transform
// and rounds once in the colour conversion, where the encoder's own decoder truncates: the two
// differ by at most 1 on a channel, and this one is at least as close to the source (a decoder
// that dropped the fractional bits before the transform lost about 2 dB here).
TEST(ProgressiveFixtures, MatchTheEncodersDecodingAndTheSource) {
  struct Case {
    const char* name;
    std::uint16_t width, height;
  };
  // The second and third sizes are not multiples of 64, so their edge tiles are cut: 130 × 70
  // takes 3 × 2 tiles, with a last column 2 pixels wide and a last row 6 pixels high.
  for (const Case c : {Case{"progressive_64x64", 64, 64}, Case{"progressive_200x136", 200, 136},
                       Case{"progressive_130x70", 130, 70}}) {
    SCOPED_TRACE(c.name);
    const Bytes stream = testing::read_testdata(std::string(c.name) + ".bin");
    const Bytes reference = testing::read_testdata(std::string(c.name) + ".ref.rgba");
    const Bytes source = testing::read_testdata(std::string(c.name) + ".src.rgba");
    ASSERT_FALSE(stream.empty());
    ProgressiveDecoder decoder;
    auto tiles = decoder.decode_bitmap(1, 1, c.width, c.height, stream);
    ASSERT_TRUE(tiles) << tiles.error().debug();
    // Rounds both sides up to whole tiles: 200 × 136 gives 4 · 3 = 12.
    EXPECT_EQ(tiles->size(), std::size_t((c.width + 63) / 64) * ((c.height + 63) / 64));
    Picture picture(c.width, c.height);
    picture.draw(*tiles);
    int worst = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
      worst = std::max(worst, std::abs(picture.rgba[i] - reference[i]));
    double total = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) total += std::abs(picture.rgba[i] - reference[i]);
    // Prints the measured figures even when the limits hold, so a gradual loss of quality can be
    // seen before it fails the test.
    std::printf("%s worst %d mean %.3f psnr_src %.3f ref_src %.3f\n", c.name, worst, total / double(reference.size()),
                psnr(picture.rgba, source), psnr(reference, source));
    EXPECT_LE(worst, 1);
    // The mean also counts alpha bytes, unlike `psnr`.
    EXPECT_LT(total / double(reference.size()), 0.5);
    // Half a decibel is the tolerance against the encoder's own decoding, measured on the same
    // source picture.
    EXPECT_GT(psnr(picture.rgba, source), psnr(reference, source) - 0.5);
  }
}

// ---- coarse pass plus upgrades against one simple tile ----

// Wavelet-like coefficients: mostly zero, small values, a few large ones, and an LL3 band of
// picture-like values.
std::array<Coefficients, 3> random_coefficients(unsigned seed, bool extrapolate) {
  // The standard fixes the sequence of `mt19937` for a given seed, and plain remainders are used
  // instead of library distributions, whose results vary between implementations. A failing seed
  // thus fails everywhere.
  std::mt19937 rng(seed);
  std::array<Coefficients, 3> out{};
  const auto& ll3 = progressive_bands::layout(extrapolate)[progressive_bands::kLl3];
  for (Coefficients& c : out) {
    for (std::size_t i = 0; i < kTileCoefficients; ++i) {
      const unsigned r = rng() % 100;
      // LL3 is the last band in both layouts, starting at 4032 or, with extrapolation, at 4015, so
      // one comparison separates it from the rest.
      if (i >= ll3.first) {
        // The cast to a signed type has to come before the subtraction; in unsigned arithmetic the
        // negative half would wrap.
        c[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 4001) - 2000);
      } else if (r < 50) {
        c[i] = 0;
      } else if (r < 95) {
        // Magnitudes up to 30 are often still zero after the coarse pass (30 >> 5 is 0), so many
        // of these first appear in an upgrade and exercise the SRL stream.
        c[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 61) - 30);
      } else {
        // Up to 1500 in magnitude, so most are already non-zero in the coarse pass and are refined
        // through raw bits.
        c[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 3001) - 1500);
      }
    }
  }
  return out;
}

int sign(int v) { return (v > 0) - (v < 0); }

// One component sent as a first pass at passes[0] and an upgrade to each later entry. Every
// coefficient but LL3 is sent as sign and magnitude, LL3 as two's complement, as the decoder adds
// them.
struct EncodedComponent {
  // `upgrades` has one entry for every pass after the first, so pass `n` is at index `n - 1`.
  Bytes first;
  std::vector<std::pair<Bytes, Bytes>> upgrades;  // SRL, raw
};

// Splits the target's bits over the passes. The first pass carries what lies above `passes[0]`,
// and each upgrade carries the bits between the previous position and its own. When the last
// positions are all 0, the decoder can rebuild the target exactly. Positions must not rise from
// one pass to the next, because a band whose position does not fall sends nothing.
EncodedComponent encode_component(const Coefficients& target, const std::vector<BitPositions>& passes,
                                  bool extrapolate) {
  const auto& bands = progressive_bands::layout(extrapolate);
  EncodedComponent out;
  std::vector<std::int16_t> first(kTileCoefficients);
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const auto& band = bands[b];
    // Positions are looked up by the band's nibble, not by its place in processing order: HL1
    // comes first but uses nibble 7.
    const unsigned shift = passes[0][band.nibble];
    for (std::size_t i = band.first; i < band.first + band.count; ++i) {
      const int v = target[i];
      // LL3 shifts arithmetically and rounds down, while the other bands truncate the magnitude.
      // With a shift of 4, -37 becomes -3 in LL3 and -2 elsewhere. The upgrades rely on this: LL3
      // adds its remaining bits upwards, the others add them to the magnitude.
      first[i] =
          static_cast<std::int16_t>(b == progressive_bands::kLl3 ? v >> shift : sign(v) * (std::abs(v) >> shift));
    }
    if (b == progressive_bands::kLl3) {
      // Replaces LL3 by differences from the preceding value, which the decoder sums up again. It
      // runs from the end so that `first[i - 1]` is still an original value when it is subtracted;
      // the first value is sent as it is.
      for (std::size_t i = band.first + band.count - 1; i > band.first; --i) {
        first[i] = static_cast<std::int16_t>(first[i] - first[i - 1]);
      }
    }
  }
  out.first = testing::RlgrEncoder(true).encode(first);

  for (std::size_t pass = 1; pass < passes.size(); ++pass) {
    testing::SrlEncoder srl;
    testing::BitWriter raw;
    for (std::size_t b = 0; b < bands.size(); ++b) {
      const auto& band = bands[b];
      // `c` is the position reached by the previous pass and `p` the new one; the upgrade sends
      // the `c - p` bits between them.
      const unsigned c = passes[pass - 1][band.nibble], p = passes[pass][band.nibble];
      // Skipping here also keeps the unsigned `c - p` below from wrapping.
      if (c <= p) continue;
      // From position 5 to 2 the mask is 7, for three bits.
      const unsigned mask = (1u << (c - p)) - 1;
      for (std::size_t i = band.first; i < band.first + band.count; ++i) {
        const int v = target[i];
        if (b == progressive_bands::kLl3) {
          // Two's complement bits need no sign. For v = -37 and positions 5, 2, 0, the first pass
          // leaves -64, the bits 6 at position 2 make it -40, and the last bits 3 make it -37.
          raw.bits(static_cast<std::uint32_t>(v >> p) & mask, c - p);
        } else if ((std::abs(v) >> c) != 0) {
          // The coefficient was already non-zero, so its sign is known and only magnitude bits
          // follow. For v = -37 from 5 to 2, the bits are 9 & 7 = 1, which takes the magnitude
          // from 32 to 36.
          raw.bits((static_cast<std::uint32_t>(std::abs(v)) >> p) & mask, c - p);
        } else {
          // So far the decoder has seen 0 here and knows no sign, so the value is sent signed. For
          // v = -5 from 3 to 1 this is -2; the next pass then finds it non-zero and uses raw bits.
          // Zeros are added too, since the decoder must find an entry for every such coefficient.
          srl.add(static_cast<std::int16_t>(sign(v) * int((std::abs(v) >> p) & mask)), c - p);
        }
      }
    }
    // Appended even when no band sent anything, so the indices keep matching the passes.
    out.upgrades.emplace_back(srl.finish(), raw.take());
  }
  return out;
}

// A simple tile's component: every coefficient at once.
Bytes encode_simple(const Coefficients& target, bool extrapolate) {
  // With a single pass at position 0 nothing is shifted out and no upgrade is produced; LL3 is
  // still sent as differences.
  return encode_component(target, {BitPositions{}}, extrapolate).first;
}

// Checks the refinement twice for each layout, with and without a difference tile: on a bare
// `TileState`, where coefficients can be compared directly, and through whole messages, where only
// pixels are visible.
TEST(ProgressiveUpgrade, CoarsePassPlusUpgradesEqualsOneSimpleTile) {
  // Per nibble (LL3, HL3, LH3, HH3, HL2, LH2, HH2, HL1, LH1, HH1). HL3 stays at 4 in the first
  // upgrade, so that pass reads nothing for it.
  const std::vector<BitPositions> passes = {
      {5, 4, 4, 5, 5, 5, 6, 6, 6, 7}, {2, 4, 1, 2, 3, 2, 3, 3, 2, 4}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  const BitPositions quant{6, 6, 6, 6, 7, 7, 7, 8, 8, 8};
  // The first number is the entry's own quality value; tiles refer to entries by index. The first
  // tile below uses index 0 and the first upgrade index 1, giving `passes[0]` and `passes[1]`.
  const std::vector<ProgQuant> prog = {{10, {passes[0], passes[0], passes[0]}},
                                       {20, {passes[1], passes[1], passes[1]}}};

  for (const bool extrapolate : {false, true}) {
    for (const bool difference : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "extrapolate " << extrapolate << ", difference " << difference);
      // The four combinations get seeds 1 to 4, and the reference gets 99, so no target equals its
      // reference.
      const auto target = random_coefficients(extrapolate * 2 + difference + 1, extrapolate);
      const auto base = random_coefficients(99, extrapolate);
      std::array<Coefficients, 3> sent = target;
      // A difference tile sends only what has to be added to the reference. Both operands lie
      // within ±2000, so the difference fits 16 bits and the decoder's saturating sum loses
      // nothing.
      if (difference) {
        for (std::size_t c = 0; c < 3; ++c)
          for (std::size_t i = 0; i < kTileCoefficients; ++i) sent[c][i] = std::int16_t(target[c][i] - base[c][i]);
      }
      std::array<EncodedComponent, 3> enc;
      for (std::size_t c = 0; c < 3; ++c) enc[c] = encode_component(sent[c], passes, extrapolate);

      // The tile state on its own: exactly the target coefficients after the last pass.
      TileState state;
      FirstPass first;
      first.data = {enc[0].first, enc[1].first, enc[2].first};
      first.component_quant = {quant, quant, quant};
      first.bit_positions = {passes[0], passes[0], passes[0]};
      first.extrapolate = extrapolate;
      // The reference is added during the first pass, but the recorded signs remain those of the
      // sent differences. The upgrades, which were encoded from `sent`, depend on that.
      ASSERT_TRUE(state.decode_first_with_difference(first, difference ? &base : nullptr));
      for (std::size_t pass = 1; pass < passes.size(); ++pass) {
        UpgradePass upgrade;
        for (std::size_t c = 0; c < 3; ++c) {
          upgrade.srl[c] = enc[c].upgrades[pass - 1].first;
          upgrade.raw[c] = enc[c].upgrades[pass - 1].second;
          upgrade.bit_positions[c] = passes[pass];
        }
        auto count = state.decode_upgrade(upgrade);
        ASSERT_TRUE(count) << count.error().debug();
        // The first pass counts as 1, so the upgrade at index 1 returns 2.
        EXPECT_EQ(*count, pass + 1);
      }
      // The comparison is with `target` even for a difference tile, since the state already
      // includes the reference.
      EXPECT_EQ(state.coefficients, target);

      // Through the decoder: the refined tile's pixels equal those of one simple tile.
      const std::uint8_t flags = extrapolate ? 1 : 0;
      const std::vector<Rect> all = {{0, 0, 64, 64}};
      std::vector<Bytes> simple_components;
      for (std::size_t c = 0; c < 3; ++c) simple_components.push_back(encode_simple(target[c], extrapolate));
      // The expected pixels come from a decoder of its own, so no state or reference leaks into
      // the refined one.
      ProgressiveDecoder once;
      auto expected =
          once.decode_bitmap(1, 1, 64, 64,
                             message(flags, all,
                                     {ProgressiveMessage::simple_tile(0, 0, 0, 0, simple_components[0],
                                                                      simple_components[1], simple_components[2])},
                                     {}, {quant}));
      ASSERT_TRUE(expected) << expected.error().debug();
      ASSERT_EQ(expected->size(), 1u);
      const Bytes expected_pixels = (*expected)[0].pixels;
      // Ties the two halves together: the bare state and the decoder must produce the same pixels
      // from the same coefficients.
      std::array<std::uint8_t, kTilePixelBytes> from_state{};
      state.reconstruct_to_rgba(from_state);
      EXPECT_TRUE(std::equal(from_state.begin(), from_state.end(), expected_pixels.begin()));

      ProgressiveDecoder refined;
      // Decoding a simple tile of `base` stores it as the reference for position (0, 0). Without
      // this message the difference tile would fail with `MissingTileReference`.
      if (difference) {
        std::array<Bytes, 3> ref;
        for (std::size_t c = 0; c < 3; ++c) ref[c] = encode_simple(base[c], extrapolate);
        ASSERT_TRUE(refined.decode_bitmap(
            1, 1, 64, 64,
            message(flags, all, {ProgressiveMessage::simple_tile(0, 0, 0, 0, ref[0], ref[1], ref[2])}, {}, {quant})));
      }
      auto tiles =
          refined.decode_bitmap(1, 1, 64, 64,
                                message(flags, all,
                                        {ProgressiveMessage::first_tile(0, 0, 0, difference ? 1 : 0, 0, enc[0].first,
                                                                        enc[1].first, enc[2].first)},
                                        prog, {quant}));
      ASSERT_TRUE(tiles) << tiles.error().debug();
      // Each pass is a message of its own, so the tile's coefficients, signs and positions have to
      // survive between calls.
      for (std::size_t pass = 1; pass < passes.size(); ++pass) {
        const Bytes srl[3] = {enc[0].upgrades[pass - 1].first, enc[1].upgrades[pass - 1].first,
                              enc[2].upgrades[pass - 1].first};
        const Bytes raw[3] = {enc[0].upgrades[pass - 1].second, enc[1].upgrades[pass - 1].second,
                              enc[2].upgrades[pass - 1].second};
        // The last pass asks for full quality.
        const std::uint8_t quality = pass + 1 == passes.size() ? 0xFF : static_cast<std::uint8_t>(pass);
        tiles = refined.decode_bitmap(
            1, 1, 64, 64,
            message(flags, all, {ProgressiveMessage::upgrade_tile(0, 0, quality, srl, raw)}, prog, {quant}));
        ASSERT_TRUE(tiles) << tiles.error().debug();
        ASSERT_EQ(tiles->size(), 1u);
      }
      // Only the final pass is compared; the earlier ones are coarser by design.
      EXPECT_EQ((*tiles)[0].pixels, expected_pixels);
    }
  }
}

// ---- the decoder's frames, contexts and errors ----

std::vector<std::pair<std::uint16_t, std::uint16_t>> positions(std::span<const DecodedTile> tiles) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  for (const DecodedTile& t : tiles) out.emplace_back(t.x_idx, t.y_idx);
  return out;
}

// The layout flag is remembered per surface, not per codec context, so one context block serves
// later messages of every context on that surface.
TEST(ProgressiveDecoder, NeedsAContextBlockOncePerSurface) {
  ProgressiveDecoder decoder;
  // The region and its tile are valid; the absent context block is the only reason for the first
  // call to fail.
  ProgressiveMessage no_context;
  no_context.frame_begin().region<BitPositions>({{0, 0, 64, 64}}, {kNeutral}, {}, {zero_tile(0, 0)}).frame_end();
  auto r = decoder.decode_bitmap(1, 7, 64, 64, no_context.bytes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "MissingBlock(\"CONTEXT\")");

  // This message carries the context block, after which the same bytes that failed above decode.
  ASSERT_TRUE(decoder.decode_bitmap(1, 7, 64, 64, message(0, {{0, 0, 64, 64}}, {zero_tile(0, 0)})));
  r = decoder.decode_bitmap(1, 7, 64, 64, no_context.bytes());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->size(), 1u);
  // Another codec context of the same surface takes the surface's flag; another surface does not.
  EXPECT_TRUE(decoder.decode_bitmap(1, 8, 64, 64, no_context.bytes()));
  EXPECT_FALSE(decoder.decode_bitmap(2, 7, 64, 64, no_context.bytes()));
}

TEST(ProgressiveDecoder, DecodesRegionsOnlyBetweenFrameBeginAndEnd) {
  const Bytes region =
      ProgressiveMessage().region<BitPositions>({{0, 0, 64, 64}}, {kNeutral}, {}, {zero_tile(0, 0)}).bytes();
  // Every case begins with a context block, so none of them fails with `MissingBlock` before the
  // frame rule is reached.
  auto with = [&](auto build) {
    ProgressiveMessage m;
    m.context(0);
    build(m);
    return m.bytes();
  };
  auto append = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t tiles;
  };
  // Only the first frame counts: a second begin after an end does not open it again. The last case
  // has no end block and still yields its tile.
  const Case cases[] = {
      {"before frame begin", append(with([](auto&) {}), append(region, with([](auto& m) { m.frame_begin(); }))), 0},
      {"after frame end", append(with([](auto& m) { m.frame_begin().frame_end(); }), region), 0},
      {"begin after end", append(with([](auto& m) { m.frame_begin().frame_end().frame_begin(); }), region), 0},
      {"inside", append(with([](auto& m) { m.frame_begin(); }), region), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressiveDecoder decoder;
    auto r = decoder.decode_bitmap(1, 1, 64, 64, c.bytes);
    // A region outside the frame is skipped and not an error, so every case succeeds and only the
    // tile count differs.
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->size(), c.tiles);
  }
}

TEST(ProgressiveDecoder, ClampsTilesToTheSurfaceAndChecksTheGrid) {
  ProgressiveDecoder decoder;
  // The 100 × 70 surface has a grid of 2 × 2 tiles. The rectangle is larger than the surface, and
  // the tiles are listed in reverse, so both clipping and ordering are tested.
  auto r = decoder.decode_bitmap(1, 1, 100, 70, message(0, {{0, 0, 200, 200}}, {zero_tile(1, 1), zero_tile(0, 0)}));
  ASSERT_TRUE(r) << r.error().debug();
  // Emitted in position order, x first; the second column ends at the surface's width.
  ASSERT_EQ(positions(*r), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 0}, {1, 1}}));
  EXPECT_EQ((*r)[0].update_rects, (std::vector<pdu::ExclusiveRectangle>{{{0, 0, 64, 64}}}));
  EXPECT_EQ((*r)[1].update_rects, (std::vector<pdu::ExclusiveRectangle>{{{64, 64, 100, 70}}}));
  // Zero coefficients are mid grey.
  EXPECT_EQ(std::vector<std::uint8_t>((*r)[0].pixels.begin(), (*r)[0].pixels.begin() + 4),
            (std::vector<std::uint8_t>{128, 128, 128, 255}));

  // Columns 0 and 1 cover the width of 100, so column 2 is outside the grid and fails the call,
  // even though the region's rectangle would not show it anyway.
  r = decoder.decode_bitmap(1, 1, 100, 70, message(0, {{0, 0, 64, 64}}, {zero_tile(2, 0)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "TileOutOfBounds { x_idx: 2, y_idx: 0 }");
}

TEST(ProgressiveDecoder, EmitsEarlierTilesOfTheFrameAgainForALaterRegion) {
  ProgressiveDecoder decoder;
  // Coefficients of 3 make this tile differ from the plain grey one, so the pixel comparisons
  // below can tell which tile was emitted.
  const Bytes component = testing::RlgrEncoder(true).encode(std::vector<std::int16_t>(4096, 3));
  ProgressiveMessage m;
  m.context(0)
      .frame_begin()
      .region<BitPositions>({{0, 0, 64, 64}}, {kNeutral}, {},
                            {ProgressiveMessage::simple_tile(0, 0, 0, 0, component, kZeroComponent, kZeroComponent)})
      .region<BitPositions>({{32, 0, 96, 64}}, {kNeutral}, {}, {zero_tile(1, 0)})
      .frame_end();
  auto r = decoder.decode_bitmap(1, 1, 128, 64, m.bytes());
  ASSERT_TRUE(r) << r.error().debug();
  // The second region sends only tile (1, 0), but its rectangle also touches tile (0, 0) of the
  // same frame, which is therefore listed again.
  ASSERT_EQ(positions(*r), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 0}, {0, 0}, {1, 0}}));
  EXPECT_EQ((*r)[1].pixels, (*r)[0].pixels);
  // Rectangles are given as left, top, width and height, so the second region covers x from 32 to
  // 128; clipped to tile (0, 0), 32 to 64 remains.
  EXPECT_EQ((*r)[1].update_rects, (std::vector<pdu::ExclusiveRectangle>{{{32, 0, 64, 64}}}));
  EXPECT_NE((*r)[2].pixels, (*r)[0].pixels);

  // Between frames of the pipeline, the tiles of earlier messages of the frame count too.
  decoder.begin_frame();
  ASSERT_TRUE(decoder.decode_bitmap(1, 1, 128, 64, message(0, {{0, 0, 64, 64}}, {zero_tile(0, 0)})));
  // Sends tile (1, 0) only; the second tile returned is the one the previous message decoded.
  r = decoder.decode_bitmap(1, 1, 128, 64, message(0, {{0, 0, 128, 64}}, {zero_tile(1, 0)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  decoder.end_frame();
  // The same bytes after the frame has ended: tile (0, 0) still has its state, but no longer
  // belongs to the frame and is not shown.
  r = decoder.decode_bitmap(1, 1, 128, 64, message(0, {{0, 0, 128, 64}}, {zero_tile(1, 0)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
}

// An upgrade for a position without a state is skipped without an error. The test removes the
// state in two ways, by a size change and by deleting the context, and then shows that references
// live on until the surface itself is deleted.
TEST(ProgressiveDecoder, UpgradesNeedAFirstPassOfTheCurrentGrid) {
  // Empty streams are enough here: the simple tile is already at position 0 and 0xFF asks for 0,
  // so the upgrade has no bits to read.
  const Bytes none[3] = {{}, {}, {}};
  const Bytes upgrade = message(0, {{0, 0, 64, 64}}, {ProgressiveMessage::upgrade_tile(0, 0, 0xFF, none, none)});
  ProgressiveDecoder decoder;
  auto r = decoder.decode_bitmap(1, 1, 64, 64, upgrade);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(r->empty());

  ASSERT_TRUE(decoder.decode_bitmap(1, 1, 64, 64, message(0, {{0, 0, 64, 64}}, {zero_tile(0, 0)})));
  r = decoder.decode_bitmap(1, 1, 64, 64, upgrade);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  // A new surface size rebuilds the grid: the tile's state is gone.
  r = decoder.decode_bitmap(1, 1, 64, 128, upgrade);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Deleting the context forgets it too; the surface's reference stays for difference tiles.
  ASSERT_TRUE(decoder.decode_bitmap(1, 1, 64, 128, message(0, {{0, 0, 64, 64}}, {zero_tile(0, 0)})));
  decoder.delete_context(1, 1);
  EXPECT_TRUE(decoder.decode_bitmap(1, 1, 64, 128, upgrade)->empty());
  const Bytes difference =
      message(0, {{0, 0, 64, 64}},
              {ProgressiveMessage::simple_tile(0, 0, 0, 1, kZeroComponent, kZeroComponent, kZeroComponent)});
  // A different codec context from the one that decoded the tile, which works because references
  // belong to the surface.
  EXPECT_TRUE(decoder.decode_bitmap(1, 2, 64, 128, difference));
  decoder.delete_surface(1);
  // The message has its own context block, so the forgotten flag does not matter and the lost
  // reference is what fails.
  r = decoder.decode_bitmap(1, 2, 64, 128, difference);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "MissingTileReference { x_idx: 0, y_idx: 0 }");
}

TEST(ProgressiveDecoder, RejectsBadTilesAndSurfaces) {
  const std::vector<Rect> all = {{0, 0, 64, 64}};
  const Bytes z = kZeroComponent;
  struct Case {
    const char* name;
    std::uint16_t width, height;
    Bytes bytes;
    // Null where only the kind of error is checked, for the malformed block stream.
    const char* error;
  };
  // The too-large surface comes with no tiles at all, which shows that the size check belongs to
  // building the grid and not to decoding a tile.
  const Case cases[] = {
      {"quality without an entry", 64, 64, message(0, all, {ProgressiveMessage::first_tile(0, 0, 0, 0, 0, z, z, z)}),
       "InvalidQuantIndex { index: 0, table_len: 0 }"},
      {"difference tile without reference", 64, 64,
       message(0, all, {ProgressiveMessage::simple_tile(0, 0, 0, 1, z, z, z)}),
       "MissingTileReference { x_idx: 0, y_idx: 0 }"},
      {"empty component", 64, 64, message(0, all, {ProgressiveMessage::simple_tile(0, 0, 0, 0, {}, z, z)}),
       "Rlgr(EmptyTile)"},
      {"surface too large", 40000, 64, message(0, all, {}), "SurfaceTooLarge { width: 40000, height: 64 }"},
      {"block stream", 64, 64, Bytes{0xC4, 0xCC, 0x06, 0, 0, 0, 1}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each case; a reference left by an earlier one would let the difference
    // tile succeed.
    ProgressiveDecoder decoder;
    auto r = decoder.decode_bitmap(1, 1, c.width, c.height, c.bytes);
    ASSERT_FALSE(r);
    if (c.error != nullptr) {
      EXPECT_EQ(r.error().debug(), c.error);
    } else {
      EXPECT_TRUE(r.error().is<ProgressiveDecodeError::Pdu>());
    }
  }
}

TEST(ProgressiveDecoder, ClippingWorkLimitIsExact) {
  // Disjoint rectangles in one band: uniting n of them costs 1 + 2 + ... + n, within the limit
  // for n = 1447 (1047628) and above it for n = 1448.
  std::vector<Rect> many;
  // Rectangle i covers the single column 2·i, and the free column after it keeps neighbours from
  // merging, so the union grows by one each time. The last one ends at 2895, inside the surface
  // width of 2896.
  for (std::uint16_t i = 0; i < 1448; ++i) many.push_back({static_cast<std::uint16_t>(2 * i), 0, 1, 2});
  ProgressiveDecoder decoder;
  auto r = decoder.decode_bitmap(1, 1, 2896, 64, message(0, many, {}));
  ASSERT_FALSE(r);
  const auto* pdu = r.error().get<ProgressiveDecodeError::Pdu>();
  ASSERT_NE(pdu, nullptr);
  // The decode error is boxed in a shared pointer, so it takes two steps to reach it.
  const core::DecodeError& e = pdu->error->get();
  EXPECT_EQ(e.to_string(),
            "[tessel_graphics::progressive::charge_region_clipping_work::f] invalid `rects`: "
            "progressive REGION clipping work limit exceeded");
  // One rectangle fewer brings the cost from 1449076 - 400000 = 1049076 down to 1047628, below the
  // limit of 1048576. The same decoder is used, so the failed call must not have spoiled it.
  many.pop_back();
  EXPECT_TRUE(decoder.decode_bitmap(1, 1, 2896, 64, message(0, many, {})));
}

// ---- memory budget ----

Bytes whole_surface(std::uint16_t width, std::uint16_t height) {
  // Rounds up to cover the edges: 3840 × 2160 takes 60 × 34 = 2040 tiles, the last row being only
  // partly visible.
  std::vector<Bytes> tiles;
  for (std::uint16_t y = 0; y < (height + 63) / 64; ++y)
    for (std::uint16_t x = 0; x < (width + 63) / 64; ++x) tiles.push_back(zero_tile(x, y));
  return message(0, {{0, 0, width, height}}, tiles);
}

// One 3840 × 2160 surface with every tile decoded holds its grid, tile states, references and one
// full output; four of them (the output counted four times) stay within the default budget.
TEST(ProgressiveBudget, FourUltraHdSurfacesFitTheDefaultBudget) {
  ProgressiveDecoder decoder;
  auto r = decoder.decode_bitmap(1, 1, 3840, 2160, whole_surface(3840, 2160));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->size(), 60u * 34u);
  // Per tile, the coefficients and signs take 36864 bytes, the reference 24576 and the pixels
  // 16384. For 2040 tiles that is about 151 MB, and four times that about 606 MB, which leaves
  // little of the 640 MB for grids and bookkeeping. Enlarging `TileState` can break this test.
  EXPECT_LE(4 * decoder.memory_in_use(), decoder.memory_budget());
}

// Walks one decoder through exhaustion by grids, then by tiles, and checks after each that
// deletion returns what was charged. The steps build on each other, so their order matters.
TEST(ProgressiveBudget, HostileSequencesFailCleanlyAndDeletionRefunds) {
  constexpr std::size_t kBudget = std::size_t{24} << 20;
  ProgressiveDecoder decoder(kBudget);
  // Without tiles, a call charges little more than its grid, which isolates the cost of grids.
  const Bytes no_tiles = message(0, {{0, 0, 64, 64}}, {});

  // Many codec contexts of the largest surfaces: their grids soon exhaust the budget.
  std::uint32_t created = 0;
  // Each round uses a new codec context id and so builds another grid of 512 × 512 slots, none of
  // which is released.
  for (;; ++created) {
    auto r = decoder.decode_bitmap(1, created, 32768, 32768, no_tiles);
    if (!r) {
      const auto* e = r.error().get<ProgressiveDecodeError::MemoryBudgetExceeded>();
      ASSERT_NE(e, nullptr) << r.error().debug();
      EXPECT_EQ(e->budget, kBudget);
      EXPECT_GT(e->needed, kBudget);
      break;
    }
    // Ends the loop if the budget is never enforced.
    ASSERT_LT(created, 100u);
  }
  // At least one such grid has to fit, or the loop would have proved nothing about accumulation.
  EXPECT_GT(created, 0u);
  EXPECT_LE(decoder.memory_in_use(), kBudget);
  // Deleting a context makes room for another.
  decoder.delete_context(1, 0);
  EXPECT_TRUE(decoder.decode_bitmap(1, 1000, 32768, 32768, no_tiles));
  // A grid rebuilt for another size gives the old one back.
  for (std::uint16_t i = 0; i < 20; ++i) {
    // The width alternates between 32768 and 32704, that is 512 and 511 columns, so every round
    // after the first rebuilds the grid. If the old grids stayed charged, 20 rounds would exceed
    // the 24 MB.
    ASSERT_TRUE(decoder.decode_bitmap(1, 1000, static_cast<std::uint16_t>(32768 - 64 * (i % 2)), 32768, no_tiles));
  }

  // Tiles all over a wide surface: tile states and references exhaust it too.
  decoder.delete_surface(1);
  std::vector<Bytes> tiles;
  // With at least 61440 bytes of state and reference each, 512 tiles need over 31 million bytes
  // against a budget of about 25 million, so the call fails partway through.
  for (std::uint16_t x = 0; x < 512; ++x) tiles.push_back(zero_tile(x, 0));
  auto r = decoder.decode_bitmap(2, 1, 32768, 64, message(0, {{0, 0, 32768, 64}}, tiles));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ProgressiveDecodeError::MemoryBudgetExceeded>()) << r.error().debug();
  // A refused charge must not be counted, so usage stays within the budget after the failure; what
  // the call charged before it remains until the surface is deleted.
  EXPECT_LE(decoder.memory_in_use(), kBudget);

  // Once the surface is gone, an ordinary surface decodes again.
  decoder.delete_surface(2);
  r = decoder.decode_bitmap(3, 1, 256, 128, whole_surface(256, 128));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->size(), 8u);

  // Nothing is left charged once every surface is gone and the output pool has shrunk back.
  decoder.delete_surface(3);
  // A surface of 0 × 0 has no grid slots, so these calls add nothing themselves and only let the
  // decoder release its unused output buffers. Surface 4 is never deleted, yet the total has to
  // reach exactly 0.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(decoder.decode_bitmap(4, 1, 0, 0, no_tiles));
  EXPECT_EQ(decoder.memory_in_use(), 0u);
}

// ---- colour conversion ----

TEST(ProgressiveColor, VectorFormsEqualTheScalarReference) {
  // 4109 pixels leave a remainder of 13 after blocks of 16 and of 5 after blocks of 8, so both
  // vector forms run their scalar tail.
  constexpr std::size_t kCount = 4096 + 13;  // a tail for the scalar remainder
  std::mt19937 rng(7);
  std::vector<std::int16_t> y(kCount), cb(kCount), cr(kCount);
  const std::int16_t extremes[] = {-32768, 32767, 0, -1, 1, -128, 127, 255, -256};
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i < 729) {  // every combination of the extremes
      // The index is read as three base-nine digits, one per plane, which runs through all 9 · 9 ·
      // 9 = 729 combinations.
      y[i] = extremes[i % 9], cb[i] = extremes[i / 9 % 9], cr[i] = extremes[i / 81 % 9];
    } else if (i % 2) {
      // Takes the low 16 bits of each draw, covering the full range of a sample, far beyond what a
      // picture contains.
      y[i] = static_cast<std::int16_t>(rng()), cb[i] = static_cast<std::int16_t>(rng()),
      cr[i] = static_cast<std::int16_t>(rng());
    } else {  // pixel-scale values
      y[i] = static_cast<std::int16_t>(int(rng() % 400) - 200),
      cb[i] = static_cast<std::int16_t>(int(rng() % 300) - 150),
      cr[i] = static_cast<std::int16_t>(int(rng() % 300) - 150);
    }
  }
  std::vector<std::uint8_t> reference(kCount * 4);
  color_conversion::progressive_ycbcr_to_rgba(SimdLevel::Scalar, y, cb, cr, reference);
  // Pixel 182 has the digits 2, 2, 2, and `extremes[2]` is 0.
  EXPECT_EQ(std::vector<std::uint8_t>(reference.begin() + 4 * 182, reference.begin() + 4 * 183),
            (std::vector<std::uint8_t>{128, 128, 128, 255}));  // Y = Cb = Cr = 0
  for (const SimdLevel level : {SimdLevel::Sse2, SimdLevel::Avx2}) {
    // An unsupported level would be lowered to another form, and the comparison would pass without
    // testing the one named.
    if (supported_simd_level(level) != level) continue;
    SCOPED_TRACE(simd_level_name(level));
    std::vector<std::uint8_t> out(kCount * 4);
    color_conversion::progressive_ycbcr_to_rgba(level, y, cb, cr, out);
    EXPECT_EQ(out, reference);
  }
}

// ---- tiles decoded by worker threads ----

TEST(ProgressiveParallel, WorkersGiveTheSameTilesInTheSameOrder) {
  // Compares a decoder limited to the calling thread with one allowed three workers over first
  // passes, upgrades and a failing message. Tiles, their order and the reported error must not
  // depend on which thread finishes first.
  constexpr std::uint16_t kWidth = 640, kHeight = 384;  // 60 tiles
  std::vector<Bytes> firsts, upgrades;
  const BitPositions coarse{3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  const std::vector<ProgQuant> prog = {{0, {coarse, coarse, coarse}}};
  std::mt19937 rng(11);
  for (std::uint16_t y = 0; y < kHeight / 64; ++y) {
    for (std::uint16_t x = 0; x < kWidth / 64; ++x) {
      const auto c = random_coefficients(rng(), false);
      std::array<EncodedComponent, 3> enc;
      // Two passes per tile: everything above bit 3, then the three remaining bits in one upgrade.
      for (std::size_t i = 0; i < 3; ++i) enc[i] = encode_component(c[i], {coarse, BitPositions{}}, false);
      firsts.push_back(ProgressiveMessage::first_tile(x, y, 0, 0, 0, enc[0].first, enc[1].first, enc[2].first));
      const Bytes srl[3] = {enc[0].upgrades[0].first, enc[1].upgrades[0].first, enc[2].upgrades[0].first};
      const Bytes raw[3] = {enc[0].upgrades[0].second, enc[1].upgrades[0].second, enc[2].upgrades[0].second};
      upgrades.push_back(ProgressiveMessage::upgrade_tile(x, y, 0xFF, srl, raw));
    }
  }
  // Tiles listed out of position order, and a failing tile late in the list.
  std::reverse(firsts.begin(), firsts.end());
  const std::vector<Rect> all = {{0, 0, kWidth, kHeight}};
  std::vector<Bytes> failing = firsts;
  // After the reversal, entry 45 was tile (4, 1). It becomes a second tile (3, 3) with an empty Y
  // component, so decoding fails while many other tiles of the region are valid.
  failing[45] = ProgressiveMessage::simple_tile(3, 3, 0, 0, {}, kZeroComponent, kZeroComponent);
  const Bytes messages[] = {message(0, all, firsts, prog), message(0, all, upgrades, prog),
                            message(0, all, failing, prog)};

  std::vector<std::vector<DecodedTile>> results[2];
  std::string errors[2];
  for (int parallel = 0; parallel < 2; ++parallel) {
    ProgressiveDecoder decoder;
    decoder.set_worker_limit(parallel ? 3 : 0);
    // One decoder takes all three messages in order, because the upgrades refine the states left
    // by the first passes.
    for (const Bytes& m : messages) {
      auto r = decoder.decode_bitmap(1, 1, kWidth, kHeight, m);
      if (!r) {
        errors[parallel] = r.error().debug();
        continue;
      }
      // The returned tiles are valid only until the next call on the decoder, so they are copied.
      results[parallel].emplace_back(r->begin(), r->end());
    }
  }
  // Two results out of three messages: both decoders have to fail on the same one.
  ASSERT_EQ(results[0].size(), 2u);
  ASSERT_EQ(results[1].size(), 2u);
  for (std::size_t m = 0; m < 2; ++m) {
    ASSERT_EQ(results[0][m].size(), 60u);
    ASSERT_EQ(results[1][m].size(), 60u);
    for (std::size_t t = 0; t < 60; ++t) {
      EXPECT_EQ(results[1][m][t].x_idx, results[0][m][t].x_idx);
      EXPECT_EQ(results[1][m][t].y_idx, results[0][m][t].y_idx);
      EXPECT_EQ(results[1][m][t].update_rects, results[0][m][t].update_rects);
      EXPECT_EQ(results[1][m][t].pixels, results[0][m][t].pixels);
    }
  }
  // Both must report the bad tile's own error, and the same one.
  EXPECT_EQ(errors[0], "Rlgr(EmptyTile)");
  EXPECT_EQ(errors[1], errors[0]);
}

// Drawn on a surface by the decoder, on its workers or the calling thread, the tiles leave exactly
// what drawing the returned tiles in order leaves: clipped regions, tiles at the surface's edges,
// a position decoded twice in a region, and a second region of the frame that shows the first
// region's tiles again.
TEST(ProgressiveParallel, DrawsOnTheSurfaceWhatItsTilesHold) {
  // The last column is 630 - 576 = 54 pixels wide and the last row 380 - 320 = 60 high.
  constexpr std::uint16_t kWidth = 630, kHeight = 380;  // 10 × 6 tiles, the last column and row cut
  // The 36 extra bytes make the stride differ from the row length, so code that takes one for the
  // other draws in the wrong place.
  constexpr std::size_t kStride = kWidth * 4 + 36;
  const BitPositions coarse{3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  const std::vector<ProgQuant> prog = {{0, {coarse, coarse, coarse}}};
  std::mt19937 rng(23);
  std::vector<Bytes> firsts, upgrades, again;
  for (std::uint16_t y = 0; y < 6; ++y) {
    for (std::uint16_t x = 0; x < 10; ++x) {
      std::array<EncodedComponent, 3> enc;
      const auto c = random_coefficients(rng(), false);
      for (std::size_t i = 0; i < 3; ++i) enc[i] = encode_component(c[i], {coarse, BitPositions{}}, false);
      firsts.push_back(ProgressiveMessage::first_tile(x, y, 0, 0, 0, enc[0].first, enc[1].first, enc[2].first));
      const Bytes srl[3] = {enc[0].upgrades[0].first, enc[1].upgrades[0].first, enc[2].upgrades[0].first};
      const Bytes raw[3] = {enc[0].upgrades[0].second, enc[1].upgrades[0].second, enc[2].upgrades[0].second};
      upgrades.push_back(ProgressiveMessage::upgrade_tile(x, y, 0xFF, srl, raw));
      // Collects the six tiles of columns 0 to 2 and rows 0 to 1, before `firsts` is reversed;
      // index 4 is therefore tile (1, 1).
      if (x < 3 && y < 2) again.push_back(firsts.back());
    }
  }
  std::reverse(firsts.begin(), firsts.end());
  std::vector<Bytes> twice = firsts;
  twice.push_back(again[4]);  // (1, 1) once more, last
  const std::vector<Rect> all = {{0, 0, kWidth, kHeight}};
  // The first two rectangles overlap, and the third reaches to 660 × 400, beyond the surface, so
  // the union and the clipping are both involved.
  const std::vector<Rect> patches = {{10, 5, 300, 200}, {200, 150, 330, 220}, {600, 300, 60, 100}};
  // The order matters: upgrades need the states of the message before them, and the last message
  // has no context block and relies on the flag stored earlier. Its second region upgrades tiles
  // (3, 3) and (8, 5) and also uncovers parts of tiles the first region decoded.
  const std::vector<std::pair<const char*, Bytes>> messages = {
      {"first passes", message(0, all, firsts, prog)},
      {"upgrades under patches", message(0, patches, upgrades, prog)},
      {"a position twice", message(0, patches, twice, prog)},
      {"two regions", ProgressiveMessage()
                          .frame_begin()
                          .region(std::vector<Rect>{{0, 0, 150, 100}}, std::vector<BitPositions>{kNeutral}, prog, again)
                          .region(std::vector<Rect>{{100, 60, 500, 300}}, std::vector<BitPositions>{kNeutral}, prog,
                                  {upgrades[33], upgrades[58]})
                          .frame_end()
                          .bytes()},
  };

  for (const std::size_t workers : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(workers);
    // `plain` gets no surface and no workers; its returned tiles, drawn one after another by
    // `Picture`, define the expected result.
    ProgressiveDecoder plain, drawing;
    plain.set_worker_limit(0);
    drawing.set_worker_limit(workers);
    Picture expected(kWidth, kHeight);
    std::vector<std::uint8_t> surface(kStride * kHeight, 0x11);
    // Zeroes the visible pixels to match a new `Picture`, since clipped regions leave some pixels
    // undrawn, and keeps 0x11 in the padding as a marker.
    for (std::size_t row = 0; row < kHeight; ++row) std::fill_n(&surface[row * kStride], kWidth * 4, std::uint8_t{0});
    for (const auto& [name, bytes] : messages) {
      SCOPED_TRACE(name);
      auto reference = plain.decode_bitmap(1, 1, kWidth, kHeight, bytes);
      ASSERT_TRUE(reference) << reference.error().debug();
      // The picture and the surface both accumulate over the messages, so an error in one message
      // also shows in later comparisons.
      expected.draw(*reference);
      auto drawn = drawing.decode_bitmap(1, 1, kWidth, kHeight, bytes, DrawSurface{surface.data(), kStride});
      ASSERT_TRUE(drawn) << drawn.error().debug();
      ASSERT_EQ(drawn->size(), reference->size());
      for (std::size_t t = 0; t < drawn->size(); ++t) {
        EXPECT_EQ((*drawn)[t].x_idx, (*reference)[t].x_idx);
        EXPECT_EQ((*drawn)[t].y_idx, (*reference)[t].y_idx);
        EXPECT_EQ((*drawn)[t].update_rects, (*reference)[t].update_rects);
      }
      // Rows are compared one by one because the picture is tightly packed while the surface has
      // padding.
      for (std::size_t row = 0; row < kHeight; ++row) {
        ASSERT_TRUE(std::equal(&expected.rgba[row * kWidth * 4], &expected.rgba[(row + 1) * kWidth * 4],
                               &surface[row * kStride]))
            << "row " << row;
        // The padding after each row stays untouched.
        ASSERT_EQ(surface[row * kStride + kWidth * 4], 0x11);
      }
    }
  }
}

}  // namespace
}  // namespace tessel::graphics::progressive
