/*
 * Accepts RDP clients on a loopback port, opens a server connection for each and relays frames
 * between two separate TLS sessions, so that it can read and change the PDUs on the way. It
 * rewrites the server's Connect Response to announce multitransport, sends offers of its own and
 * keeps their answers from the server. Dynamic channels can then move to a UDP tunnel that ends in
 * a test server inside the process. Protocol work runs on one loop thread: public actions are
 * posted to it and waited for, while recorded state is shared under `mutex_`.
 */
#include "front.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "gateway/test_ca.hpp"
#include "multitransport/multitransport_server.hpp"

namespace orvex::mt_front {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {

// Errors come back as values beside the result, so each loop can choose between ending and going
// on without exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Far above any PDU of the connection (TPKT lengths are 16 bits).
constexpr std::size_t kMaxFrame = 0x10000;
// Frames waiting for the client before the server's side stops reading.
constexpr std::size_t kMaxQueued = 64;

constexpr std::uint32_t kProtocolSsl = 0x1;
constexpr std::uint16_t kMessageChannelGap = 64;
constexpr std::uint16_t kSecLicensePacket = 0x0080;

std::string hex32(std::uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// Whole frames from a stream; the buffer keeps what follows the last one.
class FrameReader {
 public:
  // Returns nothing when the stream ends, fails or announces an impossible length; callers treat
  // all three as the end of the connection. With 30 bytes buffered and a first frame of 19, it
  // returns those 19 and the next call starts from the remaining 11 without reading first.
  template <class Stream>
  asio::awaitable<std::optional<Bytes>> next(Stream& stream) {
    for (;;) {
      if (auto length = frame_length(buffer_)) {
        if (*length == 0 || *length > kMaxFrame) co_return std::nullopt;
        if (buffer_.size() >= *length) {
          Bytes frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*length));
          buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*length));
          co_return frame;
        }
      }
      std::array<std::uint8_t, 16384> chunk{};
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) co_return std::nullopt;
      buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

 private:
  Bytes buffer_;
};

// Frames to the client, written in order by one coroutine: the relayed server frames and the
// front's own PDUs share the stream.
class Outbox {
 public:
  // The two timers serve as condition variables: they are set to the far future and cancelled to
  // wake the waiter. Checking the queue and starting the wait happen on one thread with no
  // suspension between, so a wake-up cannot be lost.
  explicit Outbox(const asio::any_io_executor& ex) : signal_(ex), drained_(ex) {}

  // Does not wait, whatever the queue's length, so plain functions can use it for the front's own
  // PDUs. Frames pushed after `close` are not written.
  void push(Bytes frame) {
    queue_.push_back(std::move(frame));
    signal_.cancel();
  }
  // For the relay: waits while the client is far behind.
  asio::awaitable<void> push_paced(Bytes frame) {
    push(std::move(frame));
    // The frame is queued before the wait, so its place in the order is fixed. With 64 frames
    // waiting, the next makes 65 and the relay sleeps until the writer has taken one; a close ends
    // the wait too.
    while (queue_.size() > kMaxQueued && !closed_) {
      drained_.expires_at(asio::steady_timer::time_point::max());
      co_await drained_.async_wait(kTuple);
    }
  }
  // Ends the writer and a paced relay alike: both recheck `closed_` after waking. Frames still in
  // the queue stay unsent.
  void close() {
    closed_ = true;
    signal_.cancel();
    drained_.cancel();
  }

  asio::awaitable<void> run(TlsStream& stream) {
    while (!closed_) {
      if (queue_.empty()) {
        signal_.expires_at(asio::steady_timer::time_point::max());
        co_await signal_.async_wait(kTuple);
        continue;
      }
      // The frame moves into a local because the write suspends: the queue may grow meanwhile, and
      // the buffer must stay valid until the write is complete.
      Bytes frame = std::move(queue_.front());
      queue_.pop_front();
      drained_.cancel();
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame), kTuple);
      if (ec) break;
    }
    // After a failed write nobody empties the queue any more, so a relay waiting in `push_paced`
    // has to be released here.
    close();
  }

 private:
  std::deque<Bytes> queue_;
  asio::steady_timer signal_;
  asio::steady_timer drained_;
  bool closed_ = false;
};

}  // namespace

class Front::Impl {
  class Connection;
  friend class Connection;

 public:
  Impl(FrontOptions options) : options_(std::move(options)), acceptor_(io_) {}

  bool listen(std::string* error) {
    // Each step runs only if the ones before it succeeded, so `ec` holds the first failure.
    // Nothing has been spawned when an error returns.
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (error) *error = "listen: " + ec.message();
      return false;
    }
    // UDP on the same address and port: the client sends its datagrams to the TCP peer.
    const udp::endpoint udp_endpoint(asio::ip::make_address("127.0.0.1"), acceptor_.local_endpoint().port());
    // The port is read back from the acceptor because option 0 lets the system choose: if TCP was
    // given 50123, UDP must bind 50123 as well. That can fail when another socket holds the UDP
    // port.
    udp_.open(udp_endpoint.protocol(), ec);
    if (!ec) udp_.bind(udp_endpoint, ec);
    if (ec) {
      if (error) *error = "bind UDP: " + ec.message();
      return false;
    }
    certificate_ = ca_.issue("127.0.0.1", "IP:127.0.0.1");
    SSL_CTX_use_certificate(server_ctx_.native_handle(), certificate_.cert.get());
    SSL_CTX_use_PrivateKey(server_ctx_.native_handle(), certificate_.key.get());
    // The real server is the front's own peer; its certificate is not the client's business.
    upstream_ctx_.set_verify_mode(asio::ssl::verify_none);
    // Spawning only queues the coroutines; they first run when the thread enters `run`, after the
    // certificate and both sockets are in place.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    asio::co_spawn(io_, udp_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  ~Impl();

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string ca_file() const { return ca_.ca_file(); }

  bool offer(std::uint16_t protocol);
  bool soft_sync(const std::vector<std::string>& channels, std::uint16_t flags);
  bool close_udp();

