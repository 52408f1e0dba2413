#include "tessel/graphics/rlgr.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "tessel/core/cpu.hpp"
#include "tessel/core/error.hpp"

namespace tessel::graphics::rlgr {

namespace {

constexpr std::uint32_t kKpMax = 80;
constexpr std::uint32_t kLsGr = 3;
constexpr std::uint32_t kUpGr = 4;
constexpr std::uint32_t kDnGr = 6;
constexpr std::uint32_t kUqGr = 3;
constexpr std::uint32_t kDqGr = 3;

// Most-significant-bit-first reader. `acc_` holds the next 64 bits of the input, left-aligned,
// of which `nbits_` are counted as loaded; after a refill there are at least 56 of them, so that
// a whole code usually comes from one count of leading ones or zeros and one shift. Past the end
// the input reads as zero bits, and `overrun` tells whether a code took any of them: a code cut
// short by the end of the input is not decoded.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> in)
      : data_(in.data()), size_(in.size()), total_bits_(std::uint64_t{in.size()} * 8) {}

  // Bits taken so far.
  [[gnu::always_inline]] std::uint64_t consumed() const { return std::uint64_t{pos_} * 8 - nbits_; }
  // No more bits are taken than loaded, so while a byte of the input is still to be loaded at
  // least 8 bits are left and none has run past the end: one compare instead of working out the
  // bits taken.
  [[gnu::always_inline]] bool has_bits() const { return pos_ < size_ || consumed() < total_bits_; }
  [[gnu::always_inline]] bool overrun() const { return pos_ > size_ && consumed() > total_bits_; }
  // Whether the next `n` bits are all the input's.
  [[gnu::always_inline]] bool holds(unsigned n) const {
    return (n <= 8 && pos_ < size_) || consumed() + n <= total_bits_;
  }

  // Brings the loaded bits to 56..63. Every bit of `acc_` is the input's (or padding zeros) after
  // it: the bits below the loaded ones are those that the next refill loads again.
  [[gnu::always_inline]] void refill() {
    acc_ |= load(pos_) >> nbits_;
    pos_ += (63 - nbits_) >> 3;
    nbits_ |= 56;
  }

  // Refills when fewer than 32 bits are loaded: most codes then cost no load.
  [[gnu::always_inline]] void ensure32() {
    if (nbits_ < 32) refill();
  }

  [[gnu::always_inline]] std::uint64_t bits() const { return acc_; }
  [[gnu::always_inline]] unsigned loaded() const { return nbits_; }

  // Takes `n` bits, fewer than 64 and at most the loaded ones.
  [[gnu::always_inline]] void take(unsigned n) {
    acc_ <<= n;
    nbits_ -= n;
  }

  // Takes `n` bits, at most the loaded ones.
  [[gnu::always_inline]] void skip(unsigned n) {
    acc_ = n >= 64 ? 0 : acc_ << n;
    nbits_ -= n;
  }

  // The next `n` bits (at most 32) as a number.
  [[gnu::always_inline]] std::uint32_t read(unsigned n) {
    ensure32();
    const auto value = static_cast<std::uint32_t>((acc_ >> 1) >> (63 - n));
    take(n);
    return value;
  }

  // Counts bits equal to `One` up to the first other bit and takes them and that bit. Returns
  // nullopt when the input ends first (only zero bits can run past it).
  template <bool One>
  std::optional<std::size_t> count_run() {
    std::size_t count = 0;
    for (;;) {
      refill();
      const auto n = static_cast<unsigned>(One ? std::countl_one(acc_) : std::countl_zero(acc_));
      if (n < nbits_) {
        skip(n + 1);
        return count + n;
      }
      count += nbits_;
      skip(nbits_);
      if (!One && !has_bits()) return std::nullopt;
    }
  }

