#include "tessel/graphics/rlgr.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "tessel/core/error.hpp"

namespace tessel::graphics::rlgr {

namespace {

constexpr std::uint32_t kKpMax = 80;
constexpr std::uint32_t kLsGr = 3;
constexpr std::uint32_t kUpGr = 4;
constexpr std::uint32_t kDnGr = 6;
constexpr std::uint32_t kUqGr = 3;
constexpr std::uint32_t kDqGr = 3;

// Most-significant-bit-first reader. Up to 64 bits are held left-aligned in `acc_`; bits below the
// valid ones are always zero, so whole runs of equal bits are found with one count of leading
// zeros or ones instead of bit by bit.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  [[gnu::always_inline]] bool has_bits() const { return nbits_ > 0 || p_ < end_; }

  // Counts 0 bits up to and including the first 1 bit; nullopt when the input ends first.
  [[gnu::always_inline]] std::optional<std::size_t> count_zeros_to_one() { return count_run<false>(); }

  // Counts 1 bits up to and including the first 0 bit; nullopt when the input ends first.
  [[gnu::always_inline]] std::optional<std::size_t> count_ones_to_zero() { return count_run<true>(); }

  // Counts bits equal to `One` up to and including the first other bit. The bits below the valid
  // ones are zero: a zero run found past them means no 1 bit was there yet, and a one run stops at
  // them.
  template <bool One>
  [[gnu::always_inline]] std::optional<std::size_t> count_run() {
    auto run = [this] { return static_cast<unsigned>(One ? std::countl_one(acc_) : std::countl_zero(acc_)); };
    if (nbits_ < 32) refill();
    unsigned n = run();
    if (n < nbits_) {
      skip(n + 1);
      return n;
    }
    std::size_t count = 0;
    for (;;) {
      count += nbits_;
      skip(nbits_);
      refill();
      if (nbits_ == 0) return std::nullopt;
      n = run();
      if (n < nbits_) {
        skip(n + 1);
        return count + n;
      }
    }
  }

  // A Golomb-Rice code in one step when it lies wholly in the buffer: 1 bits up to a 0 bit
  // (their count in `ones`), then `k` bits (in `low`). Consumes nothing and returns false
  // otherwise, so that the step-by-step reads can take over.
  [[gnu::always_inline]] bool take_golomb_rice(unsigned k, unsigned& ones, std::uint32_t& low) {
    if (nbits_ < 32) refill();
    const auto n = static_cast<unsigned>(std::countl_one(acc_));
    const unsigned used = n + 1 + k;
    if (used > nbits_) return false;
    const std::uint64_t rest = (acc_ << n) << 1;  // n < 64 here
    low = k == 0 ? 0 : static_cast<std::uint32_t>(rest >> (64 - k));
    skip(used);
    ones = n;
    return true;
  }

  // Reads `n` (at most 32) bits as a number; nullopt when fewer remain.
  [[gnu::always_inline]] std::optional<std::uint32_t> read(unsigned n) {
    if (n == 0) return 0u;
    if (nbits_ < n) {
      refill();
      if (nbits_ < n) return std::nullopt;
    }
    const auto value = static_cast<std::uint32_t>(acc_ >> (64 - n));
    skip(n);
    return value;
  }

 private:
  [[gnu::always_inline]] void skip(unsigned n) {
    acc_ = n >= 64 ? 0 : acc_ << n;
    nbits_ -= n;
  }

