// Reading property sets into the builder, the list of missing items, and `build`.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "tessel/client/config.hpp"
#include "tessel/dvc_pipe_proxy/platform/unix.hpp"
#include "tessel/pdu/rdp/capability_sets/bitmap_codecs.hpp"
#include "tessel/pdu/rdp/client_info.hpp"
#include "tessel/vmconnect/vmconnect.hpp"

namespace tessel::client {

namespace {

namespace keys = cfg::keys;
using propertyset::Key;
using propertyset::Value;

// These keys are read raw through `int_of` and `text_of`, while the other settings go through
// typed `cfg` accessors. A range check on one of them therefore has to sit in `with_property_set`
// itself.
constexpr propertyset::StaticKey kLoadBalanceInfo = "loadbalanceinfo";
constexpr propertyset::StaticKey kAdministrativeSession = "administrative session";
constexpr propertyset::StaticKey kMinInputSendInterval = "mininputsendinterval";
constexpr propertyset::StaticKey kKeepaliveInterval = "keepaliveinterval";
constexpr propertyset::StaticKey kAudioQualityMode = "audioqualitymode";

// Held as a signed 64-bit number, so it compares directly with property integers, negative ones
// included.
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kDefaultPerformanceFlags = 0x86;

// An absent key and a value that is not an integer both give nullopt, so a caller treats a wrongly
// typed entry as if it were not there.
std::optional<std::int64_t> int_of(const PropertySet& set, std::string_view key) {
  const auto* value = set.get(key);
  return value ? value->as_int() : std::nullopt;
}

// Returns a copy, so the result does not depend on the property set staying alive.
std::optional<std::string> text_of(const PropertySet& set, std::string_view key) {
  const auto* value = set.get(key);
  if (!value) return std::nullopt;
  if (auto text = value->as_text()) return std::string(*text);
  return std::nullopt;
}

// Copies the text before a builder field takes it, because the set that was read may be gone by
// the time `build` runs.
std::optional<std::string> owned(cfg::Text text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// The port written in the address wins over `server_port`; if neither is there the port stays
// empty. An IP host is printed without brackets: "[::1]:5" becomes name "::1" and port 5.
Destination destination_of(const cfg::TargetAddr& addr, std::optional<std::uint16_t> server_port) {
  std::string name = addr.host.as_ip() ? addr.host.as_ip()->to_string() : *addr.host.as_name();
  return Destination{std::move(name), addr.port ? addr.port : server_port};
}

}  // namespace

// Applies the set to an empty builder, so a first set and a later one follow the same rules.
ConfigResult<ConfigBuilder> ConfigBuilder::from_property_set(const PropertySet& set) {
  return ConfigBuilder{}.with_property_set(set);
}

// Layers a set over what the builder already holds: a key that is present overwrites its field, an
// absent one leaves it alone. The first invalid value ends the reading with an error. By then
// earlier fields and `properties_` have changed, so go on with the returned builder and not with
// the one that was moved from.
ConfigResult<ConfigBuilder> ConfigBuilder::with_property_set(const PropertySet& s) && {
  // The raw properties are kept because some settings have no builder field: `missing` and `build`
  // read the gateway credential source from here, and `build` also the KDC proxy keys.
  properties_.merge(s);

  // Both addresses are parsed before one is chosen, so a malformed alternate address is an error
  // even when the full address would win.
  auto full = cfg::full_address(s);
  if (!full) return std::unexpected(ConfigError("invalid 'full address'").with_source(full.error()));
  auto alternate = cfg::alternate_full_address(s);
  if (!alternate)
    return std::unexpected(ConfigError("invalid 'alternate full address'").with_source(alternate.error()));
  // "server port" is read only next to an address. A set with just port 0 is accepted, while the
  // same port beside "full address" is refused.
  if (const auto& addr = *full ? *full : *alternate) {
    const auto port = cfg::server_port(s);
    if (!port) return std::unexpected(ConfigError("invalid 'server port'").with_source(port.error()));
    destination_ = destination_of(*addr, *port);
  }

  if (auto v = owned(cfg::username(s))) username_ = std::move(v);
  if (auto v = cfg::clear_text_password(s)) password_ = auth::SecretString(std::string(*v));
  if (auto v = owned(cfg::domain(s))) domain_ = std::move(v);
  // The condition tests whether the key was given, not the flag's value, so an explicit false is
  // stored too. `build` relies on telling false from unset.
  if (auto v = cfg::enable_credssp_support(s)) enable_credssp_ = v;
  if (auto v = cfg::enable_tls(s)) enable_tls_ = v;
  if (auto v = cfg::server_pointer(s)) server_pointer_ = v;
  if (auto v = cfg::autologon(s)) autologon_ = v;
  if (auto v = int_of(s, kAdministrativeSession.text)) administrative_session_ = *v != 0;
  // One trailing CR LF is cut off, since `build` accepts nothing but printable ASCII in the token.
  // "tok\r\n" is stored as "tok"; a bare "\r\n" becomes empty and clears a token set earlier.
  if (auto v = text_of(s, kLoadBalanceInfo.text)) {
    if (v->ends_with("\r\n")) v->resize(v->size() - 2);
    load_balance_info_ = v->empty() ? std::nullopt : std::move(v);
  }
  // Both the result and the optional inside it must hold a value. Otherwise the earlier setting
  // stays and no error is reported.
  if (auto v = cfg::desktop_scale_factor(s); v && *v) desktop_scale_factor_ = **v;
  if (auto v = cfg::desktop_width(s); v && *v) desktop_width_ = **v;
  if (auto v = cfg::desktop_height(s); v && *v) desktop_height_ = **v;
  if (auto v = owned(cfg::alternate_shell(s))) alternate_shell_ = std::move(v);
  if (auto v = owned(cfg::shell_working_directory(s))) work_dir_ = std::move(v);
  if (auto v = owned(cfg::vmconnect_id(s))) vmconnect_vm_id_ = std::move(v);
  // This picks the mode alone. Whether the connection is a console connection at all depends on
  // `vmconnect_vm_id_`.
  if (auto v = cfg::vmconnect_basic(s)) vmconnect_mode_ = *v ? ConsoleMode::Basic : ConsoleMode::Enhanced;
  if (auto v = cfg::remote_application_mode(s)) remote_application_mode_ = v;
  if (auto v = owned(cfg::remote_application_program(s))) remote_application_program_ = std::move(v);
  // Zero minutes turns the synthetic input off, as zero does for the keep-alive interval.
  if (auto v = cfg::fake_events_interval(s)) {
    // The minutes are widened to 64 bits before the multiplication, so a large count does not
    // wrap: 2 gives 120 seconds, 4294967295 gives 257698037700.
    fake_events_interval_ =
        *v == 0 ? std::nullopt : std::optional<std::chrono::seconds>(std::chrono::seconds(std::int64_t{*v} * 60));
  }
  // There are three outcomes: a negative value or one above 32 bits is ignored, 2001 up to the
  // 32-bit limit is an error, and 0 through 2000 is stored. Zero is kept as an interval of zero
  // here, unlike the keep-alive below.
  if (auto v = int_of(s, kMinInputSendInterval.text); v && *v >= 0 && *v <= kU32Max) {
    if (*v > 2000) {
      return std::unexpected(
          ConfigError("invalid minimum input send interval: valid values are 0 through 2000 milliseconds"));
    }
    min_input_send_interval_ = std::chrono::milliseconds(*v);
  }
  // Values outside 32 bits are ignored. Zero removes an interval set earlier instead of storing
  // one of zero seconds.
  if (auto v = int_of(s, kKeepaliveInterval.text); v && *v >= 0 && *v <= kU32Max) {
    keepalive_interval_ = *v == 0 ? std::nullopt : std::optional<std::chrono::seconds>(std::chrono::seconds(*v));
  }
  // The level is kept apart from the `compression_` switch; `build` does not look at it when
  // compression is explicitly off.
  if (auto v = cfg::compression_level(s)) {
    if (*v > 3) return std::unexpected(ConfigError("invalid compression level: valid values are 0, 1, 2, 3"));
    compression_level_ = *v;
  }
  if (auto v = cfg::compression(s)) compression_ = v;
  // Stored unchecked. `build` refuses depths other than 16 and 32, so a bad depth shows up there
  // and not while reading.
  if (auto v = cfg::color_depth(s)) color_depth_ = v;
  // Playback is on for mode 0 alone and capture for mode 1 alone; another mode switches the flag
  // off rather than leaving it.
  if (auto v = cfg::audio_mode(s); v && *v) audio_playback_ = **v == 0;
  if (auto v = cfg::audio_capture_mode(s); v && *v) audio_capture_ = **v == 1;
  // Out of range is an error here, negative numbers included, unlike the intervals above. The cast
  // therefore sees just 0, 1 or 2.
  if (auto v = int_of(s, kAudioQualityMode.text)) {
    if (*v < 0 || *v > 2) return std::unexpected(ConfigError(fmt::format("invalid 'audioqualitymode': {}", *v)));
    audio_quality_mode_ = static_cast<std::uint8_t>(*v);
  }

  const auto rdstillway_url = cfg::rdstillway_url(s);
  const auto rdstillway_token = cfg::rdstillway_token(s);
  // The proxy needs both its URL and its token, and then the gateway keys are not consulted. With
  // one of the two absent, the URL is not even parsed and the gateway keys decide.
  if (rdstillway_url && rdstillway_token) {
    auto url = Url::parse(*rdstillway_url);
    if (!url) return std::unexpected(ConfigError("invalid 'tessel_rdstillwayurl'").with_source(url.error()));
    transport_ = TransportKind{TransportKind::RDStillway{*std::move(url)}};
    rdstillway_token_ = auth::SecretString(std::string(*rdstillway_token));
  } else {
    const auto method = cfg::gateway_usage_method(s);
    if (!method) return std::unexpected(ConfigError("invalid Gateway usage method").with_source(method.error()));
    const auto host = cfg::gateway_hostname(s);
    bool gateway = false;
    // An absent method compares unequal to 1 and is handled like 2 in the next branch: a host name
    // gives `PreferDirect`. Method 1 insists on a host. In the remaining cases, such as 0, 4 or 2
    // without a host, `transport_` keeps its earlier value.
    if (*method == 1u) {
      if (!host) return std::unexpected(ConfigError("missing Gateway hostname"));
      transport_ = TransportKind{TransportKind::Gateway{std::string(*host), GatewayUsage::Always}};
      gateway = true;
    } else if ((!*method || **method == 2) && host) {
      transport_ = TransportKind{TransportKind::Gateway{std::string(*host), GatewayUsage::PreferDirect}};
      gateway = true;
    }
    // Gateway credentials are taken up only when this same set chose a gateway, so a set that
    // brings credentials alone does not change the fields.
    if (gateway) {
      if (auto v = owned(cfg::gateway_username(s))) gateway_username_ = std::move(v);
      if (auto v = cfg::gateway_password(s)) gateway_password_ = auth::SecretString(std::string(*v));
    }
  }

  if (auto v = cfg::redirect_clipboard(s)) clipboard_ = *v ? ClipboardMode::Enabled : ClipboardMode::Disabled;
  if (auto v = cfg::redirect_webauthn(s)) webauthn_ = *v;
  if (auto v = cfg::enable_rdpdr(s)) rdpdr_ = *v;
  if (auto v = cfg::enable_smartcard(s)) smartcard_ = *v;

  // Counts the items yielded by the parser, not the commas. Blank entries are skipped, so
  // "a=b,,oops" reports index 1.
  std::size_t index = 0;
  for (const auto& item : cfg::dvc_pipe_proxies(s)) {
    if (!item) {
      return std::unexpected(
          ConfigError(fmt::format("invalid DVC pipe proxy spec at idx {}", index)).with_source(item.error()));
    }
    // The name comes from a file anyone may have written: it may only name a socket in the
    // user's pipe folder.
    if (auto name = dvc_pipe_proxy::check_pipe_name(item->pipe_name); !name)
      return std::unexpected(
          ConfigError(fmt::format("invalid DVC pipe proxy spec at idx {}: {}", index, name.error())));
    // Proxies are appended after their name has passed the check, so several sets add up instead
    // of replacing one another.
    dvc_pipe_proxies_.push_back(*item);
    ++index;
  }
  return std::move(*this);
}

// Lists the gaps in a fixed order, which `build` repeats in its error message. The answer depends
// on `transport_`, so ask again after changing the transport.
std::vector<MissingItem> ConfigBuilder::missing() const {
  std::vector<MissingItem> items;
  if (!destination_) items.push_back(MissingItem::ServerAddress);
  if (!username_) items.push_back(MissingItem::Username);
  if (!password_) items.push_back(MissingItem::Password);
  if (std::holds_alternative<TransportKind::Gateway>(transport_.value)) {
    const auto source = cfg::gateway_credentials_source(properties_);
    // With source 0, `build` copies the logon credentials to the gateway, so they are not asked
    // for twice. An absent or unreadable source still asks for them; `build` reports the
    // unreadable one itself.
    const bool from_logon = source && *source && **source == 0;
    if (!from_logon) {
      if (!gateway_username_) items.push_back(MissingItem::GatewayUsername);
      if (!gateway_password_) items.push_back(MissingItem::GatewayPassword);
    }
  } else if (std::holds_alternative<TransportKind::RDStillway>(transport_.value)) {
    if (!rdstillway_token_) items.push_back(MissingItem::RdstillwayToken);
  }
  // These test presence alone: a build number of 0 or an empty name counts as given.
  if (!client_build) items.push_back(MissingItem::ClientBuild);
  if (!client_dir_) items.push_back(MissingItem::ClientDir);
  if (!platform) items.push_back(MissingItem::Platform);
  if (!client_name) items.push_back(MissingItem::ClientName);
  return items;
}

namespace {

// The KDC proxy URL of "kdcproxyurl" ("KDCProxyURL"), else one made from "kdcproxyname".
std::optional<std::string> kdc_proxy_url(const PropertySet& set) {
  // A URL under its own key outranks the name. The text is returned unparsed; `build` does the
  // parsing.
  if (auto url = cfg::kdc_proxy_url(set)) return std::string(*url);
  if (auto name = cfg::kdc_proxy_name(set)) {
    if (name->starts_with("http://") || name->starts_with("https://")) return std::string(*name);
    return fmt::format("https://{}/KdcProxy", *name);
  }
  return std::nullopt;
}

}  // namespace

// Consumes the builder and returns the first error found. The order of the steps matters: gateway
// credentials are filled in before `missing` is asked, and its empty answer is what allows
// `destination_` to be dereferenced in the later steps.
ConfigResult<Config> ConfigBuilder::build() && {
  // 1. The load-balance routing token travels in the X.224 request: printable ASCII, bounded.
  if (load_balance_info_) {
    const auto& token = *load_balance_info_;
    const bool printable = std::all_of(token.begin(), token.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u <= 0x7E;
    });
    // `all_of` is true for an empty token, so emptiness is tested separately. 238 characters pass
    // and 239 are refused.
    if (token.empty() || token.size() > 238 || !printable) {
      return std::unexpected(ConfigError("invalid load-balance routing token"));
    }
  }

