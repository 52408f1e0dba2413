// Typed access to the configuration keys of a property set (PropertySetExt).
//
// One getter per key, each with its own rules: a boolean key reads as true for any non-zero
// integer; a text key gives its text; an unsigned 32-bit key gives nothing for a negative or larger
// value; a ranged key reports a value outside its range as that key's error; an address key parses
// its text as a `TargetAddr`. A missing key, or a value of the other kind, always gives nothing.
// Setters store booleans as 1 and 0 and replace any earlier entry; they and the removals cannot
// fail. Getters hand out texts that point into the set.
#pragma once

#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessel/cfg/errors.hpp"
#include "tessel/cfg/target_addr.hpp"
#include "tessel/propertyset/propertyset.hpp"

namespace tessel::cfg {

using propertyset::is_secret_key;
using propertyset::PropertySet;
using propertyset::StaticKey;

// The key texts, for the builder, which writes some of them itself.
namespace keys {
inline constexpr StaticKey AUDIO_MODE = "audiomode";
inline constexpr StaticKey ENABLE_TLS = "tessel_tls";
inline constexpr StaticKey DOMAIN = "domain";
inline constexpr StaticKey COLOR_DEPTH = "tessel_colordepth";
inline constexpr StaticKey COMPRESSION = "compression";
inline constexpr StaticKey SERVER_PORT = "server port";
inline constexpr StaticKey ENABLE_RDPDR = "tessel_rdpdr";
inline constexpr StaticKey FULL_ADDRESS = "full address";
inline constexpr StaticKey VMCONNECT_ID = "tessel_vmconnect";
inline constexpr StaticKey GATEWAY_HOSTNAME = "gatewayhostname";
inline constexpr StaticKey GATEWAY_USAGE_METHOD = "gatewayusagemethod";
inline constexpr StaticKey GATEWAY_USERNAME = "gatewayusername";
inline constexpr StaticKey GATEWAY_PASSWORD = "GatewayPassword";
inline constexpr StaticKey GATEWAY_PASSWORD_LOWER = "gatewaypassword";
inline constexpr StaticKey DESKTOP_WIDTH = "desktopwidth";
inline constexpr StaticKey KDC_PROXY_URL = "kdcproxyurl";
inline constexpr StaticKey KDC_PROXY_URL_UPPER = "KDCProxyURL";
inline constexpr StaticKey AUTOLOGON = "tessel_autologon";
inline constexpr StaticKey DESKTOP_HEIGHT = "desktopheight";
inline constexpr StaticKey KDC_PROXY_NAME = "kdcproxyname";
inline constexpr StaticKey SERVER_POINTER = "tessel_serverpointer";
inline constexpr StaticKey ALTERNATE_SHELL = "alternate shell";
inline constexpr StaticKey RDSTILLWAY_URL = "tessel_rdstillwayurl";
inline constexpr StaticKey VMCONNECT_BASIC = "tessel_vmconnect_basic";
inline constexpr StaticKey DVC_PIPE_PROXY = "tessel_dvcpipeproxy";
inline constexpr StaticKey ENABLE_SMARTCARD = "tessel_smartcard";
inline constexpr StaticKey RDSTILLWAY_TOKEN = "tessel_rdstillwaytoken";
inline constexpr StaticKey COMPRESSION_LEVEL = "tessel_compressionlevel";
inline constexpr StaticKey REDIRECT_CLIPBOARD = "redirectclipboard";
inline constexpr StaticKey CLEAR_TEXT_PASSWORD = "ClearTextPassword";
inline constexpr StaticKey DESKTOP_SCALE_FACTOR = "desktopscalefactor";
inline constexpr StaticKey FAKE_EVENTS_INTERVAL = "tessel_fakeeventsinterval";
inline constexpr StaticKey ALTERNATE_FULL_ADDRESS = "alternate full address";
inline constexpr StaticKey ENABLE_CREDSSP_SUPPORT = "enablecredsspsupport";
inline constexpr StaticKey REMOTE_APPLICATION_MODE = "remoteapplicationmode";
inline constexpr StaticKey SHELL_WORKING_DIRECTORY = "shell working directory";
inline constexpr StaticKey GATEWAY_CREDENTIALS_SOURCE = "gatewaycredentialssource";
inline constexpr StaticKey REMOTE_APPLICATION_PROGRAM = "remoteapplicationprogram";
inline constexpr StaticKey USERNAME = "username";
inline constexpr StaticKey REDIRECT_WEBAUTHN = "redirectwebauthn";
inline constexpr StaticKey AUDIO_CAPTURE_MODE = "audiocapturemode";
}  // namespace keys

// One dynamic channel relayed to one local named pipe.
struct DvcProxyInfo {
  std::string channel_name;
  std::string pipe_name;
  bool operator==(const DvcProxyInfo&) const = default;
};

// Result of a ranged key: nothing when absent or a text, the value, or the key's error.
template <class T, class E>
using Ranged = std::expected<std::optional<T>, E>;
using Address = std::expected<std::optional<TargetAddr>, ParseTargetAddrError>;
using Text = std::optional<std::string_view>;

// The pipe proxies of "tessel_dvcpipeproxy", read one comma-separated piece at a time. Pieces are
// trimmed of white space and empty ones skipped; a piece splits at its first "=", and one without
// "=" yields DvcPipeSpecMissingDelimiter in its place, after which reading goes on. Points into
// the set it was read from.
class DvcPipeProxies {
 public:
  using Item = std::expected<DvcProxyInfo, DvcPipeSpecMissingDelimiter>;

