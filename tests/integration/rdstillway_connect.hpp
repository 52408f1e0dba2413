// The RDStillway connect path as the tests run it: a client configuration for a destination behind
// the test proxy, and one attempt run to its outcome on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "tessel/client/config.hpp"
#include "tessel/client/input_channel.hpp"
#include "tessel/client/rdp/rdstillway.hpp"

namespace tessel::live {

namespace asio = boost::asio;

struct RdstillwayTarget {
  std::string url;          // ws://127.0.0.1:PORT/ or wss://...
  std::string destination;  // the workplace, "ID:3389"
  std::string token;
  std::string username = "orvex";
  std::string password = "orvex-password";
  bool credssp = false;
};

inline client::Config rdstillway_config(const RdstillwayTarget& target) {
  client::ConfigBuilder b;
  b = std::move(b).with_destination(client::Destination::parse(target.destination).value());
  b = std::move(b).with_username(target.username).with_password(auth::SecretString(target.password));
  b = std::move(b).with_client_dir("C:\\Windows\\System32\\mstscax.dll");
  b = std::move(b).with_transport(
      client::TransportKind{client::TransportKind::RDStillway{client::Url::parse(target.url).value()}});
  b = std::move(b).with_rdstillway_token(auth::SecretString(target.token));
  b = std::move(b).with_tls(true).with_credssp(target.credssp);
  b = std::move(b).with_clipboard(client::ClipboardMode::Disabled).with_rdpdr(false);
  b = std::move(b).with_desktop_width(1024).with_desktop_height(768);
  b.client_build = 19041;
  b.platform = 3;
  b.client_name = "orvex-test";
  return std::move(b).build().value();
}

// Runs `op` on `io` until it completes (tasks it left behind, such as a connection's reader, may
// still have work) and returns its result.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> op,
                 std::chrono::steady_clock::duration limit = std::chrono::seconds(90)) {
  std::optional<T> result;
  std::exception_ptr failure;
  auto into = [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  asio::co_spawn(io, into(std::move(op), result), [&](std::exception_ptr e) { failure = e; });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result && !failure && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("operation did not complete");
  return std::move(*result);
}

// One attempt of the path; the connection, if any, is handed back with its io_context still
// running it.
inline connector::ConnectorResult<client::EstablishedConnection> connect_through_proxy(
    asio::io_context& io, const client::Config& config,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  auto [input, receivers] = client::RdpInputSender::channel_with_close_signal(8);
  const auto& rdstillway = std::get<client::Transport::RDStillway>(config.transport.value);
  return run_until_done(
      io, client::connect_rdstillway_transport(config, rdstillway, input, nullptr, nullptr, std::nullopt, limit));
}

}  // namespace tessel::live
