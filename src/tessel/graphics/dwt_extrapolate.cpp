/*
 * Rebuilds one wavelet level whose low band can be longer than its high band. decode_block runs
 * the one-dimensional step over rows into the scratch buffer and then over columns back into the
 * coefficients, while idwt_row offers that step for a single row. The step itself checks nothing,
 * so zero counts and short outputs are turned away before it is called.
 */
#include "tessel/graphics/dwt_extrapolate.hpp"

namespace tessel::graphics::dwt_extrapolate {

namespace {

std::size_t output_count(std::size_t a, std::size_t b) { return a <= b ? 2 * b : a + b; }

// Strided form shared by rows and columns. Sums are 32-bit, halves truncate toward zero, and
// every value is kept as 16 bits.
void lift(const std::int16_t* low, std::size_t low_stride, std::size_t a, const std::int16_t* high,
          std::size_t high_stride, std::size_t b, std::int16_t* out, std::size_t out_stride) {
  auto L = [&](std::size_t i) -> std::int32_t { return low[i * low_stride]; };
  auto H = [&](std::size_t i) -> std::int32_t { return high[i * high_stride]; };
  // Each call moves on by one output position, so the order of the calls is the order of the
  // samples.
  auto put = [&](std::int32_t v) {
    *out = static_cast<std::int16_t>(v);
    out += out_stride;
  };
  std::int16_t x0 = static_cast<std::int16_t>(L(0) - H(0));
  for (std::size_t j = 1; j < b; ++j) {
    // Division truncates where a shift would round down: a high sum of -3 contributes -1, not -2.
    const auto x2 = static_cast<std::int16_t>(L(j) - (H(j - 1) + H(j)) / 2);
    put(x0);
    put((x0 + x2) / 2 + 2 * H(j - 1));
    x0 = x2;
  }
  // The last even sample is still unwritten here; the three endings differ in how many low samples
  // remain to its right.
  const std::int16_t x2 = x0;
  // Two extra low samples: four values follow the 2(b - 1) already written, so 33 and 31 give 60 +
  // 4 = 64. The final one has no high sample and is a plain average.
  if (a > b + 1) {
    const auto x0n = static_cast<std::int16_t>(L(b) - H(b - 1) / 2);
    put(x2);
    put((x0n + x2) / 2 + 2 * H(b - 1));
    put(x0n);
    put((x0n + L(b + 1)) / 2);
  } else if (a == b + 1) {
    // With one extra low sample the last high value counts for both sides, so it is subtracted
    // whole.
    const auto x0n = static_cast<std::int16_t>(L(b) - H(b - 1));
    put(x2);
    put((x0n + x2) / 2 + 2 * H(b - 1));
    put(x0n);
  } else {
    put(x2);
    put(x2 + 2 * H(b - 1));
  }
}

}  // namespace

void idwt_row(std::span<const std::int16_t> low, std::span<const std::int16_t> high, std::span<std::int16_t> out) {
  const std::size_t a = low.size(), b = high.size();
  if (a == 0 || b == 0 || out.size() < output_count(a, b)) return;
  lift(low.data(), 1, a, high.data(), 1, b, out.data(), 1);
}

void decode_block(std::span<std::int16_t> coefficients, std::span<std::int16_t> temp, std::size_t low_count,
                  std::size_t high_count) {
  const std::size_t a = low_count, b = high_count, row = a + b;
  // a < b is refused because the step reads a low sample for every high one.
  if (a == 0 || b == 0 || a < b || coefficients.size() < row * row || temp.size() < row * row) return;
  const std::int16_t* hl = coefficients.data();
  const std::int16_t* lh = hl + a * b;
  const std::int16_t* hh = lh + a * b;
  const std::int16_t* ll = hh + b * b;
  std::int16_t* t = temp.data();
  for (std::size_t i = 0; i < a; ++i) lift(ll + i * a, 1, a, hl + i * b, 1, b, t + i * row, 1);
  for (std::size_t i = 0; i < b; ++i) lift(lh + i * a, 1, a, hh + i * b, 1, b, t + (a + i) * row, 1);
  // Columns read only temp, whose first a rows are the low input and last b rows the high input.
  for (std::size_t c = 0; c < row; ++c) lift(t + c, row, a, t + a * row + c, row, b, coefficients.data() + c, row);
}

}  // namespace tessel::graphics::dwt_extrapolate