 private:
  // Eight bytes from `at`, most significant first, zeros past the end.
  [[gnu::always_inline]] std::uint64_t load(std::size_t at) const {
    if (at + 8 <= size_) [[likely]] {
      std::uint64_t word;
      std::memcpy(&word, data_ + at, 8);
      return std::byteswap(word);
    }
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) word = word << 8 | (at + i < size_ ? data_[at + i] : 0u);
    return word;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t total_bits_;
  std::size_t pos_ = 0;  // the next byte not yet counted in nbits_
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

// krp after a Golomb-Rice code of `ones` leading 1 bits: down by 2 after none, the same after one,
// up by their count after more.
constexpr std::uint32_t krp_after(std::uint32_t krp, std::uint32_t ones) {
  return ones == 0 ? (krp > 2 ? krp - 2 : 0) : ones == 1 ? krp : std::min(krp + ones, kKpMax);
}

// Golomb-Rice code with kr = krp >> kLsGr: 1 bits up to a 0 bit, then kr bits; adapts krp.
// A code past the end of the input reads padding; the caller checks `overrun`. kr is derived
// where it is used rather than kept: the decoder's loop is short of registers, and a kept kr went
// through the stack on the path from one code to the next.
[[gnu::always_inline]] inline std::uint32_t golomb_rice(BitReader& bits, std::uint32_t& krp) {
  const std::uint32_t kr = krp >> kLsGr;
  bits.ensure32();
  const std::uint64_t word = bits.bits();
  const auto n = static_cast<unsigned>(std::countl_one(word));
  if (n + 1 + kr <= bits.loaded()) [[likely]] {
    // n + 1 < 64 here, and a shift by 63 - kr of a value below 2^63 leaves the kr bits.
    const auto low = static_cast<std::uint32_t>(((word << (n + 1)) >> 1) >> (63 - kr));
    const std::uint32_t remainder = low + (n << kr);
    bits.take(n + 1 + kr);
    // krp moves down by 2 after no 1 bit, stays after one, and moves up by their count after
    // more: min(2n - 2, n) in each case. Arithmetic rather than branches: which way it moves is as
    // random as the data, and this step is on the path from one code to the next.
    const int step = std::min(2 * static_cast<int>(n) - 2, static_cast<int>(n));
    krp = static_cast<std::uint32_t>(std::min(std::max(static_cast<int>(krp) + step, 0), static_cast<int>(kKpMax)));
    return remainder;
  }
  const auto ones = static_cast<std::uint32_t>(*bits.count_run<true>());  // padding ends every run of ones
  const std::uint32_t low = bits.read(kr);
  const std::uint32_t remainder = low + (ones << kr);
  krp = krp_after(krp, ones);
  return remainder;
}

// Zeros over out[0, n). A short run is written as 32 zeros, past its end when the buffer goes
// on (the values there are written later): a few fixed stores instead of a call or a loop whose
// length is as random as the data.
[[gnu::always_inline]] inline void zero_run(std::int16_t* out, std::size_t n, std::size_t room) {
  if (n <= 32 && room > 32) {
    std::memset(out, 0, 32 * sizeof(std::int16_t));
    return;
  }
  std::fill(out, out + n, std::int16_t{0});
}

// What a run of zero bits in run mode adds to the run length: each zero adds 2^k and then raises
// kp by kUpGr (at most to kKpMax). run[kp][z] is the sum for z zeros from kp; from any kp, kp is
// at kKpMax after kRunSteps zeros. One look-up instead of a loop as long as the run of bits.
constexpr std::size_t kRunSteps = (kKpMax + kUpGr - 1) / kUpGr;
struct RunTable {
  std::uint32_t run[kKpMax + 1][kRunSteps + 1];
};
constexpr RunTable make_run_table() {
  RunTable t{};
  for (std::uint32_t kp0 = 0; kp0 <= kKpMax; ++kp0) {
    std::uint32_t kp = kp0, sum = 0;
    for (std::size_t z = 0; z <= kRunSteps; ++z) {
      t.run[kp0][z] = sum;
      sum += 1u << (kp >> kLsGr);
      kp = std::min(kp + kUpGr, kKpMax);
    }
  }
  return t;
}
constexpr RunTable kRunTable = make_run_table();

// RLGR1 in Golomb-Rice mode while kr is 0 (kp and krp both below 8), as on detailed content:
// each code is a run of 1 bits ended by a 0 bit, and up to two of them are decoded from the next
// kPairBits bits with one look-up instead of a count, shifts and two state updates each.
// entry[kp * 8 + krp][bits] packs: bits 0-1 the codes decoded (0 when the first one does not end
// within the bits: it is then decoded on its own), 2-4 the bits they take, 5-8 kp and 9-15 krp
// after them, 16-23 and 24-31 their values. A second code is decoded only while both states stay
// in the table's range.
constexpr unsigned kPairBits = 6;
struct PairTable {
  std::uint32_t entry[64][1u << kPairBits];
};
constexpr PairTable make_pair_table() {
  PairTable t{};
  for (std::uint32_t state = 0; state < 64; ++state) {
    for (std::uint32_t bits = 0; bits < (1u << kPairBits); ++bits) {
      std::uint32_t kp = state >> 3, krp = state & 7, used = 0, count = 0;
      std::int32_t values[2] = {0, 0};
      while (count < 2 && kp < (1u << kLsGr) && krp < (1u << kLsGr)) {
        std::uint32_t ones = 0;
        while (used + ones < kPairBits && ((bits >> (kPairBits - 1 - used - ones)) & 1) != 0) ++ones;
        if (used + ones == kPairBits) break;
        used += ones + 1;
        krp = krp_after(krp, ones);
        kp = ones == 0 ? kp + kUqGr : (kp > kDqGr ? kp - kDqGr : 0);
        values[count++] =
            (ones & 1) != 0 ? -static_cast<std::int32_t>((ones + 1) >> 1) : static_cast<std::int32_t>(ones >> 1);
      }
      t.entry[state][bits] = count | used << 2 | kp << 5 | krp << 9 |
                             (static_cast<std::uint32_t>(values[0]) & 0xFF) << 16 |
                             (static_cast<std::uint32_t>(values[1]) & 0xFF) << 24;
    }
  }
  return t;
}
constexpr PairTable kPairTable = make_pair_table();

// RLGR1 in run mode while k is 1 and kr is 0 (kp 8..15, krp below 8), the runs between the small
// values of detailed content: a whole code (the zeros of the run, its remainder, the sign and the
// value's magnitude) from the next kShortRunBits bits with one look-up.
// entry[(kp - 8) * 8 + krp][bits] packs: bit 0 set when the code ends within the bits (otherwise
// it is decoded step by step), 1-3 the bits it takes, 4-10 kp and 11-15 krp after it, 16-23 the
// run of zeros, 24-31 the value that ends it.
constexpr unsigned kShortRunBits = 6;
struct ShortRunTable {
  std::uint32_t entry[64][1u << kShortRunBits];
};
constexpr ShortRunTable make_short_run_table() {
  ShortRunTable t{};
  for (std::uint32_t state = 0; state < 64; ++state) {
    for (std::uint32_t bits = 0; bits < (1u << kShortRunBits); ++bits) {
      const auto bit = [&](std::uint32_t i) { return i < kShortRunBits ? (bits >> (kShortRunBits - 1 - i)) & 1 : 2; };
      std::uint32_t kp = (1u << kLsGr) + (state >> 3), krp = state & 7, used = 0, run = 0;
      while (bit(used) == 0) {
        run += 1u << (kp >> kLsGr);
        kp = std::min(kp + kUpGr, kKpMax);
        ++used;
      }
      const std::uint32_t k = kp >> kLsGr;
      if (used + 1 + k + 1 >= kShortRunBits) continue;  // no room left for the magnitude's code
      ++used;
      std::uint32_t extra = 0;
      for (std::uint32_t i = 0; i < k; ++i) extra = extra << 1 | bit(used++);
      const bool negative = bit(used++) != 0;
      std::uint32_t ones = 0;
      while (bit(used + ones) == 1) ++ones;
      if (used + ones == kShortRunBits) continue;
      used += ones + 1;
      run += extra;
      krp = krp_after(krp, ones);
      kp = kp > kDnGr ? kp - kDnGr : 0;
      const std::int32_t value = negative ? -static_cast<std::int32_t>(ones + 1) : static_cast<std::int32_t>(ones + 1);
      t.entry[state][bits] =
          1 | used << 1 | kp << 4 | krp << 11 | run << 16 | (static_cast<std::uint32_t>(value) & 0xFF) << 24;
    }
  }
  return t;
}
constexpr ShortRunTable kShortRunTable = make_short_run_table();

template <bool Rlgr1>
[[gnu::always_inline]] inline std::expected<void, RlgrError> decode_with(std::span<const std::uint8_t> input,
                                                                         std::int16_t* out, std::size_t size) {
  // k = kp >> kLsGr, derived where it is used (see golomb_rice).
  std::uint32_t kp = 1 << kLsGr, krp = 1 << kLsGr;
  BitReader bits(input);
  std::size_t pos = 0;

  while (pos < size && bits.has_bits()) {
    if (kp >= 1u << kLsGr) {
      if constexpr (Rlgr1) {
        bits.ensure32();
        if (kp < (2u << kLsGr) && krp < (1u << kLsGr) && bits.holds(kShortRunBits)) {
          const std::uint32_t e =
              kShortRunTable.entry[(kp - (1u << kLsGr)) << kLsGr | krp][bits.bits() >> (64 - kShortRunBits)];
          const std::uint32_t run = (e >> 16) & 0xFF;
          const std::size_t free = size - pos;
          if ((e & 1) != 0 && run < free) [[likely]] {
            bits.take((e >> 1) & 7);
            kp = (e >> 4) & 127;
            krp = (e >> 11) & 31;
            zero_run(out + pos, run, free);
            pos += run;
            out[pos++] = static_cast<std::int16_t>(static_cast<std::int8_t>(e >> 24));
            continue;
          }
        }
      }
      // Run mode: zeros (each a run of 2^k zeros, k growing), then the run's remainder in k
      // bits, the sign and the magnitude of the value ending the run.
      bits.ensure32();
      std::size_t zeros = static_cast<unsigned>(std::countl_zero(bits.bits()));
      if (zeros < bits.loaded()) [[likely]] {
        bits.take(static_cast<unsigned>(zeros) + 1);
      } else {
        const auto counted = bits.count_run<false>();
        if (!counted) break;
        zeros = *counted;
      }
      // The table gives the first kRunSteps zeros; past them k stays at its largest value, and
      // the sum wraps as the step-by-step one does.
      const std::size_t steps = std::min(zeros, kRunSteps);
      std::uint32_t run = kRunTable.run[kp][steps];
      if (zeros > kRunSteps) run += static_cast<std::uint32_t>(zeros - kRunSteps) << (kKpMax >> kLsGr);
      kp = std::min(kp + kUpGr * static_cast<std::uint32_t>(steps), kKpMax);
      const std::uint32_t extra_and_sign = bits.read((kp >> kLsGr) + 1);
      run += extra_and_sign >> 1;
      const std::uint32_t remainder = golomb_rice(bits, krp);
      if (bits.overrun()) break;
      kp = kp > kDnGr ? kp - kDnGr : 0;
      const std::uint64_t magnitude = std::uint64_t{remainder} + 1;
      if (magnitude > 32767) return std::unexpected(integral("code remainder + 1"));
      const std::size_t free = size - pos;
      if (run >= free) {
        std::fill(out + pos, out + size, std::int16_t{0});
        return {};
      }
      zero_run(out + pos, run, free);
      pos += run;
      const auto m = static_cast<std::int16_t>(magnitude);
      out[pos++] = (extra_and_sign & 1) != 0 ? static_cast<std::int16_t>(-m) : m;
    } else if constexpr (Rlgr1) {
      bits.ensure32();
      if (krp < (1u << kLsGr) && size - pos >= 2 && bits.holds(kPairBits)) {
        const std::uint32_t e = kPairTable.entry[kp << kLsGr | krp][bits.bits() >> (64 - kPairBits)];
        const std::uint32_t count = e & 3;
        if (count != 0) [[likely]] {
          bits.take((e >> 2) & 7);
          kp = (e >> 5) & 15;
          krp = (e >> 9) & 127;
          // The second position keeps its value after a single code: a store either way, with no
          // branch on the count, and nothing written past the decoded values.
          const std::int16_t next = out[pos + 1];
          out[pos] = static_cast<std::int16_t>(static_cast<std::int8_t>(e >> 16));
          out[pos + 1] = count == 2 ? static_cast<std::int16_t>(static_cast<std::int8_t>(e >> 24)) : next;
          pos += count;
          continue;
        }
      }
      const std::uint32_t c = golomb_rice(bits, krp);
      if (bits.overrun()) break;
      // Odd codes are negative: -((c + 1) >> 1) is (c >> 1) with every bit flipped. Codes above
      // 65534 do not fit a coefficient.
      if (c > 65534) [[unlikely]] {
        return std::unexpected(integral(c & 1 ? "(code remainder + 1) >> 1" : "code remainder >> 1"));
      }
      // Up after a zero, down after anything else, without a branch on the data. The empty asm
      // hides where `zero` comes from: otherwise g++ turns the sum back into a branch on c, which
      // the predictor misses on about every other code of detailed content.
      int zero = c == 0;
      asm("" : "+r"(zero));
      const int moved = static_cast<int>(kp) - static_cast<int>(kDqGr) + static_cast<int>(kUqGr + kDqGr) * zero;
      // kp is below 2^kLsGr in this mode, so one step up stays far below kKpMax.
      kp = static_cast<std::uint32_t>(std::max(moved, 0));
      out[pos++] = static_cast<std::int16_t>((c >> 1) ^ (0u - (c & 1)));
    } else {
      const std::uint32_t c = golomb_rice(bits, krp);
      const auto n = static_cast<unsigned>(32 - std::countl_zero(c));
      const std::uint32_t val1 = bits.read(n);
      if (bits.overrun()) break;
      const std::uint32_t val2 = c - val1;
      if (val1 != 0 && val2 != 0) {
        kp = kp > 2 * kUqGr ? kp - 2 * kUqGr : 0;
      } else if (val1 == 0 && val2 == 0) {
        kp = std::min(kp + 2 * kUqGr, kKpMax);
      }
      std::int16_t first = 0, second = 0;
      if (const char* failed = map_val(val1, first)) return std::unexpected(integral(failed));
      out[pos++] = first;
      if (const char* failed = map_val(val2, second)) return std::unexpected(integral(failed));
      if (pos == size) return {};
      out[pos++] = second;
    }
  }
  std::fill(out + pos, out + size, std::int16_t{0});
  return {};
}

template <bool Rlgr1>
[[gnu::noinline]] std::expected<void, RlgrError> decode_plain(std::span<const std::uint8_t> input, std::int16_t* out,
                                                              std::size_t size) {
  return decode_with<Rlgr1>(input, out, size);
}

#ifdef TESSEL_CORE_X86
// The same decoder built for processors with LZCNT and BMI2: leading-zero counts without the
// zero test, and variable shifts that leave the flags alone, shorten every code's dependency chain.
template <bool Rlgr1>
[[gnu::noinline, gnu::target("bmi,bmi2,lzcnt")]] std::expected<void, RlgrError> decode_bmi(
    std::span<const std::uint8_t> input, std::int16_t* out, std::size_t size) {
  return decode_with<Rlgr1>(input, out, size);
}
#endif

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
#ifdef TESSEL_CORE_X86
  static const bool bit_instructions = core::has_bit_instructions();
  if (bit_instructions) {
    return mode == kRlgr1 ? decode_bmi<true>(input, output.data(), output.size())
                          : decode_bmi<false>(input, output.data(), output.size());
  }
#endif
  return mode == kRlgr1 ? decode_plain<true>(input, output.data(), output.size())
                        : decode_plain<false>(input, output.data(), output.size());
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
