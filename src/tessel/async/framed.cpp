/*
 * Cuts a byte stream into PDUs and writes whole buffers back. Reads append to `buffer_`, a size
 * lookup on its front tells how long the next PDU is, and `read_exact` splits that many bytes off,
 * leaving any surplus for the next call. Progress is kept in `buffer_` alone, so a PDU read that
 * was abandoned while waiting can simply be started again.
 */
#include "tessel/async/framed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>

#include "tessel/async/log.hpp"

namespace tessel::async {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadReservation = 64;

std::unexpected<IoError> not_enough_bytes() { return io_fail(IoErrorKind::UnexpectedEof, "not enough bytes"); }

}  // namespace

// Milliseconds since the first call in this process, not since any fixed date, so values only make
// sense compared with each other.
std::uint64_t monotonic_now() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point epoch = Clock::now();
  const auto elapsed = Clock::now() - epoch;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

asio::awaitable<IoResult<std::size_t>> Framed::read() {
  if (buffer_.spare_capacity() == 0) buffer_.reserve(kReadReservation);
  const core::MutBytes spare = buffer_.spare();
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(spare.data(), spare.size()), kTuple);
  // The end of the stream is a successful read of 0 bytes, not an error; the callers below turn it
  // into `UnexpectedEof`.
  if (ec == asio::error::eof) {
    n = 0;
  } else if (ec) {
    co_return std::unexpected(IoError::from_code(ec));
  }
  buffer_.commit(n);
  last_read_at_ = monotonic_now();
  co_return n;
}

// Asking for 11 bytes with 7 buffered makes room for 4 and reads until they are in; with 16
// buffered it returns at once and leaves 5. On an error or an early end the partial bytes stay in
// `buffer_`.
asio::awaitable<IoResult<SharedBytes>> Framed::read_exact(std::size_t n) {
  for (;;) {
    if (buffer_.size() >= n) co_return buffer_.split_to(n);
    const std::size_t missing = n - buffer_.size();
    // Room for the whole PDU at once, so that a large one is not read into a growing buffer.
    if (buffer_.spare_capacity() < missing) buffer_.reserve(missing);
    IoResult<std::size_t> got = co_await read();
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got == 0) co_return not_enough_bytes();
  }
}

asio::awaitable<IoResult<SharedBytes>> Framed::read_by_hint(const pdu::PduHint& hint) {
  for (;;) {
    auto found = hint.find_size(buffer_.data());
    if (!found) co_return std::unexpected(IoError::with_inner(IoErrorKind::Other, std::move(found).error()));
    if (!*found) {
      IoResult<std::size_t> got = co_await read();
      if (!got) co_return std::unexpected(std::move(got).error());
      if (*got == 0) co_return not_enough_bytes();
      continue;
    }
    const pdu::HintMatch match = **found;
    // Skipping such a PDU would take nothing from `buffer_`, and the loop would find the same one
    // forever.
    if (!match.matched && match.length == 0)
      co_return io_fail(IoErrorKind::InvalidData, "PduHint reported a zero-length unmatched PDU; cannot make progress");
    IoResult<SharedBytes> bytes = co_await read_exact(match.length);
    if (!bytes || match.matched) co_return bytes;
    detail::log().debug("Received and lost an unexpected PDU");
  }
}

asio::awaitable<IoResult<FramedPdu>> Framed::read_pdu() {
  for (;;) {
    auto found = pdu::find_size(buffer_.data());
    if (!found) co_return std::unexpected(IoError::with_inner(IoErrorKind::Other, std::move(found).error()));
    if (!*found) {
      IoResult<std::size_t> got = co_await read();
      if (!got) co_return std::unexpected(std::move(got).error());
      // The end of the stream gives this error whether or not part of a PDU had arrived.
      if (*got == 0) co_return not_enough_bytes();
      continue;
    }
    const pdu::PduInfo info = **found;
    IoResult<SharedBytes> bytes = co_await read_exact(info.length);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    co_return FramedPdu{info.framing, std::move(*bytes)};
  }
}

// `bytes` is only a view, so the caller must keep the memory alive until this returns. After an
// error some of it may already be written, and the result does not say how much. Empty input still
// flushes.
asio::awaitable<IoResult<void>> Framed::write_all(core::Bytes bytes) {
  while (!bytes.empty()) {
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (ec) co_return std::unexpected(IoError::from_code(ec));
    // Without this a stream that accepts nothing would keep the loop running with `bytes`
    // unchanged.
    if (n == 0) co_return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(n);
  }
  auto [ec] = co_await stream_.async_flush(kTuple);
  if (ec) co_return std::unexpected(IoError::from_code(ec));
  co_return IoResult<void>();
}

// The second part holds bytes read from the stream but not yet consumed; whoever goes on with the
// stream must process them first, or the start of the next PDU is lost.
std::pair<AnyStream, std::vector<std::uint8_t>> Framed::into_parts() && {
  return {std::move(stream_), buffer_.take_all()};
}

AnyStream Framed::into_stream() && {
  auto [stream, rest] = std::move(*this).into_parts();
  return with_prefix(std::move(rest), std::move(stream));
}

}  // namespace tessel::async
