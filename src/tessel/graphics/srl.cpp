/*
 * Applies one progressive upgrade pass to a tile's coefficients, using two bit streams. An
 * adaptive zero-run stream supplies signed values for coefficients whose sign is still zero; a raw
 * stream supplies extra magnitude bits for those with a known sign and for the whole LL3 band. The
 * run-length stream is decoded first into a scratch array, then both sources are merged into the
 * coefficients band by band. The two steps must see the same sign array, because its zeros decide
 * how many values are decoded and where each one lands.
 */
#include "tessel/graphics/srl.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tessel/graphics/progressive_bands.hpp"

namespace tessel::graphics::srl {

namespace {

constexpr std::uint8_t kKpMax = 80;
constexpr std::uint64_t kMaxZeroRun = 4096;

std::int16_t saturate(std::int32_t v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }

}  // namespace

// Gathers five bytes because 32 bits starting inside a byte can touch five of them; bytes past the
// end count as zero. At bit offset 3 the shift drops the low 5 bits and the cast drops the 3 bits
// already consumed.
std::uint32_t BitStream::peek32_near_end() const {
  const std::size_t byte = pos_ >> 3;
  const std::size_t bytes = bits_ >> 3;
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < 5; ++i) acc = (acc << 8) | (byte + i < bytes ? data_[byte + i] : 0u);
  return static_cast<std::uint32_t>(acc >> (8 - (pos_ & 7)));
}

// Consumes the terminating 1 bit only when it comes before `limit` zeros. With limit 6, the bits
// 0001 give 3 and advance by 4; with limit 3 they give 3, leave `found` false and keep the 1
// unread.
std::size_t BitStream::count_zeros(std::size_t limit, bool& found) {
  std::size_t count = 0;
  found = false;
  while (count < limit) {
    if (pos_ >= bits_) {  // only zeros from here on
      pos_ += limit - count;
      return limit;
    }
    const std::uint32_t word = peek32();
    const auto zeros = static_cast<std::size_t>(std::countl_zero(word));
    if (count + zeros >= limit) {
      pos_ += limit - count;
      return limit;
    }
    if (zeros < 32) {
      pos_ += zeros + 1;
      found = true;
      return count + zeros;
    }
    pos_ += 32;
    count += 32;
  }
  return count;
}

SrlDecoder::SrlDecoder(std::span<const std::uint8_t> bytes)
    : bits_(!bytes.empty() && bytes.back() == 0 ? bytes.first(bytes.size() - 1) : bytes) {}

// Pending zeros and the pending nonzero value are members, so a run that overshoots `out`
// continues in the next call. A value left pending is then read with that call's `bits`.
std::expected<void, SrlDecodeError> SrlDecoder::decode(std::span<std::int16_t> out, std::uint8_t bits) {
  for (std::size_t i = 0; i < out.size();) {
    if (pending_zeros_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pending_zeros_, out.size() - i));
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i), n, std::int16_t{0});
      pending_zeros_ -= n;
      i += n;
      continue;
    }
    if (pending_nonzero_) {
      if (bits == 0 || bits > 15) return std::unexpected(SrlDecodeError{SrlDecodeError::InvalidBitCount{bits}});
      const bool negative = bits_.read(1) != 0;
      std::int32_t magnitude = 1;
      // The magnitude is unary, and the largest one needs no terminator. For 3 bits the maximum is
      // 7: two zeros and a 1 give 3, while six zeros give 7. With 1 bit the sign alone suffices,
      // as the magnitude must be 1.
      if (bits >= 2) {
        const std::size_t max = (std::size_t{1} << bits) - 1;
        bool found = false;
        const std::size_t zeros = bits_.count_zeros(max - 1, found);
        magnitude = found ? static_cast<std::int32_t>(zeros) + 1 : static_cast<std::int32_t>(max);
      }
      out[i++] = static_cast<std::int16_t>(negative ? -magnitude : magnitude);
      pending_nonzero_ = false;
      continue;
    }
    const unsigned k = kp_ >> 3;
    if (bits_.read(1) == 0) {
      // A 0 bit stands for a full run of 2^k zeros and makes later runs longer: kp 16 gives 4
      // zeros and kp 20. The cap of 80 holds this growth at k = 10, or 1024 zeros.
      pending_zeros_ = std::uint64_t{1} << k;
      kp_ = static_cast<std::uint8_t>(std::min<unsigned>(kp_ + 4u, kKpMax));
    } else {
      const auto next_kp = static_cast<std::uint8_t>(kp_ > 6 ? kp_ - 6 : 0);
      const std::uint64_t run = bits_.read(k);
      if (run > kMaxZeroRun) return std::unexpected(SrlDecodeError{SrlDecodeError::ZeroRunTooLong{}});
      // The run is emitted before the nonzero value that ends it; a run of 0 leads straight to
      // that value.
      pending_zeros_ = run;
      pending_nonzero_ = true;
      kp_ = next_kp;
    }
  }
  return {};
}

