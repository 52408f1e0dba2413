/*
 * Separates reading a stream from consuming it: `run_reader` pulls bytes and pushes frames into a
 * `ReaderState`, and `ReaderStream` answers the consumer's reads from that queue. Both hold the
 * state by shared pointer and nothing locks it, so the task and the calls on the stream must not
 * run at the same time. A read that finds the queue empty is parked in the state until a push or
 * the end of the stream completes it. In the other direction, taking bytes or closing wakes a
 * reader paused on a full queue.
 */
#include "tessel/async/frame_reader.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "tessel/async/byte_buffer.hpp"
#include "tessel/pdu/pdu.hpp"

namespace tessel::async {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct ReaderState {
  explicit ReaderState(AnyStream s) : stream(std::move(s)), resume(stream.get_executor()) {}

  AnyStream stream;
  std::deque<std::vector<std::uint8_t>> frames;
  std::size_t front_pos = 0;
  std::size_t queued = 0;
  // Why the reader stopped (eof or the stream's error), once it has.
  std::optional<error_code> end;
  bool closed = false;

  // The consumer's read waiting for a frame, if any.
  std::optional<IoHandler> waiting;
  // The caller's memory, meaningful only while `waiting` is set; nothing is written to it once the
  // read has been given up.
  asio::mutable_buffer waiting_buffer;
  // Wakes the reader when the consumer has made room in the queue.
  asio::steady_timer resume;

  // Copies across frame borders. With frames of 11 and 5 bytes queued, an 8-byte read leaves
  // `front_pos` at 8 and `queued` at 8; a following 64-byte read gets the other 3 + 5 bytes and
  // empties the queue.
  std::size_t copy_out(asio::mutable_buffer to) {
    std::size_t done = 0;
    auto* out = static_cast<std::uint8_t*>(to.data());
    while (done < to.size() && !frames.empty()) {
      const std::vector<std::uint8_t>& front = frames.front();
      const std::size_t n = std::min(to.size() - done, front.size() - front_pos);
      std::memcpy(out + done, front.data() + front_pos, n);
      done += n;
      front_pos += n;
      if (front_pos == front.size()) {
        frames.pop_front();
        front_pos = 0;
      }
    }
    queued -= done;
    if (done > 0) resume.cancel();
    return done;
  }

  // Serves the waiting read from the queue or with the end of the stream.
  void serve_waiting() {
    if (!waiting) return;
    std::size_t n = 0;
    error_code ec;
    // Queued frames go out before the end does, and `end` stays set, so reads after the last byte
    // keep reporting it.
    if (!frames.empty()) {
      n = copy_out(waiting_buffer);
    } else if (end) {
      ec = *end;
    } else {
      return;
    }
    IoHandler handler = std::move(*waiting);
    waiting.reset();
    // The cancellation handler looks only at `waiting`, so if it were left in place it could abort
    // a later read instead of this finished one.
    asio::get_associated_cancellation_slot(handler).clear();
    post_completion(stream.get_executor(), std::move(handler), ec, n);
  }

