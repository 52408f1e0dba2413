/*
 * Runs a UDP server on the loopback address for tests, with its socket, protocol engine and stream
 * server on one io_context driven by a single thread. Two coroutines feed the engine, one with
 * datagrams and one with expired deadlines; bytes it delivers go to the stream server, whose
 * answer returns through the engine to the socket. Calls from the test's thread are posted to that
 * io_context, while results come back as a snapshot guarded by the owner's mutex.
 */
#include "multitransport/multitransport_server.hpp"

#include <openssl/sha.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessel/core/decode.hpp"
#include "tessel/rdpeudp/pdu.hpp"

namespace orvex::test_multitransport {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kKeptSizes = 16;

}  // namespace

tessel::rdpeudp::CookieHash cookie_sha256(const Cookie& cookie) {
  tessel::rdpeudp::CookieHash hash{};
  SHA256(cookie.data(), cookie.size(), hash.data());
  return hash;
}

// Everything that runs on the server's thread.
struct MultitransportTestServer::Loop {
  // Takes `config` by non-const reference because the stream settings are moved out of it. Port 0
  // lets the system choose a free port.
  Loop(MultitransportTestServer& owner, ServerConfig& config)
      : owner(owner),
        socket(io, asio::ip::udp::endpoint(
                       config.ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), 0)),
        timer(io),
        engine(config.udp),
        stream(std::move(config.stream)) {}

  // The engine's time counts milliseconds from `base`; flush() adds `base` again to turn a
  // deadline into a timer expiry.
  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - base).count());
  }

  asio::awaitable<void> receive() {
    asio::ip::udp::endpoint sender;
    for (;;) {
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender, kTuple);
      if (stopping) co_return;
      if (ec) continue;
      // The first sender becomes the peer for the server's lifetime; datagrams from other
      // endpoints are dropped before they are counted.
      if (!peer) peer = sender;
      if (sender != *peer) continue;
      note_datagram(n);
      engine.handle_datagram(tessel::core::MutBytes(buffer.data(), n), now_ms());
      after_event();
    }
  }

  asio::awaitable<void> timers() {
    for (;;) {
      auto [ec] = co_await timer.async_wait(kTuple);
      if (stopping) co_return;
      if (ec) continue;  // moved to another deadline
      engine.handle_timeout(now_ms());
      after_event();
    }
  }

  void note_datagram(std::size_t n) {
    std::lock_guard lock(owner.mutex_);
    ServerObserved& o = owner.observed_;
    ++o.datagrams;
    if (o.first_sizes.size() < kKeptSizes) o.first_sizes.push_back(n);
    // Only the first datagram is kept whole; the client's version stays unset if it does not
    // decode or lacks the extended SYN data.
    if (o.datagrams == 1) {
      o.first_datagram.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      auto syn = tessel::core::decode<tessel::rdpeudp::V1Datagram>(o.first_datagram);
      if (syn && syn->syn_data_ex) o.client_version = syn->syn_data_ex->version;
    }
  }

  // Hands what the engine delivered to the stream server, queues its answer, sends what is due
  // and moves the timer to the engine's next deadline.
  void after_event() {
    engine.take_received(in);
    if (!in.empty()) {
      stream.on_stream_bytes(in.data(), in.size(), out);
      in.clear();
    }
    flush();
  }

  void flush() {
    if (!out.empty()) {
      engine.send(out);
      out.clear();
    }
    // What the server has seen is published before anything goes out, so that a client that has
    // its answer finds the server's account up to date.
    publish();
    const std::uint64_t now = now_ms();
    while (auto datagram = engine.poll_transmit(now)) {
      boost::system::error_code ignored;
      if (peer) socket.send_to(asio::buffer(*datagram), *peer, 0, ignored);
    }
    const auto deadline = engine.poll_timeout();
    // Setting the expiry cancels the wait pending in timers(), which then waits again. A deadline
    // of 250 becomes `base` + 250 ms; with none, the timer is parked at the clock's maximum.
    timer.expires_at(deadline ? base + std::chrono::milliseconds(*deadline) : Clock::time_point::max());
  }

  void publish() {
    {
      std::lock_guard lock(owner.mutex_);
      ServerObserved& o = owner.observed_;
      o.udp_established = engine.state() == tessel::rdpeudp::testing::RdpeudpTestServer::State::Established;
      o.udp = engine.stats();
      o.stream = stream.observed();
    }
    // Notified after the lock's scope ends, so a woken waiter can take the mutex at once.
    owner.changed_.notify_all();
  }

  MultitransportTestServer& owner;
  asio::io_context io;
  asio::ip::udp::socket socket;
  asio::steady_timer timer;
  tessel::rdpeudp::testing::RdpeudpTestServer engine;
  StreamServer stream;
  Clock::time_point base = Clock::now();
  std::optional<asio::ip::udp::endpoint> peer;
  std::array<std::uint8_t, 9000> buffer{};
  Bytes in;
  Bytes out;
  // Read and written only on the loop's thread, so it needs no lock.
  bool stopping = false;
};

MultitransportTestServer::MultitransportTestServer(ServerConfig config) {
  // Must precede the Loop's construction, which moves `config.stream` away. A hash the caller has
  // set is kept.
  if (config.stream.tunnel && !config.udp.expected_cookie_hash)
    config.udp.expected_cookie_hash = cookie_sha256(config.stream.tunnel->cookie);
  loop_ = std::make_unique<Loop>(*this, config);
  endpoint_ = loop_->socket.local_endpoint();
  // A new timer's expiry already lies in the past, so without this the first wait in timers()
  // would finish immediately.
  loop_->timer.expires_at(Clock::time_point::max());
  asio::co_spawn(loop_->io, loop_->receive(), asio::detached);
  asio::co_spawn(loop_->io, loop_->timers(), asio::detached);
  // Started last: run() returns once it has no work, and the two coroutines provide it.
  thread_ = std::thread([this] { loop_->io.run(); });
}

MultitransportTestServer::~MultitransportTestServer() {
  // Closing the socket and cancelling the timer complete both pending waits; the coroutines see
  // `stopping`, set first, and return. run() then runs out of work and the join can finish.
  asio::post(loop_->io, [loop = loop_.get()] {
    loop->stopping = true;
    boost::system::error_code ignored;
    loop->socket.close(ignored);
    loop->timer.cancel();
  });
  thread_.join();
}

void MultitransportTestServer::send(Bytes bytes) {
  // The raw Loop pointer stays valid because the destructor joins the thread before `loop_` is
  // destroyed.
  asio::post(loop_->io, [loop = loop_.get(), bytes = std::move(bytes)] {
    if (loop->stopping) return;
    loop->stream.send_top(bytes.data(), bytes.size(), loop->out);
    loop->flush();
  });
}

void MultitransportTestServer::close_stream() {
  asio::post(loop_->io, [loop = loop_.get()] {
    if (loop->stopping) return;
    loop->stream.close(loop->out);
    loop->flush();
  });
}

ServerObserved MultitransportTestServer::observed() const {
  std::lock_guard lock(mutex_);
  return observed_;
}

bool MultitransportTestServer::wait_for(const std::function<bool(const ServerObserved&)>& done,
                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // `done` runs with the mutex held, so it must not call observed(). The result is its last
  // answer, false if the limit passes unmet.
  return changed_.wait_for(lock, limit, [&] { return done(observed_); });
}

}  // namespace orvex::test_multitransport
