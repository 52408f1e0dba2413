// Building the connector of one connection attempt from the client configuration: the connector
// settings, the static channels and, inside the dynamic-channel host, every dynamic channel the
// session may use, and the optional extras (load-balance information, cluster data for an
// administrative session, a saved auto-reconnect cookie). No I/O.
//
// Static channels are attached in the order drdynvc, rail (remote applications only), rdpsnd, rdpdr,
// cliprdr (with a clipboard back-end factory), extensions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "tessel/client/config.hpp"
#include "tessel/client/input_channel.hpp"
#include "tessel/cliprdr/backend.hpp"
#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/connector/connection.hpp"
#include "tessel/dvc_pipe_proxy/proxy.hpp"
#include "tessel/egfx/h264.hpp"
#include "tessel/egfx/pdu/cmd.hpp"
#include "tessel/pdu/rdp/session_info.hpp"
#include "tessel/rdpdr/backend.hpp"
#include "tessel/rdpeai/client.hpp"

namespace tessel::session {
class GraphicsPipelineClient;
}
namespace tessel::rdpsnd {
class Rdpsnd;
}

namespace tessel::client {

// Makes the clipboard back end of a connection; called at most once per build.
using cliprdr::CliprdrBackend;
using cliprdr::CliprdrBackendFactory;

// Makes the device-redirection back end with its drives, printer and dynamic-drive flag; called
// at most once per build.
using rdpdr::RdpdrBackendFactory;
using rdpdr::RdpdrBackendProduct;

// The graphics pipeline's capability sets: 8.1 with AVC420 and a small cache, then 8 with a small
// cache. Version 10.7 is not offered: it would promise AVC444, which is handed on undrawn.
class EgfxHandler {
 public:
  static constexpr std::uint32_t kSmallCache = 0x2;
  static constexpr std::uint32_t kAvc420Enabled = 0x10;

  // Freshly built on every call.
  std::vector<egfx::CapabilitySet> capabilities() const;
};

// The session's graphics pipeline channel, offering `EgfxHandler`'s sets. Without `h264` the
// channel advertises only the sets that need no AVC. `desktop`: the size the session asks for.
std::unique_ptr<session::GraphicsPipelineClient> make_graphics_pipeline(
    std::unique_ptr<egfx::H264Decoder> h264, std::optional<std::pair<std::uint16_t, std::uint16_t>> desktop = {});

// Where a connection's graphics pipeline gets its H.264 decoder. Asked once per build, before the
// pipeline is made, so that a decoder that cannot be made is known before AVC is advertised.
class H264DecoderSource {
 public:
  virtual ~H264DecoderSource() = default;
  // The decoder, or why none can be made.
  virtual std::expected<std::unique_ptr<egfx::H264Decoder>, egfx::DecoderError> make_h264_decoder() = 0;
};

// OpenH264, made and warmed for the desktop's size once the server confirms AVC. Whether the
// library can make a decoder at all is found once per process, by making and freeing one.
H264DecoderSource& openh264_decoder_source();

inline constexpr std::uint32_t kRdpeiProtocolVersion = 0x00020000;
inline constexpr std::uint16_t kRdpeiMaxTouchContacts = 10;

// What a pipe proxy calls with the messages of its local program: it offers them to the session's
// bounded input queue without waiting. A full or closed queue drops them and fails with Other
// "send DVC messages to the event loop".
dvc_pipe_proxy::WriteCallback pipe_proxy_write_callback(RdpInputSender input);

// What the audio input channel calls with its messages, possibly from a capture thread: it offers
// them to the session's bounded input queue without waiting. A full or closed queue drops them and
// fails with Other "send AUDIO_INPUT messages to the event loop"; captured sound is never held back.
rdpeai::RdpeaiSender audio_input_sender(RdpInputSender input);

// The audio output channel of one connection, in the configuration's quality mode: playing on the
// default output when `enable_audio_playback` (the playback back end starts asking the device for
// its formats here, on a thread of its own), else offering no formats when there is a
// device-redirection channel, else none.
std::unique_ptr<rdpsnd::Rdpsnd> make_rdpsnd_channel(const Config& config, bool enable_audio_playback, bool has_rdpdr);

// The clipboard channel of one connection: a fresh back end from `factory` (asked once), locks
// released after 60 s without use or 7200 s in all, file-contents requests and pinned file lists
// given up after 60 s.
std::unique_ptr<cliprdr::Cliprdr> make_cliprdr_channel(CliprdrBackendFactory& factory);

// The device-redirection channel of one connection, or none when the configuration turns device
// redirection off. With `factory` (asked once) the product's drives are announced only when
// `drive_redirection_allowed`, and so is its dynamic-drive flag honoured; the smart card follows the
// configuration. A product with nothing to announce, or no factory, gives the bare channel on the
// no-op back end. Errors: custom "build RDPDR backend" with the factory's error; custom "build
// RDPDR channel" (invalid input "RDPDR printer device ID is already configured") when the printer's
// id is a drive's, or 0 while the smart card (id 0) is redirected.
connector::ConnectorResult<std::unique_ptr<rdpdr::Rdpdr>> make_rdpdr_channel(const Config& config,
                                                                             RdpdrBackendFactory* factory,
                                                                             bool drive_redirection_allowed);

// The connector for one attempt. The dynamic-channel host serves the built-in channels, then the
// pipe proxies and extensions, then "AUDIO_PLAYBACK_DVC" when audio playback is on and "AUDIO_INPUT"
// when audio capture is on. Static channels are attached in the order drdynvc, rail (remote
// applications only), rdpsnd (`make_rdpsnd_channel`), rdpdr (`make_rdpdr_channel`), cliprdr (with
// `cliprdr_factory`, `make_cliprdr_channel`), extensions. A failure of the device-redirection channel ends the build
// before the clipboard factory is asked, and the partly built connector is released. The graphics
// pipeline's decoder comes from `h264` (asked once); when it has none, the build warns "H.264
// decoder unavailable, advertising non-AVC codecs only" and the pipeline offers only version 8.
connector::ConnectorResult<connector::ClientConnector> build_connector(
    const Config& config, connector::SocketAddress client_addr, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory, bool drive_redirection_allowed,
    bool offer_udp_multitransport, const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie,
    H264DecoderSource& h264 = openh264_decoder_source());

// The connector settings an attempt uses: the configuration's, with audio playback only when both
// switches allow it, audio capture from the configuration and the multitransport flags of the
// UDP offer.
connector::Config connector_config_for(const Config& config, bool offer_udp_multitransport);

}  // namespace tessel::client
