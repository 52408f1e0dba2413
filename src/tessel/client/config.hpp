// The client configuration: everything one session needs before it starts.
//
// `ConfigBuilder` is a by-value builder: every setter takes the builder and returns it, so calls
// chain. Besides its typed fields it keeps a `PropertySet` in step with most settings, so that
// the builder always describes the configuration in .rdp terms; `from_property_set` and
// `with_property_set` read such a set back into the typed fields, `missing` names what is still
// required and `build` checks everything, fills the defaults and produces the `Config`, whose
// property set no longer holds any secret key.
//
// Passwords and tokens are held as wiped secrets; no printed form of a `Config`, a
// `ConfigBuilder` or a `Transport` shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/auth/secret.hpp"
#include "tessel/cfg/cfg.hpp"
#include "tessel/client/config_error.hpp"
#include "tessel/client/url.hpp"
#include "tessel/connector/connection.hpp"
#include "tessel/connector/connector.hpp"
#include "tessel/connector/credssp.hpp"
#include "tessel/connector/server_name.hpp"
#include "tessel/pdu/gcc/monitor_data.hpp"
#include "tessel/propertyset/propertyset.hpp"
#include "tessel/tls/tls_verifier.hpp"
#include "tessel/vmconnect/console_mode.hpp"

namespace tessel::dvc {
class DrdynvcClient;
}

namespace tessel::client {

using cfg::DvcProxyInfo;
using propertyset::PropertySet;
using vmconnect::ConsoleMode;

inline constexpr std::uint16_t kDefaultRdpPort = 3389;
inline constexpr std::uint16_t kVmconnectPort = 2179;

// The RDP server (or, for a console connection, the virtualisation host): a host name or address
// text and the port when one was given.
struct Destination {
  std::string name;
  std::optional<std::uint16_t> port;

  // "host", "host:port", "10.0.0.1:3389", "[fe80::1]:3389" or a bare IPv6 address (no port).
  // Fails with "invalid port" (cause: the number's parse failure) when the text after the last
  // colon is not a port.
  static ConfigResult<Destination> parse(std::string_view text);

  // "name:port" (3389 when absent), an IPv6 name in brackets. The TCP connect address and the TLS
  // endpoint text.
  std::string to_string() const;
  connector::ServerName server_name() const;

  bool operator==(const Destination&) const = default;
};

// "channel=pipe", split at the first "="; nothing is trimmed. Fails with "missing '=' delimiter in
// DVC proxy specification".
ConfigResult<DvcProxyInfo> parse_dvc_proxy_info(std::string_view text);

// How a gateway is used. Stored in "gatewayusagemethod" as the value plus one.
enum class GatewayUsage : std::uint8_t { Always = 0, PreferDirect = 1 };

enum class ClipboardMode : std::uint8_t {
  Enabled = 0,   // the host's clipboard back end, or the stub when it gives none
  Disabled = 1,  // no clipboard channel
  Stub = 2,      // the logging stub back end
};

// How the network connection is made, with the credentials it needs.
struct Transport {
  struct Direct {
    bool operator==(const Direct&) const = default;
  };
  struct Gateway {
    std::string host;  // a host name, optionally ":port"
    std::string username;
    auth::SecretString password;
    GatewayUsage usage = GatewayUsage::Always;
  };
  struct RDStillway {
    Url url;
    auth::SecretString token;
  };
  std::variant<Direct, Gateway, RDStillway> value;