  explicit DvcPipeProxies(std::string_view text) : rest_(text) {}

  // The next proxy or error, or nothing at the end.
  std::optional<Item> next();

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = Item;
    iterator() = default;
    explicit iterator(DvcPipeProxies* owner) : owner_(owner) { ++*this; }
    const Item& operator*() const { return *current_; }
    const Item* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = owner_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_; }

   private:
    DvcPipeProxies* owner_ = nullptr;
    std::optional<Item> current_;
  };

  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  std::optional<std::string_view> rest_;
};

// Getters, in the order of the key table.
Ranged<std::uint32_t, InvalidAudioMode> audio_mode(const PropertySet& set);  // 0 to 2
std::optional<bool> enable_tls(const PropertySet& set);
Text domain(const PropertySet& set);
std::optional<std::uint32_t> color_depth(const PropertySet& set);
std::optional<bool> compression(const PropertySet& set);
Ranged<std::uint16_t, InvalidServerPort> server_port(const PropertySet& set);  // 1 to 65535
std::optional<bool> enable_rdpdr(const PropertySet& set);
Address full_address(const PropertySet& set);
Text vmconnect_id(const PropertySet& set);
Text gateway_hostname(const PropertySet& set);
Ranged<std::uint32_t, UnknownGatewayUsageMethod> gateway_usage_method(const PropertySet& set);  // 0 to 4
Text gateway_username(const PropertySet& set);
Text gateway_password(const PropertySet& set);  // "GatewayPassword", else "gatewaypassword"
Ranged<std::uint16_t, IntConversionError> desktop_width(const PropertySet& set);
Text kdc_proxy_url(const PropertySet& set);  // "kdcproxyurl", else "KDCProxyURL"
std::optional<bool> autologon(const PropertySet& set);
Ranged<std::uint16_t, IntConversionError> desktop_height(const PropertySet& set);
Text kdc_proxy_name(const PropertySet& set);
std::optional<bool> server_pointer(const PropertySet& set);
Text alternate_shell(const PropertySet& set);
Text rdstillway_url(const PropertySet& set);
std::optional<bool> vmconnect_basic(const PropertySet& set);
// Empty when the key is absent or holds an integer.
DvcPipeProxies dvc_pipe_proxies(const PropertySet& set);
std::optional<bool> enable_smartcard(const PropertySet& set);
Text rdstillway_token(const PropertySet& set);
std::optional<std::uint32_t> compression_level(const PropertySet& set);
std::optional<bool> redirect_clipboard(const PropertySet& set);
Text clear_text_password(const PropertySet& set);
Ranged<std::uint32_t, IntConversionError> desktop_scale_factor(const PropertySet& set);
std::optional<std::uint32_t> fake_events_interval(const PropertySet& set);  // minutes
Address alternate_full_address(const PropertySet& set);
std::optional<bool> enable_credssp_support(const PropertySet& set);
std::optional<bool> remote_application_mode(const PropertySet& set);
Text shell_working_directory(const PropertySet& set);
Ranged<std::uint32_t, UnknownGatewayCredentialsSource> gateway_credentials_source(const PropertySet& set);  // 0 to 5
Text remote_application_program(const PropertySet& set);
Text username(const PropertySet& set);
std::optional<bool> redirect_webauthn(const PropertySet& set);
Ranged<std::uint32_t, InvalidAudioMode> audio_capture_mode(const PropertySet& set);  // 0 or 1

// Setters.
void set_enable_tls(PropertySet& set, bool value);
void set_domain(PropertySet& set, std::string_view value);
void set_color_depth(PropertySet& set, std::uint32_t value);
void set_compression(PropertySet& set, bool value);
void set_server_port(PropertySet& set, std::uint16_t value);
void set_enable_rdpdr(PropertySet& set, bool value);
// The host's text form, then ":" and the port when the address has one.
void set_full_address(PropertySet& set, const TargetAddr& addr);
void set_gateway_usage_method(PropertySet& set, std::uint32_t value);
void set_desktop_width(PropertySet& set, std::uint16_t value);
void set_autologon(PropertySet& set, bool value);
void set_desktop_height(PropertySet& set, std::uint16_t value);
void set_server_pointer(PropertySet& set, bool value);
void set_vmconnect_basic(PropertySet& set, bool value);
// Each entry as channel name, "=" and pipe name, joined by ","; an empty list stores "".
void set_dvc_pipe_proxies(PropertySet& set, std::span<const DvcProxyInfo> proxies);
void set_enable_smartcard(PropertySet& set, bool value);
void set_compression_level(PropertySet& set, std::uint32_t value);
void set_redirect_clipboard(PropertySet& set, bool value);
void set_desktop_scale_factor(PropertySet& set, std::uint32_t value);
void set_fake_events_interval(PropertySet& set, std::uint32_t value);
void set_enable_credssp_support(PropertySet& set, bool value);
void set_redirect_webauthn(PropertySet& set, bool value);
void set_audio_capture_mode(PropertySet& set, std::uint32_t value);

// Removals of key groups.
// "gatewayhostname", "gatewayusagemethod", "gatewayusername", "gatewaypassword", "GatewayPassword".
void clear_gateway(PropertySet& set);
// "tessel_rdstillwayurl" and "tessel_rdstillwaytoken".
void clear_rdstillway(PropertySet& set);
void clear_alternate_full_address(PropertySet& set);

}  // namespace tessel::cfg
