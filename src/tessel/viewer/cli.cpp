// The option set, its parser and its help texts.
#include "tessel/viewer/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>

#include "tessel/pdu/utils.hpp"
#include "tessel/rdpfile/rdpfile.hpp"

namespace tessel::viewer {

// Appends to out instead of replacing it. The message goes in exactly as stored, so quotes and
// line breaks inside it are not escaped.
void ViewerError::write_debug(std::string& out) const {
  out += '"';
  out += message_;
  out += '"';
}

namespace {

// Used for the version output. kUsage spells the program name out again, so a rename has to touch
// both strings.
constexpr const char* kName = "tessel-viewer";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kUsage = "Usage: tessel-viewer [OPTIONS] [DESTINATION]";

// One value per row of options(). Args::parse sizes and indexes its seen array with these values,
// so Count has to stay last and the others must keep their default numbering. A new option needs a
// value here, a row in options() and a case in apply().
enum class Id {
  LogFile,
  Rpc,
  RpcEndpoint,
  GwEndpoint,
  GwUser,
  GwPass,
  RdpFile,
  Username,
  Domain,
  Password,
  RdstillwayUrl,
  RdstillwayToken,
  Vmconnect,
  VmconnectBasic,
  KeyboardType,
  KeyboardSubtype,
  KeyboardFunctionalKeysCount,
  ImeFileName,
  DigProductId,
  ScaleDesktop,
  DesktopWidth,
  DesktopHeight,
  Monitors,
  ColorDepth,
  NoServerPointer,
  Autologon,
  NoTls,
  NoCredssp,
  ClipboardType,
  Webauthn,
  NoWebauthn,
  Microphone,
  Codecs,
  NoCompression,
  CompressionLevel,
  PreventSessionLock,
  DvcProxy,
  DumpRdp,
  Smartcard,
  Count,
};

// One accepted word of an option that takes a fixed set. A null help leaves just the name in the
// long help's list.
struct PossibleValue {
  const char* name;
  const char* help;
};

// One row of the option table. The rows are filled by position, so a field inserted in the middle
// shifts the meaning of the existing rows; new fields belong at the end, with a default.
struct Opt {
  Id id;
  char short_name;         // 0: none
  const char* long_name;   // without "--"
  const char* value_name;  // null: a switch
  const char* help;        // null: none
  const char* more;        // the long help's second paragraph, if any
  bool full_stop;          // the long help ends the first paragraph with "."
  // Shown in help only. Args::parse reads the environment by its own literal names, so a variable
  // added here has no effect until a fallback is added there as well.
  const char* env = nullptr;
  // Shown in help only. Args::parse does not apply it, so changing this text changes the help and
  // not the value an absent option ends up with.
  const char* default_value = nullptr;
  // The order matters: parse_possible returns a position in this list, and apply() converts that
  // position to a number or an enumerator.
  std::vector<PossibleValue> possible = {};
  // When false, Args::parse rejects a second occurrence. When true, the case in apply() has to
  // append instead of overwrite.
  bool repeatable = false;
};

// Built on the first call and never changed after that, so the references and pointers that
// option(), find_long() and find_short() hand out stay valid until the program exits. Row order is
// also the order in which both help texts list the options.
const std::vector<Opt>& options() {
  static const std::vector<Opt> table = {
      {Id::LogFile, 'l', "log-file", "LOG_FILE", "A file with Tessel viewer logs", nullptr, false},
      {Id::Rpc, 0, "rpc", nullptr, "Run as a visible GUI host for the Tessel local RPC protocol", nullptr, false},
      {Id::RpcEndpoint, 0, "rpc-endpoint", "RPC_ENDPOINT",
       "Override the agent-compatible RPC endpoint (defaults to the per-user agent endpoint)", nullptr, false},
      {Id::GwEndpoint, 0, "gw-endpoint", "GW_ENDPOINT", nullptr, nullptr, false},
      {Id::GwUser, 0, "gw-user", "GW_USER", nullptr, nullptr, false},
      {Id::GwPass, 0, "gw-pass", "GW_PASS", nullptr, nullptr, false},
      {Id::RdpFile, 0, "rdp-file", "RDP_FILE", "Path to a .rdp file to read the configuration from", nullptr, false},
      {Id::Username, 'u', "username", "USERNAME", "A target RDP server user name", nullptr, false, "RDP_USERNAME"},
      {Id::Domain, 'd', "domain", "DOMAIN", "An optional target RDP server domain name", nullptr, false},
      {Id::Password, 'p', "password", "PASSWORD", "A target RDP server user password", nullptr, false, "RDP_PASSWORD"},
      {Id::RdstillwayUrl, 0, "rdstillway-url", "RDSTILLWAY_URL", "Proxy URL to connect to for the RDStillway",
       "The accompanying token may be supplied via `--rdstillway-token` or entered interactively.", false},
      {Id::RdstillwayToken, 0, "rdstillway-token", "RDSTILLWAY_TOKEN",
       "Authentication token to insert in the RDStillway packet", nullptr, false},
      {Id::Vmconnect, 0, "vmconnect", "VM_ID",
       "Connect to a Hyper-V VM console instead of an RDP host, by VM ID (`Get-VM | Select Id`)",
       "The destination is the Hyper-V host, which listens on port 2179. TLS and CredSSP are required (do not "
       "combine with `--no-tls` / `--no-credssp`). Not supported with `--gw-endpoint` / RDStillway until those "
       "transports can target port 2179.",
       true},
      {Id::VmconnectBasic, 0, "vmconnect-basic", nullptr,
       "Use the Hyper-V basic console instead of Enhanced Session mode", nullptr, false},
      {Id::KeyboardType,
       0,
       "keyboard-type",
       "KEYBOARD_TYPE",
       "The keyboard type",
       nullptr,
       false,
       nullptr,
       "ibm-enhanced",
       {{"ibm-pc-xt", nullptr},
        {"olivetti-ico", nullptr},
        {"ibm-pc-at", nullptr},
        {"ibm-enhanced", nullptr},
        {"nokia1050", nullptr},
        {"nokia9140", nullptr},
        {"japanese", nullptr}}},
      {Id::KeyboardSubtype, 0, "keyboard-subtype", "KEYBOARD_SUBTYPE",
       "The keyboard subtype (an original equipment manufacturer-dependent value)", nullptr, false, nullptr, "0"},
      {Id::KeyboardFunctionalKeysCount, 0, "keyboard-functional-keys-count", "KEYBOARD_FUNCTIONAL_KEYS_COUNT",
       "The number of function keys on the keyboard", nullptr, false, nullptr, "12"},
      {Id::ImeFileName, 0, "ime-file-name", "IME_FILE_NAME",
       "The input method editor (IME) file name associated with the active input locale", nullptr, false, nullptr, ""},
      {Id::DigProductId, 0, "dig-product-id", "DIG_PRODUCT_ID", "Contains a value that uniquely identifies the client",
       nullptr, false, nullptr, ""},
      {Id::ScaleDesktop, 0, "scale-desktop", "SCALE_DESKTOP",
       "Scaling factor for desktop applications, percentage (value between 100 and 500)", nullptr, false},
      {Id::DesktopWidth, 0, "desktop-width", "DESKTOP_WIDTH", "Desired desktop width for the RDP session", nullptr,
       false},
      {Id::DesktopHeight, 0, "desktop-height", "DESKTOP_HEIGHT", "Desired desktop height for the RDP session", nullptr,
       false},
      {Id::Monitors, 0, "monitors", "MONITORS",
       "Several monitors: `left,top,width,height[,primary];…` in desktop pixels, the primary at 0,0 (others may be "
       "negative). The desktop size must be the box containing them all",
       nullptr, false},
      {Id::ColorDepth, 0, "color-depth", "COLOR_DEPTH",
       "Set required color depth. Currently only 32 and 16 bit color depths are supported", nullptr, false},
      {Id::NoServerPointer, 0, "no-server-pointer", nullptr,
       "Ignore mouse pointer messages sent by the server. Increases performance when enabled, as the client could "
       "skip costly software rendering of the pointer with alpha blending",
       nullptr, false},
      {Id::Autologon, 0, "autologon", nullptr, "Automatically logon to the server by passing the INFO_AUTOLOGON flag",
       "This flag is ignored if CredSSP authentication is used. You can use `--no-credssp` to ensure it's not.", false},
      {Id::NoTls, 0, "no-tls", nullptr, "Disable TLS + Graphical login (legacy authentication method)",
       "Disabling this in order to enforce usage of CredSSP (NLA) is recommended.", false},
      {Id::NoCredssp, 0, "no-credssp", nullptr, "Disable TLS + Network Level Authentication (NLA) using CredSSP",
       "NLA is used to authenticates RDP clients and servers before sending credentials over the network. It's not "
       "recommended to disable this.",
       false},
      {Id::ClipboardType,
       0,
       "clipboard-type",
       "CLIPBOARD_TYPE",
       "The clipboard type",
       nullptr,
       false,
       nullptr,
       "enable",
       {{"enable", "Enable clipboard redirection (use the best available backend)"},
        {"disable", "Disable clipboard redirection entirely"},
        {"stub", "Use a stub clipboard backend (for testing or headless usage)"}}},
      {Id::Webauthn, 0, "webauthn", nullptr,
       "Enable native MS-RDPEWA WebAuthn redirection (Windows Hello / security keys)",
       "Defaults to the `.rdp` `redirectwebauthn` value when present, otherwise enabled on Windows builds that "
       "include the client `webauthn` feature.",
       true},
      {Id::NoWebauthn, 0, "no-webauthn", nullptr, "Disable native MS-RDPEWA WebAuthn redirection", nullptr, false},
      {Id::Microphone, 0, "microphone", nullptr, "Audio input (microphone)",
       "Enables the AUDIO_INPUT (MS-RDPEAI) dynamic virtual channel so the local microphone is redirected to the "
       "remote session. Disabled by default.",
       false},
      {Id::Codecs,
       0,
       "codecs",
       "CODECS",
       "The bitmap codecs to use (remotefx:on, ...)",
       nullptr,
       false,
       nullptr,
       nullptr,
       {},
       true},
      {Id::NoCompression, 0, "no-compression", nullptr, "Disable bulk compression support",
       "By default the client advertises support for bulk compression and the server may send compressed PDUs. "
       "Pass `--no-compression` to disable it. When not specified, the value from the `.rdp` file is used (if "
       "present), otherwise compression is enabled by default.",
       true},
      {Id::CompressionLevel, 0, "compression-level", "COMPRESSION_LEVEL",
       "Bulk compression level to negotiate with the server",
       "Valid values: 0 — MPPC with 8 KB history (RDP 4.0) 1 — MPPC with 64 KB history (RDP 5.0) 2 — NCRUSH (RDP "
       "6.0) 3 — XCRUSH (RDP 6.1)",
       true},
      {Id::PreventSessionLock, 0, "prevent-session-lock", "PREVENT_SESSION_LOCK",
       "Prevents session locking by injecting fake mouse movement events when the connection is idle (interval in "
       "minutes)",
       nullptr, false},
      {Id::DvcProxy,
       0,
       "dvc-proxy",
       "DVC_PROXY",
       "Add DVC channel named pipe proxy",
       "The format is `<name>=<pipe>`, e.g., `ChannelName=PipeName` where `ChannelName` is the name of the channel, "
       "and `PipeName` is the name of the named pipe to connect to (without OS-specific prefix). `<pipe>` will "
       "automatically be prefixed with `\\\\.\\pipe\\` on Windows.",
       false,
       nullptr,
       nullptr,
       {},
       true},
      {Id::DumpRdp, 0, "dump-rdp", "DUMP_RDP",
       "Write the effective PropertySet (merged .rdp file and CLI overrides) to the given path and exit",
       "The output is a standard `.rdp` file that can be used as a starting point for customisation or passed back "
       "via `--rdp-file` on the next invocation.",
       true},
      {Id::Smartcard, 0, "smartcard", nullptr,
       "Enable Windows WinSCard smartcard redirection (sets `tessel_smartcard`)",
       "On Windows this attaches the native RDPDR backend so smartcard IRPs complete via WinSCard. Ignored on other "
       "platforms except for the property value itself.",
       true},
  };
  return table;
}

// Looks a row up by id for code that already knows which option it means. An id without a row,
// such as Id::Count, is a programming error and not bad user input, hence the abort.
const Opt& option(Id id) {
  for (const Opt& o : options())
    if (o.id == id) return o;
  std::abort();
}

// How errors and help name an option: "--desktop-width <DESKTOP_WIDTH>".
std::string display(const Opt& o) {
  std::string out = "--";
  out += o.long_name;
  if (o.value_name != nullptr) {
    out += " <";
    out += o.value_name;
    out += '>';
  }
  return out;
}

// The positional argument has no row in options(), so the error messages and both help texts take
// its name from here.
constexpr const char* kDestinationDisplay = "[DESTINATION]";

// Builds the complete text to print, from the "error: " prefix to the final line break. Callers
// pass only the middle part, without a trailing line break.
ViewerError usage_error(const std::string& message) {
  return ViewerError("error: " + message + "\n\n" + kUsage + "\n\nFor more information, try '--help'.\n");
}

// For example, 50 given to --scale-desktop ends up as "error: invalid value '50' for
// '--scale-desktop <SCALE_DESKTOP>': 50 is not in 100..=500", followed by the usage lines.
ViewerError invalid_value(const std::string& value, const std::string& arg, const std::string& reason) {
  return usage_error("invalid value '" + value + "' for '" + arg + "': " + reason);
}

// A decimal integer as the option set reads numbers: an optional sign, then digits.
std::expected<std::int64_t, std::string> parse_integer(std::string_view text) {
  // Checked first because front() below needs at least one character, and because empty input has
  // its own message.
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars would stop at the first other character and accept "12px" as 12, so every character
  // is checked beforehand. A lone "+" or "-" leaves no digits and fails here too.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected("invalid digit found in string");
  std::uint64_t magnitude = 0;
  // With nothing but digits left, the one error from_chars can still report is a magnitude beyond
  // 64 bits, so the end pointer carries no information.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  (void)end;
  // The negative side reaches one further: "-9223372036854775808" is accepted, while the same
  // digits without the minus are too large.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec != std::errc() || magnitude > limit)
    return std::unexpected(negative ? "number too small to fit in target type"
                                    : "number too large to fit in target type");
  // The negation is done in unsigned arithmetic, where wrapping is defined. For a magnitude of
  // 2^63, negating a signed value would overflow; here the bits convert straight to the smallest
  // int64.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Reads the number in 64 bits and tests the inclusive bounds before narrowing, so a value too big
// for T is refused instead of wrapped. A desktop width of 70000 would become 4464 in 16 bits; it
// fails against 1..=8192 instead. The caller must choose lo and hi so that both fit T.
template <class T>
ViewerResult<T> parse_ranged(const std::string& value, const Opt& o, std::int64_t lo, std::int64_t hi) {
  auto n = parse_integer(value);
  if (!n) return std::unexpected(invalid_value(value, display(o), n.error()));
  if (*n < lo || *n > hi)
    return std::unexpected(invalid_value(
        value, display(o), std::to_string(*n) + " is not in " + std::to_string(lo) + ".." + "=" + std::to_string(hi)));
  return static_cast<T>(*n);
}

// The integer reader accepts a sign, so "-1" gets past it and is refused by the range check, with
// "-1 is not in 0..=4294967295".
ViewerResult<std::uint32_t> parse_u32(const std::string& value, const Opt& o) {
  return parse_ranged<std::uint32_t>(value, o, 0, std::numeric_limits<std::uint32_t>::max());
}

// Returns the position of the matching word in o.possible, not the word itself. The match is exact
// and case-sensitive: "stub" gives 2 for --clipboard-type, while "Stub" is an error that lists the
// accepted words.
ViewerResult<std::size_t> parse_possible(const std::string& value, const Opt& o) {
  for (std::size_t i = 0; i < o.possible.size(); ++i)
    if (value == o.possible[i].name) return i;
  std::string names;
  for (const PossibleValue& p : o.possible) names += std::string(names.empty() ? "" : ", ") + p.name;
  return std::unexpected(
      usage_error("invalid value '" + value + "' for '" + display(o) + "'\n  [possible values: " + names + "]"));
}

// Args::parse uses this for the command line and for RDP_HOSTNAME alike, so an invalid environment
// value is also reported as an invalid [DESTINATION].
ViewerResult<client::Destination> parse_destination(const std::string& text) {
  auto destination = client::Destination::parse(text);
  if (!destination)
    return std::unexpected(invalid_value(text, kDestinationDisplay, tessel::error::report(destination.error())));
  return std::move(*destination);
}

// A variable set to nothing counts as unset. The text is copied because the storage behind getenv
// may change when the environment is modified.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Takes the name without its dashes and wants an exact match; shortened names are not completed.
// "no-nla" resolves to the row of --no-credssp, so giving both spellings counts as giving one
// option twice, and errors print the name --no-credssp.
const Opt* find_long(std::string_view name) {
  if (name == "no-nla") return &option(Id::NoCredssp);  // an alias that help does not show
  for (const Opt& o : options())
    if (name == o.long_name) return &o;
  return nullptr;
}

// Rows without a short form hold 0 there; the first test keeps them from matching a NUL character.
const Opt* find_short(char c) {
  for (const Opt& o : options())
    if (o.short_name != 0 && o.short_name == c) return &o;
  return nullptr;
}

// Stores one occurrence of `o`; `value` is null for a switch.
ViewerResult<void> apply(Args& a, const Opt& o, const std::string* value) {
  // Both branches of the conditional yield a temporary, and binding it to a reference keeps it
  // alive until the function returns. Cases for switches do not read v.
  const std::string& v = value != nullptr ? *value : std::string();
  // Cases that parse their value check the result before storing it, so a rejected value leaves
  // its field as it was. The first error ends Args::parse.
  switch (o.id) {
    case Id::LogFile:
      a.log_file = v;
      break;
    case Id::Rpc:
      a.rpc = true;
      break;
    case Id::RpcEndpoint:
      a.rpc_endpoint = v;
      break;
    case Id::GwEndpoint:
      a.gw_endpoint = v;
      break;
    case Id::GwUser:
      a.gw_user = v;
      break;
    case Id::GwPass:
      a.gw_pass = auth::SecretString(v);
      break;
    case Id::RdpFile:
      a.rdp_file = v;
      break;
    case Id::Username:
      a.username = v;
      break;
    case Id::Domain:
      a.domain = v;
      break;
    case Id::Password:
      a.password = auth::SecretString(v);
      break;
    case Id::RdstillwayUrl: {
      auto url = client::Url::parse(v);
      if (!url) return std::unexpected(invalid_value(v, display(o), tessel::error::report(url.error())));
      a.rdstillway_url = std::move(*url);
    } break;
    case Id::RdstillwayToken:
      a.rdstillway_token = auth::SecretString(v);
      break;
    case Id::Vmconnect:
      a.vmconnect = v;
      break;
    case Id::VmconnectBasic:
      a.vmconnect_basic = true;
      break;
    case Id::KeyboardType: {
      auto index = parse_possible(v, o);
      if (!index) return std::unexpected(std::move(index).error());
      // The stored number is the position plus one: "ibm-pc-xt" becomes 1, "ibm-enhanced" 4 and
      // "japanese" 7. Reordering the words in the table would change these numbers.
      a.keyboard_type = static_cast<std::uint32_t>(*index + 1);
      break;
    }
    case Id::KeyboardSubtype: {
      auto n = parse_u32(v, o);
      if (!n) return std::unexpected(std::move(n).error());
      a.keyboard_subtype = *n;
      break;
    }
    case Id::KeyboardFunctionalKeysCount: {
      auto n = parse_u32(v, o);
      if (!n) return std::unexpected(std::move(n).error());
      a.keyboard_functional_keys_count = *n;
      break;
    }
    case Id::ImeFileName:
      a.ime_file_name = v;
      break;
    case Id::DigProductId:
      a.dig_product_id = v;
      break;
    case Id::ScaleDesktop: {
      auto n = parse_ranged<std::uint32_t>(v, o, 100, 500);
      if (!n) return std::unexpected(std::move(n).error());
      a.scale_desktop = *n;
      break;
    }
    case Id::DesktopWidth:
    case Id::DesktopHeight: {
      // Width and height share one range, and o.id picks the field that takes the result. The
      // upper bound has to stay within 16 bits.
      auto n = parse_ranged<std::uint16_t>(v, o, 1, 8192);
      if (!n) return std::unexpected(std::move(n).error());
      (o.id == Id::DesktopWidth ? a.desktop_width : a.desktop_height) = *n;
      break;
    }
    case Id::Monitors:
      // Kept as text, so a malformed list is no usage error at this point. parse_monitors reads
      // this format and drops the entries it cannot use.
      a.monitors = v;
      break;
    case Id::ColorDepth: {
      auto n = parse_u32(v, o);
      if (!n) return std::unexpected(std::move(n).error());
      a.color_depth = *n;
      break;
    }
    case Id::NoServerPointer:
      a.no_server_pointer = true;
      break;
    case Id::Autologon:
      a.autologon = true;
      break;
    case Id::NoTls:
      a.no_tls = true;
      break;
    case Id::NoCredssp:
      a.no_credssp = true;
      break;
    case Id::ClipboardType: {
      auto index = parse_possible(v, o);
      if (!index) return std::unexpected(std::move(index).error());
      // Relies on the enumerators of ClipboardType having the same order as the words in the
      // table: "enable" is 0, "disable" 1 and "stub" 2. Change one and the other has to follow.
      a.clipboard_type = static_cast<ClipboardType>(*index);
      break;
    }
    // Of the pair, the one given later counts.
    case Id::Webauthn:
      a.webauthn = true;
      a.no_webauthn = false;
      break;
    case Id::NoWebauthn:
      a.no_webauthn = true;
      a.webauthn = false;
      break;
    case Id::Microphone:
      a.microphone = true;
      break;
    case Id::Codecs: {
      // Splits at each comma and appends, so repeated options add to the list. "a:on,b" finds the
      // comma at 4, stores "a:on", continues at 5 and stores "b". Empty pieces are kept: "a,,b"
      // stores three entries, and an empty value stores one empty string.
      std::size_t start = 0;
      for (;;) {
        const std::size_t comma = v.find(',', start);
        a.codecs.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      break;
    }
    case Id::NoCompression:
      a.no_compression = true;
      break;
    case Id::CompressionLevel: {
      auto n = parse_ranged<std::uint32_t>(v, o, 0, 3);
      if (!n) return std::unexpected(std::move(n).error());
      a.compression_level = *n;
      break;
    }
    case Id::PreventSessionLock: {
      auto n = parse_u32(v, o);
      if (!n) return std::unexpected(std::move(n).error());
      a.prevent_session_lock = *n;
      break;
    }
    case Id::DvcProxy: {
      auto proxy = client::parse_dvc_proxy_info(v);
      if (!proxy) return std::unexpected(invalid_value(v, display(o), proxy.error().message()));
      a.dvc_proxy.push_back(std::move(*proxy));
      break;
    }
    case Id::DumpRdp:
      a.dump_rdp = v;
      break;
    case Id::Smartcard:
      a.smartcard = true;
      break;
    // No row carries this id. It is listed, with no default case beside it, so that a compiler can
    // warn when a new Id lacks a case here.
    case Id::Count:
      break;
  }
  return {};
}

// The flag column of a help line: "-l, --log-file <LOG_FILE>" or "    --rpc".
std::string flags_column(const Opt& o) {
  // The four spaces are as wide as "-l, ", which lines the long names up whether or not there is a
  // short form.
  std::string out = o.short_name != 0 ? std::string("-") + o.short_name + ", " : std::string("    ");
  return out + display(o);
}

// Each note starts with a space so that it can follow a help text directly. short_help relies on
// that space and long_help cuts the first one off, so both depend on it. An empty default is not
// shown. The long help passes false because it lists the possible values on lines of their own.
std::string bracket_notes(const Opt& o, bool with_possible) {
  std::string out;
  if (o.env != nullptr) out += std::string(" [env: ") + o.env + "]";
  if (o.default_value != nullptr && *o.default_value != '\0') out += std::string(" [default: ") + o.default_value + "]";
  if (with_possible && !o.possible.empty()) {
    out += " [possible values: ";
    for (std::size_t i = 0; i < o.possible.size(); ++i) out += std::string(i ? ", " : "") + o.possible[i].name;
    out += ']';
  }
  return out;
}

// An unknown element as an error shows it: one that starts like a secret option ("-pword",
// "--password=word") is cut after the option's name, so the secret stays out of the text.
std::string shown(const std::string& element) {
  // Every option whose value must not be echoed has to be in this list; an unknown element that
  // starts like any other option is shown whole.
  for (Id id : {Id::Password, Id::GwPass, Id::RdstillwayToken}) {
    const Opt& o = option(id);
    const std::string spellings[] = {o.short_name != 0 ? std::string("-") + o.short_name : std::string(),
                                     std::string("--") + o.long_name};
    // The comparison is by prefix, so it may cut more than a real value: "--gw-password" is shown
    // as "--gw-pass...". The empty spelling stands for a missing short form and has to be skipped,
    // because every string starts with it.
    for (const std::string& spelling : spellings)
      if (!spelling.empty() && element.size() > spelling.size() && element.starts_with(spelling))
        return spelling + "...";
  }
  return element;
}

}  // namespace

// Works in two passes, since the text column can only be placed once the widest flags entry is
// known: first collect the rows, then pad them.
std::string short_help() {
  struct Row {
    std::string flags, text;
  };
  std::vector<Row> rows;
  for (const Opt& o : options())
    rows.push_back({flags_column(o), std::string(o.help ? o.help : "") + bracket_notes(o, true)});
  // Help and version have no table row, because Args::parse answers them before it looks an option
  // up. Both help texts therefore add them by hand.
  rows.push_back({"-h, --help", "Print help (see more with '--help')"});
  rows.push_back({"-V, --version", "Print version"});
  // Starting from the destination's own width makes width at least as large as each entry
  // subtracted from it below; these are unsigned numbers, and a smaller width would wrap to a huge
  // padding.
  std::size_t width = std::string(kDestinationDisplay).size();
  for (const Row& r : rows) width = std::max(width, r.flags.size());

  std::string out = std::string(kUsage) + "\n\nArguments:\n  ";
  out += kDestinationDisplay;
  out += std::string(width - std::string(kDestinationDisplay).size() + 2, ' ');
  out += "An address on which the client will connect [env: RDP_HOSTNAME]\n\nOptions:\n";
  for (const Row& r : rows) {
    out += "  " + r.flags;
    // An option without help but with notes has a text that already begins with a space, so it
    // gets one space less to land in the same column. With neither, the line ends after the flags
    // and has no trailing blanks.
    if (!r.text.empty() && r.text.front() == ' ') {
      out += std::string(width - r.flags.size() + 1, ' ') + r.text;
    } else if (!r.text.empty()) {
      out += std::string(width - r.flags.size() + 2, ' ') + r.text;
    }
    out += '\n';
  }
  return out;
}

std::string long_help() {
  constexpr const char* kIndent = "          ";
  std::string out = std::string(kUsage) + "\n\nArguments:\n  " + kDestinationDisplay + "\n" + kIndent +
                    "An address on which the client will connect\n\n" + kIndent + "[env: RDP_HOSTNAME]\n\nOptions:\n";
  for (const Opt& o : options()) {
    out += "  " + flags_column(o) + "\n";
    if (o.help != nullptr) {
      // The full stop is added only in front of a second paragraph; without one, full_stop has no
      // effect.
      out += kIndent + std::string(o.help) + (o.more != nullptr && o.full_stop ? "." : "") + "\n";
      if (o.more != nullptr) out += std::string("\n") + kIndent + o.more + "\n";
    }
    const std::string notes = bracket_notes(o, false);
    // substr(1) drops the space that bracket_notes puts in front. The blank line separates the
    // notes from a help paragraph and is left out when there is none.
    if (!notes.empty()) out += std::string(o.help != nullptr ? "\n" : "") + kIndent + notes.substr(1) + "\n";
    if (!o.possible.empty()) {
      out += std::string("\n") + kIndent + "Possible values:\n";
      for (const PossibleValue& p : o.possible)
        out += std::string(kIndent) + "- " + p.name + (p.help != nullptr ? std::string(": ") + p.help : "") + "\n";
    }
    out += '\n';
  }
  out += "  -h, --help\n          Print help (see a summary with '-h')\n\n  -V, --version\n          Print version\n";
  return out;
}

// Walks the elements once from left to right, storing each through apply(), then fills gaps from
// the environment and finally checks options that need a companion. The first problem ends the
// call. Help and version texts are returned through the error side as well, so a caller receives
// them the same way as a usage error.
ViewerResult<Args> Args::parse(std::span<const std::string> argv) {
  Args a;
  bool seen[static_cast<std::size_t>(Id::Count)] = {};
  bool positional_only = false;
  // Element 0 is the program name and is skipped.
  for (std::size_t i = argv.empty() ? 0 : 1; i < argv.size(); ++i) {
    const std::string& element = argv[i];
    const Opt* o = nullptr;
    // A long option may carry its value in the same element: "--clipboard-type=disable".
    std::optional<std::string> inline_value;
    // From here on each element is positional, which lets a destination begin with a dash. A
    // second "--" is then read as a destination itself.
    if (!positional_only && element == "--") {
      positional_only = true;
      continue;
    }
    // A lone "-" is too short to be an option and is treated as the destination.
    if (!positional_only && element.size() > 1 && element[0] == '-') {
      // Answered on the spot, so order matters: "--help --bogus" prints the help, while "--bogus
      // --help" reports the unknown option. A "-h" that directly follows an option wanting a value
      // is consumed as that value and never gets here.
      if (element == "-h") return std::unexpected(ViewerError(short_help()));
      if (element == "--help") return std::unexpected(ViewerError(long_help()));
      if (element == "-V" || element == "--version")
        return std::unexpected(ViewerError(std::string(kName) + " " + kVersion + "\n"));
      if (element[1] == '-') {
        // The first "=" separates name and value, so a value may hold further ones:
        // "--dvc-proxy=Name=Pipe" gives "Name=Pipe". It cannot lie before position 2, since the
        // element starts with two dashes, so equals - 2 does not wrap.
        const std::size_t equals = element.find('=');
        o = find_long(
            std::string_view(element).substr(2, equals == std::string::npos ? std::string::npos : equals - 2));
        if (o != nullptr && equals != std::string::npos) inline_value = element.substr(equals + 1);
      } else if (element.size() == 2) {
        // Short options stand alone: "-uname" is neither split into option and value nor read as a
        // group, and ends as an unexpected argument.
        o = find_short(element[1]);
      }
      if (o == nullptr) return std::unexpected(usage_error("unexpected argument '" + shown(element) + "' found"));
    }
    // Getting here without an option means the element is positional, because an unknown option
    // has already returned. There is room for one destination.
    if (o == nullptr) {
      if (a.destination) return std::unexpected(usage_error("unexpected argument '" + element + "' found"));
      auto destination = parse_destination(element);
      if (!destination) return std::unexpected(std::move(destination).error());
      a.destination = std::move(*destination);
      continue;
    }

    // Tracked by id and not by spelling, so an alias or the short form counts as the same option.
    // "--webauthn --no-webauthn --webauthn" passes because each of the pair clears the other's
    // mark, while "--webauthn --webauthn" does not.
    bool& once = seen[static_cast<std::size_t>(o->id)];
    if (once && !o->repeatable)
      return std::unexpected(usage_error("the argument '" + display(*o) + "' cannot be used multiple times"));
    once = true;
    // The other of the WebAuthn pair may be given again after this one overrode it.
    if (o->id == Id::Webauthn) seen[static_cast<std::size_t>(Id::NoWebauthn)] = false;
    if (o->id == Id::NoWebauthn) seen[static_cast<std::size_t>(Id::Webauthn)] = false;

    // A switch leaves the next element alone, and a value attached to it, as in "--rpc=1", is
    // refused instead of ignored.
    if (o->value_name == nullptr) {
      if (inline_value)
        return std::unexpected(usage_error("unexpected value '" + *inline_value + "' for '" + display(*o) +
                                           "' found; no more were expected"));
      auto applied = apply(a, *o, nullptr);
      if (!applied) return std::unexpected(std::move(applied).error());
      continue;
    }
    // Tests whether a value was attached, not whether it has any content: "--domain=" stores an
    // empty domain and does not take the next element.
    if (inline_value) {
      auto applied = apply(a, *o, &*inline_value);
      // Wiped before the result is examined, so the error path clears it too.
      auth::wipe(*inline_value);  // it may be a password
      if (!applied) return std::unexpected(std::move(applied).error());
      continue;
    }
    if (i + 1 >= argv.size())
      return std::unexpected(usage_error("a value is required for '" + display(*o) + "' but none was supplied"));
    // The next element is the value whatever it looks like, so "--scale-desktop -5" gives a range
    // error and "--username --rpc" sets the name "--rpc". The increment keeps the loop from
    // reading it again as an argument.
    auto applied = apply(a, *o, &argv[++i]);
    if (!applied) return std::unexpected(std::move(applied).error());
  }

  // Fallbacks from the environment, read on every call, for what the vector does not hold.
  if (!a.destination) {
    // Read only when no destination was given, so an invalid RDP_HOSTNAME does no harm next to an
    // explicit one, but fails the call without it.
    if (auto text = env("RDP_HOSTNAME")) {
      auto destination = parse_destination(*text);
      if (!destination) return std::unexpected(std::move(destination).error());
      a.destination = std::move(*destination);
    }
  }
  if (!a.username) a.username = env("RDP_USERNAME");
  if (!a.password)
    if (auto password = env("RDP_PASSWORD")) a.password = auth::SecretString(std::move(*password));

  // Checked after the whole vector has been read, so the two options of a pair may come in either
  // order. A token without its URL, for instance, is answered with "--rdstillway-url
  // <RDSTILLWAY_URL>" as the missing argument. Just the first incomplete pair is reported.
  const struct {
    bool given, companion;
    Id needs;
  } companions[] = {
      {a.rpc_endpoint.has_value(), a.rpc, Id::Rpc},
      {a.rdstillway_token.has_value(), a.rdstillway_url.has_value(), Id::RdstillwayUrl},
      {a.vmconnect_basic, a.vmconnect.has_value(), Id::Vmconnect},
  };
  for (const auto& c : companions)
    if (c.given && !c.companion)
      return std::unexpected(
          usage_error("the following required arguments were not provided:\n  " + display(option(c.needs))));
  return a;
}

// Reads "left,top,width,height[,primary]" entries separated by ";". Entries it cannot use are
// dropped without a message, so the result may be shorter than the list, or empty, and the caller
// has to allow for that. The rest keep their order.
std::vector<pdu::Monitor> parse_monitors(std::string_view text) {
  const auto trim = [](std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const std::size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::string_view();
    // A non-space character is known to exist here, so the search from the end succeeds and the
    // length is at least 1.
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
  };
  // Returns at least one part, which is empty for empty input. The parts are views into the
  // original text and are valid only as long as that text is.
  const auto split = [](std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
      const std::size_t at = s.find(sep);
      parts.push_back(s.substr(0, at));
      if (at == std::string_view::npos) return parts;
      s.remove_prefix(at + 1);
    }
  };
  std::vector<pdu::Monitor> monitors;
  for (std::string_view entry : split(text, ';')) {
    entry = trim(entry);
    if (entry.empty()) continue;
    std::vector<std::string_view> parts = split(entry, ',');
    // The fifth part is optional, and anything after it is ignored.
    if (parts.size() < 4) continue;
    std::int64_t n[4] = {};
    bool ok = true;
    for (int k = 0; k < 4 && ok; ++k) {
      auto value = parse_integer(trim(parts[static_cast<std::size_t>(k)]));
      // The numbers are limited to 32 bits but kept in 64, so the edge sums below cannot overflow
      // before they are checked.
      ok = value && *value >= std::numeric_limits<std::int32_t>::min() &&
           *value <= std::numeric_limits<std::int32_t>::max();
      if (ok) n[k] = *value;
    }
    if (!ok || n[2] <= 0 || n[3] <= 0) continue;
    // Edges are inclusive, hence the minus one: "0,0,1920,1080" gives right 1919 and bottom 1079,
    // and "-1280,0,1280,1024" gives right -1, directly beside a monitor that starts at 0.
    const std::int64_t right = n[0] + n[2] - 1;
    const std::int64_t bottom = n[1] + n[3] - 1;
    // An edge beyond the 32-bit range is as unusable as a bad number.
    if (right > std::numeric_limits<std::int32_t>::max() || bottom > std::numeric_limits<std::int32_t>::max()) continue;
    // Only the exact lower-case word sets the flag; other text in this place leaves the monitor in
    // the list as a non-primary one. How many entries are marked primary is not checked.
    const bool primary = parts.size() >= 5 && trim(parts[4]) == "primary";
    monitors.push_back(pdu::Monitor{static_cast<std::int32_t>(n[0]), static_cast<std::int32_t>(n[1]),
                                    static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom),
                                    pdu::MonitorFlags(primary ? 1u : 0u)});
  }
  return monitors;
}

// The leading bytes decide the encoding: FF FE means UTF-16LE, anything else has to be valid
// UTF-8, with or without its own mark. A big-endian mark, FE FF, ends in the UTF-8 error, since
// neither byte can occur in UTF-8.
ViewerResult<std::string> decode_rdp_text(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    bytes = bytes.subspan(2);
    // UTF-16 units take two bytes each, so an odd count means a cut-off unit. It is caught before
    // decoding and gets the same message.
    if (bytes.size() % 2 != 0) return std::unexpected(ViewerError("stream did not contain valid UTF-16LE"));
    auto text = pdu::from_utf16_bytes_strict(bytes);
    if (!text) return std::unexpected(ViewerError("stream did not contain valid UTF-16LE"));
    return std::move(*text);
  }
  // The mark is removed so that it does not become part of the first line's text.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) bytes = bytes.subspan(3);
  if (!pdu::is_valid_utf8(bytes)) return std::unexpected(ViewerError("stream did not contain valid UTF-8"));
  return std::string(bytes.begin(), bytes.end());
}

