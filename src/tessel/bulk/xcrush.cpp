/*
 * Undoes a two-stage compression in which each PDU adds its output to a history that later matches
 * can copy from. decompress handles the outer flags and a requested flush, reads the two stage
 * flag bytes, and passes the payload through the MPPC context when its level-2 flag asks for that.
 * decompress_l1 then merges literals and matches into the history and returns a view of the new
 * bytes. Both share the history, its write offset and its high-water mark, so PDUs must be decoded
 * in stream order.
 */
#include "tessel/bulk/xcrush.hpp"

#include <algorithm>
#include <cstring>

#include "tessel/bulk/flags.hpp"
#include "tessel/bulk/match_copy.hpp"

namespace tessel::bulk {

namespace {

constexpr std::uint8_t kL1Compressed = 0x01;
constexpr std::uint8_t kL1NoCompression = 0x02;
constexpr std::uint8_t kL1AtFront = 0x04;
constexpr std::size_t kMatchDetailsSize = 8;

// Assembles the value byte by byte, low byte first, so neither alignment nor host byte order
// matters: 34 12 in hex gives 0x1234.
std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

std::unexpected<BulkError> invalid(const char* description) {
  return std::unexpected(BulkError::invalid_compressed_data(description));
}

}  // namespace

XCrushContext::XCrushContext() : mppc_(1), history_(kHistorySize + kMatchCopySlack) {}

BulkResult<std::span<const std::uint8_t>> XCrushContext::decompress(std::span<const std::uint8_t> input,
                                                                    std::uint8_t flags) {
  if (flags & kPacketFlushed) {
    std::memset(history_.data(), 0, history_used_);
    history_offset_ = 0;
    history_used_ = 0;
  }
  // Checked after the flush, so an uncompressed PDU can still clear the history; its own bytes are
  // not added to it.
  if (!(flags & kPacketCompressed)) return input;
  if (input.size() < 2) return invalid("XCRUSH: input too short for L1/L2 flags");

  const std::uint8_t l1_flags = input[0];
  const std::uint8_t l2_flags = input[1];
  const std::span<const std::uint8_t> l2_data = input.subspan(2);
  if (!(l2_flags & kPacketCompressed)) return decompress_l1(l2_data, l1_flags);

  // The level-1 stream is read in place from the MPPC history, which stays as it is until the next
  // MPPC call; level 1 writes only to its own history.
  const std::span<const std::uint8_t> l1_data = TESSEL_BULK_TRY(mppc_.decompress(l2_data, l2_flags));
  return decompress_l1(l1_data, l1_flags);
}

BulkResult<std::span<const std::uint8_t>> XCrushContext::decompress_l1(std::span<const std::uint8_t> data,
                                                                       std::uint8_t l1_flags) {
  if (data.empty()) return invalid("XCRUSH L1: empty input");
  // Only the write position goes back to zero. The old bytes stay and can still be match sources
  // until they are overwritten.
  if (l1_flags & kL1AtFront) history_offset_ = 0;

  std::uint8_t* history = history_.data();
  const std::size_t start = history_offset_;
  std::size_t history_position = start;
  // Stays zero for an uncompressed PDU, which makes all of its data trailing literals below.
  std::size_t literal_position = 0;
  // Every write ends at the history position, which only grows; a failed PDU keeps what it wrote.
  struct MarkUsed {
    std::size_t& used;
    const std::size_t& position;
    // Runs on every return, errors included, and sees the final position through the reference.
    // The maximum matters after a move to the front: with 40,000 bytes used and 10 rewritten, the
    // mark must stay at 40,000.
    ~MarkUsed() { used = std::max(used, position); }
  } mark_used{history_used_, history_position};

  if (!(l1_flags & kL1NoCompression)) {
    if (!(l1_flags & kL1Compressed)) return invalid("XCRUSH L1: neither compressed nor uncompressed");
    if (data.size() < 2) return invalid("XCRUSH L1: too short for match count");
    const std::size_t match_count = load_u16(data.data());
    // The literals follow the match records: two matches put them at 2 + 8 * 2 = 18.
    literal_position = 2 + kMatchDetailsSize * match_count;
    if (literal_position > data.size()) return invalid("XCRUSH L1: match details exceed input");

    std::size_t output_position = 0;
    for (std::size_t i = 0; i < match_count; ++i) {
      const std::uint8_t* details = data.data() + 2 + kMatchDetailsSize * i;
      const std::size_t match_length = load_u16(details);
      const std::size_t output_offset = load_u16(details + 2);
      const std::size_t history_offset = load_u32(details + 4);

      // Output offsets count from the start of this PDU's output, not of the history. Refusing a
      // step backwards also keeps the unsigned gap from wrapping. For example, literals "abcd"
      // with one match of length 5, output offset 3 and history offset 0, in an empty history,
      // give "abc", then "abcab", then the trailing "d".
      if (output_offset < output_position) return invalid("XCRUSH L1: match output offset out of order");
      const std::size_t gap = output_offset - output_position;
      if (match_length > kHistorySize) return invalid("XCRUSH L1: match length exceeds history buffer");
      if (history_offset > kHistorySize) return invalid("XCRUSH L1: match history offset exceeds history buffer");
      if (gap > kHistorySize) return invalid("XCRUSH L1: literal gap exceeds history buffer");

      if (gap != 0) {
        if (gap > data.size() - literal_position || history_position + gap >= kHistorySize) {
          return invalid("XCRUSH L1: literal copy out of bounds");
        }
        std::memcpy(history + history_position, data.data() + literal_position, gap);
        history_position += gap;
        literal_position += gap;
      }

      // Equality is refused too, so the position never goes beyond kHistorySize - 1.
      if (history_position + match_length >= kHistorySize || history_offset + match_length >= kHistorySize) {
        return invalid("XCRUSH L1: match copy out of bounds");
      }
      // An overlapping source repeats the bytes just written.
      copy_match_in_slack(history + history_position, history + history_offset, match_length);
      history_position += match_length;
      output_position = output_offset + match_length;
    }
  }

  const std::size_t trailing = data.size() - literal_position;
  if (history_position + trailing >= kHistorySize) return invalid("XCRUSH L1: trailing literal copy out of bounds");
  std::memcpy(history + history_position, data.data() + literal_position, trailing);
  history_position += trailing;

  // Reached only on success: after a refused PDU the next one writes from the same start again.
  history_offset_ = history_position;
  return std::span<const std::uint8_t>(history + start, history_position - start);
}

}  // namespace tessel::bulk
