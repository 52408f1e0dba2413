// orvex-test-mt-front: the multitransport front as a program, for trying a client by hand.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "front.hpp"

namespace {

// usage() sends this text to stderr and exits with 2, while --help sends it to stdout and exits
// with 0. An option or command added to main needs its entry here as well.
constexpr const char* kHelp =
    "usage: orvex-test-mt-front --server HOST:PORT [options]\n"
    "\n"
    "A TLS-terminating relay on 127.0.0.1 before an RDP server that speaks TLS without network-level\n"
    "authentication. It gives the client a multitransport block (reliable UDP, Soft-Sync), a message\n"
    "channel of its own when the server has none and dynamic-channel capabilities of version 3, and\n"
    "sends Initiate Multitransport Requests. It prints \"port N\" and \"ca FILE\" (the certificate\n"
    "authority to trust, for example through SSL_CERT_FILE) once it listens, then one line per event,\n"
    "and runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --server HOST:PORT            the RDP server (required)\n"
    "  --port N                      listen on N (default: a free port)\n"
    "  --offer-after-licensing P     send a request for protocol P (1 reliable, 2 lossy) after licensing\n"
    "  --offer-after-first-output P  the same after the first fast-path update\n"
    "  --multitransport-flags N      the flags of the multitransport block (default 0x201)\n"
    "  --keep-dvc-version            give the client the server's dynamic-channel version\n"
    "  --soft-sync-when-tunnel-up    send the Soft-Sync Request once an offer's tunnel is up and the\n"
    "                                channels to move are open (default: withhold it)\n"
    "  --soft-sync-channel NAME      a dynamic channel to move (default: all open ones); repeatable\n"
    "  --no-udp                      no reliable UDP behind the front's port\n"
    "  --help                        this text\n"
    "\n"
    "Commands on standard input, one a line:\n"
    "  offer P                       send a request for protocol P now\n"
    "  soft-sync [NAME...]           send a Soft-Sync Request moving the open dynamic channels named\n"
    "                                (all open ones without a name) to the reliable UDP tunnel\n"
    "  state                         print what the front has seen, ending with the line \"end of state\"\n";

// Returns the exit status so that main can write `return usage();`. Status 2 means bad arguments,
// while 1 is kept for a front that could not start.
int usage() {
  std::fputs(kHelp, stderr);
  return 2;
}

// The signal handlers do nothing but store 1 here, since a volatile sig_atomic_t is what a handler
// may portably write. The loops in main test it between their 200 ms waits.
volatile std::sig_atomic_t stop_requested = 0;

// Base 0 lets stoul take decimal, 0x hexadecimal and leading-zero octal: "0x201" gives 513 and
// "010" gives 8. No digits or an overflow throw and become nothing. A minus sign is accepted and
// wraps to a huge value, so callers must check the range themselves.
std::optional<unsigned long> number(const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(text, &used, 0);
    // stoul stops quietly at the first character it cannot use, so "33x" would pass as 33 without
    // this comparison.
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Writes straight to stdout in several calls. The caller holds the output lock, so a line from the
// log callback cannot land in the middle of a report.
void print_state(const orvex::mt_front::FrontState& s) {
  std::printf("connections %d, message channel %s%s, licensing %s, first output %s\n", s.connections,
              s.message_channel ? std::to_string(*s.message_channel).c_str() : "none",
              s.message_channel_owned ? " (the front's)" : "", s.licensing_done ? "done" : "not done",
              s.first_output ? "seen" : "not seen");
  for (const auto& o : s.offers) {
    if (o.hresult)
      std::printf("offer %u protocol %u: answered 0x%08x\n", o.request_id, o.protocol, *o.hresult);
    else
      std::printf("offer %u protocol %u: no answer\n", o.request_id, o.protocol);
  }
  for (const auto& name : s.open_dvcs) std::printf("dynamic channel %s open\n", name.c_str());
  // The casts match %llu on platforms where std::uint64_t is unsigned long rather than unsigned
  // long long.
  for (const auto& [name, bytes] : s.dvc_tcp_bytes)
    std::printf("dynamic channel %s over TCP: %llu to the client, %llu to the server\n", name.c_str(),
                static_cast<unsigned long long>(bytes.to_client), static_cast<unsigned long long>(bytes.to_server));
  for (const auto& [name, bytes] : s.dvc_udp_bytes)
    std::printf("dynamic channel %s through the tunnel: %llu to the client\n", name.c_str(),
                static_cast<unsigned long long>(bytes.to_client));
  for (const auto& [name, bytes] : s.tcp_channel_bytes)
    std::printf("channel %s over TCP: %llu to the client, %llu to the server\n", name.c_str(),
                static_cast<unsigned long long>(bytes.to_client), static_cast<unsigned long long>(bytes.to_server));
  // A program reading this through a pipe knows where the answer ends.
  std::printf("end of state\n");
  // stdout is fully buffered when it is a pipe, so without the flush a program waiting for the
  // closing line could wait forever.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  orvex::mt_front::FrontOptions options;
  bool have_server = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--keep-dvc-version") {
      options.dvc_version_3 = false;
      continue;
    }
    if (arg == "--soft-sync-when-tunnel-up") {
      options.soft_sync_when_tunnel_up = true;
      continue;
    }
    if (arg == "--no-udp") {
      options.udp = false;
      continue;
    }
    // Options without a value have been handled above, so whatever gets here consumes the next
    // argument. A new option without a value must go above this check, or it would swallow its
    // neighbour.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--server") {
      // The last colon separates the port, so a host that contains colons survives: "::1:3389"
      // gives host "::1" and port 3389. With no colon the port stays empty and the check below
      // ends in usage.
      const auto colon = value.rfind(':');
      auto port = colon == std::string::npos ? std::nullopt : number(value.substr(colon + 1));
      if (!port || *port == 0 || *port > 65535) return usage();
      options.server_host = value.substr(0, colon);
      options.server_port = static_cast<std::uint16_t>(*port);
      have_server = true;
    } else if (arg == "--port") {
      // Unlike the server's port, 0 is accepted here, because it asks for a free port.
      auto port = number(value);
      if (!port || *port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--offer-after-licensing" || arg == "--offer-after-first-output") {
      auto protocol = number(value);
      if (!protocol || (*protocol != 1 && *protocol != 2)) return usage();
      (arg == "--offer-after-licensing" ? options.offer_after_licensing : options.offer_after_first_output) =
          static_cast<std::uint16_t>(*protocol);
    } else if (arg == "--soft-sync-channel") {
      options.soft_sync_channels.push_back(value);
    } else if (arg == "--multitransport-flags") {
      auto flags = number(value);
      // unsigned long has 64 bits on common 64-bit Unix systems, so the bound is tested before the
      // cast could drop high bits.
      if (!flags || *flags > 0xFFFFFFFFul) return usage();
      options.multitransport_flags = static_cast<std::uint32_t>(*flags);
    } else {
      return usage();
    }
  }
  if (!have_server) return usage();