  FrontState state() const {
    // The lock covers the route list as well as `state_`, since the loop thread may be adding a
    // route or setting its client at this moment. The tunnel records are built afresh for each
    // call and are not kept in `state_`.
    std::lock_guard lock(mutex_);
    FrontState s = state_;
    for (const auto& route : udp_routes_) {
      const auto seen = route->server->observed();
      TunnelRecord t;
      t.request_id = route->request_id;
      t.client_seen = route->client.has_value();
      t.udp_established = seen.udp_established;
      t.tls_established = seen.stream.tls_established;
      t.tunnel_established = seen.stream.tunnel_established;
      t.request_matched = seen.stream.request_matched;
      t.payloads = seen.stream.payloads;
      t.payload_bytes = seen.stream.payload_bytes;
      t.data_sent = seen.udp.data_sent;
      t.retransmitted = seen.udp.retransmitted;
      // A TLS failure comes first, since the tunnel runs inside TLS and its error would be a
      // consequence.
      t.error = !seen.stream.tls_error.empty() ? seen.stream.tls_error : seen.stream.tunnel_error;
      s.tunnels.push_back(std::move(t));
    }
    return s;
  }

  // The server side of the reliable UDP transport for an offer of protocol 1: the multitransport
  // test server (reliable UDP, TLS with the front's certificate authority, the tunnel expecting the
  // offer's request id and cookie), reached through the front's own UDP port.
  void open_udp_route(const OfferRecord& offer, std::weak_ptr<Connection> connection) {
    test_multitransport::ServerConfig config;
    config.stream.tls = test_multitransport::TlsServerConfig{&ca_, "IP:127.0.0.1"};
    test_multitransport::TunnelServerConfig tunnel;
    // The same id and cookie went to the client in the offer; the tunnel request is matched
    // against them.
    tunnel.request_id = offer.request_id;
    tunnel.cookie = offer.cookie;
    config.stream.tunnel = tunnel;
    config.stream.echo = false;
    // What the client sends through the tunnel goes on to the server, from the front's thread.
    config.stream.on_payload = [this, connection](Bytes payload) {
      // The connection is held weakly, because the route and its test server outlive it: a payload
      // that comes after the client has gone is dropped in `from_tunnel`.
      asio::post(io_, [this, connection, payload = std::move(payload)]() mutable {
        from_tunnel(connection, std::move(payload));
      });
    };
    auto route = std::make_unique<UdpRoute>(io_);
    route->request_id = offer.request_id;
    route->server = std::make_unique<test_multitransport::MultitransportTestServer>(config);
    boost::system::error_code ec;
    route->upstream.connect(route->server->endpoint(), ec);
    // The route and its test server are destroyed on return. The offer has already been queued for
    // the client by then, so its datagrams find no route from this offer.
    if (ec) {
      error("UDP route to the test server: " + ec.message());
      return;
    }
    asio::co_spawn(io_, upstream_loop(*route), asio::detached);
    // Closing takes precedence when both options are set. The coroutines keep a reference to the
    // route, which stays valid when the pointer moves into the vector below, as the route itself
    // lives on the heap.
    if (options_.close_udp_when_tunnel_up)
      asio::co_spawn(io_, close_when_up(*route, std::move(connection)), asio::detached);
    else if (options_.soft_sync_when_tunnel_up)
      asio::co_spawn(io_, soft_sync_when_up(*route->server, std::move(connection)), asio::detached);
    // Taken only for the insertion: `error` above locks the same mutex through `update`, and would
    // deadlock if it were already held.
    std::lock_guard lock(mutex_);
    udp_routes_.push_back(std::move(route));
  }

  // `done` runs with the mutex held, so it must not call `state` or anything else that locks it.
  // It sees `state_` itself, whose tunnel list is not filled in, and it is evaluated again after
  // each `update`; progress inside a test server alone wakes nobody.
  bool wait_until(const std::function<bool(const FrontState&)>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(state_); });
  }

 private:
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f(state_);
    }
    changed_.notify_all();
  }
  void log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }
  void error(const std::string& line) {
    log("error: " + line);
    update([&](FrontState& s) { s.errors.push_back(line); });
  }

  asio::awaitable<void> accept_loop();

  FrontOptions options_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  orvex::test_gateway::TestCa ca_;
  orvex::test_gateway::IssuedCertificate certificate_;
  asio::ssl::context server_ctx_{asio::ssl::context::tls_server};
  asio::ssl::context upstream_ctx_{asio::ssl::context::tls_client};
  std::vector<std::weak_ptr<Connection>> connections_;

  // The path of one offer, from the client's UDP address to a test server of its own. Routes are
  // appended and stay until the front is destroyed, which is what keeps the references in
  // coroutines and the pointer in `tunnel_` valid.
  struct UdpRoute {
    explicit UdpRoute(asio::io_context& io) : upstream(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    std::uint32_t request_id = 0;
    std::unique_ptr<test_multitransport::MultitransportTestServer> server;
    // The client's address, from its first datagram.
    std::optional<udp::endpoint> client;
    // To the test server, which answers the first address that writes to it.
    udp::socket upstream;
    // Closed from the front's side: no Soft-Sync moves channels to it any more.
    bool closed = false;
    // The client declined the offer: no client comes for this route, so a later client's
    // datagrams must not be given to it.
    bool declined = false;
  };
  // Retires the route of an offer the client declined.
  void route_declined(std::uint32_t request_id) {
    // A route that already has a client is left alone. `declined` is used on the loop's thread
    // only and `state` does not read it, so no lock is taken.
    for (auto& r : udp_routes_)
      if (r->request_id == request_id && !r->client) r->declined = true;
  }
  asio::awaitable<void> udp_loop();
  // The test server of the latest offer whose tunnel is up, if any.
  test_multitransport::MultitransportTestServer* latest_tunnel() {
    // Searches from the newest route back, so an earlier tunnel is chosen when the later offers
    // have none up or theirs was closed.
    for (auto it = udp_routes_.rbegin(); it != udp_routes_.rend(); ++it)
      if (!(*it)->closed && (*it)->server->observed().stream.tunnel_established) return (*it)->server.get();
    return nullptr;
  }
  asio::awaitable<void> soft_sync_when_up(const test_multitransport::MultitransportTestServer& server,
                                          std::weak_ptr<Connection> connection);
  asio::awaitable<void> upstream_loop(UdpRoute& route);
  // Waits (polling the test server's observations) until its tunnel is up; false when the
  // connection went or the client took too long.
  asio::awaitable<bool> tunnel_up(const test_multitransport::MultitransportTestServer& server,
                                  const std::weak_ptr<Connection>& connection);
  asio::awaitable<void> close_when_up(UdpRoute& route, std::weak_ptr<Connection> connection);
  void close_route(UdpRoute& route);
  void from_tunnel(const std::weak_ptr<Connection>& connection, Bytes payload);
  udp::socket udp_{io_};
  // Guarded by `mutex_` (read by `state`); changed on the loop's thread only.
  std::vector<std::unique_ptr<UdpRoute>> udp_routes_;
  std::uint32_t next_request_id_ = 1;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  FrontState state_;
};

