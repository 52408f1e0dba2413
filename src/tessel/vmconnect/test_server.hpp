// A loopback server playing a Hyper-V host's VM connection service, for tests.
//
// It accepts one TCP connection on 127.0.0.1 and then: reads the preconnection blob in plain,
// serves TLS with the test PKI's certificate, accepts CredSSP through gss-ntlmssp (an independent
// NTLM acceptor), reads the X.224 Connection Request and answers it as configured, then writes the
// scripted server PDUs of the rest of the connection sequence and records what the client sends
// until it closes. Everything it saw stays readable after the connection ends.
//
// It runs as coroutines on the test's io_context, so the test steps client and server in turn.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/auth/gss_acceptor_test_support.hpp"
#include "tessel/auth/ts_request.hpp"
#include "tessel/connector/credssp.hpp"
#include "tessel/connector/test_server.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/tls/certificate.hpp"
#include "tessel/tls/test_pki.hpp"

namespace tessel::vmconnect::testing {

namespace asio = boost::asio;
namespace ct = connector::testing;
using V = std::vector<std::uint8_t>;

// How the server answers the X.224 Connection Request.
enum class Confirm {
  Hybrid,        // selects HYBRID, as the service does
  SslAndHybrid,  // selects SSL | HYBRID
  Failure,       // an RDP Negotiation Failure with `failure_code`
  Silent,        // reads the request and never answers
};

// The server PDUs of a connection without static channels, from the MCS Connect Response to the
// end of finalization.
inline std::vector<V> connection_script() {
  constexpr std::uint16_t kIo = 1003;
  constexpr std::uint16_t kUser = 1007;
  constexpr std::uint32_t kShareId = 0x000103EA;
  constexpr std::uint32_t kSkipChannelJoin = 0x8;
  std::vector<V> s;
  s.push_back(ct::connect_response(ct::server_blocks({}, {}, {}, kSkipChannelJoin)));
  s.push_back(ct::attach_user_confirm(kUser));
  s.push_back(ct::license(kIo, ct::licensing_error(pdu::LicenseErrorCode::StatusValidClient)));
  s.push_back(ct::share_control(kIo, kShareId, pdu::ServerDemandActive{pdu::DemandActive{"RDP", {}}}));
  s.push_back(ct::share_data(kIo, kShareId, pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map())));
  return s;
}

class VmConsoleServer {
 public:
  struct Settings {
    std::string domain = "EXAMPLE";
    std::string user = "alice";
    std::string password;
    Confirm confirm = Confirm::Hybrid;
    std::uint32_t failure_code = 0x00000005;  // HYBRID_REQUIRED_BY_SERVER
    std::vector<V> script = connection_script();
  };

  // What the server saw.
  struct Seen {
    V blob;
    bool tls = false;
    std::size_t ts_requests = 0;
    bool credssp_done = false;
    std::optional<V> delegated_password;  // UTF-16LE, as received
    std::optional<V> x224_request;
    std::vector<V> client_frames;  // after the Confirm, cut by TPKT length
    bool finished = false;
  };

