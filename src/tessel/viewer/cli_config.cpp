// The options applied to the configuration builder, and the configuration completed and built.
#include <unistd.h>

#include "tessel/pdu/rdp/capability_sets/bitmap_codecs.hpp"
#include "tessel/viewer/cli.hpp"

namespace tessel::viewer {

// Keeps the file's three choices apart from the builder, so that `apply_cli_to_builder` can still
// weigh file against option. Control runs from `try_parse_from` to `from_args`, which reads the
// file through `rdp_properties`, starts the builder from that set, takes these choices from the
// same set and applies the options; `into_config` then completes and builds. A key the file
// doesn't give should stay an empty optional, which is a different case from false.
RdpChoices RdpChoices::take(const propertyset::PropertySet& set, bool smartcard_option) {
  RdpChoices choices;
  choices.redirect_clipboard = cfg::redirect_clipboard(set);
  choices.redirect_webauthn = cfg::redirect_webauthn(set);
  // With the option given, the smart card is on whatever the file says, so the file's value is not
  // read and stays empty.
  if (!smartcard_option) choices.smartcard = cfg::enable_smartcard(set);
  return choices;
}

ViewerResult<propertyset::PropertySet> rdp_properties(const Args& args) {
  propertyset::PropertySet set;
  // The file is read before the RPC check, so `--rpc` with an unreadable file reports the read
  // failure and not the conflict.
  if (args.rdp_file) {
    auto read = read_rdp_file(*args.rdp_file);
    if (!read) return std::unexpected(std::move(read).error());
    set = std::move(*read);
  }
  if (args.rpc && (args.dump_rdp || args.rdp_file))
    return std::unexpected(ViewerError("--rpc cannot be combined with --rdp-file or --dump-rdp"));
  return set;
}

// Takes the builder by value and hands it through each `with_` call by move, so `b` must be
// reassigned every time. An absent optional skips its call and leaves what the .rdp file put
// there; the calls without a condition further down replace it on every run.
client::ConfigBuilder apply_cli_to_builder(client::ConfigBuilder b, const Args& a, const RdpChoices& rdp) {
  if (a.destination) b = std::move(b).with_destination(*a.destination);
  if (a.username) b = std::move(b).with_username(*a.username);
  if (a.password) b = std::move(b).with_password(*a.password);
  if (a.domain) b = std::move(b).with_domain(*a.domain);
  if (a.scale_desktop) b = std::move(b).with_desktop_scale_factor(*a.scale_desktop);
  if (a.desktop_width) b = std::move(b).with_desktop_width(*a.desktop_width);
  if (a.desktop_height) b = std::move(b).with_desktop_height(*a.desktop_height);
  if (a.monitors) {
    std::vector<pdu::Monitor> monitors = parse_monitors(*a.monitors);
    // The count is taken after `parse_monitors` has dropped unreadable entries: "0,0,800,600;x"
    // leaves one monitor, and no layout is set.
    if (monitors.size() >= 2) b = std::move(b).with_monitor_layout(pdu::ClientMonitorData{std::move(monitors)});
  }
  if (a.color_depth) b = std::move(b).with_color_depth(*a.color_depth);
  if (a.no_credssp) b = std::move(b).with_credssp(false);
  if (a.no_tls) b = std::move(b).with_tls(false);
  if (a.no_server_pointer) b = std::move(b).with_server_pointer(false);
  if (a.autologon) b = std::move(b).with_autologon(true);
  if (a.no_compression) b = std::move(b).with_compression(false);
  if (a.compression_level) b = std::move(b).with_compression_level(*a.compression_level);
  // Minutes become seconds: 5 gives 300. The value is widened to 64 bits before the
  // multiplication, because a 32-bit product would wrap from 71582789 minutes on.
  if (a.prevent_session_lock)
    b = std::move(b).with_fake_events_interval(std::chrono::seconds(std::uint64_t{*a.prevent_session_lock} * 60));
  if (a.vmconnect)
    b = std::move(b).with_vmconnect_mode(
        *a.vmconnect, a.vmconnect_basic ? vmconnect::ConsoleMode::Basic : vmconnect::ConsoleMode::Enhanced);
  // RDStillway wins over a gateway; without either the .rdp file's transport stands.
  if (a.rdstillway_url) {
    // In this branch the gateway options are not looked at, so an address, user name or password
    // given for a gateway has no effect.
    b = std::move(b).with_transport(client::TransportKind{client::TransportKind::RDStillway{*a.rdstillway_url}});
    if (a.rdstillway_token) b = std::move(b).with_rdstillway_token(*a.rdstillway_token);
  } else if (a.gw_endpoint) {
    b = std::move(b).with_transport(
        client::TransportKind{client::TransportKind::Gateway{*a.gw_endpoint, client::GatewayUsage::Always}});
    // The gateway's user name and password are applied only together with `gw_endpoint`; they do
    // not alter a gateway that came from the file.
    if (a.gw_user) b = std::move(b).with_gateway_username(*a.gw_user);
    if (a.gw_pass) b = std::move(b).with_gateway_password(*a.gw_pass);
  }
  // An .rdp file that turns the clipboard off wins over the option.
  const ClipboardType clipboard = rdp.redirect_clipboard == false ? ClipboardType::Disable : a.clipboard_type;
  // The cast works by number, so `ClipboardType` and `client::ClipboardMode` must keep the same
  // order; a mode added to one has to be added at the same place in the other.
  b = std::move(b).with_clipboard(static_cast<client::ClipboardMode>(clipboard));
  // `--webauthn` wins, then `--no-webauthn`, then the file, and with none of them the result is
  // true. A file value of 0 without options gives false, and the same file with `--webauthn` gives
  // true.
  b = std::move(b).with_webauthn(a.webauthn || (!a.no_webauthn && rdp.redirect_webauthn.value_or(true)));
  if (a.microphone) b = std::move(b).with_audio_capture(true);
  // These fields always hold a value in `Args`, so they are written even when the user gave no
  // keyboard option: type 4, subtype 0 and 12 function keys then replace whatever the builder
  // held.
  b.keyboard_type = a.keyboard_type;
  b.keyboard_subtype = a.keyboard_subtype;
  b.keyboard_functional_keys_count = a.keyboard_functional_keys_count;
  b.ime_file_name = a.ime_file_name;
  b.dig_product_id = a.dig_product_id;
  b = std::move(b).with_codecs(a.codecs);
  for (const cfg::DvcProxyInfo& proxy : a.dvc_proxy) b = std::move(b).with_dvc_pipe_proxy(proxy);
  // An empty `rdp.smartcard` does not equal true, so a missing key counts as off. Turning the card
  // on also turns on `rdpdr`; the other branch leaves `rdpdr` as it was.
  if (a.smartcard || rdp.smartcard == true) {
    b = std::move(b).with_rdpdr(true).with_smartcard(true);
  } else {
    b = std::move(b).with_smartcard(false);
  }
  return b;
}

namespace {

// Flattens the whole cause chain into the message, so the resulting error has no separate
// `source()`.
ViewerError from_config_error(const client::ConfigError& e) { return ViewerError(e.report()); }

}  // namespace

ViewerResult<ViewerConfig> ViewerConfig::try_parse_from(std::span<const std::string> argv) {
  auto args = Args::parse(argv);
  if (!args) return std::unexpected(std::move(args).error());
  return from_args(*args);
}

// The order of the checks decides which error the user sees: file reading, RPC conflict, values in
// the file, then the codec list.
ViewerResult<ViewerConfig> ViewerConfig::from_args(const Args& args) {
  auto set = rdp_properties(args);
  if (!set) return std::unexpected(std::move(set).error());
  // Returns before the builder and the codec check, so in RPC mode neither the connection options
  // nor a bad codec list is examined here. Only the log file and the endpoint are carried over.
  if (args.rpc) return ViewerConfig{client::ConfigBuilder(), args.log_file, std::nullopt, args.rpc_endpoint, true};

  auto builder = client::ConfigBuilder::from_property_set(*set);
  if (!builder) return std::unexpected(from_config_error(builder.error()));
  const RdpChoices rdp = RdpChoices::take(*set, args.smartcard);
  // The codec list is only checked here; the builder applies it when it builds.
  if (auto codecs = pdu::capability_sets::client_codecs_capabilities(args.codecs); !codecs)
    return std::unexpected(ViewerError(codecs.error()));
  return ViewerConfig{apply_cli_to_builder(std::move(*builder), args, rdp), args.log_file, args.dump_rdp, std::nullopt,
                      false};
}

// Consumes the object: the builder is moved out, so a second call would find it moved from. Each
// missing item is either asked for or given a fixed value, and the first failed prompt ends the
// run.
ViewerResult<client::Config> ViewerConfig::into_config(Prompter& prompter) && {
  const bool dumping = dump_rdp.has_value();
  client::ConfigBuilder b = std::move(builder);
  // `missing()` is evaluated once, before the loop changes `b`; an answer does not add or remove
  // items of this pass.
  for (client::MissingItem item : b.missing()) {
    using M = client::MissingItem;
    const Ask* ask = item == M::ServerAddress     ? &kAskDestination
                     : item == M::Username        ? &kAskUsername
                     : item == M::Password        ? &kAskPassword
                     : item == M::GatewayUsername ? &kAskGatewayUsername
                     : item == M::GatewayPassword ? &kAskGatewayPassword
                     : item == M::RdstillwayToken ? &kAskRdstillwayToken
                                                  : nullptr;
    // Items without an `Ask` take a value of their own and never reach the prompter. One that
    // matches none of the four tests is passed over and left for `build()` to judge.
    if (ask == nullptr) {
      if (item == M::ClientBuild) b.client_build = client_build();
      if (item == M::ClientDir) b = std::move(b).with_client_dir(kClientDir);
      if (item == M::Platform) b.platform = kPlatformMacintosh;
      if (item == M::ClientName) b.client_name = client_name();
      continue;
    }
    // Every answer arrives as a `SecretString`, also the plain ones, which is why the address and
    // user names go through `expose()` while secrets are moved on unopened.
    auto answer = ask_for(prompter, *ask, dumping);
    if (!answer) return std::unexpected(std::move(answer).error());
    switch (item) {
      case M::ServerAddress: {
        auto destination = client::Destination::parse(answer->expose());
        if (!destination) return std::unexpected(from_config_error(destination.error()));
        b = std::move(b).with_destination(std::move(*destination));
        break;
      }
      case M::Username:
        b = std::move(b).with_username(answer->expose());
        break;
      case M::Password:
        b = std::move(b).with_password(std::move(*answer));
        break;
      case M::GatewayUsername:
        b = std::move(b).with_gateway_username(answer->expose());
        break;
      case M::GatewayPassword:
        b = std::move(b).with_gateway_password(std::move(*answer));
        break;
      case M::RdstillwayToken:
        b = std::move(b).with_rdstillway_token(std::move(*answer));
        break;
      // Not reached: the six items that have an `Ask` each have a case above, and the others have
      // already continued the loop.
      default:
        break;
    }
  }
  auto config = std::move(b).build();
  if (!config) return std::unexpected(from_config_error(config.error()));
  return std::move(*config);
}

std::uint32_t client_build() {
  // Not the version's own number (0.1.0 reads as 10): servers judge by the build what a client can
  // follow, and xrdp resizes a desktop through a reactivation only for builds from 420 on. Below
  // that it resizes its display without telling the client, whose picture then stays the old size.
  return 2600;
}

std::string client_name() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the last zero stays in place and the text is
  // terminated even if the system cuts a long name short.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "tessel";
  std::string text(name);
  // The name must be UTF-8 text.
  auto checked =
      decode_rdp_text(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The comparison also refuses names that decode but change on the way, such as one starting with
  // a byte-order mark, which the decoder drops.
  if (!checked || *checked != text) return "tessel";
  return text;
}

}  // namespace tessel::viewer
