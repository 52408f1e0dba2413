/*
 * Assembles the connector for one connection attempt. `build_connector` fills the dynamic-channel
 * host first and moves it into the connector as its first static channel, then adds the other
 * static channels one by one. The helpers that make a channel answer a null pointer when the
 * configuration wants none; only device redirection can fail, and that ends the build. What the
 * channels produce on their own comes back through callbacks that hold an input sender and post to
 * the session's queue without waiting. The one state that outlives a build is the process-wide
 * verdict on whether OpenH264 can make a decoder.
 */
#include "tessel/client/connector_builder.hpp"

#include <spdlog/spdlog.h>

#include "tessel/async/io_error.hpp"
#include "tessel/client/rail.hpp"
#include "tessel/displaycontrol/client.hpp"
#include "tessel/dvc/client.hpp"
#include "tessel/dvc_pipe_proxy/proxy.hpp"
#include "tessel/echo/echo.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/egfx/openh264.hpp"
#include "tessel/pdu/gcc/cluster_data.hpp"
#include "tessel/rdpdr/rdpdr.hpp"
#include "tessel/rdpei/client.hpp"
#include "tessel/rdpel/client.hpp"
#include "tessel/rdpsnd/client.hpp"
#include "tessel/rdpsnd_native/audio_channels.hpp"
#include "tessel/rdpsnd_native/playback.hpp"

