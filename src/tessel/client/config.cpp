/*
 * Turns destination and proxy text into typed values, renders configurations as text with secrets
 * masked, and implements the builder's chained setters. Destination parsing falls through from the
 * strictest form to the loosest, sharing small helpers that report failure as an empty optional or
 * an error text. Many setters record a setting twice, in the .rdp property set and in a typed
 * field, and both must change together or the set stops describing the builder. A setter consumes
 * the builder it is called on, so callers must carry on with the returned value. Setters do not
 * cross-check settings, which is left to build.
 */
#include "tessel/client/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace tessel::client {

namespace {

// Shared by the debug functions below, so a masked value looks the same in each of them.
constexpr const char* kRedacted = "<redacted>";

// Empty input is refused explicitly because all_of is true for an empty range. Signs and spaces
// fail too, which lets socket_port ignore the result of from_chars.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A socket address's port: plain decimal digits, 0 to 65535.
std::optional<std::uint16_t> socket_port(std::string_view s) {
  // Five digits give at most 99999, which fits the 32-bit value, so the conversion cannot
  // overflow. The limit counts leading zeros: "00080" is port 80, but "000080" is refused.
  if (!all_digits(s) || s.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "[v6]:port" (an optional zone after '%' is dropped) or "v4:port".
std::optional<Destination> parse_socket_addr(std::string_view s) {
  // The last colon is the separator because an IPv6 host contains colons itself: "[fe80::1]:3389"
  // splits into "[fe80::1]" and "3389".
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = s.substr(0, colon);
  const auto port = socket_port(s.substr(colon + 1));
  if (!port) return std::nullopt;
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    if (const auto zone = host.find('%'); zone != std::string_view::npos) {
      // Only a numeric zone is accepted: "fe80::1%3" goes on as "fe80::1", while "fe80::1%eth0" or
      // an empty zone makes the whole text fail here.
      if (!all_digits(host.substr(zone + 1))) return std::nullopt;
      host = host.substr(0, zone);
    }
    const auto ip = cfg::IpAddr::parse(host);
    if (!ip || !ip->is_v6()) return std::nullopt;
    return Destination{ip->to_string(), port};
  }
  const auto ip = cfg::IpAddr::parse(host);
  // An IPv6 host without brackets is refused because its last group cannot be told from a port.
  // "::1:3389" therefore reaches the bare IPv6 case in Destination::parse and keeps all its groups
  // as the name.
  if (!ip || ip->is_v6()) return std::nullopt;
  return Destination{ip->to_string(), port};
}

// An unsigned 16-bit decimal number with one optional leading '+', with the failure's text.
std::expected<std::uint16_t, std::string> parse_u16(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" gives this message as well.
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value at 65535 or less before the next multiplication,
    // so the 32-bit arithmetic cannot wrap however long the input is. The first problem from the
    // left decides the message: "99999x" is too large, "12x" has an invalid digit.
    if (value > 65535) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

bool is_ipv6(std::string_view name) {
  const auto ip = cfg::IpAddr::parse(name);
  return ip && ip->is_v6();
}

// Prints an optional as None or Some(...), with quotes around strings only, so the text "5" and
// the number 5 stay distinguishable. Quotes inside a string are not escaped, so the output is for
// reading and not for parsing back.
template <class T>
std::string opt(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some(\"{}\")", *value);
  } else {
    return fmt::format("Some({})", *value);
  }
}

// Tells only whether a secret is set. The value is never passed to the formatter, so neither its
// content nor its length can appear, and an empty secret prints like any other.
std::string secret_opt(const std::optional<auth::SecretString>& value) {
  return value ? fmt::format("Some({})", kRedacted) : "None";
}

std::string_view usage_name(GatewayUsage usage) { return usage == GatewayUsage::Always ? "Always" : "PreferDirect"; }

std::string_view clipboard_name(ClipboardMode mode) {
  // With no default label, a compiler that warns about unhandled enumerators can point here when a
  // mode is added. The final return covers values outside the enumeration.
  switch (mode) {
    case ClipboardMode::Enabled:
      return "Enabled";
    case ClipboardMode::Disabled:
      return "Disabled";
    case ClipboardMode::Stub:
      return "Stub";
  }
  return "?";
}

std::string destination_debug(const std::optional<Destination>& d) {
  if (!d) return "None";
  return fmt::format("Some(Destination {{ name: \"{}\", port: {} }})", d->name, opt(d->port));
}

// Counterpart of Transport::debug for the builder's form, which carries no credentials and so
// needs no masking of a password or token. The last branch takes whatever is neither Direct nor
// Gateway, so a new alternative needs its own branch before it.
std::string transport_kind_debug(const TransportKind& kind) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, TransportKind::Direct>) {
          return "Direct";
        } else if constexpr (std::is_same_v<T, TransportKind::Gateway>) {
          return fmt::format("Gateway {{ host: \"{}\", usage: {} }}", t.host, usage_name(t.usage));
        } else {
          return fmt::format("RDStillway {{ url: \"{}\" }}", t.url.as_str());
        }
      },
      kind.value);
}

}  // namespace

