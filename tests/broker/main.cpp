// orvex-test-broker: the test broker as a program, for tests that need it as a separate process
// and for trying the desktop client by hand (see README.md).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "test_broker.hpp"

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int usage() {
  std::fprintf(stderr,
               "usage: orvex-test-broker --script FILE [--port N] [--key FILE] [--tls-cert FILE --tls-key FILE]\n"
               "                         [--relay HOST:PORT] [--log FILE]\n");
  return 2;
}

volatile std::sig_atomic_t stop_requested = 0;

}  // namespace

int main(int argc, char** argv) {
  orvex::test::TestBrokerOptions options;
  std::string key_file;
  std::string log_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--script") {
      auto text = read_file(value);
      if (!text) return std::fprintf(stderr, "cannot read %s\n", value.c_str()), 1;
      options.script = *text;
    } else if (arg == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (arg == "--key") {
      key_file = value;
    } else if (arg == "--tls-cert" || arg == "--tls-key") {
      auto text = read_file(value);
      if (!text) return std::fprintf(stderr, "cannot read %s\n", value.c_str()), 1;
      (arg == "--tls-cert" ? options.tls_cert_pem : options.tls_key_pem) = *text;
    } else if (arg == "--relay") {
      options.relay = value;
    } else if (arg == "--log") {
      log_file = value;
    } else {
      return usage();
    }
  }
  // A key file that exists is used; one that does not is created with a new key, so that a
  // restarted broker keeps its key.
  if (!key_file.empty()) {
    if (auto pem = read_file(key_file)) options.key_pem = *pem;
  }
  auto broker = orvex::test::TestBroker::start(options);
  if (!broker) return std::fprintf(stderr, "orvex-test-broker: %s\n", broker.error().c_str()), 1;
  if (!key_file.empty() && options.key_pem.empty()) {
    std::ofstream(key_file) << (*broker)->key_pem();
  }
  std::printf("port %u\nkey %s\n", (*broker)->port(), (*broker)->public_key().c_str());
  std::fflush(stdout);

  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  std::size_t logged = 0;
  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto requests = (*broker)->requests();
    if (log_file.empty()) continue;
    std::ofstream log(log_file, std::ios::app);
    for (; logged < requests.size(); ++logged) {
      const auto& r = requests[logged];
      // Whether a bearer token came along, never the token itself.
      const char* authorization = r.headers.contains("authorization") ? "bearer" : "-";
      log << r.method << ' ' << r.target << ' ' << authorization << ' ' << r.body << '\n';
    }
  }
  return 0;
}
