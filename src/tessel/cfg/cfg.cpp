/*
 * Reads and writes configuration values in a PropertySet through one small function per key. A
 * getter passes its key to a shared helper that looks up the entry, checks its kind and then
 * converts, ranges or parses it; a setter goes through put_bool, put_int or put_text. No state is
 * kept here: the set is the sole store, and text results and DvcPipeProxies are views into it, so
 * it must outlive them. Range checks happen on reading, not on writing.
 */
#include "tessel/cfg/cfg.hpp"

#include <limits>

namespace tessel::cfg {

namespace {

using propertyset::Key;
using propertyset::Value;

// Base of the boolean and numeric getters. A missing key and an entry of the other kind both end
// as nullopt, so callers cannot tell the two apart.
std::optional<std::int64_t> int_of(const PropertySet& set, StaticKey key) {
  const Value* value = set.get(key.text);
  return value ? value->as_int() : std::nullopt;
}

// The view refers to text owned by the set, so copy it before replacing or removing that entry.
Text text_of(const PropertySet& set, StaticKey key) {
  const Value* value = set.get(key.text);
  return value ? value->as_text() : std::nullopt;
}

std::optional<bool> bool_of(const PropertySet& set, StaticKey key) {
  const auto value = int_of(set, key);
  if (!value) return std::nullopt;
  return *value != 0;
}

// An out-of-range number is dropped silently here, where ranged_of would report it: a colour depth
// of -16 reads as absent, a desktop height of -1 as an error. The comparison runs on 64 bits,
// before the cast could wrap the value.
std::optional<std::uint32_t> u32_of(const PropertySet& set, StaticKey key) {
  const auto value = int_of(set, key);
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Has three outcomes: an expected holding an empty optional when there is no integer, the value,
// or the error built from the raw number. Callers therefore test the expected first and the
// optional second. Both bounds are inclusive and must fit in T, because the final cast checks
// nothing.
template <class T, class E, class MakeError>
Ranged<T, E> ranged_of(const PropertySet& set, StaticKey key, std::int64_t low, std::int64_t high,
                       MakeError make_error) {
  const auto value = int_of(set, key);
  if (!value) return std::nullopt;
  if (*value < low || *value > high) return std::unexpected(make_error(*value));
  return static_cast<T>(*value);
}

// Takes the bounds from T itself, so a 16-bit key accepts 0 to 65535 and 70000 is an error. The
// limits of T must fit in int64_t, which rules out uint64_t.
template <class T>
Ranged<T, IntConversionError> int_range_of(const PropertySet& set, StaticKey key) {
  return ranged_of<T, IntConversionError>(set, key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                          [](std::int64_t) { return IntConversionError{}; });
}

Address address_of(const PropertySet& set, StaticKey key) {
  const auto text = text_of(set, key);
  if (!text) return std::nullopt;
  auto addr = TargetAddr::from_str(*text);
  if (!addr) return std::unexpected(addr.error());
  // The result wraps the address in an optional inside another expected type, so the move has to
  // be explicit; without it the address would be copied.
  return std::move(*addr);
}

// Falls back when the first key is absent or holds an integer. An empty text under the first key
// still counts as text and wins.
Text first_text_of(const PropertySet& set, StaticKey first, StaticKey second) {
  if (const auto text = text_of(set, first)) return text;
  return text_of(set, second);
}

void put_bool(PropertySet& set, StaticKey key, bool value) { set.insert(Key::constant(key), Value::from_bool(value)); }
// The 64-bit parameter holds any uint16_t or uint32_t without loss, so a value such as 4294967295
// is stored as a positive number.
void put_int(PropertySet& set, StaticKey key, std::int64_t value) {
  set.insert(Key::constant(key), Value::from_int(value));
}
void put_text(PropertySet& set, StaticKey key, std::string_view value) {
  set.insert(Key::constant(key), Value::from_text(value));
}

// A fixed list of ASCII characters, independent of the locale. Unlike std::isspace it is also
// defined for negative char values, which the bytes of UTF-8 text can have.
bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Cuts pieces off the front of rest_ until one yields a proxy or an error. An empty optional in
// rest_ means the end, while an engaged but empty view still stands for one last empty piece. For
// "a=b," the first call returns a and b and leaves ""; the second resets rest_, skips the empty
// piece and returns nullopt.
std::optional<DvcPipeProxies::Item> DvcPipeProxies::next() {
  while (rest_) {
    std::string_view piece = *rest_;
    const auto comma = piece.find(',');
    if (comma == std::string_view::npos) {
      // No comma means this is the last piece, so the reset makes the loop condition end the
      // reading after it.
      rest_.reset();
    } else {
      // rest_ must be updated before piece is shortened, since it is cut from the full text. With
      // a trailing comma, comma + 1 equals the size, which substr accepts and turns into an empty
      // view.
      rest_ = piece.substr(comma + 1);
      piece = piece.substr(0, comma);
    }
    // Only the outer ends of a piece are trimmed: " y = z " becomes "y = z" and then splits into
    // "y " and " z".
    piece = trim(piece);
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    // rest_ has already moved past this piece, so the next call carries on with the following one.
    if (equals == std::string_view::npos) return Item(std::unexpect);
    // Later "=" signs stay in the pipe name, so "c=d=e" gives c and "d=e", and "=p" gives an empty
    // channel name. Both parts are copied into strings, so the item does not depend on the set.
    return Item(DvcProxyInfo{std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1))});
  }
  return std::nullopt;
}

// InvalidAudioMode is shared with audio_capture_mode, so the error carries the key text along with
// the value.
Ranged<std::uint32_t, InvalidAudioMode> audio_mode(const PropertySet& set) {
  return ranged_of<std::uint32_t, InvalidAudioMode>(set, keys::AUDIO_MODE, 0, 2, [](std::int64_t v) {
    return InvalidAudioMode{"audiomode", v};
  });
}
std::optional<bool> enable_tls(const PropertySet& set) { return bool_of(set, keys::ENABLE_TLS); }
Text domain(const PropertySet& set) { return text_of(set, keys::DOMAIN); }
std::optional<std::uint32_t> color_depth(const PropertySet& set) { return u32_of(set, keys::COLOR_DEPTH); }
std::optional<bool> compression(const PropertySet& set) { return bool_of(set, keys::COMPRESSION); }
// Needs its own lower bound, because the limits of uint16_t would let port 0 through.
Ranged<std::uint16_t, InvalidServerPort> server_port(const PropertySet& set) {
  return ranged_of<std::uint16_t, InvalidServerPort>(set, keys::SERVER_PORT, 1, 65535,
                                                     [](std::int64_t) { return InvalidServerPort{}; });
}
std::optional<bool> enable_rdpdr(const PropertySet& set) { return bool_of(set, keys::ENABLE_RDPDR); }
Address full_address(const PropertySet& set) { return address_of(set, keys::FULL_ADDRESS); }
Text vmconnect_id(const PropertySet& set) { return text_of(set, keys::VMCONNECT_ID); }
Text gateway_hostname(const PropertySet& set) { return text_of(set, keys::GATEWAY_HOSTNAME); }
// The error keeps the 64-bit number as read, so 5 or -1 can be reported unchanged.
Ranged<std::uint32_t, UnknownGatewayUsageMethod> gateway_usage_method(const PropertySet& set) {
  return ranged_of<std::uint32_t, UnknownGatewayUsageMethod>(
      set, keys::GATEWAY_USAGE_METHOD, 0, 4, [](std::int64_t v) { return UnknownGatewayUsageMethod{v}; });
}
Text gateway_username(const PropertySet& set) { return text_of(set, keys::GATEWAY_USERNAME); }
// The mixed-case spelling is tried first here, whereas kdc_proxy_url tries the lower-case one
// first.
Text gateway_password(const PropertySet& set) {
  return first_text_of(set, keys::GATEWAY_PASSWORD, keys::GATEWAY_PASSWORD_LOWER);
}
Ranged<std::uint16_t, IntConversionError> desktop_width(const PropertySet& set) {
  return int_range_of<std::uint16_t>(set, keys::DESKTOP_WIDTH);
}
Text kdc_proxy_url(const PropertySet& set) {
  return first_text_of(set, keys::KDC_PROXY_URL, keys::KDC_PROXY_URL_UPPER);
}
std::optional<bool> autologon(const PropertySet& set) { return bool_of(set, keys::AUTOLOGON); }
Ranged<std::uint16_t, IntConversionError> desktop_height(const PropertySet& set) {
  return int_range_of<std::uint16_t>(set, keys::DESKTOP_HEIGHT);
}
Text kdc_proxy_name(const PropertySet& set) { return text_of(set, keys::KDC_PROXY_NAME); }
std::optional<bool> server_pointer(const PropertySet& set) { return bool_of(set, keys::SERVER_POINTER); }
Text alternate_shell(const PropertySet& set) { return text_of(set, keys::ALTERNATE_SHELL); }
Text rdstillway_url(const PropertySet& set) { return text_of(set, keys::RDSTILLWAY_URL); }
std::optional<bool> vmconnect_basic(const PropertySet& set) { return bool_of(set, keys::VMCONNECT_BASIC); }
// An empty view stands in for a missing text, and next() turns that into an immediate end, so
// callers can loop without checking for the key.
DvcPipeProxies dvc_pipe_proxies(const PropertySet& set) {
  return DvcPipeProxies(text_of(set, keys::DVC_PIPE_PROXY).value_or(std::string_view{}));
}
std::optional<bool> enable_smartcard(const PropertySet& set) { return bool_of(set, keys::ENABLE_SMARTCARD); }
Text rdstillway_token(const PropertySet& set) { return text_of(set, keys::RDSTILLWAY_TOKEN); }
std::optional<std::uint32_t> compression_level(const PropertySet& set) { return u32_of(set, keys::COMPRESSION_LEVEL); }
std::optional<bool> redirect_clipboard(const PropertySet& set) { return bool_of(set, keys::REDIRECT_CLIPBOARD); }
Text clear_text_password(const PropertySet& set) { return text_of(set, keys::CLEAR_TEXT_PASSWORD); }
Ranged<std::uint32_t, IntConversionError> desktop_scale_factor(const PropertySet& set) {
  return int_range_of<std::uint32_t>(set, keys::DESKTOP_SCALE_FACTOR);
}
std::optional<std::uint32_t> fake_events_interval(const PropertySet& set) {
  return u32_of(set, keys::FAKE_EVENTS_INTERVAL);
}
Address alternate_full_address(const PropertySet& set) { return address_of(set, keys::ALTERNATE_FULL_ADDRESS); }
std::optional<bool> enable_credssp_support(const PropertySet& set) {
  return bool_of(set, keys::ENABLE_CREDSSP_SUPPORT);
}
std::optional<bool> remote_application_mode(const PropertySet& set) {
  return bool_of(set, keys::REMOTE_APPLICATION_MODE);
}
Text shell_working_directory(const PropertySet& set) { return text_of(set, keys::SHELL_WORKING_DIRECTORY); }
Ranged<std::uint32_t, UnknownGatewayCredentialsSource> gateway_credentials_source(const PropertySet& set) {
  return ranged_of<std::uint32_t, UnknownGatewayCredentialsSource>(
      set, keys::GATEWAY_CREDENTIALS_SOURCE, 0, 5, [](std::int64_t v) { return UnknownGatewayCredentialsSource{v}; });
}
Text remote_application_program(const PropertySet& set) { return text_of(set, keys::REMOTE_APPLICATION_PROGRAM); }
Text username(const PropertySet& set) { return text_of(set, keys::USERNAME); }
std::optional<bool> redirect_webauthn(const PropertySet& set) { return bool_of(set, keys::REDIRECT_WEBAUTHN); }
Ranged<std::uint32_t, InvalidAudioMode> audio_capture_mode(const PropertySet& set) {
  return ranged_of<std::uint32_t, InvalidAudioMode>(set, keys::AUDIO_CAPTURE_MODE, 0, 1, [](std::int64_t v) {
    return InvalidAudioMode{"audiocapturemode", v};
  });
}

void set_enable_tls(PropertySet& set, bool value) { put_bool(set, keys::ENABLE_TLS, value); }
void set_domain(PropertySet& set, std::string_view value) { put_text(set, keys::DOMAIN, value); }
void set_color_depth(PropertySet& set, std::uint32_t value) { put_int(set, keys::COLOR_DEPTH, value); }
void set_compression(PropertySet& set, bool value) { put_bool(set, keys::COMPRESSION, value); }
// Setters do not check ranges: port 0 is stored as given and comes back from server_port as
// InvalidServerPort.
void set_server_port(PropertySet& set, std::uint16_t value) { put_int(set, keys::SERVER_PORT, value); }
void set_enable_rdpdr(PropertySet& set, bool value) { put_bool(set, keys::ENABLE_RDPDR, value); }
void set_full_address(PropertySet& set, const TargetAddr& addr) { put_text(set, keys::FULL_ADDRESS, addr.to_string()); }
void set_gateway_usage_method(PropertySet& set, std::uint32_t value) {
  put_int(set, keys::GATEWAY_USAGE_METHOD, value);
}
void set_desktop_width(PropertySet& set, std::uint16_t value) { put_int(set, keys::DESKTOP_WIDTH, value); }
void set_autologon(PropertySet& set, bool value) { put_bool(set, keys::AUTOLOGON, value); }
void set_desktop_height(PropertySet& set, std::uint16_t value) { put_int(set, keys::DESKTOP_HEIGHT, value); }
void set_server_pointer(PropertySet& set, bool value) { put_bool(set, keys::SERVER_POINTER, value); }
void set_vmconnect_basic(PropertySet& set, bool value) { put_bool(set, keys::VMCONNECT_BASIC, value); }
// Nothing is escaped, so a list reads back unchanged only if no name holds a comma, no channel
// name holds "=", and no entry begins or ends with white space. {"a=b", "c"} is written as "a=b=c"
// and would read back as a and "b=c".
void set_dvc_pipe_proxies(PropertySet& set, std::span<const DvcProxyInfo> proxies) {
  std::string text;
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    if (i > 0) text += ',';
    text += proxies[i].channel_name;
    text += '=';
    text += proxies[i].pipe_name;
  }
  put_text(set, keys::DVC_PIPE_PROXY, text);
}
void set_enable_smartcard(PropertySet& set, bool value) { put_bool(set, keys::ENABLE_SMARTCARD, value); }
void set_compression_level(PropertySet& set, std::uint32_t value) { put_int(set, keys::COMPRESSION_LEVEL, value); }
void set_redirect_clipboard(PropertySet& set, bool value) { put_bool(set, keys::REDIRECT_CLIPBOARD, value); }
void set_desktop_scale_factor(PropertySet& set, std::uint32_t value) {
  put_int(set, keys::DESKTOP_SCALE_FACTOR, value);
}
void set_fake_events_interval(PropertySet& set, std::uint32_t value) {
  put_int(set, keys::FAKE_EVENTS_INTERVAL, value);
}
void set_enable_credssp_support(PropertySet& set, bool value) { put_bool(set, keys::ENABLE_CREDSSP_SUPPORT, value); }
void set_redirect_webauthn(PropertySet& set, bool value) { put_bool(set, keys::REDIRECT_WEBAUTHN, value); }
void set_audio_capture_mode(PropertySet& set, std::uint32_t value) { put_int(set, keys::AUDIO_CAPTURE_MODE, value); }

// Both password spellings have to go, since gateway_password would otherwise find the one left
// behind. The credentials source is not part of the group and stays in the set.
void clear_gateway(PropertySet& set) {
  for (const StaticKey key : {keys::GATEWAY_HOSTNAME, keys::GATEWAY_USAGE_METHOD, keys::GATEWAY_USERNAME,
                              keys::GATEWAY_PASSWORD_LOWER, keys::GATEWAY_PASSWORD}) {
    set.remove(key.text);
  }
}

void clear_rdstillway(PropertySet& set) {
  set.remove(keys::RDSTILLWAY_URL.text);
  set.remove(keys::RDSTILLWAY_TOKEN.text);
}

void clear_alternate_full_address(PropertySet& set) { set.remove(keys::ALTERNATE_FULL_ADDRESS.text); }

}  // namespace tessel::cfg
