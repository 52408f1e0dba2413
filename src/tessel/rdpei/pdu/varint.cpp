/*
 * Encodes and decodes variable-length integers through one pair of table-driven helpers, write and
 * read. A public type picks a Form constant; its encode checks the range and passes a magnitude
 * and a sign to write, and its decode calls read and narrows the result to its own width. size_of
 * goes through the same length function as write, so a size worked out beforehand matches the
 * bytes written for a value in range. Nothing is kept between calls except the position of the
 * caller's cursor.
 */
#include "tessel/rdpei/pdu/varint.hpp"

namespace tessel::rdpei {
namespace {

// One form: the count field sits above `count_shift` in the first byte, the sign (when any) is
// `sign_mask`, and the first byte keeps `first_bits` value bits below them.
struct Form {
  unsigned count_shift;
  std::uint8_t sign_mask;
  unsigned first_bits;
  // Largest number of bytes that may follow the first one. Together with first_bits it fixes the
  // widest magnitude: 6 + 8 * 3 = 30 bits for kFourUnsigned, which agrees with that type's kMax of
  // 0x3FFFFFFF.
  unsigned max_extra;
};

constexpr Form kTwoUnsigned{7, 0, 7, 1};
constexpr Form kTwoSigned{7, 0x40, 6, 1};
constexpr Form kFourUnsigned{6, 0, 6, 3};
constexpr Form kFourSigned{6, 0x20, 5, 3};
constexpr Form kEightUnsigned{5, 0, 5, 7};

// Adds a byte for as long as bits remain above what already fits. With kTwoSigned, 63 >> 6 is 0
// and takes one byte, while 64 >> 6 is 1 and takes two. The loop stops at max_extra, so a
// magnitude too wide for the form gets the longest length and no error.
std::size_t length(const Form& form, std::uint64_t magnitude) {
  unsigned extra = 0;
  while (extra < form.max_extra && (magnitude >> (form.first_bits + 8 * extra)) != 0) ++extra;
  return extra + 1;
}

core::EncodeError out_of_range(const char* name) {
  return core::invalid_field_err<core::EncodeError>(name, name, "value out of range", std::nullopt);
}

// Needs a magnitude already checked against the form's range, since a wider one would spill into
// the sign and count bits of the first byte. Room for the whole integer is checked before the
// first byte goes out, so a short buffer gets no partial integer.
core::EncodeResult<void> write(const Form& form, const char* context, core::WriteCursor& cursor,
                               std::uint64_t magnitude, bool negative) {
  const std::size_t n = length(form, magnitude);
  TESSEL_TRY(core::require_remaining(context, cursor, n));
  const unsigned extra = static_cast<unsigned>(n - 1);
  // For 16383 in kTwoSigned, extra is 1, so this gives 0x80 | 0x3F = 0xBF and the loop below adds
  // 0xFF.
  std::uint8_t first = static_cast<std::uint8_t>((extra << form.count_shift) | (magnitude >> (8 * extra)));
  if (negative) first |= form.sign_mask;
  cursor.write_u8(first);
  for (unsigned i = extra; i-- > 0;) cursor.write_u8(static_cast<std::uint8_t>(magnitude >> (8 * i)));
  return {};
}

struct Read {
  std::uint64_t magnitude;
  bool negative;
};

core::DecodeResult<Read> read(const Form& form, const char* context, core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining(context, cursor, 1));
  const std::uint8_t first = cursor.read_u8();
  const std::size_t extra = first >> form.count_shift;
  // The first byte is already consumed here, so the error counts just the bytes after it.
  TESSEL_TRY(core::require_remaining(context, cursor, extra));
  // The mask removes the count and sign bits. For 0xC0 0x40 in kTwoSigned it leaves 0, the next
  // byte makes 64, and bit 0x40 of the first byte makes it negative.
  std::uint64_t magnitude = first & ((1u << form.first_bits) - 1);
  for (std::size_t i = 0; i < extra; ++i) magnitude = (magnitude << 8) | cursor.read_u8();
  return Read{magnitude, form.sign_mask != 0 && (first & form.sign_mask) != 0};
}

std::uint64_t magnitude_of(std::int64_t v) {
  return v < 0 ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
}

}  // namespace