  // The variant name and its public parts; the password and the token show as "<redacted>".
  std::string debug() const;
};

// The transport as the builder holds it, without credentials.
struct TransportKind {
  struct Direct {
    bool operator==(const Direct&) const = default;
  };
  struct Gateway {
    std::string host;
    GatewayUsage usage = GatewayUsage::Always;
    bool operator==(const Gateway&) const = default;
  };
  struct RDStillway {
    Url url;
    bool operator==(const RDStillway&) const = default;
  };
  std::variant<Direct, Gateway, RDStillway> value;
  bool operator==(const TransportKind&) const = default;
};

// What `ConfigBuilder::missing` reports, in its order.
enum class MissingItem : std::uint8_t {
  ServerAddress,
  Username,
  Password,
  GatewayUsername,
  GatewayPassword,
  RdstillwayToken,
  ClientBuild,
  ClientDir,
  Platform,
  ClientName,
};
// "server address", "username", ..., "client name".
std::string_view missing_item_text(MissingItem item);

// Extension points called while a connector is built: a dynamic-channel extension may register
// more dynamic channels, a static one may attach channels to the connector. Shared, callable from
// any thread. Nothing in the client fills them.
struct ExtensionRegistry {
  using DvcExtension = std::shared_ptr<const std::function<void(dvc::DrdynvcClient&, const PropertySet&)>>;
  using SvcExtension = std::shared_ptr<const std::function<void(connector::ClientConnector&, const PropertySet&)>>;
  std::vector<SvcExtension> static_channels;
  std::vector<DvcExtension> dynamic_channels;
};

// The RemoteApp program to start. Stands in for the remote-applications channel's execute order
// until that channel lands; the fields are the order's own.
struct RemoteAppLaunch {
  std::string program;
  std::string working_dir;
  std::string arguments;
  std::uint16_t flags = 0;
  bool operator==(const RemoteAppLaunch&) const = default;
};

// The finished configuration. Read, never copied field by field, by the runner, the active
// session and the connect paths; the runner changes only the desktop size.
struct Config {
  connector::Config connector;
  Destination destination;
  std::vector<DvcProxyInfo> dvc_pipe_proxies;
  ExtensionRegistry extensions;
  std::optional<std::string> vmconnect_vm_id;
  std::optional<connector::KerberosConfig> kerberos;
  std::optional<std::string> load_balance_info;  // 1 to 238 printable ASCII characters
  std::optional<RemoteAppLaunch> remote_app_launch;
  Transport transport;
  std::optional<std::uint32_t> rail_client_status_flags;  // absent: 0x284
  std::optional<std::chrono::milliseconds> min_input_send_interval;
  std::optional<std::chrono::seconds> keepalive_interval;  // never zero
  std::optional<std::chrono::seconds> fake_events_interval;
  tls::SharedCertificateValidationCallback certificate_validation_callback;
  PropertySet properties;  // without secret keys
  bool udp_multitransport = false;
  bool dangerous_certificate_policy = false;
  std::optional<ConsoleMode> vmconnect_mode;
  bool audio_playback = true;
  bool audio_capture = false;
  bool rdpdr = true;
  bool smartcard = true;
  bool webauthn = true;
  bool location = false;
  ClipboardMode clipboard = ClipboardMode::Enabled;
  bool administrative_session = false;
  std::uint8_t audio_quality_mode = 2;  // 0 dynamic, 1 medium, 2 high

  // Every field but the secrets (masked).
  std::string debug() const;
};

class ConfigBuilder {
 public:
  ConfigBuilder() = default;

  // A builder with the start values to which `with_property_set(set)` has been applied. Errors:
  // those of `with_property_set`.
  static ConfigResult<ConfigBuilder> from_property_set(const PropertySet& set);

  // Merges `set` into the builder's own set, then reads the keys of `set` (only those) into the
  // typed fields. Errors, the first one ends it: "invalid 'full address'", "invalid 'alternate
  // full address'" (cause: the address error), "invalid 'server port'", "invalid minimum input
  // send interval: ...", "invalid compression level: ...", "invalid 'audioqualitymode': N",
  // "invalid 'tessel_rdstillwayurl'" (cause: the URL error), "invalid Gateway usage method",
  // "missing Gateway hostname", "invalid DVC pipe proxy spec at idx N".
  ConfigResult<ConfigBuilder> with_property_set(const PropertySet& set) &&;

  // The required items still absent, in a fixed order; empty when nothing is missing.
  std::vector<MissingItem> missing() const;

  // Checks the builder, fills every default and produces the `Config`. Errors: "invalid
  // load-balance routing token", the gateway credential source errors, "missing required
  // configuration: ...", "vmconnect VM ID is empty", "cannot combine a dangerous certificate
  // policy with a validation callback", the codec list's error, "invalid color depth: ...",
  // "vmconnect requires TLS", "vmconnect requires CredSSP", "RAIL support level must include
  // remote programs support when RemoteApp mode is enabled".
  ConfigResult<Config> build() &&;

  // Setters; those with an .rdp key also write it into the property set.
  ConfigBuilder with_destination(Destination destination) &&;
  ConfigBuilder with_username(std::string username) &&;
  ConfigBuilder with_password(auth::SecretString password) &&;
  ConfigBuilder with_domain(std::string domain) &&;
  ConfigBuilder with_client_dir(std::string client_dir) &&;
  ConfigBuilder with_gateway_username(std::string username) &&;
  ConfigBuilder with_gateway_password(auth::SecretString password) &&;
  ConfigBuilder with_rdstillway_token(auth::SecretString token) &&;
  ConfigBuilder with_vmconnect_mode(std::string vm_id, ConsoleMode mode) &&;
  ConfigBuilder with_transport(TransportKind transport) &&;
  ConfigBuilder with_tls(bool on) &&;
  ConfigBuilder with_credssp(bool on) &&;
  ConfigBuilder with_autologon(bool on) &&;
  ConfigBuilder with_server_pointer(bool on) &&;
  ConfigBuilder with_compression(bool on) &&;
  // A level above 3 leaves the builder unchanged.
  ConfigBuilder with_compression_level(std::uint32_t level) &&;
  ConfigBuilder with_color_depth(std::uint32_t depth) &&;
  ConfigBuilder with_desktop_width(std::uint16_t width) &&;
  ConfigBuilder with_desktop_height(std::uint16_t height) &&;
  ConfigBuilder with_desktop_scale_factor(std::uint32_t factor) &&;
  ConfigBuilder with_monitor_layout(pdu::ClientMonitorData layout) &&;
  ConfigBuilder with_codecs(std::vector<std::string> codecs) &&;
  ConfigBuilder with_clipboard(ClipboardMode mode) &&;
  ConfigBuilder with_rdpdr(bool on) &&;
  ConfigBuilder with_smartcard(bool on) &&;
  ConfigBuilder with_webauthn(bool on) &&;
  ConfigBuilder with_audio_capture(bool on) &&;
  ConfigBuilder with_dvc_pipe_proxy(DvcProxyInfo proxy) &&;
  ConfigBuilder with_fake_events_interval(std::chrono::seconds interval) &&;
  // Accept any server certificate (true), or insist on verification even without a callback
  // (false). Without this call verification is strict.
  ConfigBuilder with_dangerous_certificate_policy(bool on) &&;
  ConfigBuilder with_certificate_validation_callback(tls::SharedCertificateValidationCallback callback) &&;