// One client's connection and the server connection opened for it.
class Front::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& front, tcp::socket client)
      : front_(front),
        client_(std::move(client), front.server_ctx_),
        server_(front.io_, front.upstream_ctx_),
        outbox_(front.io_.get_executor()),
        server_outbox_(front.io_.get_executor()) {}

  asio::awaitable<void> serve() {
    // `connections_` holds weak pointers only; this reference keeps the object alive until all
    // four coroutines have finished.
    auto self = shared_from_this();
    if (co_await open()) {
      using namespace asio::experimental::awaitable_operators;
      // Each side shuts the whole connection down when it ends, which ends the others.
      co_await (client_to_server() && server_to_client() && write_to_client() && write_to_server());
    }
    shut();
    front_.log("connection closed");
  }

  // May run several times for one connection: closing again has no further effect and errors are
  // ignored. Closing the sockets makes pending reads and writes fail, while closing the outboxes
  // wakes writers that sleep on a timer and would not notice the sockets.
  void shut() {
    outbox_.close();
    server_outbox_.close();
    boost::system::error_code ignored;
    client_.lowest_layer().close(ignored);
    server_.lowest_layer().close(ignored);
  }

  bool offer(std::uint16_t protocol) {
    // An offer needs a user id and a message channel. If the front made up the channel, the client
    // must also have joined it; a channel of the server's is used without that check.
    if (!user_id_ || !message_channel_ || (message_channel_owned_ && !message_channel_joined_)) return false;
    OfferRecord record;
    // Ids are drawn from the front, not the connection, so routes and offer records of different
    // clients do not collide.
    record.request_id = front_.next_request_id_++;
    record.protocol = protocol;
    RAND_bytes(record.cookie.data(), static_cast<int>(record.cookie.size()));
    const Bytes request = multitransport::request(record.request_id, record.protocol, record.cookie);
    outbox_.push(x224_data(mcs::send_data(true, server_initiator_, *message_channel_, request)));
    my_requests_.push_back(record.request_id);
    front_.log("offer request_id=" + std::to_string(record.request_id) + " protocol=" + std::to_string(protocol));
    front_.update([&](FrontState& s) { s.offers.push_back(record); });
    // There is no suspension between queueing the offer and this call, so the route is in place
    // before the loop can read a datagram sent in answer.
    if (protocol == 1 && front_.options_.udp) front_.open_udp_route(record, weak_from_this());
    return true;
  }

  // Sends a Soft-Sync Request moving the open channels named (all when none is named) to the
  // reliable UDP tunnel; waits for the end of a chunked server message on drdynvc, since nothing
  // may go between its chunks.
  bool channels_open(const std::vector<std::string>& names) const {
    // No names means that one open channel is enough; otherwise every name must be open, and a
    // single missing one gives false.
    if (names.empty()) return !dvc_.open().empty();
    for (const auto& name : names) {
      bool open = false;
      for (const auto& [id, n] : dvc_.open()) open = open || n == name;
      if (!open) return false;
    }
    return true;
  }

  // `tunnel`: where the moved channels' server data goes once the client has answered (none: it
  // stays on TCP).
  bool soft_sync(const std::vector<std::string>& names, std::uint16_t flags,
                 test_multitransport::MultitransportTestServer* tunnel) {
    // True means that the request was accepted, not that it was sent: in the middle of a server
    // message it stays pending until `relay_server_frames` finds a gap. A new call replaces a
    // request that is still pending.
    if (!drdynvc_ || !user_id_) return false;
    dvc::ChannelList list;
    for (const auto& [id, name] : dvc_.open())
      if (names.empty() || std::find(names.begin(), names.end(), name) != names.end()) list.channel_ids.push_back(id);
    // Only noted here. The ids enter `moved_` when the request is really sent; diverting earlier
    // would take data off TCP before the client was told about the move.
    requested_move_ = list.channel_ids;
    tunnel_ = tunnel;
    std::vector<dvc::ChannelList> lists;
    if (!list.channel_ids.empty()) lists.push_back(std::move(list));
    pending_soft_sync_ = dvc::soft_sync_request(flags, lists);
    if (!dvc_.server_mid_message()) send_soft_sync();
    return true;
  }

 private:
  // X.224 in the clear, then TLS on both sides.
  asio::awaitable<bool> open() {
    tcp::resolver resolver(front_.io_);
    auto [rec, endpoints] = co_await resolver.async_resolve(front_.options_.server_host,
                                                            std::to_string(front_.options_.server_port), kTuple);
    if (rec) {
      front_.error("resolve the server: " + rec.message());
      co_return false;
    }
    auto [cec, endpoint] = co_await asio::async_connect(server_.next_layer(), endpoints, kTuple);
    if (cec) {
      front_.error("connect to the server: " + cec.message());
      co_return false;
    }
    // The reader takes the first frame from the bare socket and is used again over TLS later.
    // Bytes it buffered beyond this frame would be missed by the handshake, so the step relies on
    // each peer staying silent until the negotiation is answered.
    auto request = co_await client_reader_.next(client_.next_layer());
    if (!request) co_return false;
    if (!co_await write(server_.next_layer(), *request)) co_return false;
    auto confirm = co_await server_reader_.next(server_.next_layer());
    if (!confirm) co_return false;
    // The negotiation response: type 2, then the selected protocol at offset 15.
    if (confirm->size() < 19 || (*confirm)[11] != 0x02 ||
        (((*confirm)[15] | ((*confirm)[16] << 8)) & ~kProtocolSsl) != 0 || ((*confirm)[15] & kProtocolSsl) == 0) {
      // Of the 16 bits read, only the value 1 passes: 0 lacks the TLS bit, while 2 and 3 leave 2
      // after the mask.
      front_.error("the server chose no plain TLS security (the front relays TLS without NLA only)");
      // The client still gets the server's answer, so it learns the outcome before the connection
      // is closed.
      co_await write(client_.next_layer(), *confirm);
      co_return false;
    }
    // The confirm must leave in the clear before the handshake starts, because the client begins
    // TLS only once it has read it.
    if (!co_await write(client_.next_layer(), *confirm)) co_return false;

    auto [shs] = co_await client_.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (shs) {
      front_.error("TLS with the client: " + shs.message());
      co_return false;
    }
    auto [uhs] = co_await server_.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (uhs) {
      front_.error("TLS with the server: " + uhs.message());
      co_return false;
    }
    front_.log("TLS up on both sides");
    co_return true;
  }

  // Writes directly, past the outboxes, whose writers start only after `open` succeeds. Two writes
  // on one stream must not overlap, so this is for the opening phase.
  template <class Stream>
  asio::awaitable<bool> write(Stream& stream, const Bytes& frame) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame), kTuple);
    co_return !ec;
  }

  std::string channel_name(std::uint16_t id) const {
    auto it = channel_names_.find(id);
    return it == channel_names_.end() ? std::string() : it->second;
  }

  asio::awaitable<void> client_to_server() {
    co_await relay_client_frames();
    shut();
  }
  asio::awaitable<void> server_to_client() {
    co_await relay_server_frames();
    shut();
  }
  asio::awaitable<void> write_to_client() {
    co_await outbox_.run(client_);
    shut();
  }
  asio::awaitable<void> write_to_server() {
    co_await server_outbox_.run(server_);
    shut();
  }

 public:
  // A dynamic-channel message the client sent through the tunnel: on to the server's drdynvc over
  // TCP, cut into static-channel chunks again.
  void from_tunnel(Bytes message) {
    // Without a drdynvc channel and a user id the message cannot be addressed to the server, and
    // it is dropped.
    if (!drdynvc_ || !user_id_) return;
    if (auto m = dvc::read_message(message, false); m && (m->cmd == dvc::kData || m->cmd == dvc::kDataFirst)) {
      const std::string name = dvc_.name_of(m->channel_id);
      front_.update([&](FrontState& s) { s.dvc_udp_bytes[name].to_server += m->data.size(); });
    }
    // Goes through the queue even when it could be sent at once, so that messages from the tunnel
    // keep their order behind those already held.
    held_for_server_.push_back(std::move(message));
    send_held_for_server();
  }

 private:
  // Nothing may go between the chunks of a message the client is sending on drdynvc over TCP.
  void send_held_for_server() {
    // Called again after each relayed client frame, so the held messages leave right behind the
    // last chunk of the message that blocked them.
    if (dvc_.client_mid_message()) return;
    for (const Bytes& message : held_for_server_)
      for (const Bytes& chunk : svc::chunks(message))
        server_outbox_.push(x224_data(mcs::send_data(false, *user_id_, *drdynvc_, chunk)));
    held_for_server_.clear();
  }

  asio::awaitable<void> relay_client_frames() {
    for (;;) {
      auto frame = co_await client_reader_.next(client_);
      if (!frame) co_return;
      auto payload = x224_payload(*frame);
      if (payload) {
        if (auto changed = from_client(*payload); changed) {
          // An empty replacement means that the front dealt with the PDU itself and the server
          // must not see it.
          if (changed->empty()) continue;  // consumed
          *frame = x224_data(*changed);
        }
      }
      co_await server_outbox_.push_paced(std::move(*frame));
      if (!held_for_server_.empty()) send_held_for_server();
    }
  }

  // A replacement of the client's MCS PDU: nothing to relay it as it is, an empty one to drop it.
  std::optional<Bytes> from_client(View pdu) {
    // These two bytes are the BER tag of the MCS Connect Initial. The channel names it lists are
    // kept in order, because the server's response gives only ids, in the same order.
    if (pdu.size() >= 2 && pdu[0] == 0x7F && pdu[1] == 0x65) {
      if (auto blocks = gcc::read_blocks(pdu)) client_channels_ = gcc::client_channel_names(*blocks);
      return std::nullopt;
    }
    if (auto join = mcs::read_join_request(pdu);
        join && message_channel_owned_ && join->channel_id == message_channel_) {
      // The server does not know a channel the front made up, so the front answers the join itself
      // and drops it. When the server owns the channel, the join is relayed like any other.
      outbox_.push(x224_data(mcs::join_confirm(join->user_id, join->channel_id)));
      message_channel_joined_ = true;
      front_.log("confirmed the client's join of the message channel " + std::to_string(join->channel_id));
      front_.update([](FrontState& s) { s.message_channel_joined = true; });
      return Bytes{};
    }
    auto data = mcs::read_send_data(pdu);
    if (!data || data->indication) return std::nullopt;
    if (data->channel_id == message_channel_) {
      auto response = multitransport::read_response(data->data);
      // The server may have made offers of its own on its message channel. Answers to those pass
      // through; those matching `my_requests_` are recorded here and kept from the server.
      const bool ours =
          response && std::find(my_requests_.begin(), my_requests_.end(), response->request_id) != my_requests_.end();
      if (ours) {
        front_.log("answer request_id=" + std::to_string(response->request_id) +
                   " hresult=" + hex32(response->hresult));
        front_.update([&](FrontState& s) {
          for (auto& o : s.offers)
            if (o.request_id == response->request_id) o.hresult = response->hresult;
        });
        // Otherwise the unused route would be the oldest free one, and would take the datagrams of
        // the next client that accepts.
        if (response->hresult != multitransport::kSOk) front_.route_declined(response->request_id);
      }
      // On a channel the front made up even an unreadable PDU is dropped, since the server has no
      // such channel.
      if (ours || message_channel_owned_) return Bytes{};
      return std::nullopt;
    }
    const std::string name = channel_name(data->channel_id);
    // Counts the static-channel data with its chunk headers, and before a drdynvc PDU may be
    // consumed, so the figure includes messages that the server does not receive.
    if (!name.empty()) front_.update([&](FrontState& s) { s.tcp_channel_bytes[name].to_server += data->data.size(); });
    if (data->channel_id == drdynvc_) return from_client_drdynvc(*data);
    return std::nullopt;
  }

  std::optional<Bytes> from_client_drdynvc(const mcs::SendData& data) {
    auto chunk = svc::read_chunk(data.data);
    if (!chunk) return std::nullopt;
    auto message = dvc_.client_chunk(*chunk);
    // A message in several chunks gives nothing until its last one, and the earlier chunks are
    // relayed unchanged.
    if (!message) return std::nullopt;
    auto m = dvc_.client_message(*message);
    if (!m) return std::nullopt;
    // Both flags on one chunk mean that the message is complete in it. Only then can it be dropped
    // or replaced, because the first chunks of a longer one have already gone out.
    const bool whole = (chunk->flags & (svc::kFirst | svc::kLast)) == (svc::kFirst | svc::kLast);
    if (m->cmd == dvc::kCreate) publish_open_channels();
    if (m->cmd == dvc::kData || m->cmd == dvc::kDataFirst) {
      const std::string name = dvc_.name_of(m->channel_id);
      // Once the client has answered, data on a moved channel that still comes over TCP is counted
      // separately as well, which lets a test see whether the client really changed over.
      const bool moved = move_answered_ && moved_.contains(m->channel_id);
      front_.update([&](FrontState& s) {
        s.dvc_tcp_bytes[name].to_server += m->data.size();
        if (moved) s.dvc_tcp_bytes_after_move[name].to_server += m->data.size();
      });
    }
    if (m->cmd == dvc::kSoftSyncResponse && whole) {
      // The server never asked for it: the front keeps it.
      auto tunnels = dvc::read_soft_sync_response(*message).value_or(std::vector<std::uint32_t>{});
      front_.log("Soft-Sync Response with " + std::to_string(tunnels.size()) + " tunnel(s)");
      // From here on, TCP data of the moved channels counts as sent after the move, in both
      // directions.
      move_answered_ = true;
      front_.update([&](FrontState& s) { s.soft_sync_responses.push_back(tunnels); });
      return Bytes{};
    }
    if (m->cmd == dvc::kCaps && whole && server_dvc_version_) {
      const auto version = dvc::caps_version(*message);
      front_.update([&](FrontState& s) { s.client_dvc_version = version; });
      // Undoes the rewriting done for the client: if the server announced 1 and the client was
      // told 3 and answered 3, the server receives 1. A client that answered with the server's
      // version needs no change.
      if (version && *version != *server_dvc_version_) {
        const Bytes caps = dvc::caps_response(*server_dvc_version_);
        front_.log("client's DVC capabilities version " + std::to_string(*version) + " relayed as " +
                   std::to_string(*server_dvc_version_));
        return mcs::send_data(false, data.user_id, data.channel_id,
                              svc::chunk(static_cast<std::uint32_t>(caps.size()), chunk->flags, caps));
      }
    }
    return std::nullopt;
  }

  void publish_open_channels() {
    std::vector<std::string> names;
    for (const auto& [id, name] : dvc_.open()) names.push_back(name);
    front_.update([&](FrontState& s) { s.open_dvcs = names; });
  }

  asio::awaitable<void> relay_server_frames() {
    for (;;) {
      auto frame = co_await server_reader_.next(server_);
      if (!frame) co_return;
      bool licensing_ended = false;
      auto payload = x224_payload(*frame);
      // A frame that carries no X.224 data is relayed untouched, and the first of them counts as
      // the first output. The cookie and the offer are queued after it, in that order.
      if (!payload) {
        co_await outbox_.push_paced(std::move(*frame));
        if (!first_output_) {
          first_output_ = true;
          front_.update([](FrontState& s) { s.first_output = true; });
          if (front_.options_.save_session_cookie) send_session_cookie();
          if (front_.options_.offer_after_first_output) offer(*front_.options_.offer_after_first_output);
        }
        continue;
      }
      if (auto changed = from_server(*payload, licensing_ended)) {
        // A consumed PDU here is drdynvc data that went into the tunnel instead.
        if (changed->empty()) continue;  // consumed
        *frame = x224_data(*changed);
      }
      // The frame has to be queued before the checks below: a Soft-Sync Request must follow the
      // last chunk of the message it waited for, and an offer must follow the PDU that ended
      // licensing.
      co_await outbox_.push_paced(std::move(*frame));
      if (pending_soft_sync_ && !dvc_.server_mid_message()) send_soft_sync();
      if (licensing_ended) {
        front_.update([](FrontState& s) { s.licensing_done = true; });
        if (front_.options_.offer_after_licensing) offer(*front_.options_.offer_after_licensing);
      }
    }
  }

  std::optional<Bytes> from_server(View pdu, bool& licensing_ended) {
    if (pdu.size() >= 2 && pdu[0] == 0x7F && pdu[1] == 0x66) return connect_response(pdu);
    if (auto user = mcs::read_attach_user_confirm(pdu)) {
      user_id_ = *user;
      // Members of an MCS domain share one id space, so a user with this id would clash with the
      // channel. The confirm is relayed all the same and the error recorded.
      if (*user == message_channel_)
        front_.error("the server gave the client the user id " + std::to_string(*user) +
                     ", the front's message channel");
      return std::nullopt;
    }
    auto data = mcs::read_send_data(pdu);
    if (!data || !data->indication) return std::nullopt;
    if (data->channel_id == io_channel_) {
      // The front's own PDUs name this user as their sender, so that the client sees them coming
      // from the server.
      server_initiator_ = data->user_id;
      if (auto share = share::demand_active_share_id(data->data)) share_id_ = *share;
      // A licensing PDU's basic security header, then its preamble: an error alert (the usual
      // "valid client"), a new license or an upgraded one ends licensing.
      const View d = data->data;
      if (!licensing_done_ && d.size() >= 5 && ((d[0] | (d[1] << 8)) & kSecLicensePacket) != 0 &&
          (d[4] == 0xFF || d[4] == 0x03 || d[4] == 0x04)) {
        // Tested only until it first matches: later PDUs on this channel begin with other headers,
        // whose bytes could satisfy the test by chance. As an example, the bytes 80 02 read as
        // 0x0280, which contains the licensing bit.
        licensing_done_ = true;
        licensing_ended = true;
      }
      return std::nullopt;
    }
    const std::string name = channel_name(data->channel_id);
    if (!name.empty()) front_.update([&](FrontState& s) { s.tcp_channel_bytes[name].to_client += data->data.size(); });
    if (data->channel_id == drdynvc_) return from_server_drdynvc(*data);
    return std::nullopt;
  }

  std::optional<Bytes> from_server_drdynvc(const mcs::SendData& data) {
    auto chunk = svc::read_chunk(data.data);
    if (!chunk) return std::nullopt;
    // Only the first chunk carries the channel id, so the choice between tunnel and TCP is made
    // there and held in `diverting_` for the rest of the message.
    if (chunk->flags & svc::kFirst) {
      // The data of a moved channel goes through the tunnel, every chunk of it kept from TCP.
      auto head = dvc::read_message(chunk->data, true);
      diverting_ = tunnel_ && head && (head->cmd == dvc::kData || head->cmd == dvc::kDataFirst) &&
                   moved_.contains(head->channel_id);
    }
    // Copied before the flag is cleared, so that the last chunk is still treated as diverted.
    const bool diverted = diverting_;
    if (chunk->flags & svc::kLast) diverting_ = false;
    // Diverted chunks go through the tracker too: it puts the whole message together for the
    // tunnel and keeps the channel table up to date.
    auto message = dvc_.server_chunk(*chunk);
    if (!message) return diverted ? std::optional<Bytes>(Bytes{}) : std::nullopt;
    auto m = dvc_.server_message(*message);
    if (diverted) {
      if (m) {
        const std::string name = dvc_.name_of(m->channel_id);
        front_.update([&](FrontState& s) {
          s.dvc_udp_bytes[name].to_client += m->data.size();
          ++s.latest_dvc_messages_to_client[name];
        });
      }
      // The tunnel receives the message whole, without static-channel chunks. `tunnel_` is set
      // here, since diverting starts only with a tunnel.
      tunnel_->send(std::move(*message));
      return Bytes{};
    }
    if (!m) return std::nullopt;
    if (m->cmd == dvc::kClose) publish_open_channels();
    if (m->cmd == dvc::kData || m->cmd == dvc::kDataFirst) {
      const std::string name = dvc_.name_of(m->channel_id);
      const bool moved = move_answered_ && moved_.contains(m->channel_id);
      front_.update([&](FrontState& s) {
        s.dvc_tcp_bytes[name].to_client += m->data.size();
        ++s.latest_dvc_messages_to_client[name];
        if (moved) s.dvc_tcp_bytes_after_move[name].to_client += m->data.size();
      });
    }
    const bool whole = (chunk->flags & (svc::kFirst | svc::kLast)) == (svc::kFirst | svc::kLast);
    // Keeps the server's version and shows the client version 3; `from_client_drdynvc` needs the
    // kept value to translate the answer. A request spread over several chunks is relayed
    // unchanged.
    if (m->cmd == dvc::kCaps && whole && front_.options_.dvc_version_3) {
      auto version = dvc::caps_version(*message);
      if (!version) return std::nullopt;
      server_dvc_version_ = *version;
      front_.update([&](FrontState& s) { s.server_dvc_version = *version; });
      front_.log("server's DVC capabilities version " + std::to_string(*version) + " relayed as 3");
      const Bytes caps = dvc::caps_request_v3();
      return mcs::send_data(true, data.user_id, data.channel_id,
                            svc::chunk(static_cast<std::uint32_t>(caps.size()), chunk->flags, caps));
    }
    return std::nullopt;
  }

  void send_session_cookie() {
    // The cookie needs the share id from a Demand Active PDU and the I/O channel; before both are
    // known nothing is sent or counted.
    if (!io_channel_ || !share_id_) return;
    std::array<std::uint8_t, 16> random{};
    RAND_bytes(random.data(), static_cast<int>(random.size()));
    const Bytes pdu = share::save_session_cookie(*share_id_, server_initiator_, 1, random);
    outbox_.push(x224_data(mcs::send_data(true, server_initiator_, *io_channel_, pdu)));
    front_.log("auto-reconnect cookie sent");
    front_.update([](FrontState& s) { ++s.cookies_sent; });
  }

  void send_soft_sync() {
    // Needs a pending request and a known drdynvc channel. `request` refers into the optional,
    // which is therefore reset only after the PDU has been built.
    const Bytes& request = *pending_soft_sync_;
    outbox_.push(x224_data(
        mcs::send_data(true, server_initiator_, *drdynvc_,
                       svc::chunk(static_cast<std::uint32_t>(request.size()), svc::kFirst | svc::kLast, request))));
    pending_soft_sync_.reset();
    // The request says the server has flushed those channels on TCP: from here on their server
    // data goes through the tunnel (the client keeps what arrives before it has taken the request).
    if (tunnel_) moved_.insert(requested_move_.begin(), requested_move_.end());
    front_.log("Soft-Sync Request sent");
    front_.update([](FrontState& s) { ++s.soft_sync_requests; });
  }

  // Learns the connection's channel ids and puts the multitransport data into the response.
  // Nothing returned means that the PDU goes to the client as the server wrote it.
  std::optional<Bytes> connect_response(View pdu) {
    auto blocks = gcc::read_blocks(pdu);
    auto channels = blocks ? gcc::server_channels(*blocks) : std::nullopt;
    if (!channels) {
      front_.error("unreadable MCS Connect Response; relayed unchanged");
      return std::nullopt;
    }
    io_channel_ = channels->io_channel;
    // Names and ids are paired by position, up to the shorter list. If the client asked for rdpdr
    // and drdynvc and the ids are 1004 and 1005, `drdynvc_` becomes 1005.
    for (std::size_t i = 0; i < channels->channel_ids.size() && i < client_channels_.size(); ++i) {
      channel_names_[channels->channel_ids[i]] = client_channels_[i];
      if (client_channels_[i] == "drdynvc") drdynvc_ = channels->channel_ids[i];
    }
    message_channel_ = gcc::message_channel(*blocks);
    message_channel_owned_ = !message_channel_;
    if (!message_channel_) {
      // With the I/O channel at 1003 and channels 1004 to 1006, the highest is 1006 and the
      // message channel becomes 1070.
      std::uint16_t highest = channels->io_channel;
      for (auto id : channels->channel_ids) highest = std::max(highest, id);
      // Clear of the ids a server hands out next: xrdp gives the user the id after its channels.
      message_channel_ = static_cast<std::uint16_t>(highest + kMessageChannelGap);
    }
    auto changed = gcc::replace_blocks(
        pdu, gcc::with_multitransport(std::move(*blocks), front_.options_.multitransport_flags, *message_channel_));
    if (!changed) {
      front_.error("cannot rewrite the MCS Connect Response; relayed unchanged");
      return std::nullopt;
    }
    front_.log("Connect Response: multitransport flags " + hex32(front_.options_.multitransport_flags) +
               ", message channel " + std::to_string(*message_channel_) +
               (message_channel_owned_ ? " (the front's)" : " (the server's)"));
    // `state_` is shared by successive connections, so what described the previous client's
    // channel and messages is reset; the byte counts go on adding up.
    front_.update([&](FrontState& s) {
      s.message_channel = message_channel_;
      s.message_channel_owned = message_channel_owned_;
      s.message_channel_joined = false;
      s.latest_dvc_messages_to_client.clear();
    });
    return changed;
  }

  Impl& front_;
  TlsStream client_;
  TlsStream server_;
  Outbox outbox_;
  Outbox server_outbox_;
  FrameReader client_reader_;
  FrameReader server_reader_;

  std::vector<std::string> client_channels_;
  std::map<std::uint16_t, std::string> channel_names_;
  std::optional<std::uint16_t> io_channel_;
  std::optional<std::uint16_t> drdynvc_;
  std::optional<std::uint16_t> message_channel_;
  // True when the server announced no message channel and the front chose the id. The server must
  // then see neither joins nor data on it.
  bool message_channel_owned_ = false;
  bool message_channel_joined_ = false;
  std::optional<std::uint16_t> user_id_;
  // Used as the sender of the front's PDUs until data on the I/O channel shows the server's real
  // id.
  std::uint16_t server_initiator_ = 1002;
  bool licensing_done_ = false;
  bool first_output_ = false;
  // Set only when the capabilities were rewritten to version 3, so an empty value also means that
  // the client's answer needs no translation.
  std::optional<std::uint16_t> server_dvc_version_;
  std::vector<std::uint32_t> my_requests_;
  std::optional<std::uint32_t> share_id_;
  std::deque<Bytes> held_for_server_;
  DvcTracker dvc_;
  std::vector<std::uint32_t> requested_move_;
  // Channels whose server data now goes through the tunnel. It stays empty when a Soft-Sync was
  // sent without one.
  std::set<std::uint32_t> moved_;
  bool move_answered_ = false;
  // Not owned: it points into a route of the front. Null leaves the server's data on TCP.
  test_multitransport::MultitransportTestServer* tunnel_ = nullptr;
  bool diverting_ = false;
  std::optional<Bytes> pending_soft_sync_;
};