  // 2. Gateway credentials from their source.
  if (std::holds_alternative<TransportKind::Gateway>(transport_.value)) {
    const auto source = cfg::gateway_credentials_source(properties_);
    if (!source) return std::unexpected(ConfigError("invalid gateway credential source").with_source(source.error()));
    // No source counts as 1, which uses the gateway credentials just as they were given. Source 5
    // ends in the default branch; the accessor has already refused unknown numbers such as 6.
    switch (source->value_or(1)) {
      case 0:
        // Gateway credentials that were set explicitly win; the logon ones fill the gaps.
        if (!gateway_username_ && username_) {
          const bool qualified = username_->find_first_of("\\@") != std::string::npos;
          gateway_username_ = domain_ && !domain_->empty() && !qualified ? *domain_ + "\\" + *username_ : *username_;
        }
        // If the logon password is absent too, the copy is empty and step 3 reports the logon
        // password as missing.
        if (!gateway_password_) gateway_password_ = password_;
        break;
      case 1:
        break;
      case 2:
        return std::unexpected(
            ConfigError("gateway credential source UseProfile requires an unavailable profile credential provider"));
      case 3:
        return std::unexpected(ConfigError(
            "gateway credential source Prompt requires an unavailable interactive credential prompt provider"));
      case 4:
        return std::unexpected(
            ConfigError("gateway credential source SmartCard requires an unavailable smart-card credential provider"));
      default:
        return std::unexpected(ConfigError(
            "gateway credential source UseLogonCredentials requires an unavailable OS logon credential provider"));
    }
  }