  [[gnu::always_inline]] void refill() {
    if (end_ - p_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p_, 8);
      word = std::byteswap(word);
      const unsigned take = (64 - nbits_) / 8;
      if (take == 0) return;
      // Only whole bytes are taken, so the bits below the valid ones stay zero.
      const std::uint64_t bytes = take == 8 ? word : word & (~std::uint64_t{0} << (64 - 8 * take));
      acc_ |= nbits_ == 0 ? bytes : bytes >> nbits_;
      nbits_ += 8 * take;
      p_ += take;
      return;
    }
    while (nbits_ <= 56 && p_ < end_) {
      acc_ |= std::uint64_t{*p_++} << (56 - nbits_);
      nbits_ += 8;
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t acc_ = 0;
  unsigned nbits_ = 0;
};

RlgrError integral(const char* expression) { return RlgrError{RlgrError::InvalidIntegralConversion{expression}}; }

// Maps an RLGR3 value (odd values are negative) into `out`; yields the failed expression when
// the value does not fit a coefficient.
[[gnu::always_inline]] inline const char* map_val(std::uint32_t v, std::int16_t& out) {
  if (v & 1) {
    const std::uint64_t m = (std::uint64_t{v} + 1) >> 1;
    if (m > 32767) return "(val + 1) >> 1";
    out = static_cast<std::int16_t>(-static_cast<std::int32_t>(m));
    return nullptr;
  }
  if ((v >> 1) > 32767) return "val >> 1";
  out = static_cast<std::int16_t>(v >> 1);
  return nullptr;
}

// Golomb-Rice code with the current kr; adapts krp and kr.
[[gnu::always_inline]] inline std::optional<std::uint32_t> golomb_rice(BitReader& bits, std::uint32_t& kr,
                                                                       std::uint32_t& krp) {
  std::uint32_t ones, low;
  if (unsigned n; bits.take_golomb_rice(kr, n, low)) {
    ones = n;
  } else {
    const auto vk = bits.count_ones_to_zero();
    if (!vk) return std::nullopt;
    const auto rest = bits.read(kr);
    if (!rest) return std::nullopt;
    ones = static_cast<std::uint32_t>(*vk);
    low = *rest;
  }
  const std::uint32_t remainder = low + (ones << kr);
  // Selects rather than branches: which way the parameter moves is as random as the data.
  const std::uint32_t down = krp > 2 ? krp - 2 : 0;
  const std::uint32_t up = std::min(krp + ones, kKpMax);
  krp = ones == 0 ? down : ones == 1 ? krp : up;
  kr = krp >> kLsGr;
  return remainder;
}

}  // namespace

std::uint32_t load_be_u32(std::span<const std::uint8_t> bytes, std::size_t offset, unsigned count) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < count && i < 32; ++i) {
    const std::size_t bit = offset + i;
    value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  return value;
}

