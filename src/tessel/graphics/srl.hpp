// Upgrade passes of progressive RemoteFX tiles: the simplified run-length (SRL) coding of
// coefficients that are still zero, and the raw refinement bits of the others.
//
// An upgrade lowers each sub-band's bit position from c to p and sends the c - p bits in between:
// coefficients whose sign is still unknown through the SRL stream, all others (and the whole LL3
// band) as raw bits. Both streams are read most significant bit first, and bits past their end read
// as zero; a pass never allocates.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "tessel/error/error.hpp"

namespace tessel::graphics::srl {

inline constexpr std::size_t kCoefficients = 4096;

struct SrlDecodeError {
  struct MissingTerminator {};
  struct Truncated {};
  // A nonzero value is due while the bit count is 0 or above 15.
  struct InvalidBitCount {
    std::uint8_t bits;
  };
  struct MagnitudeOutOfRange {
    std::uint32_t magnitude;
    std::uint32_t max;
  };
  // A run of zeros longer than a tile.
  struct ZeroRunTooLong {};
  std::variant<MissingTerminator, Truncated, InvalidBitCount, MagnitudeOutOfRange, ZeroRunTooLong> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  void write_text(std::string& out, bool alternate) const;
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const { return nullptr; }
  std::string debug() const;
};

// Bits of a byte slice, most significant first; bits past the end read as zero.
class BitStream {
 public:
  BitStream() = default;
  explicit BitStream(std::span<const std::uint8_t> bytes) : data_(bytes.data()), bits_(bytes.size() * 8) {}

  // `n` (at most 32) bits as a number. Defined here: it is read once per coefficient.
  std::uint32_t read(unsigned n) {
    if (n == 0) return 0;
    const std::uint32_t value = peek32() >> (32 - n);
    pos_ += n;
    return value;
  }
  // Counts 0 bits, consuming them and the 1 bit that ends them, but at most `limit` zeros (then
  // nothing more is consumed). Returns the count; `found` tells whether a 1 bit ended it.
  std::size_t count_zeros(std::size_t limit, bool& found);

 private:
  // Five bytes from the byte of `pos_` hold the 32 bits wanted whatever the bit offset; away from
  // the end, one 8-byte load gives them.
  std::uint32_t peek32() const {
    const std::size_t byte = pos_ >> 3;
    const std::size_t bytes = bits_ >> 3;
    if (byte + 8 <= bytes) [[likely]] {
      std::uint64_t word;
      std::memcpy(&word, data_ + byte, sizeof word);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      return static_cast<std::uint32_t>((word << (pos_ & 7)) >> 32);
    }
    return peek32_near_end();
  }
  std::uint32_t peek32_near_end() const;

  const std::uint8_t* data_ = nullptr;
  std::size_t bits_ = 0;
  std::size_t pos_ = 0;
};

// The SRL decoder of one component pass; its state carries over from band to band.
class SrlDecoder {
 public:
  // Borrows `bytes`; a trailing zero byte is padding and is never read.
  explicit SrlDecoder(std::span<const std::uint8_t> bytes);

  // Fills `out` with the next values, `bits` being the band's bit count (c - p). Fails with
  // `InvalidBitCount` when a nonzero value is due and `bits` is 0 or above 15, and with
  // `ZeroRunTooLong` when a run header announces more than 4096 zeros.
  std::expected<void, SrlDecodeError> decode(std::span<std::int16_t> out, std::uint8_t bits);

  std::uint8_t kp() const { return kp_; }

 private:
  BitStream bits_;
  std::uint64_t pending_zeros_ = 0;
  std::uint8_t kp_ = 8;
  bool pending_nonzero_ = false;
};

// Bit positions of the ten sub-bands, one byte per 4-bit value in wire nibble order (LL3, HL3,
// LH3, HH3, HL2, LH2, HH2, HL1, LH1, HH1).
using BitPositions = std::array<std::uint8_t, 10>;

// Where each component's SRL values wait between the two phases of a pass.
using SrlValues = std::array<std::int16_t, kCoefficients>;

// The SRL phase of one component: counts the coefficients of unknown sign per sub-band and decodes
// that many SRL values for every sub-band whose bit position drops (LL3 excepted) into `values`.
// Reads nothing of the coefficients but their signs; fails as `SrlDecoder::decode`.
std::expected<void, SrlDecodeError> decode_srl_phase(std::span<const std::uint8_t> srl, const BitPositions& current,
                                                     const BitPositions& next, bool extrapolate,
                                                     std::span<const std::int8_t, kCoefficients> signs,
                                                     SrlValues& values);

// The refinement phase of one component, with the SRL values of `decode_srl_phase`: every sub-band
// whose bit position drops, LL3 last, coefficient by coefficient; sums saturate to 16 bits. Never
// fails.
void refine(std::span<const std::uint8_t> raw, const BitPositions& current, const BitPositions& next, bool extrapolate,
            std::span<std::int16_t, kCoefficients> coefficients, std::span<std::int8_t, kCoefficients> signs,
            const SrlValues& values);

// One component's whole pass: on failure the coefficients and signs are left as they were.
std::expected<void, SrlDecodeError> decode_upgrade_pass(std::span<const std::uint8_t> srl,
                                                        std::span<const std::uint8_t> raw, const BitPositions& current,
                                                        const BitPositions& next, bool extrapolate,
                                                        std::span<std::int16_t, kCoefficients> coefficients,
                                                        std::span<std::int8_t, kCoefficients> signs);

}  // namespace tessel::graphics::srl