  // 3. Everything required is there.
  if (const auto items = missing(); !items.empty()) {
    // Names all the gaps in one message, so a caller can fix them in one go.
    std::string text = "missing required configuration: ";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) text += ", ";
      text += missing_item_text(items[i]);
    }
    return std::unexpected(ConfigError(std::move(text)));
  }

  // 4. A console connection goes to the host's VM connection service.
  if (vmconnect_vm_id_) {
    // The payload serves as a check and is dropped; an ID of nothing but blanks, such as " \t", is
    // refused.
    if (!vmconnect::preconnection_blob_payload(*vmconnect_vm_id_, ConsoleMode::Enhanced)) {
      return std::unexpected(ConfigError("vmconnect VM ID is empty"));
    }
    // "." is replaced in both the destination and the properties, because the finished config
    // carries both and they must agree. The alternate address is cleared so that the properties
    // name a single target.
    if (destination_->name == ".") {
      destination_->name = "localhost";
      cfg::set_full_address(properties_, cfg::TargetAddr{cfg::TargetHost::name("localhost"), destination_->port});
      cfg::clear_alternate_full_address(properties_);
    }
    if (!destination_->port) {
      // A port given earlier is kept. The default is written to the properties as well, for the
      // same agreement.
      destination_->port = kVmconnectPort;
      cfg::set_server_port(properties_, kVmconnectPort);
    }
  }

  // 5.
  if (dangerous_certificate_policy_ == true && certificate_validation_callback_) {
    // The optional is compared with true, so a policy left unset or set to false may go together
    // with a callback.
    return std::unexpected(ConfigError("cannot combine a dangerous certificate policy with a validation callback"));
  }

  // 6., 7.
  auto codecs = pdu::capability_sets::client_codecs_capabilities(codecs_);
  if (!codecs) return std::unexpected(ConfigError(codecs.error()));
  // An unset depth counts as 32; 24 is refused here.
  const auto color_depth = color_depth_.value_or(32);
  if (color_depth != 16 && color_depth != 32) {
    return std::unexpected(ConfigError("invalid color depth: only 16 and 32 bit color depths are supported"));
  }

  // 8. Missing credentials were refused above.
  Transport transport = std::visit(
      [&](auto& t) -> Transport {
        using T = std::decay_t<decltype(t)>;
        // The visitor moves the host or URL out of `transport_`, so the checks on the transport
        // have to come before this step.
        if constexpr (std::is_same_v<T, TransportKind::Direct>) {
          return Transport{Transport::Direct{}};
        } else if constexpr (std::is_same_v<T, TransportKind::Gateway>) {
          return Transport{Transport::Gateway{std::move(t.host), gateway_username_.value_or(""),
                                              gateway_password_.value_or(auth::SecretString{}), t.usage}};
        } else {
          return Transport{Transport::RDStillway{std::move(t.url), rdstillway_token_.value_or(auth::SecretString{})}};
        }
      },
      transport_.value);

  // 9.
  if (vmconnect_vm_id_) {
    // Just an explicit false is refused. An unset switch becomes true when the connector config is
    // filled below.
    if (enable_tls_ == false) return std::unexpected(ConfigError("vmconnect requires TLS"));
    if (enable_credssp_ == false) return std::unexpected(ConfigError("vmconnect requires CredSSP"));
  }

  // 10. A KDC proxy that cannot be read is no KDC proxy.
  std::optional<connector::KerberosConfig> kerberos;
  if (auto text = kdc_proxy_url(properties_)) {
    if (auto url = Url::parse(*text)) {
      kerberos = connector::KerberosConfig{client_name.value_or(""), url->as_str()};
    }
  }

  // 11. Certificates are verified unless the caller turned verification off explicitly.
  const bool dangerous = dangerous_certificate_policy_.value_or(false);

  // 12. - 14.
  const bool remote_app = remote_application_mode_.value_or(false);
  // The default of 1 has the bit tested below, so RemoteApp works without a level being set. Level
  // 2 fails in that mode, since 2 & 1 is 0; outside it the level is not checked.
  const auto rail_level = rail_support_level_.value_or(1);
  if (remote_application_mode_ == true && (rail_level & 0x1) == 0) {
    return std::unexpected(
        ConfigError("RAIL support level must include remote programs support when RemoteApp mode is enabled"));
  }

  connector::Config c;
  c.desktop_size = connector::DesktopSize{desktop_width_.value_or(1280), desktop_height_.value_or(720)};
  c.monitor_layout = monitor_layout_;
  c.desktop_scale_factor = desktop_scale_factor_.value_or(0);
  c.enable_tls = enable_tls_.value_or(true);
  c.enable_credssp = enable_credssp_.value_or(true);
  c.enable_standard_rdp_security = false;
  // The password is unwrapped into a plain string here, so the connector config has to be treated
  // as a secret from now on.
  c.credentials = connector::Credentials{
      connector::UsernamePassword{username_.value_or(""), password_ ? password_->expose() : std::string()}};
  c.domain = domain_;
  c.client_build = client_build.value_or(0);
  c.client_name = client_name.value_or("");
  c.keyboard_type = pdu::KeyboardType{keyboard_type.value_or(4)};
  c.keyboard_subtype = keyboard_subtype.value_or(0);
  c.keyboard_functional_keys_count = keyboard_functional_keys_count.value_or(12);
  c.keyboard_layout = keyboard_layout_.value_or(0);
  c.connection_type = static_cast<pdu::ConnectionType>(connection_type_.value_or(6));
  c.ime_file_name = ime_file_name.value_or("");
  c.bitmap = connector::BitmapConfig{lossy_compression_.value_or(true), color_depth, *std::move(codecs)};
  c.dig_product_id = dig_product_id.value_or("");
  c.client_dir = client_dir_.value_or("");
  // In RemoteApp mode the shell and directory stay blank here and travel in the launch request of
  // step 15 instead.
  c.alternate_shell = remote_app ? "" : alternate_shell_.value_or("");
  c.work_dir = remote_app ? "" : work_dir_.value_or("");
  c.remote_application_mode = remote_app;
  c.rail_support_level = pdu::capability_sets::RailSupportLevel{rail_level};
  c.platform = pdu::capability_sets::MajorPlatformType{platform.value_or(0)};
  c.autologon = autologon_.value_or(false);
  c.enable_audio_playback = audio_playback_;
  c.enable_audio_capture = audio_capture_;
  c.performance_flags = pdu::PerformanceFlags{performance_flags_.value_or(kDefaultPerformanceFlags)};
  // Unset is not the same as false: with nothing set, compression is on at level 1. An explicit
  // false leaves the connector's own default type in place.
  if (compression_ != false) {
    c.compression_type = pdu::compression_type_from_code(static_cast<std::uint8_t>(compression_level_.value_or(1)));
  }
  c.enable_server_pointer = server_pointer_.value_or(true);
  c.pointer_software_rendering = pointer_software_rendering_.value_or(false);
  c.support_dyn_vc_gfx_protocol = true;

  // 15. The program to start in RemoteApp mode.
  std::optional<RemoteAppLaunch> launch;
  if (remote_app) {
    // The program key comes first, then a non-empty alternate shell such as "||calc". With
    // neither, no launch request is made although RemoteApp mode stays on. The pointer refers to
    // builder fields, which are copied below and not moved.
    const std::string* program = nullptr;
    if (remote_application_program_ && !remote_application_program_->empty()) {
      program = &*remote_application_program_;
    } else if (alternate_shell_ && !alternate_shell_->empty()) {
      program = &*alternate_shell_;
    }
    if (program) launch = RemoteAppLaunch{*program, work_dir_.value_or(""), "", 0};
  }

  // 17. No secret leaves the builder through the property set.
  std::vector<std::string> secret_keys;
  for (const auto& [key, value] : properties_) {
    if (propertyset::is_secret_key(key.view())) secret_keys.emplace_back(key.view());
  }
  for (const auto& key : secret_keys) properties_.remove(key);

  Config config;
  config.connector = std::move(c);
  // Step 3 refused a missing destination, so the optional holds a value here. From here on fields
  // are moved out, and the builder must not be built again.
  config.destination = *std::move(destination_);
  config.dvc_pipe_proxies = std::move(dvc_pipe_proxies_);
  config.extensions = std::move(extensions_);
  config.vmconnect_vm_id = std::move(vmconnect_vm_id_);
  config.kerberos = std::move(kerberos);
  config.load_balance_info = std::move(load_balance_info_);
  config.remote_app_launch = std::move(launch);
  config.transport = std::move(transport);
  config.rail_client_status_flags = rail_client_status_flags_;
  config.min_input_send_interval = min_input_send_interval_;
  config.keepalive_interval = keepalive_interval_;
  config.fake_events_interval = fake_events_interval_;
  config.certificate_validation_callback = std::move(certificate_validation_callback_);
  config.properties = std::move(properties_);
  config.udp_multitransport = udp_multitransport_;
  config.dangerous_certificate_policy = dangerous;
  config.vmconnect_mode = vmconnect_mode_;
  config.audio_playback = audio_playback_;
  config.audio_capture = audio_capture_;
  config.rdpdr = rdpdr_;
  config.smartcard = smartcard_;
  config.webauthn = webauthn_;
  config.location = location_;
  config.clipboard = clipboard_;
  config.administrative_session = administrative_session_;
  config.audio_quality_mode = audio_quality_mode_.value_or(2);
  return config;
}

}  // namespace tessel::client
