// Connection set-up to the gateway: TCP, the proxy's step and TLS, then one echo, timed per run on
// the client's thread CPU clock (the client's own time: the peers run on other threads or in other
// processes, so waiting on them is not counted) and on the wall clock. Argument 0 is direct, 1
// through tinyproxy (CONNECT), 2 through danted (SOCKS5); the proxies are those of
// tests/integration/gateway_proxy_fixture.sh, found through ORVEX_GATEWAY_PROXY_STATE (its state
// folder). Reports p50 and p99 over 200 runs of both clocks, and "memcpy_4k_us", the time of a
// memcpy of 4 KiB (the order of the bytes one set-up exchanges), as the machine's yardstick. The
// client's own time of a proxy step is its p50 less the direct one.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/test_ca.hpp"
#include "gateway/tls_listener.hpp"
#include "memcpy_reference.hpp"
#include "tessel/mstsgu/packet_io/gateway_tcp.hpp"

namespace {

namespace asio = boost::asio;
using namespace tessel::mstsgu;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kRuns = 200;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::optional<std::uint16_t> fixture_port(const char* name) {
  const char* dir = std::getenv("ORVEX_GATEWAY_PROXY_STATE");
  if (dir == nullptr) return std::nullopt;
  std::ifstream in(std::string(dir) + "/" + name);
  int port = 0;
  if (!(in >> port)) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

asio::awaitable<bool> set_up_and_echo(GatewayEndpoint endpoint, std::optional<ProxyConfig> proxy) {
  auto tcp = co_await open_gateway_tcp(endpoint, std::move(proxy));
  if (!tcp) co_return false;
  auto tls = co_await upgrade_gateway_tls(std::move(tcp->io), endpoint.host, endpoint.host, false, nullptr);
  if (!tls) co_return false;
  co_await asio::async_write(*tls, asio::buffer("ping", 4), kTuple);
  char echo[4];
  auto [ec, n] = co_await asio::async_read(*tls, asio::buffer(echo), kTuple);
  co_return !ec;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_GatewayConnect(benchmark::State& state) {
  std::optional<ProxyConfig> proxy;
  if (state.range(0) != 0) {
    const char* file = state.range(0) == 1 ? "tinyproxy_port" : "danted_port";
    const auto port = fixture_port(file);
    if (!port) {
      state.SkipWithError("set ORVEX_GATEWAY_PROXY_STATE to a started gateway proxy fixture's state folder");
      return;
    }
    proxy = ProxyConfig{state.range(0) == 1 ? ProxyScheme::Http : ProxyScheme::Socks5, "127.0.0.1", *port, {}};
  }

  orvex::test_gateway::TestCa ca;
  ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  asio::io_context server_io;
  auto work = asio::make_work_guard(server_io);
  orvex::test_gateway::TlsListener gateway(server_io, ca.issue("gateway", "IP:127.0.0.1"));
  std::thread server([&] { server_io.run(); });
  const auto endpoint = parse_gateway_endpoint("127.0.0.1:" + std::to_string(gateway.port())).value();

  std::vector<double> cpu, wall;
  asio::io_context io;
  for (auto _ : state) {
    const double cpu_start = thread_cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    bool ok = false;
    asio::co_spawn(io, set_up_and_echo(endpoint, proxy), [&](std::exception_ptr, bool result) { ok = result; });
    io.run();
    io.restart();
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
    cpu.push_back(thread_cpu_seconds() - cpu_start);
    if (!ok) {
      state.SkipWithError("a connection set-up failed");
      break;
    }
  }
  work.reset();
  server_io.stop();
  server.join();
  if (cpu.empty()) return;
  state.counters["cpu_p50_us"] = percentile(cpu, 0.5) * 1e6;
  state.counters["cpu_p99_us"] = percentile(cpu, 0.99) * 1e6;
  state.counters["wall_p50_us"] = percentile(wall, 0.5) * 1e6;
  state.counters["wall_p99_us"] = percentile(wall, 0.99) * 1e6;
  state.counters["memcpy_4k_us"] = memcpy_seconds(4096) * 1e6;
}
BENCHMARK(BM_GatewayConnect)->Arg(0)->Arg(1)->Arg(2)->Iterations(kRuns)->Unit(benchmark::kMicrosecond);

}  // namespace