// The order of attempts matters. Text without a colon is a plain name, even when empty. A strict
// socket address comes next, then a bare IPv6 address, which must be recognised before the split
// at the last colon or "fe80::1" would become host "fe80:" with port 1. What remains is host:port,
// as in "server:3390".
ConfigResult<Destination> Destination::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return Destination{std::string(text), std::nullopt};
  if (auto socket = parse_socket_addr(text)) return *std::move(socket);
  if (is_ipv6(text)) return Destination{std::string(text), std::nullopt};
  const auto colon = text.rfind(':');
  auto port = parse_u16(text.substr(colon + 1));
  if (!port) return std::unexpected(ConfigError("invalid port").with_source(error::MessageSource{port.error()}));
  return Destination{std::string(text.substr(0, colon)), *port};
}

std::string Destination::to_string() const {
  const auto p = port.value_or(kDefaultRdpPort);
  // The brackets keep the address apart from the port: the name "::1" without a port becomes
  // "[::1]:3389", a form that parse reads back.
  if (is_ipv6(name)) return fmt::format("[{}]:{}", name, p);
  return fmt::format("{}:{}", name, p);
}

connector::ServerName Destination::server_name() const { return connector::sanitize_server_name(name); }

ConfigResult<DvcProxyInfo> parse_dvc_proxy_info(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos)
    return std::unexpected(ConfigError("missing '=' delimiter in DVC proxy specification"));
  // Later equals signs belong to the pipe name: "a=b=c" gives channel "a" and pipe "b=c". Either
  // side may be empty without an error here.
  return DvcProxyInfo{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

std::string_view missing_item_text(MissingItem item) {
  switch (item) {
    case MissingItem::ServerAddress:
      return "server address";
    case MissingItem::Username:
      return "username";
    case MissingItem::Password:
      return "password";
    case MissingItem::GatewayUsername:
      return "gateway username";
    case MissingItem::GatewayPassword:
      return "gateway password";
    case MissingItem::RdstillwayToken:
      return "RDStillway token";
    case MissingItem::ClientBuild:
      return "client build";
    case MissingItem::ClientDir:
      return "client dir";
    case MissingItem::Platform:
      return "platform";
    case MissingItem::ClientName:
      return "client name";
  }
  return "?";
}

std::string Transport::debug() const {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Direct>) {
          return "Direct";
        } else if constexpr (std::is_same_v<T, Gateway>) {
          // The username is printed as it is. The password argument is the fixed mask, so the
          // secret itself is never read.
          return fmt::format("Gateway {{ host: \"{}\", username: \"{}\", password: {}, usage: {} }}", t.host,
                             t.username, kRedacted, usage_name(t.usage));
        } else {
          return fmt::format("RDStillway {{ url: \"{}\", token: {} }}", t.url.as_str(), kRedacted);
        }
      },
      value);
}

std::string Config::debug() const {
  std::string proxies;
  for (const auto& p : dvc_pipe_proxies) proxies += fmt::format("{}={},", p.channel_name, p.pipe_name);
  // Arguments match the placeholders by position alone. A field added or moved in the text must be
  // added or moved at the same place in the list, or values print under the wrong label.
  return fmt::format(
      "Config {{ connector: {}, destination: {}, dvc_pipe_proxies: [{}], vmconnect_vm_id: {}, kerberos: {}, "
      "load_balance_info: {}, remote_app_launch: {}, transport: {}, rail_client_status_flags: {}, "
      "min_input_send_interval_ms: {}, keepalive_interval_s: {}, fake_events_interval_s: {}, "
      "certificate_validation_callback: {}, properties: {}, udp_multitransport: {}, dangerous_certificate_policy: {}, "
      "vmconnect_mode: {}, audio_playback: {}, audio_capture: {}, rdpdr: {}, smartcard: {}, webauthn: {}, "
      "location: {}, clipboard: {}, administrative_session: {}, audio_quality_mode: {} }}",
      connector.debug(), destination_debug(destination), proxies, opt(vmconnect_vm_id),
      kerberos ? kerberos->debug() : "None", opt(load_balance_info),
      remote_app_launch ? opt(std::optional<std::string>(remote_app_launch->program)) : "None", transport.debug(),
      opt(rail_client_status_flags),
      min_input_send_interval ? opt(std::optional<long long>(min_input_send_interval->count())) : "None",
      keepalive_interval ? opt(std::optional<long long>(keepalive_interval->count())) : "None",
      fake_events_interval ? opt(std::optional<long long>(fake_events_interval->count())) : "None",
      certificate_validation_callback ? "Some(..)" : "None", propertyset::to_string(properties), udp_multitransport,
      dangerous_certificate_policy,
      vmconnect_mode ? std::string(vmconnect::console_mode_name(*vmconnect_mode)) : "None", audio_playback,
      audio_capture, rdpdr, smartcard, webauthn, location, clipboard_name(clipboard), administrative_session,
      audio_quality_mode);
}

