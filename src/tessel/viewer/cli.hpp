// The viewer's options: an argument vector (with environment fallbacks and an optional .rdp file)
// turned into the client configuration.
//
// `ViewerConfig::try_parse_from` parses the vector ("tessel-viewer" 0.1.0; the first element is
// the program name) and calls `from_args`, which starts a configuration builder from the .rdp file
// and applies the options on top. `into_config` fills what is still missing through a `Prompter`
// and builds the `Config`. An option's value is always the next element, taken verbatim, so a
// password that starts with "-" is a value. No error text or printed form holds the value of
// `-p`, `--gw-pass` or `--rdstillway-token`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/auth/secret.hpp"
#include "tessel/cfg/cfg.hpp"
#include "tessel/client/config.hpp"
#include "tessel/error/error.hpp"
#include "tessel/pdu/gcc/monitor_data.hpp"
#include "tessel/propertyset/propertyset.hpp"

namespace tessel::viewer {

// An error of the option parser: a message, and the error that caused it if any. The message of a
// parse failure (and of a help or version request) is the rendered text for the user.
class ViewerError {
 public:
  explicit ViewerError(std::string message) : message_(std::move(message)) {}

  template <tessel::error::SourceLike S>
  ViewerError with_source(S cause) && {
    cause_ = std::make_shared<tessel::error::BoxedSource<S>>(std::move(cause));
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  void write_text(std::string& out, bool = false) const { out += message_; }
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const { return cause_.get(); }
  // The message followed by its causes.
  std::string report() const { return tessel::error::report(*this); }

 private:
  std::string message_;
  std::shared_ptr<const tessel::error::Source> cause_;
};

template <class T>
using ViewerResult = std::expected<T, ViewerError>;

// The clipboard modes, in the order of the builder's clipboard mode values.
enum class ClipboardType : std::uint8_t { Enable = 0, Disable = 1, Stub = 2 };

// The parsed option set. Options with a default always hold a value; switches are false unless
// given; the destination, user name and password may come from RDP_HOSTNAME, RDP_USERNAME and
// RDP_PASSWORD.
struct Args {
  std::optional<std::string> log_file;
  bool rpc = false;
  std::optional<std::string> rpc_endpoint;
  std::optional<std::string> gw_endpoint;
  std::optional<std::string> gw_user;
  std::optional<auth::SecretString> gw_pass;
  std::optional<client::Destination> destination;
  std::optional<std::string> rdp_file;
  std::optional<std::string> username;
  std::optional<std::string> domain;
  std::optional<auth::SecretString> password;
  std::optional<client::Url> rdstillway_url;
  std::optional<auth::SecretString> rdstillway_token;
  std::optional<std::string> vmconnect;
  bool vmconnect_basic = false;
  std::uint32_t keyboard_type = 4;  // the code: "ibm-enhanced"
  std::uint32_t keyboard_subtype = 0;
  std::uint32_t keyboard_functional_keys_count = 12;
  std::string ime_file_name;
  std::string dig_product_id;
  std::optional<std::uint32_t> scale_desktop;
  std::optional<std::uint16_t> desktop_width;
  std::optional<std::uint16_t> desktop_height;
  std::optional<std::string> monitors;
  std::optional<std::uint32_t> color_depth;
  bool no_server_pointer = false;
  bool autologon = false;
  bool no_tls = false;
  bool no_credssp = false;
  ClipboardType clipboard_type = ClipboardType::Enable;
  bool webauthn = false;
  bool no_webauthn = false;
  bool microphone = false;
  std::vector<std::string> codecs;
  bool no_compression = false;
  std::optional<std::uint32_t> compression_level;
  std::optional<std::uint32_t> prevent_session_lock;
  std::vector<cfg::DvcProxyInfo> dvc_proxy;
  std::optional<std::string> dump_rdp;
  bool smartcard = false;

  // Parses `argv` (the program name first). Help ("-h", "--help") and version ("-V",
  // "--version") requests and every parse failure give the rendered text as the error.
  static ViewerResult<Args> parse(std::span<const std::string> argv);
};

class Prompter;

// The options applied: the configuration builder and what the host program itself uses.
struct ViewerConfig {
  client::ConfigBuilder builder;
  std::optional<std::string> log_file;
  std::optional<std::string> dump_rdp;
  std::optional<std::string> rpc_endpoint;  // kept in RPC mode only
  bool rpc = false;

  // `Args::parse`, then `from_args`.
  static ViewerResult<ViewerConfig> try_parse_from(std::span<const std::string> argv);

  // Reads the .rdp file, starts the builder from it and applies the options. In RPC mode the
  // builder stays empty. Errors: the .rdp file's ("failed to read {path}"), the RPC mode's, the
  // builder's reading of the file, and a refused codec list (its text: the codec list for "help",
  // "Unknown codecs: ..." for names it does not know).
  static ViewerResult<ViewerConfig> from_args(const Args& args);

