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
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "live_connect.hpp"
#include "tessel/pdu/basic_output/fast_path.hpp"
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
  // Called this long after the session became active, then every 100 ms until it returns true
  // (a change of the shared display once the session showed the first).
  std::function<bool()> midway;
  std::chrono::milliseconds midway_at{1500};
  // When set, `midway` is called only once this holds for the image (the desktop is up).
  std::function<bool(const session::DecodedImage&)> midway_when;
  // When set, the session ends this long after `midway` returned true, `run_for` being only the
  // limit (a loaded machine delays the server's first frames).
  std::optional<std::chrono::milliseconds> run_after_midway;
  // When set, a session whose `midway` returned true ends as soon as this holds for the image (the
  // server has drawn the change), `run_for` being only the limit.
  std::function<bool(const session::DecodedImage&)> midway_image_done;
  // Static channels joined besides the connector's own.
  std::vector<std::unique_ptr<svc::SvcProcessor>> static_channels;
  // A new desktop size asked for through display control (joined among `static_channels`) once
  // that channel is ready; the server answers with a deactivation-reactivation.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resize_to;
  // When set, the resize also waits until this holds for the image (the desktop is up).
  std::function<bool(const session::DecodedImage&)> resize_when;
  // With a resize: the session ends this long after the reactivation instead of after `run_for`.
  std::chrono::milliseconds run_after_reactivation{1500};
  // When set, a session that went through the reactivation ends as soon as this holds for the
  // image (the server repainted it), `run_after_reactivation` being only the limit.
  std::function<bool(const session::DecodedImage&)> reactivated_image_done;
  // Records the connection when set.
  std::shared_ptr<async::Recorder> recorder;
};

struct Outcome {
  std::optional<std::string> error;  // the first failure; the other fields show how far it got
  std::optional<connector::ConnectionResult> connection;
  std::optional<session::DecodedImage> image;
  std::size_t frames = 0;  // server frames processed by the active stage
  std::size_t frame_acknowledgements = 0;
  std::vector<std::size_t> input_pdu_sizes;  // bytes of each PDU the queued input left as
  std::optional<session::GracefulDisconnectReason> terminated;
  bool closed_by_server = false;       // the server closed the connection after the shutdown request
  bool display_control_ready = false;  // display control became ready and a resize was sent
  std::size_t reactivations = 0;       // deactivation-reactivations completed
  std::size_t reactivations_after_resize = 0;
  std::optional<connector::DesktopSize> reactivated_size;  // the last one's desktop size
  std::size_t frames_after_reactivation = 0;
  std::size_t updates_during_reactivation = 0;  // fast-path updates that came during the sequences
  bool redraw_after_reactivation = false;       // the whole desktop asked for again after one
  // Fast-path updates of the active session by kind, a fragmented one counted once: what the
  // server chose to draw with.
  std::map<pdu::UpdateCode, std::size_t> fast_path_updates;
};

namespace detail {

inline void count_updates(core::Bytes frame, std::map<pdu::UpdateCode, std::size_t>& counts) {
  core::ReadCursor c(frame);
  if (!pdu::FastPathHeader::decode(c)) return;
  while (!c.is_empty()) {
    auto update = pdu::FastPathUpdatePdu::decode(c);
    if (!update) return;
    if (update->fragmentation == pdu::Fragmentation::Single || update->fragmentation == pdu::Fragmentation::First)
      ++counts[update->update_code];
  }
}

inline bool is_frame_acknowledge(core::Bytes frame) {
  auto indication = core::decode<pdu::X224<pdu::SendDataRequest>>(frame);
  if (!indication) return false;
  pdu::SendDataIndication as_indication{indication->body.initiator_id, indication->body.channel_id,
                                        pdu::MaybeOwnedBytes::borrowed(indication->body.user_data.bytes())};
  auto data = pdu::decode_share_data(as_indication);
  return data && data->pdu.get<pdu::FrameAcknowledgePdu>() != nullptr;
}

// Writes the response frames of `outputs`; notes a termination and a deactivation (which the
// caller answers). False when a write failed.
inline asio::awaitable<bool> act_on(async::Framed& framed, std::vector<session::ActiveStageOutput>& outputs,
                                    Outcome& out, bool* deactivated = nullptr) {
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
      if (deactivated == nullptr) {
        out.error = "a deactivation-reactivation outside the session loop";
        co_return false;
      }
      *deactivated = true;
    }
  }
  co_return true;
}

