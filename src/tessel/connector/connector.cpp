/*
 * Turns connector errors and settings into text and holds the small shared pieces of the step
 * interface. An error kind has a short text for users, a nested debug form for logs and an
 * optional underlying cause, each chosen by the alternative its variant holds. The configuration's
 * debug form is put together from those of its parts, down to the credentials, and each part masks
 * its own secrets before the text reaches its parent. Step results are built through a check that
 * keeps "wrote nothing" apart from "wrote some bytes".
 */
#include "tessel/connector/connector.hpp"

#include <fmt/format.h>

#include "tessel/core/overloaded.hpp"

namespace tessel::connector {

namespace {

using core::Overloaded;

// A fixed text, so the output doesn't even show how long the hidden value is.
constexpr const char* kRedacted = "<redacted>";

// The debug format adds quotes and escapes quotes and control characters, so a line break inside a
// name can't split a log line: a"b prints as "a\"b".
std::string quoted(std::string_view s) { return fmt::format("{:?}", s); }

}  // namespace

// Gives the description for users, while write_debug keeps the raw number, which identifies the
// failure exactly.
std::string NegotiationFailure::to_string() const { return pdu::FailureCode{code}.description(); }

void NegotiationFailure::write_debug(std::string& out) const { out += fmt::format("NegotiationFailure({})", code); }

// Encode, Decode and Credssp print just a label, since their detail is reached through source().
// Reason and Negotiation include their own text. The visit must cover the whole variant, so a new
// kind without a branch here doesn't compile.
void ConnectorErrorKind::write_text(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Encode&) { out += "encode error"; },
                 [&](const Decode&) { out += "decode error"; },
                 [&](const Credssp&) { out += "CredSSP"; },
                 [&](const Reason& r) { out += "reason: " + r.text; },
                 [&](const AccessDenied&) { out += "access denied"; },
                 [&](const General&) { out += "general error"; },
                 [&](const Custom&) { out += "custom error"; },
                 [&](const Negotiation& n) { out += "negotiation failure: " + n.failure.get().to_string(); },
             },
             value);
}

void ConnectorErrorKind::write_debug(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Encode& e) {
                   out += "Encode(";
                   e.error.write_debug(out);
                   out += ')';
                 },
                 [&](const Decode& e) {
                   out += "Decode(";
                   e.error.write_debug(out);
                   out += ')';
                 },
                 [&](const Credssp& e) {
                   out += "Credssp(";
                   // The provider's error may be absent; the output is then "Credssp()".
                   if (e.error) e.error->write_debug(out);
                   out += ')';
                 },
                 [&](const Reason& r) { out += "Reason(" + quoted(r.text) + ")"; },
                 [&](const AccessDenied&) { out += "AccessDenied"; },
                 [&](const General&) { out += "General"; },
                 [&](const Custom&) { out += "Custom"; },
                 [&](const Negotiation& n) {
                   out += "Negotiation(";
                   n.failure.write_debug(out);
                   out += ')';
                 },
             },
             value);
}

// The pointer refers to an error held by this kind, so it must not be used after the kind is gone.
// A new kind that carries an error has to be added by hand: unlike in the visits above, the
// compiler won't notice, and the cause would be lost. Custom yields null because its cause is
// attached to the surrounding error by with_source.
const tessel::error::Source* ConnectorErrorKind::source() const {
  if (const auto* e = get<Encode>()) return &e->error;
  if (const auto* e = get<Decode>()) return &e->error;
  // Null when no provider error was stored, which callers read as no cause.
  if (const auto* e = get<Credssp>()) return e->error.get();
  if (const auto* e = get<Negotiation>()) return &e->failure;
  return nullptr;
}

ConnectorResult<Written> Written::from_size(std::size_t n, core::Loc loc) {
  // Rejecting 0 keeps size_ either empty or positive: 12 gives a size of 12, while a step with
  // nothing to send must use nothing(). The error carries the caller's location, not this one.
  if (n == 0) return std::unexpected(ConnectorErrorExt::general("invalid written length (can't be zero)", loc));
  Written w;
  w.size_ = n;
  return w;
}

const pdu::X224Hint& x224_hint() {
  // Created on first use and kept until the program ends, so a machine can return its address from
  // next_pdu_hint without owning it.
  static const pdu::X224Hint hint;
  return hint;
}

std::string DesktopSize::debug() const { return fmt::format("DesktopSize {{ width: {}, height: {} }}", width, height); }

// The certificate appears only as its length, for example "[3 bytes]", and the private key not
// even as that.
std::string SmartCardIdentity::debug() const {
  return fmt::format(
      "SmartCardIdentity {{ certificate: [{} bytes], reader_name: {}, container_name: {}, csp_name: {}, "
      "private_key: {} }}",
      certificate.size(), quoted(reader_name), quoted(container_name), quoted(csp_name), kRedacted);
}

// Returns a copy, and an empty string for a smart card, so an empty result doesn't prove that a
// password logon lacks a name.
std::string Credentials::username() const {
  if (const auto* up = username_password()) return up->username;
  return {};
}