  // Shared by the log callback and main. Static storage lets the lambda use it without a capture
  // and keeps it alive until after the front, a local of main, has been destroyed.
  static std::mutex out;
  options.log = [](const std::string& line) {
    std::lock_guard lock(out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  std::string error;
  auto front = orvex::mt_front::Front::start(options, &error);
  if (!front) {
    std::fprintf(stderr, "orvex-test-mt-front: %s\n", error.c_str());
    return 1;
  }
  {
    // The front is already listening, so its log may be in use by now. The lock keeps the port and
    // ca lines together for a program that parses them.
    std::lock_guard lock(out);
    std::printf("port %u\nca %s\n", front->port(), front->ca_file().c_str());
    std::fflush(stdout);
  }

  // Lambdas without captures convert to the plain function pointers that std::signal takes.
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  std::string line;
  while (!stop_requested) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // The timeout bounds how long a stop request can go unnoticed, even when the signal interrupts
    // some other thread and not this poll. A timeout (0) and an interrupted poll (-1) both go back
    // to the loop condition.
    if (::poll(&in, 1, 200) <= 0) continue;
    if (!std::getline(std::cin, line)) {
      // No input (a fixture's /dev/null): run until a signal.
      while (!stop_requested) ::poll(nullptr, 0, 200);
      break;
    }
    if (line.rfind("offer ", 0) == 0) {
      // "offer " is six characters long, so "offer 1" leaves "1" for number().
      auto protocol = number(line.substr(6));
      if (!protocol || (*protocol != 1 && *protocol != 2)) {
        std::puts("offer: protocol 1 or 2");
      } else if (!front->offer(static_cast<std::uint16_t>(*protocol))) {
        std::puts("offer: no client with a ready message channel");
      }
    } else if (line == "soft-sync" || line.rfind("soft-sync ", 0) == 0) {
      std::vector<std::string> names;
      // "soft-sync" is nine characters long, so the bare command leaves an empty string and thus
      // an empty list of names, which soft_sync takes as all open channels.
      std::istringstream words(line.substr(9));
      for (std::string name; words >> name;) names.push_back(name);
      if (!front->soft_sync(names)) std::puts("soft-sync: no client with drdynvc");
    } else if (line == "state") {
      std::lock_guard lock(out);
      print_state(front->state());
    } else if (!line.empty()) {
      std::puts("commands: offer P | soft-sync [NAME...] | state");
    }
    // The puts answers above are not flushed on their own, so this one flush per command delivers
    // them to a reader on a pipe.
    std::fflush(stdout);
  }
  // Returning destroys the front, and with it goes the certificate authority file named on the ca
  // line.
  return 0;
}