// Reads the session's frames with deadlines. A read given up while it waits loses nothing (the
// frame reader keeps its queue), but one whose frame came in the same turn as the deadline
// completes after the deadline has won: its frame is kept and handed out all the same, as the
// session's own loop keeps it, instead of being dropped with the lost race.
class FrameWaiter {
 public:
  explicit FrameWaiter(async::Framed& framed) : framed_(framed) {}

  // The next frame, or none when `until` passed first.
  asio::awaitable<std::optional<async::IoResult<async::FramedPdu>>> next(Clock::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    co_await (read() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return std::exchange(pending_, std::nullopt);
  }

 private:
  asio::awaitable<void> read() {
    auto pdu = co_await framed_.read_pdu();
    if (!pdu && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    pending_.emplace(std::move(pdu));
  }

  async::Framed& framed_;
  std::optional<async::IoResult<async::FramedPdu>> pending_;
};

// Runs the activation again after the server's Deactivate All, as a session does: capabilities,
// finalization, then the active stage and the image at the new desktop size. Frames of the running
// session that arrive meanwhile go to the active stage, drawing into the old image before the
// server's Demand Active and into the new one after it.
inline asio::awaitable<bool> reactivate(async::Framed& framed, const connector::ConnectionActivationFactory& factory,
                                        session::ActiveStage& stage, Outcome& out) {
  connector::ConnectionActivationSequence sequence = factory.create();
  sequence.set_share_data_decompressor(stage.share_data_decompressor());
  core::WriteBuf buffer;
  std::size_t updates = 0;
  std::size_t updates_on_old_image = 0;
  std::optional<session::DecodedImage> next_image;
  auto write = [&](core::Bytes bytes) -> asio::awaitable<bool> {
    if (bytes.empty()) co_return true;
    auto sent = co_await framed.write_all(bytes);
    if (!sent) out.error = "reactivation: " + sent.error().text();
    co_return sent.has_value();
  };
  while (!sequence.state().is_terminal()) {
    buffer.clear();
    auto read = co_await async::reactivation_step_read(framed, sequence, buffer);
    if (!read) {
      out.error = "reactivation: " + text_of(read.error());
      co_return false;
    }
    if (const auto* frame = std::get_if<async::FramedPdu>(&*read)) {
      const auto action =
          frame->framing == pdu::PduFraming::FastPath ? session::Action::FastPath : session::Action::X224;
      session::DecodedImage* target = &*out.image;
      if (const auto* announced =
              sequence.activation_state().get<connector::connection_activation_state::ConnectionFinalization>()) {
        if (!next_image) {
          auto image = session::DecodedImage::create(session::PixelFormat::BgrA32, announced->desktop_size.width,
                                                     announced->desktop_size.height);
          if (!image) {
            out.error = text_of(image.error());
            co_return false;
          }
          next_image.emplace(std::move(*image));
        }
        target = &*next_image;
      } else if (action == session::Action::FastPath) {
        ++updates_on_old_image;
      }
      if (action == session::Action::FastPath) ++updates;
      auto outputs = stage.process(*target, action, frame->bytes.bytes());
      if (!outputs) {
        out.error = "reactivation, session frame: " + text_of(outputs.error());
        co_return false;
      }
      for (const auto& o : *outputs)
        if (const auto* response = o.get<session::ActiveStageOutput::ResponseFrame>())
          if (!co_await write(response->bytes)) co_return false;
      continue;
    }
    if (!co_await write(buffer.filled())) co_return false;
  }
  const auto* done = sequence.activation_state().get<connector::connection_activation_state::Finalized>();
  if (!next_image) {
    auto image = session::DecodedImage::create(session::PixelFormat::BgrA32, done->desktop_size.width,
                                               done->desktop_size.height);
    if (!image) {
      out.error = text_of(image.error());
      co_return false;
    }
    next_image.emplace(std::move(*image));
  }
  out.image.emplace(std::move(*next_image));
  if (!stage.reactivate(sequence.io_channel_id(), sequence.user_channel_id(), done->share_id,
                        done->enable_server_pointer, done->pointer_software_rendering,
                        done->static_channel_chunk_size)) {
    out.error = "reactivation: invalid static channel chunk size";
    co_return false;
  }
  // Updates the server sent before its Demand Active were drawn on the image that has just gone:
  // ask for the whole desktop again.
  if (updates_on_old_image > 0) {
    out.redraw_after_reactivation = true;
    auto redraw =
        stage.request_full_redraw(done->desktop_size.width, done->desktop_size.height,
                                  out.connection->refresh_rect_support, out.connection->suppress_output_support);
    if (!redraw) {
      out.error = "reactivation, redraw request: " + text_of(redraw.error());
      co_return false;
    }
    for (const auto& request : *redraw)
      if (!co_await write(request)) co_return false;
  }
  out.updates_during_reactivation += updates;
  ++out.reactivations;
  if (out.display_control_ready) ++out.reactivations_after_resize;
  out.reactivated_size = done->desktop_size;
  out.frames_after_reactivation = 0;
  co_return true;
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

  const connector::ConnectionActivationFactory activation = connection.activation_factory;
  const Clock::time_point start = Clock::now();
  Clock::time_point stop_at = start + options.run_for;
  bool resize_pending = options.resize_to.has_value();
  std::optional<Clock::time_point> input_due;
  if (!options.input.empty()) input_due = start + options.input_at;
  std::optional<Clock::time_point> probe_due;
  std::optional<Clock::time_point> midway_due;
  if (options.midway) midway_due = start + options.midway_at;
  bool midway_done = false;
  FrameWaiter frames(framed);

  auto process = [&](const async::FramedPdu& frame) -> asio::awaitable<bool> {
    const Action action = frame.framing == pdu::PduFraming::FastPath ? Action::FastPath : Action::X224;
    if (action == Action::FastPath) count_updates(frame.bytes.bytes(), out.fast_path_updates);
    auto outputs = stage.process(*out.image, action, frame.bytes.bytes());
    if (!outputs) {
      out.error = "frame " + std::to_string(out.frames) + ": " + text_of(outputs.error());
      co_return false;
    }
    ++out.frames;
    ++out.frames_after_reactivation;
    bool deactivated = false;
    if (!co_await act_on(framed, *outputs, out, &deactivated)) co_return false;
    if (!deactivated) co_return true;
    if (!co_await reactivate(framed, activation, stage, out)) co_return false;
    if (out.display_control_ready) stop_at = Clock::now() + options.run_after_reactivation;
    co_return true;
  };

  // The layout goes out once display control is ready.
  auto send_resize = [&]() -> asio::awaitable<bool> {
    if (!resize_pending || stage.display_control_ready() != session::DisplayControlReadiness::Ready) co_return true;
    if (options.resize_when && !options.resize_when(*out.image)) co_return true;
    resize_pending = false;
    out.display_control_ready = true;
    auto batch = stage.prepare_resize(options.resize_to->first, options.resize_to->second, std::nullopt, std::nullopt);
    if (!batch || !*batch) {
      out.error = batch ? std::string("display control sent no layout") : "resize: " + text_of(batch.error());
      co_return false;
    }
    auto bytes = stage.encode_dvc_messages(std::move((*batch)->messages));
    if (!bytes) {
      out.error = "resize: " + text_of(bytes.error());
      co_return false;
    }
    auto sent = co_await framed.write_all(*bytes);
    if (!sent) {
      out.error = "resize: " + sent.error().text();
      co_return false;
    }
    co_return true;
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
    if (midway_due && now >= *midway_due) {
      midway_due.reset();
      if ((options.midway_when && !options.midway_when(*out.image)) || !options.midway()) {
        midway_due = now + std::chrono::milliseconds(100);
      } else {
        midway_done = true;
        if (options.run_after_midway) stop_at = std::min(stop_at, now + *options.run_after_midway);
      }
      continue;
    }
    if (now >= stop_at) break;
    Clock::time_point wake = stop_at;
    if (input_due) wake = std::min(wake, *input_due);
    if (probe_due) wake = std::min(wake, *probe_due);
    if (midway_due) wake = std::min(wake, *midway_due);
    auto next = co_await frames.next(wake);
    if (!next) continue;
    if (!*next) {
      out.error = "reading the session: " + next->error().text();
      co_return;
    }
    if (!co_await process(**next)) co_return;
    if (midway_done && options.midway_image_done && options.midway_image_done(*out.image)) break;
    if (out.reactivations_after_resize > 0 && options.reactivated_image_done &&
        options.reactivated_image_done(*out.image))
      break;
    if (!co_await send_resize()) co_return;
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
    auto next = co_await frames.next(give_up);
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
  connect_options.recorder = options.recorder;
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