std::expected<void, RlgrError> decode(std::uint16_t mode, std::span<const std::uint8_t> input,
                                      std::span<std::int16_t> output) {
  if (input.empty()) return std::unexpected(RlgrError{RlgrError::EmptyTile{}});

  const bool rlgr1 = mode == kRlgr1;
  std::uint32_t k = 1, kp = 1 << kLsGr, kr = 1, krp = 1 << kLsGr;
  BitReader bits(input);
  std::int16_t* out = output.data();
  const std::size_t size = output.size();
  std::size_t pos = 0;

  while (pos < size && bits.has_bits()) {
    if (k != 0) {
      const auto zeros = bits.count_zeros_to_one();
      if (!zeros) break;
      std::uint32_t run = 0;
      for (std::size_t i = 0; i < *zeros; ++i) {
        if (kp == kKpMax) {
          // k no longer changes: the remaining zeros each add the same amount.
          run += static_cast<std::uint32_t>(*zeros - i) << k;
          break;
        }
        run += 1u << k;
        kp = std::min(kp + kUpGr, kKpMax);
        k = kp >> kLsGr;
      }
      const auto extra = bits.read(k);
      if (!extra) break;
      run += *extra;
      const auto sign = bits.read(1);
      if (!sign) break;
      const auto remainder = golomb_rice(bits, kr, krp);
      if (!remainder) break;
      kp = kp > kDnGr ? kp - kDnGr : 0;
      const std::uint64_t magnitude = std::uint64_t{*remainder} + 1;
      if (magnitude > 32767) return std::unexpected(integral("code remainder + 1"));
      const std::size_t free = size - pos;
      if (run >= free) {
        std::fill(out + pos, out + size, std::int16_t{0});
        return {};
      }
      std::fill(out + pos, out + pos + run, std::int16_t{0});
      pos += run;
      const auto m = static_cast<std::int16_t>(magnitude);
      out[pos++] = *sign ? static_cast<std::int16_t>(-m) : m;
      k = kp >> kLsGr;
    } else if (rlgr1) {
      const auto remainder = golomb_rice(bits, kr, krp);
      if (!remainder) break;
      const std::uint32_t c = *remainder;
      // Odd codes are negative: -((c + 1) >> 1) is (c >> 1) with every bit flipped. Codes above
      // 65534 do not fit a coefficient.
      if (c > 65534) [[unlikely]] {
        return std::unexpected(integral(c & 1 ? "(code remainder + 1) >> 1" : "code remainder >> 1"));
      }
      const std::uint32_t up = std::min(kp + kUqGr, kKpMax), down = kp > kDqGr ? kp - kDqGr : 0;
      kp = c == 0 ? up : down;
      out[pos++] = static_cast<std::int16_t>((c >> 1) ^ (0u - (c & 1)));
      k = kp >> kLsGr;
    } else {
      const auto remainder = golomb_rice(bits, kr, krp);
      if (!remainder) break;
      const std::uint32_t c = *remainder;
      const auto n = static_cast<unsigned>(32 - std::countl_zero(c));
      const auto val1 = bits.read(n);
      if (!val1) break;
      const std::uint32_t val2 = c - *val1;
      if (*val1 != 0 && val2 != 0) {
        kp = kp > 2 * kUqGr ? kp - 2 * kUqGr : 0;
      } else if (*val1 == 0 && val2 == 0) {
        kp = std::min(kp + 2 * kUqGr, kKpMax);
      }
      k = kp >> kLsGr;
      std::int16_t first = 0, second = 0;
      if (const char* failed = map_val(*val1, first)) return std::unexpected(integral(failed));
      out[pos++] = first;
      if (const char* failed = map_val(val2, second)) return std::unexpected(integral(failed));
      if (pos == size) return {};
      out[pos++] = second;
    }
  }
  std::fill(out + pos, out + size, std::int16_t{0});
  return {};
}

void RlgrError::write_text(std::string& out, bool) const {
  if (is<Io>()) {
    out += "IO error";
  } else if (is<Yuv>()) {
    out += "YUV error";
  } else if (is<EmptyTile>()) {
    out += "the input tile is empty";
  } else if (const auto* e = get<InvalidIntegralConversion>()) {
    out += "invalid `";
    out += e->expression;
    out += "`: out of range integral type conversion";
  } else if (const auto* s = get<OutputTooSmall>()) {
    out +=
        "encoded tile needs " + std::to_string(s->needed) + " bytes, output buffer is " + std::to_string(s->available);
  }
}

void RlgrError::write_debug(std::string& out) const {
  if (const auto* io = get<Io>()) {
    out += "Io(";
    io->error->write_debug(out);
    out += ')';
  } else if (const auto* yuv = get<Yuv>()) {
    out += "Yuv(";
    yuv->error->write_debug(out);
    out += ')';
  } else if (is<EmptyTile>()) {
    out += "EmptyTile";
  } else if (const auto* e = get<InvalidIntegralConversion>()) {
    out += "InvalidIntegralConversion(\"";
    out += e->expression;
    out += "\")";
  } else if (const auto* s = get<OutputTooSmall>()) {
    out +=
        "OutputTooSmall { needed: " + std::to_string(s->needed) + ", available: " + std::to_string(s->available) + " }";
  }
}

const tessel::error::Source* RlgrError::source() const {
  if (const auto* io = get<Io>()) return io->error.get();
  if (const auto* yuv = get<Yuv>()) return yuv->error.get();
  return nullptr;
}

std::string RlgrError::to_string() const {
  std::string out;
  write_text(out, false);
  return out;
}

}  // namespace tessel::graphics::rlgr
