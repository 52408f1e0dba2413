// What the parsed options do to the configuration builder, and the values the configuration takes
// when nothing else gives them.
#include <unistd.h>

#include <charconv>
#include <limits>

#include "tessel/pdu/rdp/capability_sets/bitmap_codecs.hpp"
#include "tessel/viewer/cli.hpp"

namespace tessel::viewer {

// Gathers what the file says where an option may disagree, as input for `builder_steps`. That
// function turns options and choices into an ordered list of steps instead of touching a builder,
// after `rdp_properties` has supplied the set. The two functions at the end provide a build number
// and a machine name as fallback values.
RdpChoices RdpChoices::take(const propertyset::PropertySet& set, bool smartcard_option) {
  RdpChoices choices;
  choices.redirect_clipboard = cfg::redirect_clipboard(set);
  choices.redirect_webauthn = cfg::redirect_webauthn(set);
  // Left empty when the option is given, since `builder_steps` then needs no word from the file.
  if (!smartcard_option) choices.smartcard = cfg::enable_smartcard(set);
  return choices;
}

ViewerResult<propertyset::PropertySet> rdp_properties(const Args& args) {
  propertyset::PropertySet set;
  if (args.rdp_file) {
    auto read = read_rdp_file(*args.rdp_file);
    if (!read) return std::unexpected(std::move(read).error());
    set = std::move(*read);
  }
  // Either option alone is enough for the refusal. Without `--rdp-file` the set is still empty
  // here, so `--rpc` with `--dump-rdp` fails without any file access.
  if (args.rpc && (args.dump_rdp || args.rdp_file))
    return std::unexpected(ViewerError("--rpc cannot be combined with --rdp-file or --dump-rdp"));
  return set;
}

// Returns the steps in the order they are to take effect, or one error and no steps. Options that
// were not given add nothing, but clipboard, web authentication, keyboard, codecs and smart card
// are always recorded, so default options still give five steps.
ViewerResult<std::vector<BuilderStep>> builder_steps(const Args& a, const RdpChoices& rdp) {
  // The codec list is only checked here; the builder applies it when it builds.
  auto codecs = pdu::capability_sets::client_codecs_capabilities(a.codecs);
  // Checked before the first step is recorded, so a refused codec list never leaves a partial
  // result. A request for the list itself, "help", also comes back this way as an error text.
  if (!codecs) return std::unexpected(ViewerError(codecs.error()));

  std::vector<BuilderStep> s;
  if (a.destination) s.emplace_back(step::Destination{*a.destination});
  if (a.username) s.emplace_back(step::Username{*a.username});
  if (a.password) s.emplace_back(step::Password{*a.password});
  if (a.domain) s.emplace_back(step::Domain{*a.domain});
  if (a.scale_desktop) s.emplace_back(step::DesktopScaleFactor{*a.scale_desktop});
  if (a.desktop_width) s.emplace_back(step::DesktopWidth{*a.desktop_width});
  if (a.desktop_height) s.emplace_back(step::DesktopHeight{*a.desktop_height});
  if (a.monitors) {
    std::vector<pdu::Monitor> monitors = parse_monitors(*a.monitors);
    // Needs two readable entries; a single monitor adds no step and the desktop size options stand
    // alone.
    if (monitors.size() >= 2) s.emplace_back(step::MonitorLayout{std::move(monitors)});
  }
  if (a.color_depth) s.emplace_back(step::ColorDepth{*a.color_depth});
  if (a.no_credssp) s.emplace_back(step::Credssp{false});
  if (a.no_tls) s.emplace_back(step::Tls{false});
  if (a.no_server_pointer) s.emplace_back(step::ServerPointer{false});
  if (a.autologon) s.emplace_back(step::Autologon{true});
  if (a.no_compression) s.emplace_back(step::Compression{false});
  if (a.compression_level) s.emplace_back(step::CompressionLevel{*a.compression_level});
  if (a.prevent_session_lock)
    s.emplace_back(step::FakeEventsInterval{std::chrono::seconds(std::uint64_t{*a.prevent_session_lock} * 60)});
  if (a.vmconnect)
    s.emplace_back(step::VmconnectMode{
        *a.vmconnect, a.vmconnect_basic ? vmconnect::ConsoleMode::Basic : vmconnect::ConsoleMode::Enhanced});
  // RDStillway wins over a gateway; without either the .rdp file's transport stands.
  if (a.rdstillway_url) {
    // The transport comes before its token, and a token is recorded only together with a URL.
    s.emplace_back(step::RdstillwayTransport{*a.rdstillway_url});
    if (a.rdstillway_token) s.emplace_back(step::RdstillwayToken{*a.rdstillway_token});
  } else if (a.gw_endpoint) {
    // User name and password follow the endpoint they belong to; without an endpoint neither is
    // recorded.
    s.emplace_back(step::GatewayTransport{*a.gw_endpoint});
    if (a.gw_user) s.emplace_back(step::GatewayUsername{*a.gw_user});
    if (a.gw_pass) s.emplace_back(step::GatewayPassword{*a.gw_pass});
  }
  // An .rdp file that turns the clipboard off wins over the option.
  s.emplace_back(step::Clipboard{rdp.redirect_clipboard == false ? ClipboardType::Disable : a.clipboard_type});
  // The file is asked only when neither option was given, and a silent file counts as yes.
  s.emplace_back(step::Webauthn{a.webauthn || (!a.no_webauthn && rdp.redirect_webauthn.value_or(true))});
  if (a.microphone) s.emplace_back(step::AudioCapture{1});
  s.emplace_back(step::Keyboard{a.keyboard_type, a.keyboard_subtype, a.keyboard_functional_keys_count, a.ime_file_name,
                                a.dig_product_id});
  s.emplace_back(step::Codecs{a.codecs});
  for (const cfg::DvcProxyInfo& proxy : a.dvc_proxy) s.emplace_back(step::DvcPipeProxy{proxy});
  // Two steps when on, one when off: `Rdpdr` is never recorded as false, so switching the card off
  // does not withdraw device redirection.
  if (a.smartcard || rdp.smartcard == true) {
    s.emplace_back(step::Rdpdr{true});
    s.emplace_back(step::Smartcard{true});
  } else {
    s.emplace_back(step::Smartcard{false});
  }
  return s;
}

// Reads the text part by part and gives 0 for one it cannot read. "0.1.0" gives 0 * 100 + 1 * 10 +
// 0 = 10. The weights are decimal places, so parts of 10 or more can collide: "0.10.0" and "1.0.0"
// both give 100.
std::uint32_t client_build() {
  // "0.1.0": each part a number, read as major * 100 + minor * 10 + patch.
  constexpr std::string_view kVersionText = "0.1.0";
  std::uint64_t parts[3] = {};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    // The first two parts end at a dot, the third at the end of the text, so a fourth part would
    // be caught below as unread characters.
    const std::size_t end = i < 2 ? kVersionText.find('.', at) : kVersionText.size();
    if (end == std::string_view::npos) return 0;
    auto [ptr, ec] = std::from_chars(kVersionText.data() + at, kVersionText.data() + end, parts[i]);
    // `from_chars` stops at the first character that is no digit, so `ptr` must have reached
    // `end`. The cap on each part keeps the sum below far inside 64 bits.
    if (ec != std::errc() || ptr != kVersionText.data() + end || parts[i] > 0xFFFFFFFF) return 0;
    at = end + 1;
  }
  const std::uint64_t build = parts[0] * 100 + parts[1] * 10 + parts[2];
  // Parts that each fit in 32 bits can still add up to more, and a plain cast would then silently
  // drop the upper bits.
  return build > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(build);
}

std::string client_name() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is never offered, so `text` ends properly; an empty
  // name is treated like a failed call.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "tessel";
  std::string text(name);
  // The name must be UTF-8 text.
  auto checked =
      decode_rdp_text(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // A name whose decoded form differs from its bytes is refused too, so the caller gets the
  // machine's exact name or the fallback.
  if (!checked || *checked != text) return "tessel";
  return text;
}

}  // namespace tessel::viewer