// Failing to open, read or decode the file is an error. Single entries that rdpfile::load reports
// are not: they become warnings, and the set is returned with what was loaded.
ViewerResult<propertyset::PropertySet> read_rdp_file(const std::string& path) {
  // Takes the code as a parameter instead of reading errno itself, because a call made in between
  // may overwrite errno.
  const auto failed = [&](int code) {
    return ViewerError("failed to read " + path)
        .with_source(tessel::error::MessageSource{std::string(std::strerror(code)) + " (os error " +
                                                  std::to_string(code) + ")"});
  };
  // O_CLOEXEC keeps the descriptor from leaking into a program started while the file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failed(errno));
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[8192];
  // A read may deliver less than a full chunk, so only 0 marks the end of the file. An interrupted
  // read is simply repeated.
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may set errno itself.
      const int code = errno;
      ::close(fd);
      return std::unexpected(failed(code));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  auto text = decode_rdp_text(bytes);
  // A decoding failure gets the same outer message as a failed read, and its source says which
  // encoding was violated.
  if (!text)
    return std::unexpected(
        ViewerError("failed to read " + path).with_source(tessel::error::MessageSource{text.error().message()}));
  propertyset::PropertySet set;
  // load fills the set before the loop body first runs; the loop only prints what it returned.
  // Warnings go to standard error, which leaves standard output to the program's own results.
  for (const rdpfile::Error& problem : rdpfile::load(set, *text))
    std::cerr << "Warning: skipped entry in " << path << ": " << problem.to_string() << '\n';
  return set;
}

}  // namespace tessel::viewer
