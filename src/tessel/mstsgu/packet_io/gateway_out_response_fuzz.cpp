// The transport opening on an arbitrary answer to RDG_OUT_DATA (status line, headers, a 101 with
// bytes behind it, a 200 body with its seed), delivered in pieces whose size the first byte
// chooses (1 to 64 bytes, or 1 to 64 KiB), then every packet read until the transport ends. The second connection of a dual HTTP
// answer gets a plain 200. Nothing may crash, hang or grow without bound; packets that come out of
// a dual HTTP body are exactly as long as their header says.
// Seeds: tests/data/fuzz/gateway_out_response_fuzz
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tessel/mstsgu/http_auth/provider.hpp"
#include "tessel/mstsgu/packet_io/transport_open.hpp"

using namespace tessel::mstsgu;
namespace asio = boost::asio;

namespace {

// A connection that replays fixed bytes in pieces and takes every write. A piece behaves as a TLS
// record does: once a read has begun it, the rest of it is at hand (`read_buffered`).
class ScriptedStream final : public tessel::async::AsyncReadWrite {
 public:
  ScriptedStream(asio::any_io_executor executor, std::string bytes, std::size_t piece)
      : executor_(std::move(executor)), bytes_(std::move(bytes)), piece_(piece) {}
  asio::any_io_executor get_executor() override { return executor_; }
  void async_read_some(asio::mutable_buffer buffer, tessel::async::IoHandler handler) override {
    if (closed_ || at_ == bytes_.size()) {
      return tessel::async::post_completion(executor_, std::move(handler),
                                            tessel::async::error_code(asio::error::eof), std::size_t{0});
    }
    piece_left_ = std::min(piece_, bytes_.size() - at_);
    const std::size_t n = take(buffer);
    tessel::async::post_completion(executor_, std::move(handler), tessel::async::error_code(), n);
  }
  std::size_t read_buffered(asio::mutable_buffer buffer) override { return closed_ ? 0 : take(buffer); }
  void async_write_some(asio::const_buffer buffer, tessel::async::IoHandler handler) override {
    tessel::async::post_completion(executor_, std::move(handler), tessel::async::error_code(), buffer.size());
  }
  void close() override { closed_ = true; }

 private:
  std::size_t take(asio::mutable_buffer buffer) {
    const std::size_t n = std::min(buffer.size(), piece_left_);
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    piece_left_ -= n;
    return n;
  }

  asio::any_io_executor executor_;
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::size_t piece_left_ = 0;
  bool closed_ = false;
};

GatewayIo scripted(asio::io_context& io, std::string bytes, std::size_t piece) {
  return GatewayIo(std::make_unique<ScriptedStream>(io.get_executor(), std::move(bytes), piece));
}

asio::awaitable<void> open_and_read(asio::io_context& io, std::string answer, std::size_t piece) {
  TransportRequest request;
  request.host = "gateway.example";
  request.connection_id = "{00000000-0000-4000-8000-000000000000}";
  request.credentials = GatewayCredentials{"alice", tessel::auth::SecretString("pw"), nullptr};
  request.make_provider = [](const auto& bindings) { return make_auth_provider(ProviderSettings{bindings, {}}); };
  SecondConnectionOpener second = [&io]() -> asio::awaitable<GwResult<GatewayConnection>> {
    co_return GatewayConnection{scripted(io, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 64), std::nullopt, {}};
  };
  GatewayConnection first{scripted(io, std::move(answer), piece), std::nullopt, {}};
  auto opened = co_await open_transport_with_out_stream(std::move(first), std::move(request), std::move(second));
  if (!opened) co_return;
  for (int i = 0; i < 100000; ++i) {
    auto packet = co_await opened->io.read_packet_buf();
    if (!packet || !*packet) co_return;
    if ((*packet)->size() > kMaxPacketSize) std::abort();
    if (opened->io.kind() == PacketIo::Kind::DualHttp) {
      const auto& p = **packet;
      const std::uint32_t declared = p[4] | p[5] << 8 | p[6] << 16 | static_cast<std::uint32_t>(p[7]) << 24;
      if (declared != p.size()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Small pieces mostly; now and then large ones, so that whole frames and chunks arrive in one read.
  const std::size_t piece = data[0] < 192 ? std::size_t{data[0]} % 64 + 1 : std::size_t{data[0] - 191u} * 1024;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, open_and_read(io, std::string(reinterpret_cast<const char*>(data + 1), size - 1), piece),
                 [&](std::exception_ptr) { done = true; });
  io.run();
  if (!done) std::abort();
  return 0;
}
