// The connection sequence against a real server, written once for every live test: TCP on
// loopback, X.224 negotiation, the TLS upgrade, CredSSP when the configuration asks for it, and the
// rest of the sequence up to its result, all within one time limit as a session's connect path
// runs it. The session runner will take its place.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/async/connector.hpp"
#include "tessel/async/frame_reader.hpp"
#include "tessel/async/recorder.hpp"
#include "tessel/async/test_sessions.hpp"
#include "tessel/async/test_support.hpp"
#include "tessel/tls/tls.hpp"

namespace tessel::live {

namespace asio = boost::asio;

inline std::optional<std::string> read_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Whether the process `pid` (a number) runs: one that has ended counts as stopped even before its
// parent reaps it.
inline bool process_runs(const std::string& pid) {
  if (pid.empty()) return false;
  const auto stat = read_line(std::filesystem::path("/proc") / pid / "stat");
  if (!stat || stat->rfind(") ") == std::string::npos) return false;
  const char state = (*stat)[stat->rfind(") ") + 2];
  return state != 'Z' && state != 'X';
}

template <class E>
std::string text_of(const E& error) {
  std::ostringstream out;
  out << error::report(error);
  return out.str();
}

class NoNetwork final : public async::NetworkClient {
 public:
  asio::awaitable<connector::ConnectorResult<std::vector<std::uint8_t>>> send(const async::NetworkRequest&) override {
    co_return std::unexpected(connector::ConnectorErrorExt::general("no network requests expected"));
  }
};

// The limit a connect path puts on the whole sequence.
inline constexpr std::chrono::seconds kConnectTimeLimit{30};

struct ConnectOptions {
  std::uint16_t port = 0;
  connector::Config config;
  // The name the certificate is checked against and CredSSP addresses.
  std::string server_name = "localhost";
  // Strict validation against the system roots (SSL_CERT_FILE) unless set.
  bool accept_any_certificate = false;
  // Records both directions (the part above TLS after the upgrade mark).
  std::shared_ptr<async::Recorder> recorder;
  // Static channel handlers to join.
  std::vector<std::unique_ptr<svc::SvcProcessor>> static_channels;
};

struct Connected {
  connector::ConnectionResult result;
  // The connection's framed stream, ready for the active session.
  async::Framed framed;
  std::size_t public_key_size = 0;
};

namespace detail {

inline asio::awaitable<connector::ConnectorResult<Connected>> connect_unlimited(asio::io_context& io,
                                                                                ConnectOptions options) {
  using connector::ConnectorErrorExt;
  auto wrap = [&](async::AnyStream s) {
    return options.recorder ? async::record(std::move(s), options.recorder) : std::move(s);
  };
  asio::ip::tcp::socket socket(io);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), options.port},
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ConnectorErrorExt::custom("TCP connect", async::IoError::from_code(ec)));

  async::Framed framed(wrap(async::make_stream(std::move(socket))));
  const bool credssp = options.config.enable_credssp;
  connector::ClientConnector client(std::move(options.config), async::testing::recorded_session_client_addr());
  for (auto& channel : options.static_channels) client.attach_static_channel(std::move(channel));
  auto begun = co_await async::connect_begin(framed, client);
  if (!begun) co_return std::unexpected(std::move(begun).error());

  // Whatever the framed reader already holds goes to the TLS layer first.
  if (options.recorder) options.recorder->mark_upgrade();
  auto upgraded = co_await tls::upgrade_with_certificate_validation(
      std::move(framed).into_stream(), options.server_name, options.accept_any_certificate);
  if (!upgraded) co_return std::unexpected(ConnectorErrorExt::custom("TLS upgrade", std::move(upgraded).error()));
  async::Upgraded token = async::mark_as_upgraded(*std::move(begun), client);
  auto key = tls::subject_public_key(upgraded->server_certificate.der());
  if (!key)
    co_return std::unexpected(
        ConnectorErrorExt::general("unable to extract tls server public key").with_source(key.error()));
  const std::size_t key_size = key->size();

  // CredSSP messages are DER, not TPKT or fast-path frames: the frame reader, which hands on whole
  // frames only, would hold a TSRequest back, so such a sequence runs on the TLS stream itself.
  async::Framed tls_framed(credssp ? wrap(std::move(upgraded->stream))
                                   : wrap(async::start_frame_reader(std::move(upgraded->stream))));
  NoNetwork network;
  auto result = co_await async::connect_finalize(token, std::move(client), tls_framed, network,
                                                 connector::sanitize_server_name(options.server_name), std::move(*key),
                                                 std::nullopt);
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return Connected{std::move(*result), std::move(tls_framed), key_size};
}

}  // namespace detail

// Connects within `limit`; a server that stalls anywhere in the sequence fails the attempt.
inline asio::awaitable<connector::ConnectorResult<Connected>> connect(
    asio::io_context& io, ConnectOptions options, std::chrono::steady_clock::duration limit = kConnectTimeLimit) {
  co_return co_await async::within_time_limit(detail::connect_unlimited(io, std::move(options)), limit);
}

}  // namespace tessel::live