  void push(std::vector<std::uint8_t> frame) {
    queued += frame.size();
    frames.push_back(std::move(frame));
    serve_waiting();
  }
};

asio::awaitable<void> run_reader(std::shared_ptr<ReaderState> state) {
  ByteBuffer buffer;
  bool framing = true;
  for (;;) {
    // Hand on every whole frame; after a framing error the rest goes on as it comes, and the
    // consumer's own framing reports the error.
    while (!buffer.empty()) {
      if (!framing) {
        state->push(buffer.take_all());
        break;
      }
      auto found = pdu::find_size(buffer.data());
      if (!found) {
        framing = false;
        continue;
      }
      if (!*found || (*found)->length > buffer.size()) break;
      // A length of 0 would split off nothing and keep this loop pushing empty frames, so at least
      // one byte goes.
      const std::size_t length = std::max<std::size_t>((*found)->length, 1);
      state->push(buffer.split_to(length).to_vec());
    }
    // Checked only after the buffer's whole frames were pushed, so `queued` can pass the limit.
    // The timer is not meant to fire: the cancel in `copy_out` or `close` ends the wait, and the
    // loop then checks again.
    while (state->queued >= kFrameReaderQueueLimit && !state->closed) {
      state->resume.expires_at(asio::steady_timer::time_point::max());
      co_await state->resume.async_wait(kTuple);
    }
    if (state->closed) co_return;

    std::size_t wanted = 4096;
    if (framing) {
      // Makes room for the rest of a large PDU: with 1500 of 10000 bytes here, 8500 are wanted,
      // while one missing only 4 bytes keeps the 4096.
      if (auto found = pdu::find_size(buffer.data()); found && *found && (*found)->length > buffer.size())
        wanted = std::max(wanted, (*found)->length - buffer.size());
    }
    if (buffer.spare_capacity() < wanted) buffer.reserve(wanted);
    const core::MutBytes spare = buffer.spare();
    auto [ec, n] = co_await state->stream.async_read_some(asio::buffer(spare.data(), spare.size()), kTuple);
    if (ec || n == 0) {
      // An unfinished frame is queued before `end` is set, so the consumer gets its bytes first.
      if (!buffer.empty()) state->push(buffer.take_all());
      state->end = ec ? ec : error_code(asio::error::eof);
      state->serve_waiting();
      co_return;
    }
    buffer.commit(n);
  }
}

class ReaderStream final : public AsyncReadWrite {
 public:
  explicit ReaderStream(std::shared_ptr<ReaderState> state) : state_(std::move(state)) {}
  ~ReaderStream() override { close(); }

  asio::any_io_executor get_executor() override { return state_->stream.get_executor(); }

  void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    if (buffer.size() == 0) {
      post_completion(get_executor(), std::move(handler), error_code(), std::size_t{0});
      return;
    }
    if (state_->waiting) {
      post_completion(get_executor(), std::move(handler), error_code(asio::error::in_progress), std::size_t{0});
      return;
    }
    // Fetched before the move, after which `handler` can no longer be asked for it.
    auto slot = asio::get_associated_cancellation_slot(handler);
    state_->waiting = std::move(handler);
    state_->waiting_buffer = buffer;
    state_->serve_waiting();
    if (state_->waiting && slot.is_connected()) {
      // Giving up the wait loses nothing: the frames stay queued for the next read.
      slot.assign([weak = std::weak_ptr<ReaderState>(state_)](asio::cancellation_type) {
        auto state = weak.lock();
        if (!state || !state->waiting) return;
        IoHandler h = std::move(*state->waiting);
        state->waiting.reset();
        post_completion(state->stream.get_executor(), std::move(h), error_code(asio::error::operation_aborted),
                        std::size_t{0});
      });
    }
  }

  void async_write_some(asio::const_buffer buffer, IoHandler handler) override {
    state_->stream.get().async_write_some(buffer, std::move(handler));
  }
  void async_flush(FlushHandler handler) override { state_->stream.get().async_flush(std::move(handler)); }

  void close() override {
    if (state_->closed) return;
    // The cancel alone would send a reader paused on a full queue back to waiting; this flag lets
    // it leave the loop.
    state_->closed = true;
    state_->resume.cancel();
    // The reader's pending read ends with an error and the task lets go of the state.
    state_->stream.close();
  }

 private:
  std::shared_ptr<ReaderState> state_;
};

}  // namespace

AnyStream start_frame_reader(AnyStream upgraded) {
  auto state = std::make_shared<ReaderState>(std::move(upgraded));
  // The coroutine holds its own reference, so the state outlives a `ReaderStream` destroyed while
  // the task is still reading.
  asio::co_spawn(state->stream.get_executor(), run_reader(state), asio::detached);
  return AnyStream(std::make_unique<ReaderStream>(std::move(state)));
}

}  // namespace tessel::async
