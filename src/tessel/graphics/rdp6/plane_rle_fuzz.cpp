// One run-length coded plane against a byte-at-a-time decoder written straight from the format:
// the same result or the same error, the same bytes, and nothing written past the plane. The first
// three bytes give the width, the height and how much longer (or shorter) than the plane the
// destination is, and also how many bytes past the plane a second decode may scribble on; the
// rest is the coded plane.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessel/graphics/rdp6/rle.hpp"

namespace {

using tessel::graphics::RleDecodeError;
using Kind = RleDecodeError::Kind;

constexpr std::uint8_t kUntouched = 0xA5;

struct Outcome {
  std::optional<Kind> error;
  std::size_t consumed = 0;
};

Outcome reference(std::span<const std::uint8_t> src, std::vector<std::uint8_t>& out, std::size_t width,
                  std::size_t height) {
  std::size_t pos = 0;
  const std::size_t rows = std::max<std::size_t>(height, 1);
  for (std::size_t row = 0; row < rows; ++row) {
    std::size_t x = 0;
    std::uint8_t last = 0;
    const std::size_t base = row * width;
    auto put = [&](std::uint8_t v) {
      if (base + x >= out.size()) return false;
      out[base + x++] = v;
      return true;
    };
    while (x < width) {
      if (pos >= src.size()) return {Kind::ReadCompressedData};
      const std::uint8_t control = src[pos];
      if (control == 0) return {Kind::InvalidSegmentHeader};
      const std::size_t high = control >> 4, low = control & 0x0F;
      const std::size_t raw = (low == 1 || low == 2) ? 0 : high;
      const std::size_t run = low == 1 ? 16 + high : low == 2 ? 32 + high : low;
      if (src.size() - pos - 1 < raw) return {Kind::ReadCompressedData};
      if (x + raw + run > width) return {Kind::SegmentDoNotFitScanline};
      ++pos;
      for (std::size_t i = 0; i < raw; ++i) {
        last = src[pos++];
        if (!put(last)) return {Kind::WriteDecompressedData};
      }
      for (std::size_t i = 0; i < run; ++i)
        if (!put(last)) return {Kind::WriteDecompressedData};
    }
    if (row == 0) continue;
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint8_t v = out[base + i];
      const int delta = (v & 1) ? -((v + 1) / 2) : v / 2;
      out[base + i] = static_cast<std::uint8_t>(out[base - width + i] + delta);
    }
  }
  return {std::nullopt, pos};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t width = data[0];
  const std::size_t height = data[1];
  const std::size_t plane = width * std::max<std::size_t>(height, 1);
  const std::ptrdiff_t slack = static_cast<std::ptrdiff_t>(data[2]) - 64;
  const std::size_t room = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, std::ptrdiff_t(plane) + slack));
  const std::span<const std::uint8_t> source(data + 3, size - 3);

  std::vector<std::uint8_t> expected(room, kUntouched);
  const Outcome want = reference(source, expected, width, height);

  std::vector<std::uint8_t> got(room, kUntouched);
  const auto result = tessel::graphics::decompress_8bpp_plane(source, got, width, height);
  if (result.has_value() != !want.error) __builtin_trap();
  if (!result) {
    if (result.error().kind != *want.error) __builtin_trap();
  } else {
    if (*result != want.consumed) __builtin_trap();
    if (!std::equal(got.begin(), got.begin() + std::ptrdiff_t(std::min(plane, room)), expected.begin()))
      __builtin_trap();
  }
  for (std::size_t i = plane; i < room; ++i)
    if (got[i] != kUntouched) __builtin_trap();

  // With spare bytes after the plane to scribble on: the same outcome, and nothing past them.
  const std::size_t spare = data[2] % 97;
  std::vector<std::uint8_t> scribbled(room, kUntouched);
  const auto with_spare = tessel::graphics::decompress_8bpp_plane(source, scribbled, width, height, spare);
  if (with_spare.has_value() != result.has_value()) __builtin_trap();
  if (!with_spare) {
    if (with_spare.error().kind != result.error().kind) __builtin_trap();
  } else {
    if (*with_spare != *result) __builtin_trap();
    if (!std::equal(got.begin(), got.begin() + std::ptrdiff_t(std::min(plane, room)), scribbled.begin()))
      __builtin_trap();
  }
  for (std::size_t i = plane + spare; i < room; ++i)
    if (scribbled[i] != kUntouched) __builtin_trap();
  return 0;
}
