// A live session against a real server for the integration tests: the connection over TLS with
// the drivers, then a small reader loop of the test's own that feeds every frame to the active
// stage, writes the response frames it asks for, sends queued input at a set time, and ends with a
// graceful shutdown. Every wait has a deadline, so a silent or stuck peer fails the test instead
// of hanging it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "live_connect.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/pdu.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/session/active_stage.hpp"

namespace tessel::live {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint16_t port = 0;
  connector::Config config;
  // Without one the certificate is not checked (the shadow server makes its own on first start).
  std::optional<std::string> trusted_certificate;
  // How long the active stage runs before the client shuts the session down.
  std::chrono::milliseconds run_for{3000};
  // Input sent once, this long after the session became active.
  std::vector<pdu::input::FastPathInputEvent> input;
  std::chrono::milliseconds input_at{1000};
  // Called (once) some time after the input left, while the session still runs.
  std::function<void()> after_input;
  std::chrono::milliseconds after_input_delay{700};
  // Static channels joined besides the connector's own.
  std::vector<std::unique_ptr<svc::SvcProcessor>> static_channels;
};

struct Outcome {
  std::optional<std::string> error;  // the first failure; the other fields show how far it got
  std::optional<connector::ConnectionResult> connection;
  std::optional<session::DecodedImage> image;
  std::size_t frames = 0;  // server frames processed by the active stage
  std::size_t frame_acknowledgements = 0;
  std::vector<std::size_t> input_pdu_sizes;  // bytes of each PDU the queued input left as
  std::optional<session::GracefulDisconnectReason> terminated;
  bool closed_by_server = false;  // the server closed the connection after the shutdown request
};

