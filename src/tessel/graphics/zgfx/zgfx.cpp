/*
 * Turns ZGFX messages back into plain bytes, checking the framing first and then decoding segment
 * by segment against a history that persists between calls. `walk_segments` parses the framing for
 * all three entry points; `decompress` runs it twice, so a malformed frame is refused before
 * history or output changes. Segments pass through `handle_segment` in message order, raw ones
 * copied and compressed ones decoded by `decompress_bits`, and the bytes of both kinds enter
 * output and history alike. Messages must be given in the order they were compressed, since
 * matches can reach into earlier ones.
 */
#include "tessel/graphics/zgfx/zgfx.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "tessel/graphics/zgfx/token_table.hpp"

namespace tessel::graphics::zgfx {

namespace {

constexpr std::uint8_t kSingle = 0xE0;
constexpr std::uint8_t kMultipart = 0xE1;
// Compared with the low four bits of a segment's header byte; the high four are its flags. A
// header of 0x24 splits into type 4 and flags 2.
constexpr std::uint8_t kRdp8Type = 0x4;

ZgfxError truncated() { return ZgfxError::io("failed to fill whole buffer"); }

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Walks the segmentation of a message, calling `on_segment` for each segment after its framing is
// checked. Returns the multipart declared size, or none for a single segment.
template <class F>
ZgfxResult<std::optional<std::uint32_t>> walk_segments(std::span<const std::uint8_t> in, F&& on_segment) {
  if (in.empty()) return std::unexpected(truncated());
  if (in[0] == kSingle) {
    if (in.size() < 2) return std::unexpected(truncated());
    if ((in[1] & 0x0F) != kRdp8Type) return std::unexpected(ZgfxError{zgfx_error::InvalidCompressionType{}});
    on_segment(std::size_t{1}, BulkEncodedData{static_cast<std::uint8_t>(in[1] >> 4), in.subspan(2)});
    return std::optional<std::uint32_t>();
  }
  if (in[0] != kMultipart) return std::unexpected(ZgfxError{zgfx_error::InvalidSegmentedDescriptor{}});
  if (in.size() < 7) return std::unexpected(truncated());
  const std::uint16_t count = static_cast<std::uint16_t>(in[1] | (in[2] << 8));
  const std::uint32_t uncompressed_size = load_u32(in.data() + 3);
  std::size_t at = 7;
  // A multipart message first makes one call without a segment, offering a capacity to reserve.
  // Each segment takes at least 5 bytes, a 4-byte size and a header, so a 17-byte message claiming
  // 65535 segments yields a capacity of only 2.
  on_segment(std::min<std::size_t>(count, (in.size() - at) / 5), std::nullopt);
  for (std::uint16_t i = 0; i < count; ++i) {
    if (in.size() - at < 4) return std::unexpected(truncated());
    const std::uint32_t size = load_u32(in.data() + at);
    at += 4;
    const std::size_t remaining = in.size() - at;
    if (size > remaining) return std::unexpected(ZgfxError{zgfx_error::SegmentSizeExceedsBuffer{size, remaining}});
    // The size includes the header byte, so zero would leave no header to read and `size - 1`
    // would wrap.
    if (size == 0) return std::unexpected(truncated());
    const std::uint8_t header = in[at];
    if ((header & 0x0F) != kRdp8Type) return std::unexpected(ZgfxError{zgfx_error::InvalidCompressionType{}});
    on_segment(std::size_t{0}, BulkEncodedData{static_cast<std::uint8_t>(header >> 4), in.subspan(at + 1, size - 1)});
    at += size;
  }
  return std::optional<std::uint32_t>(uncompressed_size);
}

// Most-significant-bit-first reader over the stream bits of a segment. `peek` gives the next bits
// at the top of a word, at least 57 of them valid; bytes past the data read as zero.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t bytes, std::size_t total_bits)
      : data_(data), bytes_(bytes), total_(total_bits) {}

  // The subtraction holds only while `pos_` stays within `total_`. Neither `read` nor `skip`
  // checks this, so callers compare against `remaining()` before they advance.
  std::size_t remaining() const { return total_ - pos_; }
  std::size_t pos() const { return pos_; }

  std::uint64_t peek_at(std::size_t bit) const {
    const std::size_t byte = bit >> 3;
    std::uint64_t word;
    // Eight bytes are loaded at once when they all lie inside the data; nearer the end the word is
    // built byte by byte, so nothing past the buffer is touched. The final shift drops up to 7
    // bits already consumed, which is why only 57 are certain.
    if (byte + 8 <= bytes_) {
      std::memcpy(&word, data_ + byte, 8);
      if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    } else {
      word = 0;
      for (std::size_t i = 0; i < 8; ++i) word = (word << 8) | (byte + i < bytes_ ? data_[byte + i] : 0);
    }
    return word << (bit & 7);
  }
  std::uint64_t peek() const { return peek_at(pos_); }