Front::Impl::~Impl() {
  // If `listen` failed there is no thread, and a posted handler would never run, so waiting for it
  // would block forever.
  if (thread_.joinable()) {
    std::promise<void> closed;
    asio::post(io_, [this, &closed] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      udp_.close(ignored);
      for (auto& route : udp_routes_) route->upstream.close(ignored);
      for (auto& weak : connections_)
        if (auto c = weak.lock()) c->shut();
      closed.set_value();
    });
    // The handler refers to the local promise, so it must have finished before this function goes
    // on. Waiting also makes sure that the sockets are closed before `stop` can leave queued
    // handlers unrun.
    closed.get_future().wait();
    // What is left of the connections is destroyed with the loop.
    io_.stop();
    thread_.join();
  }
}

// Blocks until the loop has run the handler, so it must not be called on the loop's thread, where
// the log callback also runs: it would wait for itself.
bool Front::Impl::offer(std::uint16_t protocol) {
  std::promise<bool> done;
  auto result = done.get_future();
  asio::post(io_, [this, protocol, &done] {
    // The call stands to the left of `||` below, so every live connection gets its offer even
    // after one has succeeded.
    bool any = false;
    for (auto& weak : connections_)
      if (auto c = weak.lock()) any = c->offer(protocol) || any;
    done.set_value(any);
  });
  return result.get();
}

