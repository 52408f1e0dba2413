// The framed reader and writer: a byte stream read as whole PDUs and written as whole slices.
//
// Reads fill a receive buffer until the next PDU is complete, as a `PduHint` or the connection
// layer's frame-length detection tells; the PDU is then split off the front without copying and
// what arrived beyond it stays buffered for the next call. Abandoning an operation midway loses no
// received bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tessel/async/byte_buffer.hpp"
#include "tessel/async/io_error.hpp"
#include "tessel/async/stream.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/pdu/pdu.hpp"

namespace tessel::async {

// Milliseconds since the first call in this process; never decreases.
std::uint64_t monotonic_now();

struct FramedPdu {
  pdu::PduFraming framing;
  SharedBytes bytes;
};

class Framed {
 public:
  explicit Framed(AnyStream stream) : stream_(std::move(stream)) {}
  // A framed stream that starts with bytes already taken from `stream`.
  Framed(AnyStream stream, core::Bytes initial) : stream_(std::move(stream)), buffer_(initial) {}

  Framed(Framed&&) = default;
  Framed& operator=(Framed&&) = default;

  // One read from the stream into the buffer: the count of bytes appended, 0 at the end of stream.
  asio::awaitable<IoResult<std::size_t>> read();
  // The first n bytes of the stream.
  asio::awaitable<IoResult<SharedBytes>> read_exact(std::size_t n);
  // The next PDU that the hint matches; whole PDUs it does not match are dropped.
  asio::awaitable<IoResult<SharedBytes>> read_by_hint(const pdu::PduHint& hint);
  // The next server PDU, slow-path or fast-path.
  asio::awaitable<IoResult<FramedPdu>> read_pdu();
  // Writes every byte, then flushes the stream.
  asio::awaitable<IoResult<void>> write_all(core::Bytes bytes);

  // When the last read from the stream succeeded (monotonic_now), if ever.
  std::optional<std::uint64_t> last_read_at() const { return last_read_at_; }
  // Bytes received and not handed out yet.
  core::Bytes peek() const { return buffer_.data(); }
  std::size_t buffered() const { return buffer_.size(); }
  std::size_t buffer_capacity() const { return buffer_.capacity(); }
  AnyStream& stream() { return stream_; }

  // The stream and the bytes received from it but not handed out.
  std::pair<AnyStream, std::vector<std::uint8_t>> into_parts() &&;
  // The stream, serving the bytes still buffered here before it reads again (for a layer such
  // as TLS that is put on top of it).
  AnyStream into_stream() &&;

 private:
  AnyStream stream_;
  ByteBuffer buffer_;
  std::optional<std::uint64_t> last_read_at_;
};

}  // namespace tessel::async