  // Fills what is still missing (asking `prompter` for the destination, user name, passwords and
  // token; a secret is "<stripped>" when dumping) and builds the `Config`. Errors: a failed prompt
  // by its name ("Address prompt", ...), a destination that does not parse, and the builder's.
  ViewerResult<client::Config> into_config(Prompter& prompter) &&;
};

// The help texts: short ("-h") and long ("--help").
std::string short_help();
std::string long_help();

// The monitors of a `--monitors` text ("left,top,width,height[,primary];..."), in the order
// written; entries that do not read are dropped without a message.
std::vector<pdu::Monitor> parse_monitors(std::string_view text);

// The text of an .rdp file's bytes: UTF-16LE after its byte-order mark, else UTF-8 (a byte-order
// mark dropped). Fails on text that is neither.
ViewerResult<std::string> decode_rdp_text(std::span<const std::uint8_t> bytes);

// Reads an .rdp file into a new property set. An unreadable file fails with "failed to read
// {path}" and the cause; entries that do not load are written to standard error as warnings.
ViewerResult<propertyset::PropertySet> read_rdp_file(const std::string& path);

// The .rdp values read before any option is applied: "redirectclipboard", "redirectwebauthn" and,
// unless `--smartcard` is given, "tessel_smartcard".
struct RdpChoices {
  std::optional<bool> redirect_clipboard;
  std::optional<bool> redirect_webauthn;
  std::optional<bool> smartcard;

  static RdpChoices take(const propertyset::PropertySet& set, bool smartcard_option);
};

// Applies the options to `builder` (started from an .rdp file whose choices are `rdp`) in their
// fixed order. A value given by an option replaces the file's; the file's clipboard off wins over
// `--clipboard-type`, and either source turns the smart card on.
client::ConfigBuilder apply_cli_to_builder(client::ConfigBuilder builder, const Args& args, const RdpChoices& rdp);

// The .rdp file of `args` (an empty set without one), after the RPC mode's check: "--rpc cannot
// be combined with --rdp-file or --dump-rdp" (an unreadable file's error comes first).
ViewerResult<propertyset::PropertySet> rdp_properties(const Args& args);

// Values the configuration takes when nothing else gives them.
std::uint32_t client_build();  // the build announced to the server
std::string client_name();     // this machine's name, "tessel" when it cannot be read
inline constexpr const char* kClientDir = "C:\\Windows\\System32\\mstscax.dll";
inline constexpr std::uint16_t kPlatformMacintosh = 3;
// What stands for a secret that a dump of the configuration must not hold.
inline constexpr const char* kStripped = "<stripped>";

// Asks the user for the items the options left out.
class Prompter {
 public:
  virtual ~Prompter() = default;
  // A line of text, shown as typed.
  virtual ViewerResult<std::string> text(std::string_view prompt) = 0;
  // A secret, not shown while typed.
  virtual ViewerResult<auth::SecretString> secret(std::string_view prompt) = 0;
};

// Refuses every prompt: a session started by a host program never waits on a terminal.
class NoPrompter final : public Prompter {
 public:
  ViewerResult<std::string> text(std::string_view prompt) override;
  ViewerResult<auth::SecretString> secret(std::string_view prompt) override;
};

// Asks on the controlling terminal (/dev/tty); fails when the process has none.
class TerminalPrompter final : public Prompter {
 public:
  ViewerResult<std::string> text(std::string_view prompt) override;
  ViewerResult<auth::SecretString> secret(std::string_view prompt) override;
};

// How one missing item is asked for: the prompt, and the error a failed prompt gives (with the
// prompter's error as its cause).
struct Ask {
  const char* prompt;
  const char* failure;
  bool secret;  // not shown while typed; "<stripped>" instead of a prompt when dumping
};
inline constexpr Ask kAskDestination{"Server address:", "Address prompt", false};
inline constexpr Ask kAskUsername{"Username:", "Username prompt", false};
inline constexpr Ask kAskPassword{"Password:", "Password prompt", true};
inline constexpr Ask kAskGatewayUsername{"Gateway username:", "Gateway username prompt", false};
inline constexpr Ask kAskGatewayPassword{"Gateway password:", "Gateway password prompt", true};
inline constexpr Ask kAskRdstillwayToken{"RDStillway token:", "RDStillway token prompt", true};

// The answer to `ask`; a secret is "<stripped>" without asking when `dumping` (a configuration
// written out must not hold it).
ViewerResult<auth::SecretString> ask_for(Prompter& prompter, const Ask& ask, bool dumping);

}  // namespace tessel::viewer