std::expected<void, SrlDecodeError> decode_srl_phase(std::span<const std::uint8_t> srl, const BitPositions& current,
                                                     const BitPositions& next, bool extrapolate,
                                                     std::span<const std::int8_t, kCoefficients> signs,
                                                     SrlValues& values) {
  // One decoder serves all the bands, since runs and the adaptive state carry over from one band
  // to the next.
  SrlDecoder decoder(srl);
  const auto& bands = progressive_bands::layout(extrapolate);
  for (std::size_t b = 0; b < progressive_bands::kLl3; ++b) {
    const auto& band = bands[b];
    const unsigned c = current[band.nibble], p = next[band.nibble];
    if (c <= p) continue;
    const auto band_signs = signs.subspan(band.first, band.count);
    const auto unknown = static_cast<std::size_t>(std::count(band_signs.begin(), band_signs.end(), std::int8_t{0}));
    // Values are packed at the start of the band's slice, one for each zero sign, not at their
    // coefficient positions.
    if (auto r = decoder.decode(std::span(values).subspan(band.first, unknown), static_cast<std::uint8_t>(c - p)); !r) {
      return r;
    }
  }
  return {};
}

void refine(std::span<const std::uint8_t> raw, const BitPositions& current, const BitPositions& next, bool extrapolate,
            std::span<std::int16_t, kCoefficients> coefficients, std::span<std::int8_t, kCoefficients> signs,
            const SrlValues& values) {
  BitStream raw_bits(raw);
  const auto& bands = progressive_bands::layout(extrapolate);
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const auto& band = bands[b];
    const unsigned c = current[band.nibble], p = next[band.nibble];
    // Positions come from 4-bit fields; a larger one (not from the wire) leaves its band alone.
    if (c <= p || c > 15) continue;
    // With c at most 15, a value of c - p bits shifted left by p stays below 2^15. For c = 5 and p
    // = 2, a raw value of 5 becomes a step of 20.
    const unsigned bits = c - p;
    std::int16_t* coef = coefficients.data() + band.first;
    if (b == progressive_bands::kLl3) {
      for (std::size_t i = 0; i < band.count; ++i) {
        const std::uint32_t v = raw_bits.read(bits);
        // LL3 ignores the sign array: its raw bits are always added, even to a negative
        // coefficient.
        if (v != 0) coef[i] = saturate(coef[i] + static_cast<std::int32_t>(v << p));
      }
      continue;
    }
    std::int8_t* sign = signs.data() + band.first;
    const std::int16_t* srl = values.data() + band.first;
    for (std::size_t i = 0; i < band.count; ++i) {
      if (sign[i] != 0) {
        const std::uint32_t v = raw_bits.read(bits);
        if (v == 0) continue;
        const auto step = static_cast<std::int32_t>(v << p);
        // The step moves away from zero in the direction of the stored sign, so -64 with a step of
        // 20 becomes -84.
        coef[i] = saturate(sign[i] > 0 ? coef[i] + step : coef[i] - step);
      } else {
        // Advances only on zero signs, which unpacks the values in the order they were decoded.
        const std::int32_t s = *srl++;
        if (s == 0) continue;
        coef[i] = saturate(coef[i] + s * (std::int32_t{1} << p));
        // Recording the sign makes later passes read raw bits for this coefficient; after a zero
        // value it stays in the run-length stream.
        sign[i] = s > 0 ? 1 : -1;
      }
    }
  }
}

std::expected<void, SrlDecodeError> decode_upgrade_pass(std::span<const std::uint8_t> srl,
                                                        std::span<const std::uint8_t> raw, const BitPositions& current,
                                                        const BitPositions& next, bool extrapolate,
                                                        std::span<std::int16_t, kCoefficients> coefficients,
                                                        std::span<std::int8_t, kCoefficients> signs) {
  SrlValues values;
  // Nothing is modified until the whole run-length stream has decoded, so an error leaves
  // coefficients and signs as they were.
  if (auto r = decode_srl_phase(srl, current, next, extrapolate, signs, values); !r) return r;
  refine(raw, current, next, extrapolate, coefficients, signs, values);
  return {};
}

void SrlDecodeError::write_text(std::string& out, bool) const {
  if (is<MissingTerminator>()) {
    out += "missing SRL terminator";
  } else if (is<Truncated>()) {
    out += "truncated SRL stream";
  } else if (const auto* e = get<InvalidBitCount>()) {
    out += "invalid SRL bit count " + std::to_string(e->bits);
  } else if (const auto* e = get<MagnitudeOutOfRange>()) {
    out += "SRL magnitude " + std::to_string(e->magnitude) + " exceeds " + std::to_string(e->max);
  } else if (is<ZeroRunTooLong>()) {
    out += "SRL zero run too long";
  }
}

void SrlDecodeError::write_debug(std::string& out) const {
  if (is<MissingTerminator>()) {
    out += "MissingTerminator";
  } else if (is<Truncated>()) {
    out += "Truncated";
  } else if (const auto* e = get<InvalidBitCount>()) {
    out += "InvalidBitCount(" + std::to_string(e->bits) + ")";
  } else if (const auto* e = get<MagnitudeOutOfRange>()) {
    out +=
        "MagnitudeOutOfRange { magnitude: " + std::to_string(e->magnitude) + ", max: " + std::to_string(e->max) + " }";
  } else if (is<ZeroRunTooLong>()) {
    out += "ZeroRunTooLong";
  }
}

std::string SrlDecodeError::debug() const {
  std::string out;
  write_debug(out);
  return out;
}

}  // namespace tessel::graphics::srl
