/*
 * Runs the client and the test server against each other without real time or sockets. Each step
 * queues upload data, moves outgoing datagrams onto the link, advances the clock to the nearest
 * arrival or deadline, then delivers arrivals, fires timers and collects client events. Since time
 * moves only inside step, a run depends on its inputs and seeds alone.
 */
#include "tessel/rdpeudp/testing/exchange.hpp"

#include <algorithm>
#include <random>

namespace tessel::rdpeudp::testing {

ConnectionConfig client_config(std::uint16_t version) {
  ConnectionConfig config;
  config.version = version;
  config.syn_data.initial_sequence_number = 0x10;
  if (version == kUdpVersion3) {
    CookieHash hash{};
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 7 + 1);
    config.cookie_hash = hash;
  }
  return config;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(size);
  // One draw fills eight bytes, lowest byte first; the inner bound cuts the last draw short when
  // size is not a multiple of 8.
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  return out;
}

namespace {

RdpeudpConnection connected_or_die(const ConnectionConfig& config, std::uint64_t now) {
  auto conn = RdpeudpConnection::connect(config, now);
  if (!conn) std::abort();
  return std::move(*conn);
}

}  // namespace

Exchange::Exchange(const ConnectionConfig& client, const TestServerConfig& server, const LinkConfig& link,
                   std::uint64_t start_ms)
    : client_(connected_or_die(client, start_ms)),
      server_(server),
      link_(link),
      now_(start_ms),
      tx_buffer_(RdpeudpConnection::kMaxDatagramSize) {}

void Exchange::feed() {
  // The chunk size and the negotiated window used below are read only once the client is
  // established.
  if (client_.state() != ConnectionState::Established || upload_done()) return;
  constexpr std::size_t kBlock = 16 * 1024;
  const std::size_t chunk = client_.max_chunk_size();
  // Caps the queue at eight windows of chunks, so a large upload is not handed over at once.
  const std::size_t limit = std::size_t{8} << client_.negotiated()->log_window_size;
  while (!upload_done()) {
    const std::size_t n = std::min(kBlock, upload_.size() - uploaded_);
    // Rounds up to whole chunks: 16384 bytes in chunks of 1000 count as 17.
    if (client_.send_queue_len() + (n + chunk - 1) / chunk > limit) break;
    // On refusal uploaded_ stays put, and the same block is offered again in the next step.
    if (!client_.send(core::Bytes(upload_).subspan(uploaded_, n))) break;
    uploaded_ += n;
  }
}

void Exchange::drain_events() {
  while (auto event = client_.poll_event()) {
    if (auto* data = std::get_if<Event::Data>(&event->value)) {
      downloaded_.insert(downloaded_.end(), data->bytes.begin(), data->bytes.end());
      // The buffer goes back to the client only after its bytes have been copied out.
      client_.recycle(std::move(data->bytes));
    } else if (std::holds_alternative<Event::Connected>(event->value)) {
      ++connected_;
    } else {
      ++closed_;
    }
  }
}

bool Exchange::step() {
  feed();
  while (auto t = client_.poll_transmit(now_, tx_buffer_)) {
    if (watcher_) watcher_(Toward::Server, t->bytes);
    link_.send(Toward::Server, t->bytes, now_);
  }
  while (auto d = server_.poll_transmit(now_)) {
    if (watcher_) watcher_(Toward::Client, *d);
    link_.send(Toward::Client, *d, now_);
  }

  std::optional<std::uint64_t> next = link_.next_arrival();
  for (auto t : {client_.poll_timeout(), server_.poll_timeout()}) {
    if (t && (!next || *t < *next)) next = t;
  }
  if (!next) return false;
  // A deadline already in the past must not turn the clock back.
  now_ = std::max(now_, *next);

  while (auto d = link_.receive(Toward::Server, now_)) server_.handle_datagram(*d, now_);
  while (auto d = link_.receive(Toward::Client, now_)) {
    // Datagrams for a closed client are still taken off the link; left there, they would remain
    // the next arrival and hold the clock in place.
    if (client_.state() == ConnectionState::Closed) continue;
    if (!client_.handle_datagram(*d, now_)) ++client_errors_;
  }
  // Timers run after arrivals, so an acknowledgement arriving exactly at a deadline counts first.
  client_.handle_timeout(now_);
  server_.handle_timeout(now_);
  drain_events();
  return true;
}

}  // namespace tessel::rdpeudp::testing