  VmConsoleServer(asio::io_context& io, const tls::testing::Pki& pki, Settings settings)
      : settings_(std::move(settings)),
        acceptor_(settings_.domain, settings_.user, settings_.password),
        tcp_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    SSL_CTX_use_certificate(ctx_.native_handle(), pki.server.get());
    SSL_CTX_use_PrivateKey(ctx_.native_handle(), pki.server_key.get());
    server_key_ = tls::subject_public_key(tls::testing::to_der(pki.server.get())).value();
    asio::co_spawn(io, serve(), asio::detached);
  }

  std::uint16_t port() const { return tcp_.local_endpoint().port(); }
  const Seen& seen() const { return seen_; }
  bool ready() const { return acceptor_.ready(); }

 private:
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  asio::awaitable<void> serve() {
    auto [accept_error, socket] = co_await tcp_.async_accept(kTuple);
    if (!accept_error) co_await session(std::move(socket));
    seen_.finished = true;
  }

  asio::awaitable<void> session(asio::ip::tcp::socket socket) {
    // The blob: cbSize first, then the rest of it.
    V head(4);
    if (std::get<0>(co_await asio::async_read(socket, asio::buffer(head), kTuple))) co_return;
    const std::uint32_t cb_size = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    if (cb_size < 16 || cb_size > 0x20000) co_return;
    seen_.blob = head;
    seen_.blob.resize(cb_size);
    if (std::get<0>(co_await asio::async_read(socket, asio::buffer(seen_.blob.data() + 4, cb_size - 4), kTuple)))
      co_return;

    Tls tls(std::move(socket), ctx_);
    if (std::get<0>(co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple))) co_return;
    seen_.tls = true;

    if (!co_await credssp(tls)) co_return;
    seen_.credssp_done = true;

    std::optional<V> request = co_await read_tpkt(tls);
    if (!request) co_return;
    seen_.x224_request = std::move(*request);
    switch (settings_.confirm) {
      case Confirm::Hybrid:
        if (!co_await send(tls, ct::connection_confirm(0x01, 0x02))) co_return;
        break;
      case Confirm::SslAndHybrid:
        if (!co_await send(tls, ct::connection_confirm(0x01, 0x03))) co_return;
        break;
      case Confirm::Failure:
        co_await send(tls, ct::negotiation_failure(settings_.failure_code));
        co_return;
      case Confirm::Silent:
        // Holds the connection open until the client gives up.
        co_await read_tpkt(tls);
        co_return;
    }

    for (const V& frame : settings_.script)
      if (!co_await send(tls, frame)) co_return;
    while (std::optional<V> frame = co_await read_tpkt(tls)) seen_.client_frames.push_back(std::move(*frame));
  }

  asio::awaitable<bool> send(Tls& tls, const V& bytes) {
    auto [ec, n] = co_await asio::async_write(tls, asio::buffer(bytes), kTuple);
    co_return !ec;
  }

  // Makes `inbox_` hold at least `n` bytes; false at the end of the stream.
  asio::awaitable<bool> fill(Tls& tls, std::size_t n) {
    while (inbox_.size() < n) {
      std::uint8_t chunk[4096];
      auto [ec, got] = co_await tls.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) co_return false;
      inbox_.insert(inbox_.end(), chunk, chunk + got);
    }
    co_return true;
  }

  V take(std::size_t n) {
    V out(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

  // One TPKT frame; none at the end of the stream or on a frame that is not TPKT.
  asio::awaitable<std::optional<V>> read_tpkt(Tls& tls) {
    if (!co_await fill(tls, 4)) co_return std::nullopt;
    const std::size_t length = std::size_t{inbox_[2]} << 8 | inbox_[3];
    if (inbox_[0] != 0x03 || length < 4) co_return std::nullopt;
    if (!co_await fill(tls, length)) co_return std::nullopt;
    co_return take(length);
  }

  // One DER-framed TSRequest.
  asio::awaitable<std::optional<auth::TsRequest>> read_ts_request(Tls& tls) {
    connector::CredsspTsRequestHint hint;
    for (;;) {
      auto size = hint.find_size(inbox_);
      if (!size) co_return std::nullopt;
      if (*size) {
        if (!co_await fill(tls, (*size)->length)) co_return std::nullopt;
        auto request = core::decode<auth::TsRequest>(take((*size)->length));
        if (!request) co_return std::nullopt;
        co_return std::move(*request);
      }
      if (!co_await fill(tls, inbox_.size() + 1)) co_return std::nullopt;
    }
  }

  static V binding_hash(const char* magic, const V& nonce, const V& key) {
    V data(magic, magic + std::char_traits<char>::length(magic) + 1);
    data.insert(data.end(), nonce.begin(), nonce.end());
    data.insert(data.end(), key.begin(), key.end());
    V out(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
  }

  // NEGOTIATE, then AUTHENTICATE with the client's key binding, then the credentials. A failed
  // authentication closes the connection, as the service does.
  asio::awaitable<bool> credssp(Tls& tls) {
    std::optional<auth::TsRequest> negotiate = co_await read_ts_request(tls);
    if (!negotiate || negotiate->nego_tokens.empty()) co_return false;
    ++seen_.ts_requests;
    std::optional<V> challenge = acceptor_.accept(negotiate->nego_tokens[0]);
    if (!challenge) co_return false;
    auth::TsRequest reply;
    reply.nego_tokens.push_back(*challenge);
    if (!co_await send(tls, core::encode_vec(reply).value())) co_return false;

    std::optional<auth::TsRequest> authenticate = co_await read_ts_request(tls);
    if (!authenticate || authenticate->nego_tokens.empty() || !authenticate->client_nonce ||
        !authenticate->pub_key_auth)
      co_return false;
    ++seen_.ts_requests;
    if (!acceptor_.accept(authenticate->nego_tokens[0])) co_return false;
    const V& nonce = *authenticate->client_nonce;
    if (acceptor_.unwrap(*authenticate->pub_key_auth) !=
        binding_hash("CredSSP Client-To-Server Binding Hash", nonce, server_key_))
      co_return false;
    auth::TsRequest bound;
    bound.pub_key_auth = acceptor_.wrap(binding_hash("CredSSP Server-To-Client Binding Hash", nonce, server_key_));
    if (!bound.pub_key_auth || !co_await send(tls, core::encode_vec(bound).value())) co_return false;

    std::optional<auth::TsRequest> credentials = co_await read_ts_request(tls);
    if (!credentials || !credentials->auth_info) co_return false;
    ++seen_.ts_requests;
    std::optional<V> plain = acceptor_.unwrap(*credentials->auth_info);
    if (!plain) co_return false;
    auto creds = auth::TsCredentials::decode(*plain);
    if (!creds) co_return false;
    auto password = auth::TsPasswordCreds::decode(creds->credentials.bytes());
    if (!password) co_return false;
    seen_.delegated_password = V(password->password.bytes().begin(), password->password.bytes().end());
    co_return true;
  }

  Settings settings_;
  auth::test::GssNtlmAcceptor acceptor_;
  asio::ip::tcp::acceptor tcp_;
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  V server_key_;
  V inbox_;
  Seen seen_;
};

}  // namespace tessel::vmconnect::testing
