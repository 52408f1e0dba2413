// Test-only encoders of the wavelet codecs' bit streams, following the decoders' rules.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tessel::graphics::testing {

// Most significant bit first.
class BitWriter {
 public:
  // Starts a new zero byte at each multiple of eight bits, so `back()` has a byte to write to and
  // the unused low bits of the last one stay zero. With `n_` at 3, a 1 bit sets 0x10.
  void bit(bool b) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<std::uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  // Only the low `count` bits of `v` go out, highest first: `bits(5, 3)` writes 1, 0, 1. A count
  // of 0 writes nothing, which the coders rely on when a parameter falls to 0.
  void bits(std::uint32_t v, unsigned count) {
    for (unsigned i = count; i-- > 0;) bit((v >> i) & 1);
  }
  void repeat(bool b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) bit(b);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  std::size_t n_ = 0;
};

// Test-only encoder following the same adaptation rules as the decoder.
class RlgrEncoder {
 public:
  explicit RlgrEncoder(bool rlgr1) : rlgr1_(rlgr1) {}

  // Nonzero `k_` selects run mode: zeros are counted and the value that ends them is coded with
  // them. At `k_` 0, RLGR1 codes one value at a time and the other mode codes pairs. `k_` follows
  // `kp_ >> 3` after each step, so it must change exactly where the decoder's does.
  std::vector<std::uint8_t> encode(const std::vector<std::int16_t>& in) {
    std::size_t i = 0;
    while (i < in.size()) {
      if (k_ != 0) {
        std::size_t end = i;
        while (end < in.size() && in[end] == 0) ++end;
        auto run = static_cast<std::uint32_t>(end - i);
        // Each 0 bit stands for 2^k zeros, and `k_` may grow between them. Five zeros from `kp_` 8
        // take 0 (two zeros, `kp_` 12), 0 (two more, `kp_` 16, `k_` 2), then 1 and the remaining
        // one as 01.
        while (run >= (1u << k_)) {
          w_.bit(false);
          run -= 1u << k_;
          kp_ = std::min(kp_ + 4, 80u);
          k_ = kp_ >> 3;
        }
        w_.bit(true);
        w_.bits(run, k_);
        // A run that reaches the end is followed by a magnitude the decoder must drop.
        const std::int32_t v = end < in.size() ? in[end] : 1;
        w_.bit(v < 0);
        // The run stopped at a nonzero value, so the magnitude is at least 1 and is sent less one.
        golomb_rice(static_cast<std::uint32_t>(std::abs(v) - 1));
        kp_ = kp_ > 6 ? kp_ - 6 : 0;
        k_ = kp_ >> 3;
        i = end + 1;
      } else if (rlgr1_) {
        const std::uint32_t c = map(in[i++]);
        golomb_rice(c);
        kp_ = c == 0 ? std::min(kp_ + 3, 80u) : (kp_ > 3 ? kp_ - 3 : 0);
        k_ = kp_ >> 3;
      } else {
        const std::uint32_t m1 = map(in[i++]);
        // An odd count leaves the last pair without a partner, which is coded as 0.
        const std::uint32_t m2 = i < in.size() ? map(in[i++]) : 0;
        const std::uint32_t c = m1 + m2;
        golomb_rice(c);
        // The sum bounds `m1`, so it needs only the sum's bit width, and the second value follows
        // by subtraction. For 2 and 3 the sum is 5, and `m1` goes out in three bits as 010. A sum
        // of 0 takes no bits here.
        w_.bits(m1, static_cast<unsigned>(32 - std::countl_zero(c)));
        // A pair with exactly one zero leaves `kp_` as it is.
        if (m1 != 0 && m2 != 0) kp_ = kp_ > 6 ? kp_ - 6 : 0;
        if (m1 == 0 && m2 == 0) kp_ = std::min(kp_ + 6, 80u);
        k_ = kp_ >> 3;
      }
    }
    return w_.take();
  }