std::string ConfigBuilder::debug() const {
  // Secrets must go through secret_opt and never through opt. As in Config::debug, the argument
  // order has to follow the labels.
  return fmt::format(
      "ConfigBuilder {{ destination: {}, username: {}, password: {}, domain: {}, client_dir: {}, client_name: {}, "
      "gateway_username: {}, gateway_password: {}, rdstillway_token: {}, vmconnect_vm_id: {}, transport: {}, "
      "load_balance_info: {}, desktop_width: {}, desktop_height: {}, color_depth: {}, codecs: [{}], "
      "properties: {} }}",
      destination_debug(destination_), opt(username_), secret_opt(password_), opt(domain_), opt(client_dir_),
      opt(client_name), opt(gateway_username_), secret_opt(gateway_password_), secret_opt(rdstillway_token_),
      opt(vmconnect_vm_id_), transport_kind_debug(transport_), opt(load_balance_info_), opt(desktop_width_),
      opt(desktop_height_), opt(color_depth_), fmt::join(codecs_, ","), propertyset::to_string(properties_));
}

// ---------------------------------------------------------------------------------------------
// Setters

ConfigBuilder ConfigBuilder::with_destination(Destination destination) && {
  // The host is taken as a name unless it parses as an IP address, so the property set records
  // which kind it is.
  cfg::TargetHost host = cfg::TargetHost::name(destination.name);
  if (auto ip = cfg::IpAddr::parse(destination.name)) host = cfg::TargetHost::ip(*ip);
  // The address is stored without a port because the port has its own key, written next. That key
  // gets 3389 when none was given, while the typed destination keeps its port absent.
  cfg::set_full_address(properties_, cfg::TargetAddr{std::move(host), std::nullopt});
  cfg::set_server_port(properties_, destination.port.value_or(kDefaultRdpPort));
  // An alternate address from an earlier property set would otherwise stay beside the new
  // destination.
  cfg::clear_alternate_full_address(properties_);
  // Moved last, since the lines above still read the name and the port.
  destination_ = std::move(destination);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_username(std::string username) && {
  // The set takes its text before the move below empties the argument; swapping the two lines
  // would store a moved-from string.
  properties_.insert(propertyset::Key::constant(cfg::keys::USERNAME), propertyset::Value::from_text(username));
  username_ = std::move(username);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_password(auth::SecretString password) && {
  // Held only in the typed field, so this call adds no password to the property set. The gateway
  // password and the token setters do the same.
  password_ = std::move(password);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_domain(std::string domain) && {
  cfg::set_domain(properties_, domain);
  domain_ = std::move(domain);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_client_dir(std::string client_dir) && {
  // Has no counterpart in the property set, so a builder recreated from that set needs this call
  // again.
  client_dir_ = std::move(client_dir);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_gateway_username(std::string username) && {
  properties_.insert(propertyset::Key::constant(cfg::keys::GATEWAY_USERNAME), propertyset::Value::from_text(username));
  gateway_username_ = std::move(username);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_gateway_password(auth::SecretString password) && {
  gateway_password_ = std::move(password);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_rdstillway_token(auth::SecretString token) && {
  rdstillway_token_ = std::move(token);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_vmconnect_mode(std::string vm_id, ConsoleMode mode) && {
  properties_.insert(propertyset::Key::constant(cfg::keys::VMCONNECT_ID), propertyset::Value::from_text(vm_id));
  // The set holds the mode as one flag, true for Basic only, while the typed field keeps the mode
  // itself.
  cfg::set_vmconnect_basic(properties_, mode == ConsoleMode::Basic);
  vmconnect_vm_id_ = std::move(vm_id);
  vmconnect_mode_ = mode;
  return std::move(*this);
}

// Replaces the transport and removes the keys of the kinds not chosen, so that a set which
// described a gateway does not go on describing it after a switch to another kind.
ConfigBuilder ConfigBuilder::with_transport(TransportKind transport) && {
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, TransportKind::Direct>) {
          cfg::clear_rdstillway(properties_);
          cfg::clear_gateway(properties_);
        } else if constexpr (std::is_same_v<T, TransportKind::Gateway>) {
          cfg::clear_rdstillway(properties_);
          properties_.insert(propertyset::Key::constant(cfg::keys::GATEWAY_HOSTNAME),
                             propertyset::Value::from_text(t.host));
          // The key holds the enumerator plus one: Always (0) is written as 1 and PreferDirect (1)
          // as 2. Renumbering the enumeration would change the stored values.
          cfg::set_gateway_usage_method(properties_, static_cast<std::uint32_t>(t.usage) + 1);
        } else {
          cfg::clear_gateway(properties_);
          properties_.insert(propertyset::Key::constant(cfg::keys::RDSTILLWAY_URL),
                             propertyset::Value::from_text(t.url.as_str()));
        }
      },
      transport.value);
  // Must follow the visit, whose lambda reads the host or URL by reference from this argument.
  transport_ = std::move(transport);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_tls(bool on) && {
  cfg::set_enable_tls(properties_, on);
  // The field is optional, so an explicit false stays distinct from a setting never made. The
  // other optional switches below work the same way.
  enable_tls_ = on;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_credssp(bool on) && {
  cfg::set_enable_credssp_support(properties_, on);
  enable_credssp_ = on;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_autologon(bool on) && {
  cfg::set_autologon(properties_, on);
  autologon_ = on;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_server_pointer(bool on) && {
  cfg::set_server_pointer(properties_, on);
  server_pointer_ = on;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_compression(bool on) && {
  cfg::set_compression(properties_, on);
  compression_ = on;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_compression_level(std::uint32_t level) && {
  // The refusal is silent and an earlier level stays in force; a caller that needs to know can
  // compare compression_level() afterwards.
  if (level > 3) return std::move(*this);
  cfg::set_compression_level(properties_, level);
  compression_level_ = level;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_color_depth(std::uint32_t depth) && {
  // Stored unchecked in both places; an unsupported depth shows up only as an error from build.
  cfg::set_color_depth(properties_, depth);
  color_depth_ = depth;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_desktop_width(std::uint16_t width) && {
  cfg::set_desktop_width(properties_, width);
  desktop_width_ = width;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_desktop_height(std::uint16_t height) && {
  cfg::set_desktop_height(properties_, height);
  desktop_height_ = height;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_desktop_scale_factor(std::uint32_t factor) && {
  cfg::set_desktop_scale_factor(properties_, factor);
  desktop_scale_factor_ = factor;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_monitor_layout(pdu::ClientMonitorData layout) && {
  monitor_layout_ = std::move(layout);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_codecs(std::vector<std::string> codecs) && {
  // Replaces the whole list instead of adding to it, and leaves the property set alone. Errors in
  // the list surface in build.
  codecs_ = std::move(codecs);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_clipboard(ClipboardMode mode) && {
  // Stub and Disabled both write false, so the property set alone cannot tell them apart; only the
  // typed field can.
  cfg::set_redirect_clipboard(properties_, mode == ClipboardMode::Enabled);
  clipboard_ = mode;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_rdpdr(bool on) && {
  cfg::set_enable_rdpdr(properties_, on);
  rdpdr_ = on;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_smartcard(bool on) && {
  cfg::set_enable_smartcard(properties_, on);
  smartcard_ = on;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_webauthn(bool on) && {
  cfg::set_redirect_webauthn(properties_, on);
  webauthn_ = on;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_audio_capture(bool on) && {
  // This key takes a number, not a flag, hence 1 for on and 0 for off.
  cfg::set_audio_capture_mode(properties_, on ? 1 : 0);
  audio_capture_ = on;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_dvc_pipe_proxy(DvcProxyInfo proxy) && {
  // Appends, keeping order and duplicates. The key is then rewritten from the full list, so the
  // push has to come first or the newest proxy would be absent from the set.
  dvc_pipe_proxies_.push_back(std::move(proxy));
  cfg::set_dvc_pipe_proxies(properties_, dvc_pipe_proxies_);
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_fake_events_interval(std::chrono::seconds interval) && {
  // The key counts whole minutes, rounded down: 90 seconds is stored as 1 and 59 as 0. Negative
  // intervals become 0 and huge ones are capped, so the cast to 32 bits cannot wrap.
  const auto minutes = std::max<std::int64_t>(interval.count(), 0) / 60;
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  cfg::set_fake_events_interval(properties_, static_cast<std::uint32_t>(std::min(minutes, kMax)));
  // Keeps the exact seconds, so the typed field can be finer than the set: 90 seconds here, 1
  // minute there.
  fake_events_interval_ = interval;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_dangerous_certificate_policy(bool on) && {
  dangerous_certificate_policy_ = on;
  return std::move(*this);
}

ConfigBuilder ConfigBuilder::with_certificate_validation_callback(
    tls::SharedCertificateValidationCallback callback) && {
  // Not compared with the certificate policy here, so the two setters may be called in either
  // order; build refuses the forbidden combination.
  certificate_validation_callback_ = std::move(callback);
  return std::move(*this);
}

}  // namespace tessel::client