bool Front::Impl::soft_sync(const std::vector<std::string>& channels, std::uint16_t flags) {
  std::promise<bool> done;
  auto result = done.get_future();
  // `channels` can be captured by reference because the caller waits for the result. The tunnel is
  // looked up on the loop's thread, at the moment of the request.
  asio::post(io_, [this, &channels, flags, &done] {
    bool any = false;
    for (auto& weak : connections_)
      if (auto c = weak.lock()) any = c->soft_sync(channels, flags, latest_tunnel()) || any;
    done.set_value(any);
  });
  return result.get();
}

void Front::Impl::from_tunnel(const std::weak_ptr<Connection>& connection, Bytes payload) {
  if (auto c = connection.lock()) c->from_tunnel(std::move(payload));
}

bool Front::Impl::close_udp() {
  std::promise<bool> done;
  auto result = done.get_future();
  asio::post(io_, [this, &done] {
    bool any = false;
    // Closes all tunnels that are up, and returns false when there was none. Routes still waiting
    // for their client are not touched.
    for (auto& route : udp_routes_)
      if (!route->closed && route->server->observed().stream.tunnel_established) {
        close_route(*route);
        any = true;
      }
    done.set_value(any);
  });
  return result.get();
}

void Front::Impl::close_route(UdpRoute& route) {
  route.server->close_stream();
  {
    // The lock lives in its own scope because `update` below takes the same mutex. `closed` keeps
    // `latest_tunnel` from choosing this route again.
    std::lock_guard lock(mutex_);
    route.closed = true;
  }
  log("closed the tunnel of request_id=" + std::to_string(route.request_id));
  update([](FrontState& s) { ++s.udp_closes; });
}