 private:
  // Interleaves the signs so that small magnitudes give small codes: 0, -1, 1, -2 become 0, 1, 2,
  // 3.
  static std::uint32_t map(std::int16_t v) {
    return v < 0 ? static_cast<std::uint32_t>(-2 * v - 1) : static_cast<std::uint32_t>(2 * v);
  }
  // Writes the quotient by 2^kr in unary, closed by a 0, then the remainder in `kr_` bits. Value 5
  // at `kr_` 1 gives 110 and 1, and `krp_` goes from 8 to 10. A quotient of 1 leaves the parameter
  // unchanged.
  void golomb_rice(std::uint32_t value) {
    const std::uint32_t vk = value >> kr_;
    w_.repeat(true, vk);
    w_.bit(false);
    w_.bits(value & ((1u << kr_) - 1), kr_);
    if (vk == 0) krp_ = krp_ > 2 ? krp_ - 2 : 0;
    if (vk >= 2) krp_ = std::min(krp_ + vk, 80u);
    kr_ = krp_ >> 3;
  }

  bool rlgr1_;
  BitWriter w_;
  std::uint32_t k_ = 1, kp_ = 8, kr_ = 1, krp_ = 8;
};

// SRL coding of an upgrade pass: the values in the order the decoder produces them, each with the
// bit count of its sub-band. Trailing zeros take no bits (the decoder reads zeros past the end).
class SrlEncoder {
 public:
  // Zeros must be added too, since they make up the runs. A magnitude may not exceed 2^bits - 1,
  // and nothing here checks it.
  void add(std::int16_t value, unsigned bits) { values_.push_back({value, bits}); }

  // For 0, 0, 0, 2 with two bits each: 0 covers two zeros, 1 and 1 announce one more zero before a
  // value, then come sign 0 and 01 for magnitude 2. The result is the byte 0x64.
  std::vector<std::uint8_t> finish() {
    BitWriter w;
    unsigned kp = 8;
    for (std::size_t i = 0; i < values_.size();) {
      const unsigned k = kp >> 3;
      std::size_t end = i;
      while (end < values_.size() && values_[end].value == 0) ++end;
      if (end == values_.size()) break;
      if (end - i >= (std::size_t{1} << k)) {
        w.bit(false);
        // Only 2^k zeros are used up; the next turn measures the rest of the run again with the
        // updated `k`.
        i += std::size_t{1} << k;
        kp = std::min(kp + 4, 80u);
        continue;
      }
      w.bit(true);
      w.bits(static_cast<std::uint32_t>(end - i), k);
      kp = kp > 6 ? kp - 6 : 0;
      const Entry e = values_[end];
      const unsigned magnitude = static_cast<unsigned>(std::abs(e.value));
      w.bit(e.value < 0);
      // With one bit the magnitude can only be 1, so the sign says everything.
      if (e.bits >= 2) {
        const unsigned max = (1u << e.bits) - 1;
        w.repeat(false, magnitude - 1);
        // The decoder stops by itself after max - 1 zeros, so a 1 here would be taken for the next
        // run header. With three bits, 7 is six zeros and nothing more.
        if (magnitude < max) w.bit(true);
      }
      i = end + 1;
    }
    return w.take();
  }

 private:
  struct Entry {
    std::int16_t value;
    unsigned bits;
  };
  std::vector<Entry> values_;
};

// Progressive RemoteFX messages, block by block.
class ProgressiveMessage {
 public:
  using Bytes = std::vector<std::uint8_t>;

