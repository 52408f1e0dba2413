/*
 * Checks the row writers in two ways. A table of small adapters gives the five writers one
 * signature, with planes packed into a single buffer, so both tests can loop over them. The first
 * test compares the output at each vector level with the scalar output on random rows; the second
 * pins the scalar output itself to known colours. Together they tie the vector output to the
 * expected bytes.
 */
#include "tessel/graphics/pixel_rows.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "tessel/graphics/color_conversion.hpp"

namespace tessel::graphics {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// X and A variants of one byte order run the same code in with_positions, so one of either kind
// stands for both.
constexpr PixelFormat kOrders[] = {PixelFormat::RgbA32, PixelFormat::BgrX32, PixelFormat::ARgb32, PixelFormat::XBgr32};

// One writer over a source row, whatever its input.
using Writer = void (*)(const ByteVec& source, std::size_t n, std::uint8_t* out, PixelFormat, SimdLevel);

const struct {
  const char* name;
  // For planes this is the total over the three planes, one byte from each, so that n *
  // source_bytes sizes the buffer for every entry.
  std::size_t source_bytes;  // per pixel
  Writer write;
} kWriters[] = {
    {"planes", 3,
     [](const ByteVec& s, std::size_t n, std::uint8_t* out, PixelFormat f, SimdLevel l) {
       // The planes lie back to back, n bytes each: red at 0, green at n, blue at 2 * n.
       rgb_planes_to_row(s.data(), s.data() + n, s.data() + 2 * n, n, out, f, l);
     }},
    {"bgr24", 3,
     [](const ByteVec& s, std::size_t n, std::uint8_t* out, PixelFormat f, SimdLevel l) {
       bgr24_to_row(s.data(), n, out, f, l);
     }},
    {"rgb24", 3,
     [](const ByteVec& s, std::size_t n, std::uint8_t* out, PixelFormat f, SimdLevel l) {
       rgb24_to_row(s.data(), n, out, f, l);
     }},
    {"rgb16", 2,
     [](const ByteVec& s, std::size_t n, std::uint8_t* out, PixelFormat f, SimdLevel l) {
       rgb16_to_row(s.data(), n, out, f, l);
     }},
    {"rgb15", 2,
     [](const ByteVec& s, std::size_t n, std::uint8_t* out, PixelFormat f, SimdLevel l) {
       rgb15_to_row(s.data(), n, out, f, l);
     }},
};

// The vector forms against the scalar reference, over widths that leave every remainder, in every
// byte order; the source is exactly as long as the row, so a read past it shows under the sanitizer.
TEST(PixelRows, VectorFormsMatchScalar) {
  // The fixed seed makes a failure come back with the same bytes.
  std::mt19937 rng(7);
  for (const auto& writer : kWriters) {
    // Widths below 16 never enter the vector loop, 16, 32 and 64 leave it no tail, and the others
    // use both forms: 70 is four groups of sixteen and six single pixels.
    for (std::size_t n : {1, 5, 15, 16, 17, 21, 32, 33, 64, 70}) {
      ByteVec source(n * writer.source_bytes);
      for (std::uint8_t& b : source) b = static_cast<std::uint8_t>(rng());
      for (PixelFormat format : kOrders) {
        ByteVec scalar(n * 4);
        writer.write(source, n, scalar.data(), format, SimdLevel::Scalar);
        for (SimdLevel level : {SimdLevel::Sse2, SimdLevel::Avx2}) {
          ByteVec vector(n * 4);
          writer.write(source, n, vector.data(), format, level);
          ASSERT_EQ(vector, scalar) << writer.name << " " << simd_level_name(level) << " n " << n << " format "
                                    << int(format);
        }
      }
    }
  }
}

// Each channel lands where the byte order puts it, the filler is 255, and high colour widens as
// the reference conversions do.
TEST(PixelRows, ByteOrders) {
  // The three channel values differ, so a swapped pair shows. The sum is 6144 + 1280 + 17 =
  // 0x1D11, stored below as 0x11, 0x1D.
  const std::uint16_t px16 = (3u << 11) | (40u << 5) | 17u;
  const std::uint16_t px15 = (3u << 10) | (20u << 5) | 17u;
  const auto c16 = rdp_16bit_to_rgb(px16);
  const auto c15 = rdp_15bit_to_rgb(px15);
  const struct {
    const char* name;
    ByteVec source;
    std::array<std::uint8_t, 3> rgb;
  } cases[] = {
      {"planes", {10, 20, 30}, {10, 20, 30}},
      {"bgr24", {30, 20, 10}, {10, 20, 30}},
      {"rgb24", {10, 20, 30}, {10, 20, 30}},
      {"rgb16", {static_cast<std::uint8_t>(px16), static_cast<std::uint8_t>(px16 >> 8)}, c16},
      {"rgb15", {static_cast<std::uint8_t>(px15), static_cast<std::uint8_t>(px15 >> 8)}, c15},
  };
  for (const auto& c : cases) {
    // The result is dereferenced directly, so each case name must also be in kWriters.
    const auto& writer = *std::find_if(std::begin(kWriters), std::end(kWriters),
                                       [&](const auto& w) { return std::string_view(w.name) == c.name; });
    for (PixelFormat format : kOrders) {
      std::uint8_t out[4] = {};
      // With n = 1 the planes adapter finds its three samples at bytes 0, 1 and 2, so a three-byte
      // source serves it like a packed pixel.
      writer.write(c.source, 1, out, format, SimdLevel::Scalar);
      const ChannelLayout l = channel_layout(format);
      EXPECT_EQ(out[l.red], c.rgb[0]) << c.name << " " << int(format);
      EXPECT_EQ(out[l.green], c.rgb[1]) << c.name << " " << int(format);
      EXPECT_EQ(out[l.blue], c.rgb[2]) << c.name << " " << int(format);
      EXPECT_EQ(out[l.alpha], 255) << c.name << " " << int(format);
    }
  }
}

}  // namespace
}  // namespace tessel::graphics
