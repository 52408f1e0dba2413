// The client engine as a state machine under arbitrary input: a connection in SynSent, or one
// made Established by a valid SYN+ACK of the version the first byte picks, takes arbitrary
// datagrams, time steps, sends and polls. After every step its queues stay within the window's
// bounds and a closed connection stays silent.
//
// Input: one mode byte (bit 0: establish first; bits 1-2: version 3, 2 or 1), then operations,
// each one byte (its value modulo 4) and its operands:
//   0 datagram: u16 length (taken modulo 1401, cut to what is left), then the bytes
//   1 time step: u16 milliseconds, then the due timers run
//   2 send: u16 length of zero bytes (modulo 4001)
//   3 poll: every datagram and event is taken
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tessel/rdpeudp/connection.hpp"

namespace {

using namespace tessel::rdpeudp;

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return pos_ >= data_.size(); }
  std::uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
  std::uint16_t u16() {
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>(hi << 8 | u8());
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, data_.size() - pos_);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

void check_bounds(const RdpeudpConnection& c) {
  const std::size_t window = std::size_t{1} << 6;
  check(c.send_queue_len() <= 8 * window);
  check(c.retransmission_queue_len() <= window);
  if (const SendWindow* sw = c.send_window()) check(sw->len() <= window);
  if (const RecvWindow* rw = c.recv_window()) check(rw->slot_count() <= window && rw->buffered() <= window + 1);
  if (c.state() == ConnectionState::Closed) check(!c.poll_timeout());
}

std::vector<std::uint8_t> syn_ack(std::uint16_t version) {
  V1Datagram d;
  d.sn_source_ack = 0x10;
  d.receive_window_size = 64;
  d.flags = FecFlags::kAck;
  d.syn_data = SynDataPayload{0x5000, kMaxMtu, kMaxMtu};
  d.syn_data_ex = SynDataExPayload{SynDataExPayload::kVersionInfoValid, version, std::nullopt};
  std::vector<std::uint8_t> out(d.size());
  tessel::core::WriteCursor cursor{tessel::core::MutBytes(out)};
  check(d.encode(cursor).has_value());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({data, size});
  const std::uint8_t mode = in.u8();
  ConnectionConfig config;
  config.syn_data.initial_sequence_number = 0x10;
  config.cookie_hash = CookieHash{};
  auto conn = RdpeudpConnection::connect(config, 0);
  check(conn.has_value());
  std::uint64_t now = 0;
  std::vector<std::uint8_t> out(RdpeudpConnection::kMaxDatagramSize);
  if (mode & 1) {
    static constexpr std::uint16_t kVersions[] = {kUdpVersion3, kUdpVersion2, kUdpVersion1, kUdpVersion3};
    auto answer = syn_ack(kVersions[(mode >> 1) & 3]);
    check(conn->handle_datagram(answer, 0).has_value());
    check(conn->state() == ConnectionState::Established);
  }
  std::vector<std::uint8_t> datagram;
  std::vector<std::uint8_t> zeros(4000);
  while (!in.empty()) {
    switch (in.u8() % 4) {
      case 0: {
        auto bytes = in.take(in.u16() % 1401);
        datagram.assign(bytes.begin(), bytes.end());
        (void)conn->handle_datagram(datagram, now);
        break;
      }
      case 1:
        now += in.u16();
        conn->handle_timeout(now);
        break;
      case 2:
        (void)conn->send(std::span(zeros).first(in.u16() % 4001));
        break;
      default: {
        for (int i = 0; i < 1000; ++i) {
          auto t = conn->poll_transmit(now, out);
          if (!t) break;
          check(t->bytes.size() <= out.size() && t->bytes.data() == out.data());
          check(conn->state() != ConnectionState::Closed);
        }
        while (auto e = conn->poll_event()) {
          if (auto* d = std::get_if<Event::Data>(&e->value)) conn->recycle(std::move(d->bytes));
        }
        break;
      }
    }
    check_bounds(*conn);
  }
  return 0;
}