asio::awaitable<void> Front::Impl::udp_loop() {
  std::vector<std::uint8_t> buffer(0x10000);
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buffer), sender, kTuple);
    // Only a cancelled receive or a closed socket ends the loop. Other errors concern a single
    // datagram, and stopping for them would cut off the remaining clients.
    if (ec == asio::error::operation_aborted || !udp_.is_open()) co_return;
    if (ec) continue;
    // A client keeps the route it first wrote to; a new client takes the oldest offer's route not
    // yet taken nor declined.
    UdpRoute* route = nullptr;
    for (auto& r : udp_routes_)
      if (r->client == sender) route = r.get();
    // With offers 1 and 2 open and 1 declined, datagrams from a new address go to 2. The address
    // alone decides; the datagram's content is not examined.
    if (!route)
      for (auto& r : udp_routes_)
        if (!r->client && !r->declined) {
          {
            // `state` reads the client from other threads, so the write is locked. Reads in this
            // loop need no lock, because the writes happen on the same thread.
            std::lock_guard lock(mutex_);
            r->client = sender;
          }
          route = r.get();
          log("UDP from " + sender.address().to_string() + ":" + std::to_string(sender.port()) +
              " for request_id=" + std::to_string(r->request_id));
          break;
        }
    if (!route) {
      update([](FrontState& s) { ++s.udp_datagrams_dropped; });
      continue;
    }
    boost::system::error_code ignored;
    // A failed send counts as a lost datagram, which reliable UDP repairs by sending again.
    route->upstream.send(asio::buffer(buffer.data(), n), 0, ignored);
  }
}

