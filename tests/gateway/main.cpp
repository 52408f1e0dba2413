// orvex-test-gateway: the test gateway as a program, for CTest fixtures and for trying the client
// (or another client) by hand.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/http_gateway.hpp"
#include "gateway/test_ca.hpp"
#include "gateway/tsgu_server.hpp"

// gss-ntlmssp and MIT's acceptors keep some allocations (their own and OpenSSL's, whose frames are
// all the fast unwinder sees) past their contexts' end; the gateway is a test peer.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its exact C name and reads one "leak:" pattern per
  // line. A leak is dropped when a pattern matches a module, function or source file in its
  // allocation stack, so the libcrypto pattern also hides leaks of the gateway's own OpenSSL
  // objects.
  return "leak:gssntlmssp.so\nleak:libgssapi_krb5\nleak:libkrb5\nleak:libcrypto.so.3\n";
}

namespace {

namespace asio = boost::asio;
namespace tg = orvex::test_gateway;

constexpr const char* kHelp =
    "usage: orvex-test-gateway [options]\n"
    "\n"
    "A remote desktop gateway on a 127.0.0.1 port, serving TLS with a certificate for 127.0.0.1 from a\n"
    "certificate authority made at start. It prints \"port N\" once it listens, then one line per event\n"
    "(authentication, transport, channel, end of a tunnel), and runs until SIGINT or SIGTERM.\n"
    "A channel request for 127.0.0.1 (or a name given with --map) is dialled on loopback and relayed;\n"
    "any other resource is refused with E_PROXY_TS_CONNECTFAILED.\n"
    "\n"
    "  --port N                 listen on N (default: a free port)\n"
    "  --transport KIND         websocket: 101 when the client offers the upgrade, else dual HTTP;\n"
    "                           dual: 200 and dual HTTP whatever the client offers (default websocket)\n"
    "  --basic USER:PASSWORD    offer Basic and accept this account (repeatable)\n"
    "  --ntlm DOMAIN:USER:PASSWORD\n"
    "                           offer NTLM and accept this account (through gss-ntlmssp)\n"
    "  --negotiate              offer Negotiate as well (SPNEGO: NTLM with the --ntlm account, which it\n"
    "                           needs, or Kerberos when KRB5_KTNAME holds an HTTP/<host> key)\n"
    "  --map NAME=PORT          a channel to NAME reaches 127.0.0.1:PORT (repeatable)\n"
    "  --redirection-flags HEX  the tunnel authorisation's redirection flags (default 40000000: all\n"
    "                           redirection allowed)\n"
    "  --channel-error HEX      refuse every channel with this error code\n"
    "  --plain                  serve plain TCP, for a TLS front of your own with the same certificate\n"
    "                           (--cert, --key), to which NTLM stays bound\n"
    "  --any-header-order       take the request's first headers (Host, Rdg-Connection-Id, Accept,\n"
    "                           Cache-Control, Pragma) in any order, for other clients\n"
    "  --empty-401-body         answer 401 with an empty body, for clients that do not read a 401's\n"
    "                           body before their next request (FreeRDP 2.11 needs both options)\n"
    "  --ca-file FILE           write the certificate authority (PEM) to FILE, for the client to trust\n"
    "  --cert FILE --key FILE   serve this PEM certificate and key instead of one from its own authority\n"
    "  --help                   this text\n"
    "\n"
    "Example: orvex-test-gateway --ntlm EXAMPLE:alice:secret --ca-file /tmp/gw-ca.pem\n"
    "then trust /tmp/gw-ca.pem and the RDP server's certificate (one file for SSL_CERT_FILE) and start\n"
    "a session with --gw-endpoint 127.0.0.1:PORT --gw-user 'EXAMPLE\\alice' --gw-pass secret, e.g.\n"
    "  RDP_PASSWORD=... SSL_CERT_FILE=roots.pem build/ci/tests/integration/orvex-test-host \\\n"
    "    127.0.0.1:3389 -u USER --gw-endpoint 127.0.0.1:PORT --gw-user 'EXAMPLE\\alice' --gw-pass secret\n";

int usage() {
  std::fputs(kHelp, stderr);
  return 2;
}

// Returns nullopt for text that is not wholly a hex number of at most 32 bits; callers turn that
// into the usage text. An 0x prefix is optional: "40000000" and "0x40000000" both give 0x40000000.
std::optional<std::uint32_t> parse_hex(const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 16);
    // std::stoul stops quietly at the first character it cannot use, so "12zz" parses as 0x12 with
    // used at 2 of 4 and is refused here. The upper bound matters where unsigned long has 64 bits,
    // since the cast below would drop the high half.
    if (used != text.size() || value > 0xffffffffUL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Zero passes, because --port 0 asks for a free port. Empty or non-numeric text makes std::stoul
// throw, which becomes nullopt as well.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 10);
    // Without the bound, 70000 would be cut to 4464 by the cast and the wrong port used.
    if (used != text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Gives nullopt when either file cannot be opened or holds no readable PEM object of its kind. The
// BIOs are freed on every return path; the parsed objects belong to the result.
std::optional<tg::IssuedCertificate> load_certificate(const std::string& cert_file, const std::string& key_file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_file(cert_file.c_str(), "r"), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_file(key_file.c_str(), "r"), BIO_free);
  if (!cert_bio || !key_bio) return std::nullopt;
  tg::IssuedCertificate out;
  // Reads the first certificate in the file; further ones of a chain are not loaded.
  out.cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  out.key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!out.cert || !out.key) return std::nullopt;
  return out;
}

void line(const std::string& text) {
  // Stdout is fully buffered when it goes to a pipe or file, so without the flush a program
  // waiting for "port N" would not see it while the gateway runs.
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Prints what the gateway saw since the last call.
struct Reporter {
  // Stays null until the gateway has been constructed. report() dereferences it unchecked, so it
  // must be set before the io_context runs any handler.
  const tg::HttpGateway* gateway = nullptr;
  std::shared_ptr<tg::TsguRecord> record;
  // How many entries of each list, and how much of each counter below, have been printed. This
  // relies on the lists only growing: an entry removed from the front would shift the rest and one
  // would be skipped.
  std::size_t requests = 0, authenticated = 0, channels = 0, names = 0, tunnels = 0;
  int malformed = 0, in_refused = 0, keepalives = 0, close_responses = 0, tsgu_malformed = 0;

  // Prints by kind, not by time: within one call all new requests come first, then
  // authentications, tunnels, client names, channels and the counters. Calling it again with
  // nothing new prints nothing.
  void report() {
    for (; requests < gateway->requests().size(); ++requests) {
      const tg::SeenRequest& r = gateway->requests()[requests];
      line("request " + r.method + " on connection " + std::to_string(r.connection));
    }
    for (; authenticated < gateway->authenticated().size(); ++authenticated)
      line("authenticated " + gateway->authenticated()[authenticated]);
    // A true entry marks a tunnel request made as a reauthentication.
    for (; tunnels < record->tunnel_contexts.size(); ++tunnels)
      line(record->tunnel_contexts[tunnels] ? "tunnel request (reauthentication)" : "tunnel request");
    for (; names < record->client_names.size(); ++names) line("client " + record->client_names[names]);
    for (; channels < record->channel_requests.size(); ++channels)
      line("channel " + record->channel_requests[channels]);
    count("malformed request", gateway->malformed(), malformed);
    count("refused IN channel", gateway->in_refused(), in_refused);
    count("keep-alive", record->keepalives, keepalives);
    count("channel close response", record->close_responses, close_responses);
    count("malformed packet", record->malformed, tsgu_malformed);
  }
  // Counters carry no detail, so each step gets the same line. With shown at 3 and now at 5 the
  // line is printed twice and shown ends at 5.
  static void count(const char* what, int now, int& shown) {
    for (; shown < now; ++shown) line(what);
  }
};

}  // namespace

int main(int argc, char** argv) {
  tg::GatewayScript script;
  tg::TsguScript tsgu;
  // Replaces the script's default of None, so an authenticated request opens a transport even
  // without --transport.
  script.transport = tg::TransportMode::WebSocket;
  // Collected apart from script.offered so that the order of the 401's headers does not depend on
  // the order of the options.
  std::vector<std::string> basic_offer, ntlm_offer;
  bool negotiate = false;
  std::optional<std::string> ca_out, cert_file, key_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--negotiate") {
      negotiate = true;
      continue;
    }
    if (arg == "--plain") {
      script.plain = true;
      continue;
    }
    if (arg == "--any-header-order") {
      script.any_header_order = true;
      continue;
    }
    if (arg == "--empty-401-body") {
      script.empty_401_body = true;
      continue;
    }
    // Every option from here on takes a value. A last argument without one, known or not, ends in
    // the usage text, and a value is taken as it stands even when it starts with dashes.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--port") {
      auto port = parse_port(value);
      if (!port) return usage();
      script.port = *port;
    } else if (arg == "--transport") {
      if (value == "websocket") {
        script.transport = tg::TransportMode::WebSocket;
      } else if (value == "dual") {
        script.transport = tg::TransportMode::DualHttp;
      } else {
        return usage();
      }
    } else if (arg == "--basic") {
      // Splits at the first colon, so a password may hold more of them: "bob:a:b" is user bob with
      // password a:b. Repeating a user replaces the password.
      const auto colon = value.find(':');
      if (colon == std::string::npos) return usage();
      script.basic_users[value.substr(0, colon)] = value.substr(colon + 1);
      // Assigned, not appended: several --basic accounts still give one Basic header.
      basic_offer = {R"(Basic realm="gw")"};
    } else if (arg == "--ntlm") {
      // Two colons are the minimum for DOMAIN:USER:PASSWORD; more are let through as part of the
      // value. A repeated --ntlm replaces the earlier account.
      if (std::count(value.begin(), value.end(), ':') < 2) return usage();
      script.ntlm_account = value;
      ntlm_offer = {"NTLM"};
    } else if (arg == "--map") {
      const auto eq = value.find('=');
      // A missing '=' becomes an empty port, so the one check below covers it together with a bad
      // number and an empty name. "srv=3389" maps srv to 3389.
      auto port = eq == std::string::npos ? std::nullopt : parse_port(value.substr(eq + 1));
      if (!port || eq == 0) return usage();
      tsgu.names[value.substr(0, eq)] = *port;
    } else if (arg == "--redirection-flags") {
      auto flags = parse_hex(value);
      if (!flags) return usage();
      tsgu.redir_flags = *flags;
    } else if (arg == "--channel-error") {
      auto code = parse_hex(value);
      if (!code) return usage();
      tsgu.channel_error = *code;
    } else if (arg == "--ca-file") {
      ca_out = value;
    } else if (arg == "--cert") {
      cert_file = value;
    } else if (arg == "--key") {
      key_file = value;
    } else {
      return usage();
    }
  }
  // Checked after the loop, so --negotiate may stand before --ntlm on the command line.
  if (negotiate && !script.ntlm_account) {
    std::fputs("orvex-test-gateway: --negotiate needs the --ntlm account\n", stderr);
    return 2;
  }
  // The offer is always Negotiate, then NTLM, then Basic, leaving out those not asked for.
  if (negotiate) script.offered.push_back("Negotiate");
  script.offered.insert(script.offered.end(), ntlm_offer.begin(), ntlm_offer.end());
  script.offered.insert(script.offered.end(), basic_offer.begin(), basic_offer.end());
  if (script.offered.empty()) {
    std::fputs("orvex-test-gateway: no authentication (--basic, --ntlm or --negotiate)\n", stderr);
    return 2;
  }

  asio::io_context io;
  // A certificate and its key are only usable as a pair, so giving one without the other is a
  // usage error.
  if (cert_file.has_value() != key_file.has_value()) return usage();
  tg::TestCa ca;
  tg::IssuedCertificate certificate;
  if (cert_file) {
    auto loaded = load_certificate(*cert_file, *key_file);
    if (!loaded) {
      std::fprintf(stderr, "orvex-test-gateway: cannot read the certificate %s or the key %s\n", cert_file->c_str(),
                   key_file->c_str());
      return 1;
    }
    certificate = std::move(*loaded);
  } else {
    // Names both the address and localhost, so a client that checks the host name can connect by
    // either.
    certificate = ca.issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost");
  }
  if (ca_out) {
    // With an error_code the copy reports failure instead of throwing. An existing file is
    // overwritten, because each start makes a new authority and the old file would no longer
    // match.
    std::error_code ec;
    std::filesystem::copy_file(ca.ca_file(), *ca_out, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "orvex-test-gateway: cannot write %s: %s\n", ca_out->c_str(), ec.message().c_str());
      return 1;
    }
  }

  // One record is shared by the reporter and every transport's handler, so its lists and counters
  // run over all tunnels and outlive each of them.
  auto record = std::make_shared<tg::TsguRecord>();
  Reporter reporter{nullptr, record};
  // Each transport gets a tunnel side of its own; a reauthentication opens another.
  script.handler = [&io, &reporter, tsgu, record](tg::PacketSender sender,
                                                  const tg::TransportInfo& info) -> std::unique_ptr<tg::PacketHandler> {
    // The requests that opened it come first.
    reporter.report();
    line(std::string("transport ") + (info.mode == tg::TransportMode::WebSocket ? "websocket " : "dual-http ") +
         info.connection_id);
    // Wraps the real packet handler to add a log line at the end of the transport; packets go
    // through untouched. The id is a copy because the TransportInfo is only borrowed during the
    // factory call.
    struct Logged final : tg::PacketHandler {
      tg::TsguPacketHandler<tg::PacketHandler, tg::PacketSender> inner;
      std::string id;
      Logged(asio::any_io_executor ex, const tg::TsguScript& s, std::shared_ptr<tg::TsguRecord> r,
             tg::PacketSender sender, std::string connection)
          : inner(std::move(ex), s, std::move(r), std::move(sender)), id(std::move(connection)) {}
      void on_packet(std::vector<std::uint8_t> packet) override { inner.on_packet(std::move(packet)); }
      // The inner handler finishes first. What it records meanwhile is printed by the next report,
      // so those lines can follow "transport ended".
      void on_end() override {
        inner.on_end();
        line("transport ended " + id);
      }
    };
    return std::make_unique<Logged>(io.get_executor(), tsgu, record, std::move(sender), info.connection_id);
  };

  std::optional<tg::HttpGateway> gateway;
  try {
    // Construction can throw, for instance when the port is taken. The optional lets the gateway
    // be built inside the try block and live on after it. The script is moved from here, so its
    // handler has to be set before.
    gateway.emplace(io, certificate, std::move(script));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvex-test-gateway: cannot listen: %s\n", e.what());
    return 1;
  }
  // Asks the acceptor for the port, which gives the real number when --port was 0 or absent.
  line("port " + std::to_string(gateway->port()));

  reporter.gateway = &*gateway;
  asio::steady_timer tick(io);
  // Each wait re-arms the timer from its own handler, so events that open no transport are still
  // printed within about 100 ms. The lambda refers to itself by reference and must stay alive
  // while the context runs.
  std::function<void()> arm = [&] {
    tick.expires_after(std::chrono::milliseconds(100));
    tick.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      reporter.report();
      arm();
    });
  };
  arm();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // A last report prints what came in since the previous tick, before stop() makes run() return.
  signals.async_wait([&](boost::system::error_code, int) {
    reporter.report();
    io.stop();
  });
  // The timer always has a wait pending, so this returns through the signal handler's stop(), not
  // for lack of work. All handlers run on this one thread, which is why the reporter reads the
  // shared lists without a lock.
  io.run();
  return 0;
}