core::EncodeResult<TwoByteUnsigned> TwoByteUnsigned::make(std::uint16_t value) {
  if (value > kMax) return std::unexpected(out_of_range(kName));
  return TwoByteUnsigned{value};
}
std::size_t TwoByteUnsigned::size_of(std::uint64_t value) { return length(kTwoUnsigned, value); }
core::DecodeResult<TwoByteUnsigned> TwoByteUnsigned::decode(core::ReadCursor& cursor) {
  const Read r = TESSEL_TRY(read(kTwoUnsigned, kName, cursor));
  return TwoByteUnsigned{static_cast<std::uint16_t>(r.magnitude)};
}
core::EncodeResult<void> TwoByteUnsigned::encode(core::WriteCursor& cursor) const {
  // Checked again because value is a public field and can be set without make.
  if (value > kMax) return std::unexpected(out_of_range(kName));
  return write(kTwoUnsigned, kName, cursor, value, false);
}

core::EncodeResult<TwoByteSigned> TwoByteSigned::make(std::int16_t value) {
  // The range is symmetric because the sign has its own bit: -16384 is refused just as 16384 is.
  if (value > kMax || value < -kMax) return std::unexpected(out_of_range(kName));
  return TwoByteSigned{value};
}
std::size_t TwoByteSigned::size_of(std::int64_t value) { return length(kTwoSigned, magnitude_of(value)); }
core::DecodeResult<TwoByteSigned> TwoByteSigned::decode(core::ReadCursor& cursor) {
  const Read r = TESSEL_TRY(read(kTwoSigned, kName, cursor));
  const auto m = static_cast<std::int16_t>(r.magnitude);
  return TwoByteSigned{static_cast<std::int16_t>(r.negative ? -m : m)};
}
core::EncodeResult<void> TwoByteSigned::encode(core::WriteCursor& cursor) const {
  if (value > kMax || value < -kMax) return std::unexpected(out_of_range(kName));
  return write(kTwoSigned, kName, cursor, magnitude_of(value), value < 0);
}

core::EncodeResult<FourByteUnsigned> FourByteUnsigned::make(std::uint32_t value) {
  if (value > kMax) return std::unexpected(out_of_range(kName));
  return FourByteUnsigned{value};
}
std::size_t FourByteUnsigned::size_of(std::uint64_t value) { return length(kFourUnsigned, value); }
core::DecodeResult<FourByteUnsigned> FourByteUnsigned::decode(core::ReadCursor& cursor) {
  const Read r = TESSEL_TRY(read(kFourUnsigned, kName, cursor));
  return FourByteUnsigned{static_cast<std::uint32_t>(r.magnitude)};
}
core::EncodeResult<void> FourByteUnsigned::encode(core::WriteCursor& cursor) const {
  if (value > kMax) return std::unexpected(out_of_range(kName));
  return write(kFourUnsigned, kName, cursor, value, false);
}

core::EncodeResult<FourByteSigned> FourByteSigned::make(std::int32_t value) {
  if (value > kMax || value < -kMax) return std::unexpected(out_of_range(kName));
  return FourByteSigned{value};
}
std::size_t FourByteSigned::size_of(std::int64_t value) { return length(kFourSigned, magnitude_of(value)); }
core::DecodeResult<FourByteSigned> FourByteSigned::decode(core::ReadCursor& cursor) {
  const Read r = TESSEL_TRY(read(kFourSigned, kName, cursor));
  const auto m = static_cast<std::int32_t>(r.magnitude);
  return FourByteSigned{r.negative ? -m : m};
}
core::EncodeResult<void> FourByteSigned::encode(core::WriteCursor& cursor) const {
  if (value > kMax || value < -kMax) return std::unexpected(out_of_range(kName));
  return write(kFourSigned, kName, cursor, magnitude_of(value), value < 0);
}

core::EncodeResult<EightByteUnsigned> EightByteUnsigned::make(std::uint64_t value) {
  if (value > kMax) return std::unexpected(out_of_range(kName));
  return EightByteUnsigned{value};
}
std::size_t EightByteUnsigned::size_of(std::uint64_t value) { return length(kEightUnsigned, value); }
core::DecodeResult<EightByteUnsigned> EightByteUnsigned::decode(core::ReadCursor& cursor) {
  const Read r = TESSEL_TRY(read(kEightUnsigned, kName, cursor));
  return EightByteUnsigned{r.magnitude};
}
core::EncodeResult<void> EightByteUnsigned::encode(core::WriteCursor& cursor) const {
  if (value > kMax) return std::unexpected(out_of_range(kName));
  return write(kEightUnsigned, kName, cursor, value, false);
}

}  // namespace tessel::rdpei