  // Every field; secrets show as "<redacted>".
  std::string debug() const;

  // Fields without a setter, which the option parser assigns itself.
  std::optional<std::string> client_name;
  std::optional<std::string> ime_file_name;
  std::optional<std::string> dig_product_id;
  std::optional<std::uint32_t> client_build;
  std::optional<std::uint32_t> keyboard_type;
  std::optional<std::uint32_t> keyboard_subtype;
  std::optional<std::uint32_t> keyboard_functional_keys_count;
  std::optional<std::uint16_t> platform;

  // Read access for the option parser and tests.
  const std::optional<Destination>& destination() const { return destination_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& domain() const { return domain_; }
  const TransportKind& transport() const { return transport_; }
  const PropertySet& properties() const { return properties_; }
  const std::vector<DvcProxyInfo>& dvc_pipe_proxies() const { return dvc_pipe_proxies_; }
  const std::optional<std::string>& load_balance_info() const { return load_balance_info_; }
  std::optional<std::uint32_t> compression_level() const { return compression_level_; }
  std::optional<std::chrono::milliseconds> min_input_send_interval() const { return min_input_send_interval_; }
  std::optional<std::chrono::seconds> keepalive_interval() const { return keepalive_interval_; }
  std::optional<std::chrono::seconds> fake_events_interval() const { return fake_events_interval_; }

 private:
  std::vector<std::string> codecs_;
  std::vector<DvcProxyInfo> dvc_pipe_proxies_;
  ExtensionRegistry extensions_;
  std::optional<Destination> destination_;
  std::optional<std::string> username_;
  std::optional<auth::SecretString> password_;
  std::optional<std::string> client_dir_;
  std::optional<std::string> gateway_username_;
  std::optional<auth::SecretString> gateway_password_;
  std::optional<std::string> domain_;
  std::optional<pdu::ClientMonitorData> monitor_layout_;
  std::optional<std::string> load_balance_info_;
  std::optional<std::string> alternate_shell_;
  std::optional<std::string> work_dir_;
  std::optional<std::string> remote_application_program_;
  std::optional<std::string> vmconnect_vm_id_;
  std::optional<auth::SecretString> rdstillway_token_;
  TransportKind transport_;
  std::optional<std::uint32_t> keyboard_layout_;
  std::optional<std::uint32_t> desktop_scale_factor_;
  std::optional<std::uint32_t> color_depth_;
  std::optional<std::uint32_t> performance_flags_;
  std::optional<std::uint32_t> rail_support_level_;
  std::optional<std::uint32_t> rail_client_status_flags_;
  std::optional<std::chrono::milliseconds> min_input_send_interval_;
  std::optional<std::chrono::seconds> keepalive_interval_;
  std::optional<std::chrono::seconds> fake_events_interval_;
  tls::SharedCertificateValidationCallback certificate_validation_callback_;
  PropertySet properties_;
  std::optional<std::uint16_t> desktop_width_;
  std::optional<std::uint16_t> desktop_height_;
  bool administrative_session_ = false;
  bool udp_multitransport_ = false;
  std::optional<ConsoleMode> vmconnect_mode_ = ConsoleMode::Enhanced;
  bool audio_playback_ = true;
  bool audio_capture_ = false;
  bool rdpdr_ = true;
  bool smartcard_ = true;
  bool webauthn_ = true;
  bool location_ = false;
  ClipboardMode clipboard_ = ClipboardMode::Enabled;
  std::optional<bool> enable_tls_;
  std::optional<bool> enable_credssp_;
  std::optional<bool> dangerous_certificate_policy_;
  std::optional<bool> lossy_compression_;
  std::optional<bool> autologon_;
  std::optional<bool> server_pointer_;
  std::optional<bool> pointer_software_rendering_;
  std::optional<bool> compression_;
  std::optional<bool> remote_application_mode_;
  std::optional<std::uint8_t> audio_quality_mode_;
  std::optional<std::uint32_t> compression_level_;
  std::optional<std::uint8_t> connection_type_;
};

}  // namespace tessel::client
