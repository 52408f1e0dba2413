// ZGFX: the RDP 8.0 segmented bulk format and its decompressor, which every graphics pipeline
// message passes through.
//
// A message is one segment or several (each raw or compressed); `Decompressor` keeps the
// 2,500,000-byte history that compressed segments refer back into, across messages, for its whole
// life. Every quantity read from the wire is bounded: a segment yields at most 0x4000000 bytes, a
// multipart message at most 0x10000000, and a failure names the limit that was hit. On failure,
// what was already written to the history and the output stays there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tessel/graphics/zgfx/circular_buffer.hpp"
#include "tessel/graphics/zgfx/error.hpp"

namespace tessel::graphics::zgfx {

inline constexpr std::size_t kHistorySize = 2'500'000;
inline constexpr std::uint64_t kSegmentOutputLimit = 0x4000000;
inline constexpr std::uint64_t kMultipartOutputBudget = 0x10000000;

template <class T>
using ZgfxResult = std::expected<T, ZgfxError>;

// One segment: its flags (the upper four bits of its header byte; 0x2 = compressed) and its data,
// borrowed from the message.
struct BulkEncodedData {
  static constexpr std::uint8_t kCompressed = 0x2;
  std::uint8_t compression_flags = 0;
  std::span<const std::uint8_t> data;
};

// The segmentation of one message; borrows the message bytes.
struct SegmentedDataPdu {
  struct Single {
    BulkEncodedData segment;
  };
  struct Multipart {
    std::uint32_t uncompressed_size = 0;
    std::vector<BulkEncodedData> segments;
  };
  std::variant<Single, Multipart> value;

  // Errors: IOError ("failed to fill whole buffer") for an empty or truncated header or a
  // zero-size segment; SegmentSizeExceedsBuffer for a segment longer than the rest of the message;
  // InvalidCompressionType for a segment type other than RDP 8.0; InvalidSegmentedDescriptor for a
  // first byte other than 0xE0/0xE1. Bytes after the last multipart segment are ignored.
  static ZgfxResult<SegmentedDataPdu> from_buffer(std::span<const std::uint8_t> input);
};

class Decompressor {
 public:
  // A zeroed history, allocated once here.
  Decompressor() : history_(kHistorySize) {}

  // Decompresses one message, appending to `output` (never cleared here); returns the bytes
  // appended. Errors: those of `SegmentedDataPdu::from_buffer` (before anything is written), those
  // of `handle_segment`, and for multipart messages MultipartTotalExceedsDeclared,
  // MultipartTotalExceedsBudget and InvalidDecompressedSize.
  ZgfxResult<std::size_t> decompress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output);

  // The same for a reader of the whole message: a message of one uncompressed segment is not
  // copied (the answer views its bytes in `input`); any other is decompressed into `output`,
  // cleared first, and the answer views `output`. The same errors.
  ZgfxResult<std::span<const std::uint8_t>> decompress_in_place(std::span<const std::uint8_t> input,
                                                                std::vector<std::uint8_t>& output);

  // One segment into the history and `output`. Errors: InvalidTrailingBitCount, TokenBitsNotFound,
  // IncompleteBitStream, MatchDistanceOutOfRange, LengthTokenSizeTooLarge,
  // SegmentDecompressedSizeExceedsLimit (raised before the offending match or run is copied).
  ZgfxResult<std::size_t> handle_segment(const BulkEncodedData& segment, std::vector<std::uint8_t>& output);

  const FixedCircularBuffer& history() const { return history_; }

 private:
  ZgfxResult<std::size_t> decompress_bits(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& output);

  FixedCircularBuffer history_;
};

}  // namespace tessel::graphics::zgfx