  static void u16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  static void u32(Bytes& out, std::uint32_t v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
  }
  static Bytes block(std::uint16_t type, const Bytes& body) {
    Bytes out;
    u16(out, type);
    // The length includes the six bytes of type and length themselves, so an empty body gives 6.
    u32(out, static_cast<std::uint32_t>(6 + body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  // Ten 4-bit values in wire nibble order, low nibble first.
  template <class Values>
  static Bytes nibbles(const Values& v) {
    Bytes out;
    for (std::size_t i = 0; i < 10; i += 2)
      out.push_back(static_cast<std::uint8_t>((v[i] & 15) | (v[i + 1] & 15) << 4));
    return out;
  }
  // Writes all the 16-bit lengths first, then the data in the same order; each part must therefore
  // stay below 65536 bytes.
  static Bytes lengths_and_data(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) u16(out, static_cast<std::uint32_t>(p->size()));
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
  }
  static Bytes tile_head(std::uint16_t x, std::uint16_t y, std::uint8_t quant) {
    Bytes out = {quant, quant, quant};
    u16(out, x);
    u16(out, y);
    return out;
  }
  static Bytes simple_tile(std::uint16_t x, std::uint16_t y, std::uint8_t quant, std::uint8_t flags, const Bytes& cy,
                           const Bytes& cb, const Bytes& cr) {
    Bytes body = tile_head(x, y, quant);
    body.push_back(flags);
    // The empty `tail` adds a fourth length of zero and no data.
    const Bytes tail, rest = lengths_and_data({&cy, &cb, &cr, &tail});
    body.insert(body.end(), rest.begin(), rest.end());
    return block(0xCCC5, body);
  }
  static Bytes first_tile(std::uint16_t x, std::uint16_t y, std::uint8_t quant, std::uint8_t flags,
                          std::uint8_t quality, const Bytes& cy, const Bytes& cb, const Bytes& cr) {
    Bytes body = tile_head(x, y, quant);
    body.push_back(flags);
    body.push_back(quality);
    const Bytes tail, rest = lengths_and_data({&cy, &cb, &cr, &tail});
    body.insert(body.end(), rest.begin(), rest.end());
    return block(0xCCC6, body);
  }
  static Bytes upgrade_tile(std::uint16_t x, std::uint16_t y, std::uint8_t quality, const Bytes (&srl)[3],
                            const Bytes (&raw)[3]) {
    Bytes body = tile_head(x, y, 0);
    body.push_back(quality);
    // SRL and raw data alternate component by component, unlike the grouped arrays of the
    // parameters.
    const Bytes rest = lengths_and_data({&srl[0], &raw[0], &srl[1], &raw[1], &srl[2], &raw[2]});
    body.insert(body.end(), rest.begin(), rest.end());
    return block(0xCCC7, body);
  }

  struct Rect {
    std::uint16_t x, y, width, height;
  };

  // Like the other non-static block methods, appends to the message and returns it for chaining;
  // blocks stand in call order, which nothing checks.
  ProgressiveMessage& sync() {
    Bytes body;
    u32(body, 0xCACCACCA);
    u16(body, 0x0100);
    return append(block(0xCCC0, body));
  }
  ProgressiveMessage& context(std::uint8_t flags) { return append(block(0xCCC3, {0, 64, 0, flags})); }
  ProgressiveMessage& frame_begin() { return append(block(0xCCC1, {0, 0, 0, 0, 1, 0})); }
  ProgressiveMessage& frame_end() { return append(block(0xCCC2, {})); }
  // `quants` and `prog_quants` hold ten values each in wire nibble order; a progressive entry is
  // its quality followed by the Y, Cb and Cr values.
  template <class Quant>
  ProgressiveMessage& region(const std::vector<Rect>& rects, const std::vector<Quant>& quants,
                             const std::vector<std::pair<std::uint8_t, std::array<Quant, 3>>>& prog_quants,
                             const std::vector<Bytes>& tiles) {
    Bytes body = {64};
    u16(body, static_cast<std::uint32_t>(rects.size()));
    body.push_back(static_cast<std::uint8_t>(quants.size()));
    body.push_back(static_cast<std::uint8_t>(prog_quants.size()));
    body.push_back(0);
    u16(body, static_cast<std::uint32_t>(tiles.size()));
    u32(body, 0);
    for (const Rect& r : rects) {
      u16(body, r.x);
      u16(body, r.y);
      u16(body, r.width);
      u16(body, r.height);
    }
    for (const Quant& q : quants) append_to(body, nibbles(q));
    // Each progressive entry takes 16 bytes: the quality and three sets of five.
    for (const auto& [quality, q] : prog_quants) {
      body.push_back(quality);
      for (const Quant& c : q) append_to(body, nibbles(c));
    }
    // The tiles come as finished blocks with their own headers, and the region's length covers
    // them.
    for (const Bytes& t : tiles) append_to(body, t);
    return append(block(0xCCC4, body));
  }

  const Bytes& bytes() const { return out_; }

 private:
  static void append_to(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
  ProgressiveMessage& append(const Bytes& more) {
    append_to(out_, more);
    return *this;
  }
  Bytes out_;
};

}  // namespace tessel::graphics::testing
