// The tunnel task's handling of the gateway's packets, through an in-memory transport: after a
// well-formed connect sequence, arbitrary packets arrive (each input is a series of a 16-bit
// length and that many bytes) while the stream reads until its end and writes a little. Whatever
// arrives, the stream ends (the transport's end is reached), reads return no more than the Data
// packets carried, and the task leaves no coroutine or transport behind.
// Seeds: tests/data/fuzz/gateway_tunnel_task_fuzz
#include <boost/asio.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tessel/logging/logging.hpp"
#include "tessel/mstsgu/gw_client.hpp"
#include "tessel/mstsgu/testing/fake_packet_io.hpp"
#include "tessel/mstsgu/testing/packet_bytes.hpp"

namespace asio = boost::asio;
using namespace tessel::mstsgu;

namespace {

asio::awaitable<void> serve_sequence(std::shared_ptr<testing::FakeLink> link) {
  co_await link->take();
  link->put(testing::packet(2, testing::handshake_resp()));
  co_await link->take();
  link->put(testing::packet(5, testing::tunnel_resp()));
  co_await link->take();
  link->put(testing::packet(7, testing::tunnel_auth_resp()));
  co_await link->take();
  link->put(testing::packet(9, testing::channel_resp()));
}

struct Run {
  asio::io_context& io;
  std::shared_ptr<testing::FakeLink> link;
  std::vector<std::vector<std::uint8_t>> packets;
  int opened = 0;
  std::size_t read_total = 0;
  bool finished = false;

  asio::awaitable<GwResult<OpenedTransport>> open() {
    if (opened++ == 0) co_return OpenedTransport{testing::fake_packet_io(link, io.get_executor()), false, {}};
    // Reauthentication: a gateway that has already gone.
    auto gone = std::make_shared<testing::FakeLink>(io.get_executor());
    gone->end_stream();
    co_return OpenedTransport{testing::fake_packet_io(gone, io.get_executor()), false, {}};
  }

  asio::awaitable<void> client() {
    GwConnectTarget target;
    target.server = "rdp.example";
    auto connected = co_await GwClient::connect_ws_with_reauth(
        std::move(target), "fuzz", 3389, {}, [this] { return open(); },
        TunnelTimes{std::chrono::hours(1), std::chrono::milliseconds(10)});
    if (!connected) std::abort();
    GwClient stream = std::move(connected->client);
    for (auto& packet : packets) link->put(std::move(packet));
    link->end_stream();
    std::vector<char> buffer(700);
    for (int i = 0;; ++i) {
      if (i % 3 == 0) {
        co_await stream.async_write_some(asio::buffer(buffer.data(), 10), asio::as_tuple(asio::use_awaitable));
      }
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      read_total += n;
      if (ec == GwStreamErrc::tunnel_closed) break;
      if (ec && ec != GwStreamErrc::tunnel_failed) std::abort();
    }
    finished = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    tessel::logging::module_logger("tessel_mstsgu")->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;

  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t carried_bound = 0;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t n = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
    packets.emplace_back(data + at + 2, data + at + 2 + n);
    carried_bound += n;
    at += 2 + n;
  }

  asio::io_context io;
  Run run{io, std::make_shared<testing::FakeLink>(io.get_executor()), std::move(packets)};
  asio::co_spawn(io, serve_sequence(run.link), asio::detached);
  asio::co_spawn(io, run.client(), asio::detached);
  io.run();
  if (!run.finished || run.read_total > carried_bound || run.link->alive) std::abort();
  return 0;
}