namespace tessel::client {

// The richer set comes first: version 8.1 carries 0x10 | 0x2 = 0x12, version 8 carries 0x2 alone.
std::vector<egfx::CapabilitySet> EgfxHandler::capabilities() const {
  return {egfx::CapabilitySet{egfx::CapabilitySetV8_1{kAvc420Enabled | kSmallCache}},
          egfx::CapabilitySet{egfx::CapabilitySetV8{kSmallCache}}};
}

namespace {

// The pipeline's handler in a session: the capability sets and nothing else.
class PipelineHandler final : public egfx::GraphicsPipelineHandler {
 public:
  std::vector<egfx::CapabilitySet> capabilities() override { return EgfxHandler{}.capabilities(); }
};

class OpenH264DecoderSource final : public H264DecoderSource {
 public:
  std::expected<std::unique_ptr<egfx::H264Decoder>, egfx::DecoderError> make_h264_decoder() override {
    // Found before AVC is offered: the deferred decoder makes its own only once the server has
    // confirmed AVC, too late to take the offer back. A library that cannot make one now will not
    // later either, so once per process is enough.
    static const std::expected<void, egfx::DecoderError> usable = []() -> std::expected<void, egfx::DecoderError> {
      // The probe decoder is freed when the lambda returns and only the verdict stays. The
      // language runs the initialiser of a function-local static once, even when two connections
      // are built on different threads at the same time.
      auto probe = egfx::OpenH264Decoder::create();
      if (!probe) return std::unexpected(std::move(probe).error());
      return {};
    }();
    // The stored error is copied out rather than moved, so a later connection gets the same
    // reason.
    if (!usable) return std::unexpected(usable.error());
    return std::make_unique<egfx::DeferredOpenH264Decoder>();
  }
};

// The session's pipeline with the source's decoder, or without one (and so without AVC).
std::unique_ptr<session::GraphicsPipelineClient> make_session_graphics_pipeline(H264DecoderSource& source,
                                                                                const connector::DesktopSize& desktop) {
  auto h264 = source.make_h264_decoder();
  if (!h264)
    spdlog::warn("H.264 decoder unavailable, advertising non-AVC codecs only (error={})", h264.error().to_string());
  // A null decoder is a valid argument here: it tells the pipeline to leave AVC out. A decoder
  // failure therefore costs a codec, not the connection.
  return make_graphics_pipeline(h264 ? std::move(*h264) : nullptr, std::pair{desktop.width, desktop.height});
}

}  // namespace

H264DecoderSource& openh264_decoder_source() {
  // Made on first use and kept until the process ends, so the reference stays good as the default
  // argument of `build_connector`.
  static OpenH264DecoderSource source;
  return source;
}

// Registered under the session's interface type, the one the active stage looks the pipeline up by.
std::unique_ptr<session::GraphicsPipelineClient> make_graphics_pipeline(
    std::unique_ptr<egfx::H264Decoder> h264, std::optional<std::pair<std::uint16_t, std::uint16_t>> desktop) {
  return std::make_unique<egfx::GraphicsPipelineClient>(std::make_unique<PipelineHandler>(), std::move(h264), desktop);
}

std::unique_ptr<cliprdr::Cliprdr> make_cliprdr_channel(CliprdrBackendFactory& factory) {
  using std::chrono::seconds;
  // The three durations are told apart by position alone: idle lock, total lock, then requests and
  // file lists.
  return cliprdr::Cliprdr::with_all_config(factory.build_cliprdr_backend(), seconds(60), seconds(7200), seconds(60));
}

connector::ConnectorResult<std::unique_ptr<rdpdr::Rdpdr>> make_rdpdr_channel(const Config& config,
                                                                             RdpdrBackendFactory* factory,
                                                                             bool drive_redirection_allowed) {
  const std::string& computer_name = config.connector.client_name;
  // Success with a null pointer means "switched off", which callers must tell apart from an error.
  // The factory is not asked in this case.
  if (!config.rdpdr) return std::unique_ptr<rdpdr::Rdpdr>();
  if (factory) {
    auto product = factory->build_rdpdr_backend();
    if (!product)
      return std::unexpected(connector::ConnectorErrorExt::custom("build RDPDR backend", std::move(product).error()));
    // Printer and flag are copied out now because `into_parts` below consumes the product.
    const std::optional<rdpdr::RdpdrPrinter> printer = product->printer;
    const bool dynamic_drives = product->dynamic_drives && drive_redirection_allowed;
    const bool smartcard = config.smartcard;
    auto [backend, drives] = std::move(*product).into_parts();
    // Cleared before the id check, so a drive that will not be announced cannot clash: drive 6 and
    // printer 6 pass when drives are not allowed.
    if (!drive_redirection_allowed) drives.clear();
    if (printer) {
      const bool clashes = std::any_of(drives.begin(), drives.end(),
                                       [&](const rdpdr::RdpdrDrive& d) { return d.device_id == printer->device_id; });
      // Ids must be unique within the channel. The smart card takes id 0 further down, so printer
      // 0 is refused with the smart card on and accepted with it off.
      if (clashes || (smartcard && printer->device_id == 0))
        return std::unexpected(connector::ConnectorErrorExt::custom(
            "build RDPDR channel",
            async::IoError(async::IoErrorKind::InvalidInput, "RDPDR printer device ID is already configured")));
    }
    if (printer || !drives.empty() || smartcard || dynamic_drives) {
      auto channel = std::make_unique<rdpdr::Rdpdr>(std::move(backend), computer_name);
      // With dynamic drives the list may be empty; the call is still needed so that the channel
      // announces its drive capability. The order drives, printer, smart card is also the order of
      // the announced capabilities and devices.
      if (!drives.empty() || dynamic_drives) channel->with_drives(drives);
      if (printer)
        channel->with_printer_driver_and_network(printer->device_id, printer->printer_name, printer->driver_name,
                                                 printer->network);
      if (smartcard) channel->with_smartcard(0);
      return channel;
    }
  }
  // Reached without a factory, even when the smart card is on, or when the product had nothing to
  // announce; that product's own back end has been released by then.
  return std::make_unique<rdpdr::Rdpdr>(std::make_unique<rdpdr::NoopRdpdrBackend>(), computer_name);
}

connector::Config connector_config_for(const Config& config, bool offer_udp_multitransport) {
  connector::Config c = config.connector;
  // Playback needs both switches, while capture on the next line simply overrides the connector's
  // own value.
  c.enable_audio_playback = config.audio_playback && config.connector.enable_audio_playback;
  c.enable_audio_capture = config.audio_capture;
  c.multitransport_flags = offer_udp_multitransport ? std::optional(pdu::MultiTransportFlags::TRANSPORT_TYPE_UDP_FECR |
                                                                    pdu::MultiTransportFlags::SOFT_SYNC_TCP_TO_UDP)
                                                    : std::nullopt;
  return c;
}

dvc_pipe_proxy::WriteCallback pipe_proxy_write_callback(RdpInputSender input) {
  return [input = std::move(input)](std::uint32_t channel_id,
                                    std::vector<svc::SvcMessage> messages) -> pdu::PduResult<void> {
    // The batch is moved into the event before the queue accepts or refuses it, so after a failure
    // the caller has nothing left to retry with.
    if (!input.try_send(RdpInputEvent{RdpInputEvent::DvcMessages{channel_id, std::move(messages)}}))
      return std::unexpected(pdu::pdu_other_err("DvcNamedPipeProxy", "send DVC messages to the event loop"));
    return {};
  };
}

rdpeai::RdpeaiSender audio_input_sender(RdpInputSender input) {
  return [input = std::move(input)](std::uint32_t channel_id,
                                    std::vector<svc::SvcMessage> messages) -> pdu::PduResult<void> {
    // The same event type as for the pipe proxies: the event loop can tell the sources apart only
    // by channel id.
    if (!input.try_send(RdpInputEvent{RdpInputEvent::DvcMessages{channel_id, std::move(messages)}}))
      return std::unexpected(
          pdu::pdu_other_err("tessel::client::audio_input_sender", "send AUDIO_INPUT messages to the event loop"));
    return {};
  };
}

std::unique_ptr<rdpsnd::Rdpsnd> make_rdpsnd_channel(const Config& config, bool enable_audio_playback, bool has_rdpdr) {
  // The number is taken over by value, so the configuration's numbering has to match
  // `QualityMode`.
  const auto quality = static_cast<rdpsnd::QualityMode>(config.audio_quality_mode);
  if (enable_audio_playback) return std::make_unique<rdpsnd::Rdpsnd>(rdpsnd_native::RdpsndBackend::create(), quality);
  // Windows servers redirect devices only when the audio output channel is joined as well; this
  // one offers no format, so nothing is ever played.
  if (has_rdpdr) return std::make_unique<rdpsnd::Rdpsnd>(std::make_unique<rdpsnd::NoopRdpsndBackend>(), quality);
  return nullptr;
}

// The order of steps matters twice: processors that replace a built-in dynamic channel must be
// attached after it, and values needed from the settings must be read before the connector takes
// them over.
connector::ConnectorResult<connector::ClientConnector> build_connector(
    const Config& config, connector::SocketAddress client_addr, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory, bool drive_redirection_allowed,
    bool offer_udp_multitransport, const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie,
    H264DecoderSource& h264) {
  // Display control answers nothing to capabilities; touch offers version 2.0 with ten contacts.
  // The host keeps one processor per channel name, so a pipe proxy or an extension named like a
  // built-in channel takes its place.
  auto drdynvc = std::make_unique<dvc::DrdynvcClient>();
  drdynvc->attach_dynamic_channel(std::make_unique<displaycontrol::DisplayControlClient>());
  drdynvc->attach_dynamic_channel(std::make_unique<echo::EchoClient>());
  drdynvc->attach_dynamic_channel(std::make_unique<rdpei::RdpeiClient>());
  drdynvc->attach_dynamic_channel(make_session_graphics_pipeline(h264, config.connector.desktop_size));
  if (config.location) drdynvc->attach_dynamic_channel(std::make_unique<rdpel::LocationClient>());
  for (const auto& proxy : config.dvc_pipe_proxies) {
    spdlog::trace("Creating DVC pipe proxy channel_name={} pipe_name={}", proxy.channel_name, proxy.pipe_name);
    drdynvc->attach_dynamic_channel(std::make_unique<dvc_pipe_proxy::DvcNamedPipeProxy>(
        proxy.channel_name, proxy.pipe_name, pipe_proxy_write_callback(input)));
  }
  for (const auto& extension : config.extensions.dynamic_channels) (*extension)(*drdynvc, config.properties);
  // This follows the configuration's switch, not the combined one used for the static channel.
  // With `config.audio_playback` on and the connector's switch off, the dynamic listener is still
  // offered while "rdpsnd" is not played.
  if (config.audio_playback) drdynvc->attach_listener(std::make_unique<rdpsnd_native::RdpsndDvcListener>());
  if (config.audio_capture)
    drdynvc->attach_listener(std::make_unique<rdpsnd_native::RdpeaiListener>(audio_input_sender(input)));

  // The playback flag and the sizes for rail are read here because `connector_config` is moved
  // into the connector below.
  auto connector_config = connector_config_for(config, offer_udp_multitransport);
  const bool enable_audio_playback = connector_config.enable_audio_playback;
  std::unique_ptr<RailClient> rail;
  if (connector_config.remote_application_mode) {
    rail = std::make_unique<RailClient>(connector_config.client_build, connector_config.desktop_size.width,
                                        connector_config.desktop_size.height, config.rail_client_status_flags);
  }

  connector::ClientConnector connector(std::move(connector_config), client_addr);
  connector.attach_static_channel(std::move(drdynvc));
  // `with_load_balance_info` works on an rvalue, so the connector is moved through it and assigned
  // back.
  if (config.load_balance_info) connector = std::move(connector).with_load_balance_info(*config.load_balance_info);
  if (config.administrative_session) {
    pdu::ClientClusterData cluster;
    cluster.flags =
        pdu::RedirectionFlags::REDIRECTION_SUPPORTED | pdu::RedirectionFlags::REDIRECTED_SESSION_FIELD_VALID;
    cluster.redirection_version = pdu::RedirectionVersion::V6;
    // Id 0 counts as a real request only because the field-valid flag is set above; without the
    // flag the number would carry no meaning.
    cluster.redirected_session_id = 0;
    connector.set_cluster_data(cluster);
  }
  // Rail was built earlier but is attached only now, to keep its place behind drdynvc.
  if (rail) connector.attach_static_channel(std::move(rail));
  // Made before the audio channel, which needs to know whether redirection exists, yet attached
  // after it.
  auto rdpdr = make_rdpdr_channel(config, rdpdr_factory, drive_redirection_allowed);
  if (!rdpdr) return std::unexpected(std::move(rdpdr).error());
  if (auto rdpsnd = make_rdpsnd_channel(config, enable_audio_playback, *rdpdr != nullptr))
    connector.attach_static_channel(std::move(rdpsnd));
  // Two levels are checked: the error was handled above, and a null pointer here means redirection
  // is off.
  if (*rdpdr) connector.attach_static_channel(std::move(*rdpdr));
  if (cliprdr_factory) connector.attach_static_channel(make_cliprdr_channel(*cliprdr_factory));
  // Extensions run last among the channels, so each sees the built-in ones already in the
  // connector.
  for (const auto& extension : config.extensions.static_channels) (*extension)(connector, config.properties);
  if (auto_reconnect_cookie) connector.set_auto_reconnect_cookie(*auto_reconnect_cookie);
  return connector;
}

}  // namespace tessel::client
