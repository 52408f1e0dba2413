// The dual HTTP transport: the gateway's packets in the RDG_OUT_DATA response body, the client's in
// the chunked body of the RDG_IN_DATA request on a second connection.
//
// Three coroutines run beside the `PacketIo`, all on the connections' executor. The OUT reader
// (never cancelled) reads the OUT body's payload straight into the framer's packet buffer and
// queues whole packets. The IN
// writer writes the data request's head and then each queued chunk, and the last chunk once
// `close` has ended the body. The IN answer reader waits for the gateway's response to the data
// request, reads its body away and keeps the outcome for `check_in_response`. Each chunk is framed
// (size line, data, CRLF) into the queue's buffer when it is queued; the writer takes the whole
// buffer at once, so that the chunks queued meanwhile leave in one write (one TLS record and TCP
// segment rather than one each, and no small remainder left to wait for an acknowledgement).
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tessel/async/handler_memory.hpp"
#include "tessel/async/io_error.hpp"
#include "tessel/core/default_init_allocator.hpp"
#include "tessel/mstsgu/packet_io/dual_http_framer.hpp"
#include "tessel/mstsgu/packet_io/mailbox.hpp"
#include "tessel/mstsgu/packet_io/out_body.hpp"
#include "tessel/mstsgu/packet_io/packet_io_impl.hpp"
#include "tessel/mstsgu/packet_io/transports.hpp"

namespace tessel::mstsgu::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using async::error_code;
using async::IoError;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Room for a chunk's size line ("ffffff\r\n" and more).
constexpr std::size_t kChunkHead = 18;

class DualHttpTransport final : public PacketIo::Impl {
 public:
  struct Shared {
    Shared(std::unique_ptr<OutBody> out_body, GatewayIo in, beast::flat_buffer in_buf)
        : executor(out_body->io().get_executor()),
          out(std::move(out_body)),
          mailbox(executor),
          in_io(std::move(in)),
          in_buffer(std::move(in_buf)),
          chunk_ready(executor),
          chunk_room(executor),
          answered(executor) {}

    asio::any_io_executor executor;
    std::unique_ptr<OutBody> out;
    DualHttpFramer framer;
    PacketMailbox mailbox;

    GatewayIo in_io;
    beast::flat_buffer in_buffer;
    // Framed chunks waiting for the IN writer, and those it is writing (grown without zeroing what
    // is then written).
    std::vector<std::uint8_t, core::DefaultInitAllocator<std::uint8_t>> queued;
    std::vector<std::uint8_t, core::DefaultInitAllocator<std::uint8_t>> writing;
    // `close` ended the body.
    bool body_ended = false;
    // The data request is over: answered, or its connection failed. Nothing more is written.
    bool request_over = false;
    Event chunk_ready;
    Event chunk_room;
    // The answer's outcome, until `check_in_response` or `close` takes it.
    std::optional<GwResult<void>> outcome;
    bool outcome_taken = false;
    Event answered;
    bool released = false;
  };

  explicit DualHttpTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  ~DualHttpTransport() override {
    Shared& s = *shared_;
    s.released = true;
    s.mailbox.close();
    s.request_over = true;
    s.chunk_ready.notify();
    s.out->io().close();
    s.in_io.close();
  }

  static asio::awaitable<void> out_reader(std::shared_ptr<Shared> s) {
    while (true) {
      co_await s->mailbox.wait_for_room();
      if (s->mailbox.closed()) co_return;
      if (s->out->done()) {
        s->mailbox.finish(s->framer.finish());
        co_return;
      }
      // The body's payload goes straight into the packet being read.
      auto [ec, got] = co_await s->out->read_some(s->framer.prepare());
      if (s->mailbox.closed()) co_return;
      if (auto committed = s->framer.commit(got); !committed) {
        s->mailbox.finish(std::move(committed));
        co_return;
      }
      if (auto packet = s->framer.take_packet()) {
        s->mailbox.push(std::move(*packet));
        s->framer.recycle(s->mailbox.spare());
      }
      if (ec) {
        s->mailbox.finish(std::unexpected(GwErrorExt::custom(ctx::dual_http_out_read, IoError::from_code(ec))));
        co_return;
      }
    }
  }

  static void in_connection_failed(Shared& s, const error_code& ec) {
    if (!s.released) spdlog::error("[tessel_mstsgu::packet_io] RD Gateway IN HTTP connection error: {}", ec.message());
    s.request_over = true;
    s.chunk_room.notify();
  }

  static asio::awaitable<void> in_writer(std::shared_ptr<Shared> s, std::string head) {
    auto [hec, hn] = co_await asio::async_write(s->in_io, asio::buffer(head), kTuple);
    if (hec) {
      in_connection_failed(*s, hec);
      co_return;
    }
    while (true) {
      while (s->queued.empty() && !s->body_ended && !s->request_over) co_await s->chunk_ready.wait();
      if (s->request_over) co_return;
      if (s->queued.empty()) {
        static constexpr char kLast[] = "0\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(s->in_io, asio::buffer(kLast, sizeof kLast - 1), kTuple);
        if (ec) in_connection_failed(*s, ec);
        co_return;
      }
      std::swap(s->writing, s->queued);
      s->queued.clear();
      s->chunk_room.notify();
      auto [ec, n] = co_await asio::async_write(s->in_io, asio::buffer(s->writing), async::recycled(kTuple));
      if (ec) {
        in_connection_failed(*s, ec);
        co_return;
      }
    }
  }

