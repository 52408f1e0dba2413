// orvex-test-proxy: the RDStillway test proxy as a program, for CTest fixtures and for
// trying the client by hand.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "proxy.hpp"

namespace {

// Turns the command line into one options value, starts the proxy with it, then copies the proxy's
// event log to stdout until a signal arrives. The port line is flushed as soon as the proxy
// listens, so a parent process reading a pipe can learn which port to use. Bad usage and map or
// script text that does not parse exit with 2, an unreadable file or a failed start with 1, and a
// stop by signal with 0.
constexpr const char* kHelp =
    "usage: orvex-test-proxy [options]\n"
    "\n"
    "An RDStillway WebSocket proxy on a loopback port. It prints \"port N\" once it listens, then one\n"
    "line per event, and runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --port N                 listen on N (default: a free port)\n"
    "  --bind ADDRESS           listen on ADDRESS (default 127.0.0.1)\n"
    "  --map DEST=HOST:PORT     send requests for DEST to HOST:PORT (an address literal); DEST without\n"
    "                           a port means DEST:3389, as a workplace \"ID\" is asked for as \"ID:3389\";\n"
    "                           repeatable\n"
    "  --token-file FILE        the token a request must carry, the file's first line (default: any\n"
    "                           token)\n"
    "  --token TEXT             the same, given on the command line\n"
    "  --tls-cert FILE          serve wss with this PEM certificate chain ...\n"
    "  --tls-key FILE           ... and this PEM private key (default: plain ws)\n"
    "  --script FILE            scripted mode: after reading a request, play the script's actions\n"
    "                           instead of connecting (one a line: send HEX | error CODE [http=N]\n"
    "                           [wsa=N] [tls=N] | close | drop | wait MS | silent)\n"
    "  --help                   this text\n"
    "\n"
    "Example: orvex-test-proxy --map ws1:3389=127.0.0.1:3390 --token-file ticket.txt\n"
    "then connect the client to ws://127.0.0.1:PORT/ with destination ws1:3389 and the file's token.\n";

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int usage() {
  std::fputs(kHelp, stderr);
  return 2;
}

// Set from the signal handlers, which do nothing else; the main loop polls it, so a stop can take
// about 100 ms to be noticed.
volatile std::sig_atomic_t stop_requested = 0;

}  // namespace

int main(int argc, char** argv) {
  orvex::test::RdstillwayProxyOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // Every option but help takes a value, so the value is consumed before the name is checked.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--port") {
      try {
        options.port = static_cast<std::uint16_t>(std::stoul(value));
      } catch (...) {
        return usage();
      }
    } else if (arg == "--bind") {
      options.bind_address = value;
    } else if (arg == "--map") {
      auto entry = orvex::test::parse_map_entry(value);
      // The comma expression prints the message and then yields 2 as the exit code.
      if (!entry) return std::fprintf(stderr, "orvex-test-proxy: %s\n", entry.error().c_str()), 2;
      // A repeated DEST replaces the earlier target.
      options.destinations[entry->first] = entry->second;
    } else if (arg == "--token") {
      options.token = value;
    } else if (arg == "--token-file") {
      auto text = read_file(value);
      if (!text) return std::fprintf(stderr, "orvex-test-proxy: cannot read %s\n", value.c_str()), 1;
      // Without a line ending find_first_of gives npos and substr keeps the whole text; "abc\r\n"
      // gives "abc".
      options.token = text->substr(0, text->find_first_of("\r\n"));
    } else if (arg == "--tls-cert" || arg == "--tls-key" || arg == "--script") {
      auto text = read_file(value);
      if (!text) return std::fprintf(stderr, "orvex-test-proxy: cannot read %s\n", value.c_str()), 1;
      if (arg == "--tls-cert") {
        options.tls_cert_pem = *text;
      } else if (arg == "--tls-key") {
        options.tls_key_pem = *text;
      } else {
        auto script = orvex::test::parse_script(*text);
        if (!script) return std::fprintf(stderr, "orvex-test-proxy: %s\n", script.error().c_str()), 2;
        options.script = std::move(*script);
      }
    } else {
      return usage();
    }
  }
  auto proxy = orvex::test::RdstillwayProxy::start(std::move(options));
  if (!proxy) return std::fprintf(stderr, "orvex-test-proxy: %s\n", proxy.error().c_str()), 1;
  // Asked of the proxy, since a system-chosen port is known only after binding.
  std::printf("port %u\n", (*proxy)->port());
  std::fflush(stdout);

  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  // Index of the first event not yet printed. Each poll copies the whole log, which only grows:
  // with 3 shown and 5 in the copy, entries 3 and 4 are printed.
  std::size_t shown = 0;
  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto events = (*proxy)->events();
    for (; shown < events.size(); ++shown) std::printf("%s\n", events[shown].c_str());
    // Stdout to a pipe is usually block buffered, so without this a reader would see events late.
    std::fflush(stdout);
  }
  // Leaving main destroys the proxy, which stops and joins its thread.
  return 0;
}
