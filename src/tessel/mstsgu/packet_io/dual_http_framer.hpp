// The gateway's packets out of the RDG_OUT_DATA body, with no I/O of its own.
//
// Body bytes go in wherever the body's chunks cut them; whole packets come out. The reader asks
// `prepare` where the next bytes go (never past the packet being read, so a chunk's bytes that
// belong to the next packet stay with the HTTP layer), fills that span, and `commit`s what it
// wrote. The header's length is checked as soon as the header is complete: a length below 8 or
// above 16 MiB is refused before any more is read. A packet's buffer grows as its bytes arrive,
// never from the declared length alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/mstsgu/error.hpp"

namespace tessel::mstsgu {

class DualHttpFramer {
 public:
  // The most bytes one `prepare` offers.
  static constexpr std::size_t kReadStep = 64 * 1024;

  // Room for the next body bytes: at most `max` and at most what the packet being read still
  // lacks. Empty while a finished packet waits to be taken.
  core::MutBytes prepare(std::size_t max = kReadStep);

  // `n` bytes of the last prepared span were written. Errors: Custom "decode packet header"
  // (cause: the header's decode error); Decode "invalid packet length". After an error the
  // framer takes nothing more.
  GwResult<void> commit(std::size_t n);

  // The finished packet, when there is one.
  std::optional<std::vector<std::uint8_t>> take_packet();

  // The body ended: nothing when it ended between packets. Errors: PacketEof "dual-http packet
  // header truncated" (1 to 7 bytes of a header); PacketEof "dual-http packet truncated".
  GwResult<void> finish() const;

  // A buffer for a later packet (its capacity is reused).
  void recycle(std::vector<std::uint8_t> buffer);

  // Copies `bytes` in through `prepare` and `commit`, appending finished packets to `out`.
  GwResult<void> feed(core::Bytes bytes, std::vector<std::vector<std::uint8_t>>& out);

  // Bytes of the unfinished packet held.
  std::size_t buffered() const { return have_; }

 private:
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> spare_;
  std::optional<std::vector<std::uint8_t>> ready_;
  std::size_t have_ = 0;
  // 8 until the header is read, then the packet's length.
  std::size_t need_ = 8;
  bool failed_ = false;
};

}  // namespace tessel::mstsgu