// The reference points into these credentials and is valid only while they live and keep the same
// alternative.
const std::string& Credentials::secret() const {
  if (const auto* up = username_password()) return up->password;
  // With a password ruled out, only a smart card is left. A third alternative would make this
  // std::get throw.
  return std::get<SmartCard>(value).pin;
}

// The user name is printed and the password or PIN masked; a smart card's identity masks its own
// key.
std::string Credentials::debug() const {
  if (const auto* up = username_password())
    return fmt::format("UsernamePassword {{ username: {}, password: {} }}", quoted(up->username), kRedacted);
  const auto& sc = std::get<SmartCard>(value);
  return fmt::format("SmartCard {{ pin: {}, config: {} }}", kRedacted,
                     sc.config ? "Some(" + sc.config->debug() + ")" : std::string("None"));
}

// Fields are listed by hand, so a new one stays out of the output until it is added here, and a
// secret one needs masking at that point.
std::string Config::debug() const {
  // Tests the value before dereferencing it, so f runs only on a present value: an optional 5
  // formatted as a number gives "Some(5)", an empty one "None".
  auto opt = [](const auto& v, auto&& f) -> std::string { return v ? "Some(" + f(*v) + ")" : std::string("None"); };
  std::string out = "Config { ";
  out += "desktop_size: " + desktop_size.debug();
  out += ", monitor_layout: " + opt(monitor_layout, [](const pdu::ClientMonitorData& m) {
           return fmt::format("[{} monitors]", m.monitors.size());
         });
  out += fmt::format(", desktop_scale_factor: {}, enable_tls: {}, enable_credssp: {}, enable_standard_rdp_security: {}",
                     desktop_scale_factor, enable_tls, enable_credssp, enable_standard_rdp_security);
  out += ", credentials: " + credentials.debug();
  out += ", domain: " + opt(domain, [](const std::string& d) { return quoted(d); });
  // The connection type is cast because fmt has no default formatting for a scoped enum; it shows
  // as its number.
  out += fmt::format(
      ", client_build: {}, client_name: {}, keyboard_type: {}, keyboard_subtype: {}, keyboard_functional_keys_count: "
      "{}, keyboard_layout: {}, connection_type: {}, ime_file_name: {}",
      client_build, quoted(client_name), keyboard_type.value, keyboard_subtype, keyboard_functional_keys_count,
      keyboard_layout, static_cast<unsigned>(connection_type), quoted(ime_file_name));
  out += ", bitmap: " + opt(bitmap, [](const BitmapConfig& b) {
           return fmt::format("BitmapConfig {{ lossy_compression: {}, color_depth: {}, codecs: {} }}",
                              b.lossy_compression, b.color_depth, b.codecs.debug());
         });
  out += fmt::format(
      ", dig_product_id: {}, client_dir: {}, alternate_shell: {}, work_dir: {}, remote_application_mode: {}, "
      "rail_support_level: {:#x}, platform: {}",
      quoted(dig_product_id), quoted(client_dir), quoted(alternate_shell), quoted(work_dir), remote_application_mode,
      rail_support_level.bits, platform.value);
  // Four words in hexadecimal: 1, 255, 0 and 16 print as [0x1, 0xff, 0x0, 0x10].
  out += ", hardware_id: " + opt(hardware_id, [](const HardwareId& h) {
           return fmt::format("[{:#x}, {:#x}, {:#x}, {:#x}]", h[0], h[1], h[2], h[3]);
         });
  // The variant holds either a token or a cookie, so the name in front tells which one was
  // configured.
  out += ", request_data: " + opt(request_data, [](const pdu::NegoRequestData& d) {
           if (const auto* t = std::get_if<pdu::RoutingToken>(&d)) return "RoutingToken(" + quoted(t->value) + ")";
           return "Cookie(" + quoted(std::get<pdu::Cookie>(d).value) + ")";
         });
  out += fmt::format(", autologon: {}, enable_audio_playback: {}, enable_audio_capture: {}, performance_flags: {:#x}",
                     autologon, enable_audio_playback, enable_audio_capture, performance_flags.bits);
  // A null pointer prints "None", which tells a missing cache from a NoopLicenseCache, printed
  // inside "Some(...)".
  out += ", license_cache: " + (license_cache ? "Some(" + license_cache->debug() + ")" : std::string("None"));
  out += fmt::format(", timezone_info: TimezoneInfo {{ bias: {}, standard_name: {}, daylight_name: {} }}",
                     timezone_info.bias, quoted(timezone_info.standard_name), quoted(timezone_info.daylight_name));
  out += ", compression_type: " +
         opt(compression_type, [](pdu::CompressionType t) { return std::to_string(static_cast<unsigned>(t)); });
  out += fmt::format(", enable_server_pointer: {}, pointer_software_rendering: {}", enable_server_pointer,
                     pointer_software_rendering);
  out += ", multitransport_flags: " +
         opt(multitransport_flags, [](pdu::MultiTransportFlags f) { return fmt::format("{:#x}", f.bits); });
  // The doubled brace prints a single one and closes the "Config {" opened at the top, so new
  // fields go before this line.
  out += fmt::format(", support_dyn_vc_gfx_protocol: {} }}", support_dyn_vc_gfx_protocol);
  return out;
}

}  // namespace tessel::connector
