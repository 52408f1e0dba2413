// The session runner's hot paths.
//
// Packing: a 1080p desktop image packed into the pixels a host receives, through the vector path
// and the scalar reference, in megapixels per second and as a fraction of a memcpy of the same
// output timed in the same run. The frame's buffer is reused, as the active session reuses a frame
// the host did not take.
//
// Input latency: an active session runs against a fake server that streams bitmap updates; each
// iteration sends one key press through the input sender and waits until the server has read the
// fast-path input PDU. Reports p50 and p99 in microseconds, with the host taking a frame after every
// update and at 60 Hz. A frame the host has not taken is brought up to date by packing only what
// changed; a taken one needs a whole new frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tessel/async/frame_reader.hpp"
#include "tessel/client/desktop_update.hpp"
#include "tessel/client/rdp_client.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"

namespace {

using namespace tessel;
using Clock = std::chrono::steady_clock;

session::DecodedImage noisy_image(std::uint16_t width, std::uint16_t height) {
  auto image = session::DecodedImage::create(graphics::PixelFormat::RgbA32, width, height).value();
  // Paint through the public bitmap path: one row at a time of pseudo-random RGBA.
  std::vector<std::uint8_t> row(std::size_t{width} * 4);
  std::uint32_t seed = 1;
  for (std::uint16_t y = 0; y < height; ++y) {
    for (auto& b : row) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
    (void)image.apply_rgba32(row, pdu::InclusiveRectangle{{0, y, static_cast<std::uint16_t>(width - 1), y}}, false);
  }
  return image;
}

// Bytes per second of a memcpy of `bytes`, measured now.
double memcpy_rate(std::size_t bytes) {
  std::vector<std::uint8_t> a(bytes, 1), b(bytes);
  const auto start = Clock::now();
  int rounds = 0;
  while (Clock::now() - start < std::chrono::milliseconds(200)) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
    ++rounds;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(bytes) * rounds / seconds;
}

void report_packing(benchmark::State& state, std::size_t pixels) {
  const double memcpy_bytes_per_second = memcpy_rate(pixels * 4);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels * 4));
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * pixels) / 1e6, benchmark::Counter::kIsRate);
  state.counters["memcpy_MB/s"] = memcpy_bytes_per_second / 1e6;
  // Output bytes per second over memcpy's bytes per second (the rate divides by the run's time).
  state.counters["of_memcpy"] = benchmark::Counter(
      static_cast<double>(state.iterations() * pixels * 4) / memcpy_bytes_per_second, benchmark::Counter::kIsRate);
}

void BM_PackDesktopUpdate1080p(benchmark::State& state) {
  const auto image = noisy_image(1920, 1080);
  const pdu::InclusiveRectangle whole{{0, 0, 1919, 1079}};
  client::PixelBuffer pixels;
  for (auto _ : state) {
    auto packed = client::pack_desktop_update_into(image, 1920, 1080, whole, pixels);
    benchmark::DoNotOptimize(packed);
    benchmark::DoNotOptimize(pixels.data());
  }
  report_packing(state, 1920u * 1080u);
}
BENCHMARK(BM_PackDesktopUpdate1080p)->Unit(benchmark::kMillisecond);

void BM_PackPixelsScalar1080p(benchmark::State& state) {
  const auto image = noisy_image(1920, 1080);
  std::vector<std::uint32_t> pixels(1920u * 1080u);
  for (auto _ : state) {
    client::pack_pixels_scalar(image.data().data(), pixels.data(), pixels.size());
    benchmark::DoNotOptimize(pixels.data());
  }
  report_packing(state, 1920u * 1080u);
}
BENCHMARK(BM_PackPixelsScalar1080p)->Unit(benchmark::kMillisecond);

// ---- input latency ----

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

void put_u16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// A slow-path bitmap update of a 64 × 64 tile at (x, y), inside a Send Data Indication.
std::vector<std::uint8_t> bitmap_frame(std::uint16_t x, std::uint16_t y) {
  std::vector<std::uint8_t> bitmap{1, 0, 1, 0};
  for (std::uint16_t v :
       {x, y, static_cast<std::uint16_t>(x + 63), static_cast<std::uint16_t>(y + 63), std::uint16_t{64},
        std::uint16_t{64}, std::uint16_t{32}, std::uint16_t{0}, std::uint16_t{64 * 64 * 4}}) {
    put_u16(bitmap, v);
  }
  bitmap.resize(bitmap.size() + 64 * 64 * 4, 0x5A);
  std::vector<std::uint8_t> share;
  put_u16(share, static_cast<std::uint16_t>(18 + bitmap.size()));
  put_u16(share, 0x17);
  put_u16(share, 1002);
  for (std::uint8_t b : {0x00, 0x00, 0x01, 0x00}) share.push_back(b);  // share id 0x10000
  share.push_back(0);
  share.push_back(1);
  put_u16(share, static_cast<std::uint16_t>(18 + bitmap.size()));
  share.push_back(2);  // update
  share.push_back(0);
  put_u16(share, 0);
  share.insert(share.end(), bitmap.begin(), bitmap.end());
  pdu::X224<pdu::SendDataIndication> frame{pdu::SendDataIndication{1002, 1003, pdu::MaybeOwnedBytes::owned(share)}};
  return core::encode_vec(frame).value();
}

