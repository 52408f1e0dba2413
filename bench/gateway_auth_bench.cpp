// The gateway's HTTP authentication rounds against the in-process test gateway, whose acceptors
// (gss-ntlmssp, MIT SPNEGO, a Basic user table) run on a thread of their own. One iteration is one
// whole request sequence on a fresh TLS connection (the handshake is not timed). Argument 0 is NTLM,
// 1 Negotiate (NTLM inside SPNEGO, no KDC), 2 Basic.
//
// Reported, as p50 and p99 over the runs:
//   - "client_us_per_round": the client's own CPU time per round (process CPU less the gateway
//     thread's: the request built and written, the response read, the provider's step on its
//     worker, the next request built);
//   - "wall_us_per_round" and "gateway_us_per_round" (the gateway thread's CPU time, the acceptor's
//     share of a round), so that a round's wall time can be held against the acceptor's time;
//   - "wall_us": the whole `authenticated_rdg_request`;
//   - "round_bytes": TLS bytes both ways per round, "memcpy_round_us" a memcpy of that many bytes,
//     and "client_x_memcpy" the client's time per round as a multiple of it.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/http_gateway.hpp"
#include "gateway/test_ca.hpp"
#include "memcpy_reference.hpp"
#include "tessel/mstsgu/http_auth/provider.hpp"
#include "tessel/mstsgu/http_auth/rdg_request.hpp"

namespace {

namespace asio = boost::asio;
using namespace tessel::mstsgu;
using tcp = asio::ip::tcp;
constexpr int kRuns = 200;
constexpr const char* kPassword = "Tr0ub4dor&3";

double clock_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

struct Sample {
  bool ok = false;
  std::size_t requests = 0;
  std::size_t bytes = 0;
  double client_cpu = 0;
  double gateway_cpu = 0;
  double wall = 0;
};

void BM_GatewayAuth(benchmark::State& state) {
  using orvex::test_gateway::GatewayScript;
  const std::string account = "EXAMPLE:alice:" + std::string(kPassword);
  GatewayScript script;
  std::string user = "EXAMPLE\\alice";
  switch (state.range(0)) {
    case 0:
      script = GatewayScript{{"NTLM"}, {}, account};
      break;
    case 1:
      script = GatewayScript{{"Negotiate"}, {}, account};
      break;
    default:
      script = GatewayScript{{R"(Basic realm="gw")"}, {{"alice", kPassword}}, std::nullopt};
      user = "alice";
      break;
  }

  orvex::test_gateway::TestCa ca;
  asio::io_context server_io;
  auto work = asio::make_work_guard(server_io);
  orvex::test_gateway::HttpGateway gateway(server_io, ca.issue("gateway", "IP:127.0.0.1"), script);
  std::thread server([&] { server_io.run(); });
  clockid_t server_clock{};
  pthread_getcpuclockid(server.native_handle(), &server_clock);

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(ca.ca_file());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  const GatewayCredentials creds{user, tessel::auth::SecretString(kPassword), nullptr};
  asio::io_context io;
  std::vector<Sample> samples;

  auto one_sequence = [&](Sample& sample) -> asio::awaitable<void> {
    asio::ssl::stream<tcp::socket> tls(io, ctx);
    co_await tls.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), gateway.port()),
                                            asio::use_awaitable);
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    X509* peer = SSL_get1_peer_certificate(tls.native_handle());
    ProviderSettings settings{tls_server_end_point(peer), std::nullopt};
    X509_free(peer);
    RdgAuth auth{make_auth_provider(std::move(settings)), GatewayTrust::Verified, std::string("HTTP/127.0.0.1")};
    GatewayCookies cookies;
    boost::beast::flat_buffer buffer;
    const RdgRequestParams params{"RDG_OUT_DATA", "127.0.0.1", "{6f1c2a3b-0d4e-4f50-9a61-72b83c94d0e5}", &creds, true};
    const std::size_t before = gateway.requests().size();
    BIO* wire = SSL_get_wbio(tls.native_handle());
    const auto bytes_before = BIO_number_written(wire) + BIO_number_read(SSL_get_rbio(tls.native_handle()));

    const double cpu_start = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - clock_seconds(server_clock);
    const double gateway_start = clock_seconds(server_clock);
    const auto wall_start = std::chrono::steady_clock::now();
    auto result = co_await authenticated_rdg_request(tls, buffer, params, cookies, auth, ExtendedAuthSetting::No);
    sample.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    sample.gateway_cpu = clock_seconds(server_clock) - gateway_start;
    sample.client_cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - clock_seconds(server_clock) - cpu_start;

    sample.bytes = BIO_number_written(wire) + BIO_number_read(SSL_get_rbio(tls.native_handle())) - bytes_before;
    sample.ok = result.has_value() && result->head().result_int() == 200;
    sample.requests = gateway.requests().size() - before;
    boost::system::error_code ignored;
    tls.next_layer().close(ignored);
  };

  for (auto _ : state) {
    Sample sample;
    bool done = false;
    asio::co_spawn(io, one_sequence(sample), [&](std::exception_ptr) { done = true; });
    io.run();
    io.restart();
    if (!done || !sample.ok || sample.requests == 0) {
      state.SkipWithError("a request sequence failed");
      break;
    }
    samples.push_back(sample);
  }
  work.reset();
  server_io.stop();
  server.join();
  if (samples.empty()) return;

  std::vector<double> client, wall_round, gateway_round, wall, bytes;
  for (const auto& s : samples) {
    const auto rounds = static_cast<double>(s.requests);
    client.push_back(s.client_cpu / rounds);
    wall_round.push_back(s.wall / rounds);
    gateway_round.push_back(s.gateway_cpu / rounds);
    wall.push_back(s.wall);
    bytes.push_back(static_cast<double>(s.bytes) / rounds);
  }
  const double round_bytes = percentile(bytes, 0.5);
  const double memcpy_round = memcpy_seconds(static_cast<std::size_t>(round_bytes));
  state.counters["rounds"] = static_cast<double>(samples.front().requests);
  state.counters["client_us_per_round_p50"] = percentile(client, 0.5) * 1e6;
  state.counters["client_us_per_round_p99"] = percentile(client, 0.99) * 1e6;
  state.counters["wall_us_per_round_p50"] = percentile(wall_round, 0.5) * 1e6;
  state.counters["wall_us_per_round_p99"] = percentile(wall_round, 0.99) * 1e6;
  state.counters["gateway_us_per_round_p50"] = percentile(gateway_round, 0.5) * 1e6;
  state.counters["wall_us_p50"] = percentile(wall, 0.5) * 1e6;
  state.counters["wall_us_p99"] = percentile(wall, 0.99) * 1e6;
  state.counters["round_bytes"] = round_bytes;
  state.counters["memcpy_round_us"] = memcpy_round * 1e6;
  state.counters["client_x_memcpy"] = percentile(client, 0.5) / memcpy_round;
}
BENCHMARK(BM_GatewayAuth)->Arg(0)->Arg(1)->Arg(2)->Iterations(kRuns)->Unit(benchmark::kMicrosecond);

}  // namespace