namespace detail {

inline bool is_frame_acknowledge(core::Bytes frame) {
  auto indication = core::decode<pdu::X224<pdu::SendDataRequest>>(frame);
  if (!indication) return false;
  pdu::SendDataIndication as_indication{indication->body.initiator_id, indication->body.channel_id,
                                        pdu::MaybeOwnedBytes::borrowed(indication->body.user_data.bytes())};
  auto data = pdu::decode_share_data(as_indication);
  return data && data->pdu.get<pdu::FrameAcknowledgePdu>() != nullptr;
}

// Writes the response frames of `outputs`; notes a termination. False when a write failed.
inline asio::awaitable<bool> act_on(async::Framed& framed, std::vector<session::ActiveStageOutput>& outputs,
                                    Outcome& out) {
  using Output = session::ActiveStageOutput;
  for (Output& o : outputs) {
    if (const auto* frame = o.get<Output::ResponseFrame>(); frame && !frame->bytes.empty()) {
      if (is_frame_acknowledge(frame->bytes)) ++out.frame_acknowledgements;
      auto written = co_await framed.write_all(frame->bytes);
      if (!written) {
        out.error = "writing a response frame: " + written.error().text();
        co_return false;
      }
    } else if (const auto* end = o.get<Output::Terminate>()) {
      out.terminated = end->reason;
    } else if (o.get<Output::DeactivateAll>()) {
      out.error = "the server started a deactivation-reactivation, which these tests do not drive";
      co_return false;
    }
  }
  co_return true;
}

// The next frame, or none when `until` passed first (the frame reader makes giving up safe).
inline asio::awaitable<std::optional<async::IoResult<async::FramedPdu>>> read_until(async::Framed& framed,
                                                                                    Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto next = co_await (framed.read_pdu() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (next.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(next));
}

inline asio::awaitable<void> run_active(async::Framed& framed, const Options& options, Outcome& out) {
  using session::Action;
  const connector::ConnectionResult& connection = *out.connection;
  auto image = session::DecodedImage::create(session::PixelFormat::BgrA32, connection.desktop_size.width,
                                             connection.desktop_size.height);
  if (!image) {
    out.error = text_of(image.error());
    co_return;
  }
  out.image.emplace(std::move(*image));
  connector::ConnectionResult& owned = *out.connection;
  session::ActiveStage stage = session::ActiveStageBuilder{std::move(owned.static_channels),
                                                           connection.user_channel_id,
                                                           connection.io_channel_id,
                                                           connection.message_channel_id,
                                                           connection.share_id,
                                                           connection.compression_type,
                                                           true,
                                                           false,
                                                           connection.multifragment_update_size,
                                                           connection.pointer_cache_size}
                                   .build();

  const Clock::time_point start = Clock::now();
  const Clock::time_point stop_at = start + options.run_for;
  std::optional<Clock::time_point> input_due;
  if (!options.input.empty()) input_due = start + options.input_at;
  std::optional<Clock::time_point> probe_due;

  auto process = [&](const async::FramedPdu& frame) -> asio::awaitable<bool> {
    const Action action = frame.framing == pdu::PduFraming::FastPath ? Action::FastPath : Action::X224;
    auto outputs = stage.process(*out.image, action, frame.bytes.bytes());
    if (!outputs) {
      out.error = "frame " + std::to_string(out.frames) + ": " + text_of(outputs.error());
      co_return false;
    }
    ++out.frames;
    co_return co_await act_on(framed, *outputs, out);
  };

  while (!out.terminated) {
    const Clock::time_point now = Clock::now();
    if (input_due && now >= *input_due) {
      input_due.reset();
      auto outputs = stage.process_fastpath_input(*out.image, options.input);
      if (!outputs) {
        out.error = "input: " + text_of(outputs.error());
        co_return;
      }
      for (const auto& o : *outputs)
        if (const auto* frame = o.get<session::ActiveStageOutput::ResponseFrame>())
          out.input_pdu_sizes.push_back(frame->bytes.size());
      if (!co_await act_on(framed, *outputs, out)) co_return;
      if (options.after_input) probe_due = Clock::now() + options.after_input_delay;
      continue;
    }
    if (probe_due && now >= *probe_due) {
      probe_due.reset();
      options.after_input();
      continue;
    }
    if (now >= stop_at) break;
    Clock::time_point wake = stop_at;
    if (input_due) wake = std::min(wake, *input_due);
    if (probe_due) wake = std::min(wake, *probe_due);
    auto next = co_await read_until(framed, wake);
    if (!next) continue;
    if (!*next) {
      out.error = "reading the session: " + next->error().text();
      co_return;
    }
    if (!co_await process(**next)) co_return;
  }
  if (out.terminated) {
    out.error = "the server ended the session early: " + out.terminated->description();
    co_return;
  }

  // Graceful end: the shutdown request, then the server's answer or its closing the connection.
  auto shutdown = stage.graceful_shutdown();
  if (!shutdown) {
    out.error = "shutdown request: " + text_of(shutdown.error());
    co_return;
  }
  if (!co_await act_on(framed, *shutdown, out)) co_return;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
  while (!out.terminated) {
    auto next = co_await read_until(framed, give_up);
    if (!next) {
      out.error = "the server neither answered the shutdown request nor closed the connection";
      co_return;
    }
    if (!*next) {
      out.closed_by_server = true;
      co_return;
    }
    if (!co_await process(**next)) co_return;
  }
}

inline asio::awaitable<void> connect_and_run(asio::io_context& io, Options options, Outcome& out) {
  ConnectOptions connect_options;
  connect_options.port = options.port;
  connect_options.config = options.config;
  connect_options.static_channels = std::move(options.static_channels);
  // Without a trusted certificate the certificate is not checked.
  connect_options.accept_any_certificate = !options.trusted_certificate;
  auto connected = co_await live::connect(io, std::move(connect_options));
  if (!connected) {
    out.error = text_of(connected.error());
    co_return;
  }
  out.connection.emplace(std::move(connected->result));
  co_await run_active(connected->framed, options, out);
}

}  // namespace detail

// Connects and runs the session; the whole attempt is bounded by `limit`.
inline Outcome run(Options options, std::chrono::seconds limit = std::chrono::seconds(30)) {
  if (options.trusted_certificate) ::setenv("SSL_CERT_FILE", options.trusted_certificate->c_str(), 1);
  asio::io_context io;
  Outcome out;
  auto attempt = [&]() -> asio::awaitable<connector::ConnectorResult<bool>> {
    co_await detail::connect_and_run(io, std::move(options), out);
    co_return true;
  };
  auto limited = async::testing::run(io, async::within_time_limit(attempt(), limit));
  if (!limited && !out.error) out.error = text_of(limited.error());
  return out;
}

// The client configuration of the live tests.
inline connector::Config config(std::uint16_t width, std::uint16_t height, std::uint32_t color_depth, bool remote_fx) {
  connector::Config config = async::testing::recorded_session_config(width, height);
  connector::BitmapConfig bitmap;
  bitmap.color_depth = color_depth;
  if (remote_fx) {
    auto codecs = pdu::capability_sets::client_codecs_capabilities({});
    if (codecs) bitmap.codecs = std::move(*codecs);
  }
  config.bitmap = std::move(bitmap);
  config.compression_type = pdu::CompressionType::Rdp61;
  config.enable_server_pointer = true;
  return config;
}

}  // namespace tessel::live