  // n from 0 to 64.
  std::uint64_t read(unsigned n) {
    // Shifting a 64-bit word by 64 is undefined, so a zero-width read returns before the shift
    // below.
    if (n == 0) return 0;
    // One peek cannot guarantee more than 57 bits, so wide reads are split: 63 bits become 31 high
    // bits followed by 32 low ones.
    if (n > 56) {
      const std::uint64_t high = read(n - 32);
      return (high << 32) | read(32);
    }
    const std::uint64_t value = peek() >> (64 - n);
    pos_ += n;
    return value;
  }
  void skip(std::size_t n) { pos_ += n; }

  // The 1 bits before the next 0 bit, or every remaining bit when no 0 bit follows.
  std::size_t count_ones() const {
    // Scans up to 56 bits at a time without moving the position. Bits below the window are forced
    // to 1, so a count smaller than `window` means a 0 bit was found inside it; otherwise the scan
    // goes on with the next window.
    std::size_t n = 0;
    while (n < remaining()) {
      const std::size_t window = std::min<std::size_t>(56, remaining() - n);
      const std::uint64_t bits = peek_at(pos_ + n) | (window < 64 ? (~std::uint64_t{0} >> window) : 0);
      const std::size_t ones = static_cast<std::size_t>(std::countl_one(bits));
      if (ones < window) return n + ones;
      n += window;
    }
    return n;
  }

  const std::uint8_t* byte_at(std::size_t bit) const { return data_ + (bit >> 3); }

 private:
  const std::uint8_t* data_;
  std::size_t bytes_;
  std::size_t total_;
  std::size_t pos_ = 0;
};

ZgfxError incomplete(std::uint64_t needed, std::uint64_t remaining) {
  return ZgfxError{zgfx_error::IncompleteBitStream{needed, remaining}};
}

ZgfxError over_segment_limit(std::uint64_t produced, std::uint64_t more) {
  // The sum saturates rather than wraps, so the reported total cannot come out smaller than what
  // was produced.
  const std::uint64_t total = more > std::numeric_limits<std::uint64_t>::max() - produced
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : produced + more;
  return ZgfxError{zgfx_error::SegmentDecompressedSizeExceedsLimit{total, kSegmentOutputLimit}};
}

}  // namespace

ZgfxResult<SegmentedDataPdu> SegmentedDataPdu::from_buffer(std::span<const std::uint8_t> input) {
  std::vector<BulkEncodedData> segments;
  std::optional<BulkEncodedData> single;
  auto declared = walk_segments(input, [&](std::size_t capacity, std::optional<BulkEncodedData> segment) {
    if (!segment) {
      segments.reserve(capacity);
    } else if (input[0] == kSingle) {
      single = *segment;
    } else {
      segments.push_back(*segment);
    }
  });
  if (!declared) return std::unexpected(std::move(declared).error());
  // `single` is set here, because a walk that succeeds without a declared size has reported
  // exactly one segment.
  if (!*declared) return SegmentedDataPdu{Single{*single}};
  return SegmentedDataPdu{Multipart{**declared, std::move(segments)}};
}