  static asio::awaitable<GwResult<void>> read_answer(Shared& s) {
    RdgResponseParser parser;
    parser.header_limit(kMaxResponseHeader);
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(s.in_io, s.in_buffer, parser, kTuple);
    if (ec) co_return std::unexpected(GwErrorExt::custom(ctx::send_rdg_in_data_request, IoError::from_code(ec)));
    if (auto drained = co_await drain_response_body(s.in_io, s.in_buffer, parser, ctx::drain_rdg_in_data_response);
        !drained)
      co_return drained;
    if (const unsigned status = parser.get().result_int(); status != 200)
      co_return std::unexpected(
          GwError(ctx::rdg_in_data, {GwErrorKind::HttpStatus{static_cast<std::uint16_t>(status)}}));
    co_return GwResult<void>{};
  }

  static asio::awaitable<void> in_answer(std::shared_ptr<Shared> s) {
    GwResult<void> outcome = co_await read_answer(*s);
    s->outcome.emplace(std::move(outcome));
    s->request_over = true;
    s->chunk_ready.notify();
    s->chunk_room.notify();
    s->answered.notify();
  }

  PacketIo::Kind kind() const override { return PacketIo::Kind::DualHttp; }
  asio::any_io_executor executor() const override { return shared_->executor; }

  asio::awaitable<GwResult<void>> send_bytes(core::Bytes head, core::Bytes body) override {
    std::shared_ptr<Shared> s = shared_;
    if (auto reported = check_in_response(); !reported) co_return reported;
    if (s->body_ended) co_return std::unexpected(GwError(ctx::dual_http_in_stream_closed, {GwErrorKind::Connect{}}));
    while (!s->request_over && s->queued.size() >= kInBodyQueueBytes) {
      // Abandoned while waiting for room: nothing was queued.
      const bool woken = co_await s->chunk_room.wait();
      if (!woken) co_return std::unexpected(GwError(kCancelled, {GwErrorKind::Connect{}}));
    }
    if (s->request_over) {
      co_return std::unexpected(GwErrorExt::custom(
          ctx::dual_http_send, IoError(async::IoErrorKind::BrokenPipe, "the RDG_IN_DATA request has ended")));
    }
    // An empty chunk would end the body.
    const std::size_t size = head.size() + body.size();
    if (size == 0) co_return GwResult<void>{};
    char line[kChunkHead + 1];
    const int line_size = std::snprintf(line, sizeof line, "%zx\r\n", size);
    auto& queued = s->queued;
    const std::size_t at = queued.size();
    queued.resize(at + static_cast<std::size_t>(line_size) + size + 2);
    std::uint8_t* out = queued.data() + at;
    std::memcpy(out, line, static_cast<std::size_t>(line_size));
    out += line_size;
    if (!head.empty()) std::memcpy(out, head.data(), head.size());
    if (!body.empty()) std::memcpy(out + head.size(), body.data(), body.size());
    out[size] = '\r';
    out[size + 1] = '\n';
    s->chunk_ready.notify();
    co_return GwResult<void>{};
  }

  asio::awaitable<GwResult<std::optional<std::vector<std::uint8_t>>>> read_packet_buf() override {
    std::shared_ptr<Shared> s = shared_;
    if (auto reported = check_in_response(); !reported) co_return std::unexpected(std::move(reported).error());
    co_return co_await s->mailbox.take();
  }

  void recycle(std::vector<std::uint8_t> buffer) override { shared_->mailbox.recycle(std::move(buffer)); }
  bool packet_at_hand() const override { return shared_->mailbox.has_packet(); }

  GwResult<void> check_in_response() override {
    Shared& s = *shared_;
    if (s.outcome_taken || !s.outcome) return {};
    s.outcome_taken = true;
    GwResult<void> outcome = std::move(*s.outcome);
    s.outcome.reset();
    return outcome;
  }

  asio::awaitable<GwResult<void>> close() override {
    std::shared_ptr<Shared> s = shared_;
    if (auto reported = check_in_response(); !reported) co_return reported;
    s->body_ended = true;
    s->chunk_ready.notify();
    if (s->outcome_taken) co_return GwResult<void>{};
    while (!s->outcome) {
      const bool woken = co_await s->answered.wait();
      if (!woken) co_return std::unexpected(GwError(kCancelled, {GwErrorKind::Connect{}}));
    }
    co_return check_in_response();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

PacketIo dual_http_packet_io(std::unique_ptr<OutBody> out, GatewayIo in_io, beast::flat_buffer in_buffer,
                             http::request_header<> data_request) {
  auto shared = std::make_shared<DualHttpTransport::Shared>(std::move(out), std::move(in_io), std::move(in_buffer));
  // The head in one write: Beast's serializer would hand it over in many small pieces.
  data_request.set(http::field::transfer_encoding, "chunked");
  std::ostringstream head;
  head << data_request;
  const auto executor = shared->executor;
  asio::co_spawn(executor, DualHttpTransport::out_reader(shared), asio::detached);
  asio::co_spawn(executor, DualHttpTransport::in_writer(shared, head.str()), asio::detached);
  asio::co_spawn(executor, DualHttpTransport::in_answer(shared), asio::detached);
  return PacketIo(std::make_unique<DualHttpTransport>(std::move(shared)));
}

}  // namespace tessel::mstsgu::detail