void BM_InputLatencyWhileFramesStream(benchmark::State& state) {
  asio::io_context io;
  Socket client_socket(io), server_socket(io);
  asio::local::connect_pair(client_socket, server_socket);
  const int server_fd = server_socket.native_handle();

  auto [output_sender, output_receiver] = client::output_channel(64);
  auto [input, receivers] = client::RdpInputSender::channel_with_close_signal(128);
  std::optional<pdu::ServerAutoReconnect> cookie;
  std::uint32_t attempt = 0;

  client::EstablishedConnection connection{
      .result = {},
      .framed = async::Framed(async::start_frame_reader(
          async::AnyStream(std::make_unique<async::StreamModel<Socket>>(std::move(client_socket))))),
      .udp = {},
  };
  connection.result.io_channel_id = 1003;
  connection.result.user_channel_id = 1007;
  connection.result.share_id = 0x10000;
  connection.result.desktop_size = {1920, 1080};
  client::ActiveSessionInputs inputs{
      .remote_app_launch = std::nullopt,
      .output = output_sender,
      .region_updates = false,
      .input = receivers.bounded,
      .clipboard_input = receivers.clipboard,
      .close = receivers.close,
      .graceful_close = receivers.graceful_close,
      .resize_reconnect_allowed = true,
      .min_input_send_interval = std::nullopt,
      .idle_keepalive = std::nullopt,
      .auto_reconnect_cookie = cookie,
      .reconnect_attempt = attempt,
      .clock = *client::system_session_clock(),
  };
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { (void)co_await client::active_session(std::move(connection), inputs); },
      asio::detached);
  std::thread session([&io] { io.run(); });

  // The server streams updates until told to stop, and counts the bytes it reads: the session
  // writes nothing but the four-byte input PDUs here.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> inputs_read{0};
  std::thread writer([&] {
    const auto frame = bitmap_frame(0, 0);
    const auto take_every = std::chrono::milliseconds(state.range(0));
    auto last_take = Clock::now();
    while (!stop.load()) {
      if (::write(server_fd, frame.data(), frame.size()) < 0) break;
      // The host takes frames at its own pace; the session keeps only the newest.
      if (Clock::now() - last_take >= take_every) {
        (void)output_receiver.slot(0).try_take();
        last_take = Clock::now();
      }
    }
  });
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop.load()) {
      const ssize_t n = ::read(server_fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      inputs_read.fetch_add(static_cast<std::uint64_t>(n));
    }
  });

  std::vector<double> samples;
  pdu::input::FastPathInputEvent key{pdu::input::FastPathInputEvent::KeyboardEvent{{}, 0x1E}};
  for (auto _ : state) {
    const std::uint64_t before = inputs_read.load();
    const auto start = Clock::now();
    client::FastPathEvents events;
    events.push_back(key);
    (void)input.try_send(client::RdpInputEvent{client::RdpInputEvent::FastPath{std::move(events)}});
    while (inputs_read.load() < before + 4 && Clock::now() - start < std::chrono::seconds(1)) std::this_thread::yield();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  stop = true;
  input.request_close();
  ::shutdown(server_fd, SHUT_RDWR);
  writer.join();
  reader.join();
  session.join();

  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  // Beside them, one memcpy of a 1080p frame's bytes, timed now.
  const std::size_t frame_bytes = std::size_t{1920} * 1080 * 4;
  state.counters["frame_memcpy_us"] = 1e6 * static_cast<double>(frame_bytes) / memcpy_rate(frame_bytes);
}
// Argument: how often the host takes a frame, in milliseconds; 0 takes one after every update the
// server writes, 16 is a host drawing at 60 Hz.
BENCHMARK(BM_InputLatencyWhileFramesStream)
    ->Arg(0)
    ->Arg(16)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000)
    ->UseRealTime();

}  // namespace