ZgfxResult<std::size_t> Decompressor::decompress(std::span<const std::uint8_t> input,
                                                 std::vector<std::uint8_t>& output) {
  // The framing is checked whole before any segment touches the history.
  auto declared = walk_segments(input, [](std::size_t, const std::optional<BulkEncodedData>&) {});
  if (!declared) return std::unexpected(std::move(declared).error());

  std::uint64_t total = 0;
  std::optional<ZgfxError> failure;
  (void)walk_segments(input, [&](std::size_t, const std::optional<BulkEncodedData>& segment) {
    // The walk has no way to stop early, so after a failure the remaining segments are passed over
    // without being decoded.
    if (!segment || failure) return;
    auto produced = handle_segment(*segment, output);
    if (!produced) {
      failure = std::move(produced).error();
      return;
    }
    total += *produced;
    // A single segment declares no size and is bound by the per-segment limit alone. Multipart
    // totals are checked after each segment, so output and history already hold the bytes of the
    // segment that went over.
    if (!*declared) return;
    if (total > **declared) {
      failure = ZgfxError{zgfx_error::MultipartTotalExceedsDeclared{total, **declared}};
    } else if (total > kMultipartOutputBudget) {
      failure = ZgfxError{zgfx_error::MultipartTotalExceedsBudget{total, kMultipartOutputBudget}};
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  // Going over the declared size was caught during the walk, so a mismatch here means the segments
  // produced too little.
  if (*declared && total != **declared)
    return std::unexpected(ZgfxError{zgfx_error::InvalidDecompressedSize{total, **declared}});
  return static_cast<std::size_t>(total);
}

ZgfxResult<std::span<const std::uint8_t>> Decompressor::decompress_in_place(std::span<const std::uint8_t> input,
                                                                            std::vector<std::uint8_t>& output) {
  std::optional<BulkEncodedData> single;
  auto declared = walk_segments(input, [&](std::size_t, const std::optional<BulkEncodedData>& segment) {
    if (segment) single = *segment;
  });
  if (!declared) return std::unexpected(std::move(declared).error());
  // A lone raw segment needs no decoding: its bytes are recorded for later matches and returned
  // directly, leaving `output` as it was. In a multipart message `single` merely holds the last
  // segment seen, hence the test on `declared` first.
  if (!*declared && single && (single->compression_flags & BulkEncodedData::kCompressed) == 0) {
    history_.write_streaming(single->data);
    return single->data;
  }
  output.clear();
  auto produced = decompress(input, output);
  if (!produced) return std::unexpected(std::move(produced).error());
  // This view is valid only until the caller next changes `output`, unlike the raw path above,
  // which does not refer to it.
  return std::span<const std::uint8_t>(output);
}

ZgfxResult<std::size_t> Decompressor::handle_segment(const BulkEncodedData& segment,
                                                     std::vector<std::uint8_t>& output) {
  // `decompress_bits` reads the last byte and subtracts one from the size, so it must not be given
  // empty data.
  if (segment.data.empty()) return 0;
  if ((segment.compression_flags & BulkEncodedData::kCompressed) == 0) {
    history_.write_streaming(segment.data);
    output.insert(output.end(), segment.data.begin(), segment.data.end());
    return segment.data.size();
  }
  return decompress_bits(segment.data, output);
}

ZgfxResult<std::size_t> Decompressor::decompress_bits(std::span<const std::uint8_t> data,
                                                      std::vector<std::uint8_t>& output) {
  // The last byte is not stream: its low three bits count the unused bits of the byte before it.
  const std::size_t stream_bytes = data.size() - 1;
  const std::uint8_t unused = data.back() & 0x07;
  // Rejects a segment made of the count byte alone when that count is not zero, which would make
  // the bit total wrap. With 3 stream bytes and a count of 5, 19 bits are decoded.
  if (stream_bytes * 8 < unused) return std::unexpected(ZgfxError{zgfx_error::InvalidTrailingBitCount{unused}});
  BitReader bits(data.data(), stream_bytes, stream_bytes * 8 - unused);

  // Literals and short matches go byte by byte into the history, whose base and write position
  // stay in locals, and collect in a local buffer that reaches the output in one copy. Both are
  // handed back before any long match or run and before returning, error or not.
  std::uint8_t* const ring = history_.bytes();
  std::size_t position = history_.position();
  std::uint8_t pending_bytes[1024];
  std::size_t pending = 0;
  // Does not check for room in `pending_bytes`; callers flush beforehand when the new bytes would
  // not fit.
  auto put = [&](std::uint8_t byte) {
    ring[position] = byte;
    if (++position == kHistorySize) position = 0;
    pending_bytes[pending++] = byte;
  };
  auto flush = [&] {
    history_.set_position(position);
    if (pending == 0) return;
    output.insert(output.end(), pending_bytes, pending_bytes + pending);
    pending = 0;
  };
  // Flushing first keeps output and history in step: both end with the bytes decoded before the
  // error.
  auto fail = [&](ZgfxError error) {
    flush();
    return std::unexpected(std::move(error));
  };
  // Must not exceed the size of `pending_bytes`, so that a short match always fits after a flush.
  constexpr std::size_t kShortMatch = 64;

  const auto& table = token_table();
  const auto& lookup = token_lookup();
  std::uint64_t produced = 0;
  while (bits.remaining() > 0) {
    const std::uint64_t window = bits.peek();
    const TokenLookup::Entry entry = lookup.entries[window >> 55];
    // Near the end the window also shows unused or padding bits, so a prefix may seem to match
    // with bits that are not part of the stream; the length test refuses it.
    if (entry.index < 0 || entry.prefix_length > bits.remaining())
      return fail(ZgfxError{zgfx_error::TokenBitsNotFound{}});

    if (entry.kind != Token::Kind::Match) {
      std::uint8_t byte = entry.literal_value;
      std::size_t consumed = entry.prefix_length;
      if (entry.kind == Token::Kind::NullLiteral) {
        // The eight bits after the one-bit prefix.
        if (bits.remaining() < 9) return fail(incomplete(8, bits.remaining() - 1));
        // The top nine bits are the 0 prefix and the raw byte, and the cast keeps the low eight: 0
        // 01000001 gives 0x41.
        byte = static_cast<std::uint8_t>(window >> 55);
        consumed = 9;
      }
      bits.skip(consumed);
      if (pending == sizeof pending_bytes) flush();
      put(byte);
      if (++produced > kSegmentOutputLimit) return fail(over_segment_limit(produced, 0));
      continue;
    }

    const Token& token = table[static_cast<std::size_t>(entry.index)];
    bits.skip(token.prefix_length);
    if (bits.remaining() < token.distance_value_size)
      return fail(incomplete(token.distance_value_size, bits.remaining()));
    const std::uint64_t full = bits.read(token.distance_value_size) + token.distance_base;
    if (full > std::numeric_limits<std::uint32_t>::max())
      return fail(ZgfxError{zgfx_error::InvalidIntegralConversion{"token's full distance"}});
    const auto distance = static_cast<std::uint32_t>(full);

    // Only the first match token, with base 0 and a value of 0, can give this distance, which
    // marks a run instead of a copy.
    if (distance == 0) {
      flush();
      // An unencoded run: a 15-bit length, then the bytes from the next byte boundary.
      if (bits.remaining() < 15) return fail(incomplete(15, bits.remaining()));
      const std::uint64_t length = bits.read(15);
      // `produced` is within the limit at this point, so the subtraction cannot wrap, and the
      // length is refused before anything is copied.
      if (length > kSegmentOutputLimit - produced) return fail(over_segment_limit(produced, length));
      // Counts the bits up to the next byte boundary: at position 25 the pad is 7, at position 24
      // it is 0.
      const std::size_t pad = (8 - bits.pos() % 8) % 8;
      if (bits.remaining() < pad) return fail(incomplete(pad, bits.remaining()));
      bits.skip(pad);
      if (bits.remaining() < 8 * length) return fail(incomplete(8 * length, bits.remaining()));
      const std::span<const std::uint8_t> run(bits.byte_at(bits.pos()), length);
      output.insert(output.end(), run.begin(), run.end());
      history_.write(run);
      // `history_.write` moved the position, so the local copy is reloaded; a stale one would make
      // the next `put` overwrite the run.
      position = history_.position();
      bits.skip(8 * length);
      produced += length;
    } else {
      if (distance > kHistorySize) return fail(ZgfxError{zgfx_error::MatchDistanceOutOfRange{distance, kHistorySize}});
      std::uint64_t length = 3;
      const std::size_t ones = bits.count_ones();
      // `count_ones` returns all the remaining bits when no 0 follows, so this catches a length
      // code cut off before its terminating 0.
      if (bits.remaining() < ones + 1) return fail(incomplete(ones + 1, bits.remaining()));
      bits.skip(ones + 1);
      if (ones > 0) {
        // Keeps `width` at 63 or less, so the shift below stays inside 64 bits.
        if (ones + 1 > 63) return fail(ZgfxError{zgfx_error::LengthTokenSizeTooLarge{ones}});
        const auto width = static_cast<unsigned>(ones + 1);
        if (bits.remaining() < width) return fail(incomplete(width, bits.remaining()));
        // No leading ones means length 3. Otherwise the ones set the width: 1110 then 0101 has
        // three ones, so width 4 and length 16 + 5 = 21.
        length = bits.read(width) + (std::uint64_t{1} << width);
      }
      if (length > kSegmentOutputLimit - produced) return fail(over_segment_limit(produced, length));
      if (length <= kShortMatch) {
        // Byte by byte from `distance` behind; a length beyond the distance repeats what was just
        // written, which is the overlapping-match result.
        if (pending + length > sizeof pending_bytes) flush();
        // Wraps backwards around the ring: position 10 with distance 30 starts 20 bytes before its
        // end.
        std::size_t from = position >= distance ? position - distance : position + kHistorySize - distance;
        // Each byte is read after the previous one was stored, so distance 2 behind `ab` with
        // length 5 gives `ababa`.
        for (std::size_t k = 0; k < length; ++k) {
          const std::uint8_t byte = ring[from];
          if (++from == kHistorySize) from = 0;
          put(byte);
        }
        produced += length;
        continue;
      }
      // The history must know the current position before it is read, and `start` is the match's
      // offset only once pending bytes have reached the output.
      flush();
      const std::size_t start = output.size();
      if (auto copied = history_.read_with_offset(distance, length, output); !copied)
        return fail(ZgfxError::io(std::move(copied).error()));
      // The copied bytes are fed back from the output into the history. The pointer is taken after
      // the append, which may have reallocated the vector.
      history_.write(std::span<const std::uint8_t>(output.data() + start, length));
      position = history_.position();
      produced += length;
    }
    if (produced > kSegmentOutputLimit) return fail(over_segment_limit(produced, 0));
  }
  flush();
  return static_cast<std::size_t>(produced);
}

}  // namespace tessel::graphics::zgfx