// The test server reports its tunnel only through its observations: look every few milliseconds,
// for as long as a client may take to bring the tunnel up.
asio::awaitable<bool> Front::Impl::tunnel_up(const test_multitransport::MultitransportTestServer& server,
                                             const std::weak_ptr<Connection>& connection) {
  asio::steady_timer timer(io_);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.observed().stream.tunnel_established) {
    // The connection is watched as well as the clock, so a client that leaves early does not keep
    // the poll running for the full 30 seconds.
    if (std::chrono::steady_clock::now() > give_up || connection.expired()) co_return false;
    timer.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Front::Impl::close_when_up(UdpRoute& route, std::weak_ptr<Connection> connection) {
  const bool up = co_await tunnel_up(*route.server, connection);
  // `close_udp` may have closed the route during the wait; the check keeps the closing from being
  // done and counted twice.
  if (up && !route.closed) close_route(route);
}

asio::awaitable<void> Front::Impl::soft_sync_when_up(const test_multitransport::MultitransportTestServer& server,
                                                     std::weak_ptr<Connection> connection) {
  asio::steady_timer timer(io_);
  // Set before the wait for the tunnel, so the channels get what is left: if the tunnel came up
  // after 10 seconds, about 20 remain.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (!co_await tunnel_up(server, connection)) co_return;
  // Then for the channels to move: each one named, or any when none is named.
  for (;;) {
    auto c = connection.lock();
    if (!c) co_return;
    if (c->channels_open(options_.soft_sync_channels)) {
      // The server is const here because this coroutine only observes it. The object itself was
      // created non-const in its route, so the cast is valid, and `soft_sync` needs to send
      // through it.
      c->soft_sync(options_.soft_sync_channels, options_.soft_sync_flags,
                   const_cast<test_multitransport::MultitransportTestServer*>(&server));
      co_return;
    }
    // Released before sleeping; a strong reference held through the wait would keep a closed
    // connection alive.
    c.reset();
    if (std::chrono::steady_clock::now() > give_up) co_return;
    timer.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> Front::Impl::upstream_loop(UdpRoute& route) {
  std::vector<std::uint8_t> buffer(0x10000);
  for (;;) {
    auto [ec, n] = co_await route.upstream.async_receive(asio::buffer(buffer), kTuple);
    if (ec == asio::error::operation_aborted || !route.upstream.is_open()) co_return;
    // Until the client has written there is no address to answer, so data from the test server is
    // dropped.
    if (ec || !route.client) continue;
    boost::system::error_code ignored;
    // Sent from the front's shared UDP socket, not the route's, so that the reply comes from the
    // address the client wrote to.
    udp_.send_to(asio::buffer(buffer.data(), n), *route.client, 0, ignored);
  }
}

asio::awaitable<void> Front::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    // The form with an error code is used because the client may have left already, and an
    // exception would end the accept loop.
    log("connection from " + socket.remote_endpoint(ec).address().to_string());
    update([](FrontState& s) { ++s.connections; });
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    // Entries of finished connections are removed as new ones come, so the list does not grow with
    // the number of clients served.
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    connections_.push_back(connection);
    // The lambda holds the connection until `serve` has started and taken its own reference; after
    // that, `connections_` alone would not keep it alive.
    asio::co_spawn(
        io_, [connection]() { return connection->serve(); }, asio::detached);
  }
}

// Returns null when a socket cannot be opened or bound, with the reason in `error` if that is
// given. A front that is returned is already accepting clients.
std::unique_ptr<Front> Front::start(FrontOptions options, std::string* error) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (!impl->listen(error)) return nullptr;
  return std::unique_ptr<Front>(new Front(std::move(impl)));
}

Front::Front(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because `Impl` must be a complete type where the unique pointer destroys it.
Front::~Front() = default;
std::uint16_t Front::port() const { return impl_->port(); }
std::string Front::ca_file() const { return impl_->ca_file(); }
bool Front::offer(std::uint16_t protocol) { return impl_->offer(protocol); }
bool Front::soft_sync(const std::vector<std::string>& channels, std::uint16_t flags) {
  return impl_->soft_sync(channels, flags);
}
bool Front::close_udp() { return impl_->close_udp(); }
FrontState Front::state() const { return impl_->state(); }
bool Front::wait_until(const std::function<bool(const FrontState&)>& done, std::chrono::milliseconds timeout) const {
  return impl_->wait_until(done, timeout);
}

}  // namespace orvex::mt_front
