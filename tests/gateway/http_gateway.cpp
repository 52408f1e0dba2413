/*
 * Accepts connections on the loopback address and answers gateway requests over TLS, or over bare
 * TCP when the script says plain. The connection's number keys its security context, so a
 * handshake of several requests must stay on one connection. An authenticated RDG_OUT_DATA then
 * takes its connection over, as a WebSocket or as the outgoing half of a pair; a chunked
 * RDG_IN_DATA on another connection finds that half in tunnels_ by connection id. The coroutines
 * share the counters, the logs and tunnels_ without locks, so one thread must run the io_context.
 */
#include "gateway/http_gateway.hpp"

#include <gssapi/gssapi.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>

#include "gateway/tunnel_server.hpp"

namespace orvex::test_gateway {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code as a tuple member instead of throwing, so a
// dropped connection ends its coroutine through a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes
// and the resize cuts off: 10 bytes get a buffer of 17 and give 16 characters.
std::string encode64(const std::vector<std::uint8_t>& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Empty input, a length that is not a multiple of four and foreign characters give nullopt.
std::optional<std::vector<std::uint8_t>> decode64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(in.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes, so they are taken off here: "TQ==" decodes
  // to 3 bytes, of which 1 is kept.
  std::size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// RFC 5929 for a certificate signed with SHA-256 (what the test CA issues).
std::vector<std::uint8_t> end_point_bindings(X509* cert) {
  // A null pointer makes i2d_X509 allocate the buffer, which this function then has to free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), hash);
  OPENSSL_free(der);
  // The prefix is part of the bound data: 21 characters and the 32 bytes of the hash make 53
  // bytes.
  std::string prefix = "tls-server-end-point:";
  std::vector<std::uint8_t> out(prefix.begin(), prefix.end());
  out.insert(out.end(), hash, hash + sizeof hash);
  return out;
}

gss_OID_desc ntlmssp_oid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
gss_OID_desc spnego_oid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

}  // namespace

// GSSAPI's accepting side for one mechanism (gss-ntlmssp's NTLM, or MIT's SPNEGO over the
// mechanisms it finds): one context per connection.
struct HttpGateway::Acceptor {
  // The account file for this acceptor, created by the constructor and removed by the destructor.
  std::filesystem::path users;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  // Keyed by connection number. A refused context goes back to GSS_C_NO_CONTEXT but keeps its
  // entry; a completed one stays until the destructor.
  std::map<int, gss_ctx_id_t> contexts;

  Acceptor(const std::string& account, gss_OID mech) {
    // mkstemp replaces the X's in place, so the path must be a writable string and holds the real
    // name only after the call.
    std::string path = (std::filesystem::temp_directory_path() / "orvex-gateway-users-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd >= 0) close(fd);
    users = path;
    std::ofstream(users) << account << '\n';
    // Must be set before the credential is acquired, since gss-ntlmssp finds its accounts through
    // it. The variable belongs to the whole process: the acceptor built last decides it, which
    // does no harm between the two of one gateway, as both write the same account.
    setenv("NTLM_USER_FILE", path.c_str(), 1);
    gss_OID_set_desc mechs = {1, mech};
    OM_uint32 minor = 0;
    gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &cred, nullptr, nullptr);
  }
  ~Acceptor() {
    OM_uint32 minor = 0;
    for (auto& [_, ctx] : contexts)
      if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
    std::filesystem::remove(users);
  }

  // Continue means that the client owes another token on the same connection.
  enum class Outcome { Continue, Complete, Refused };
  // Feeds one client token to the connection's context. The reply token, possibly empty, goes to
  // out; who changes only when GSSAPI names the client.
  Outcome step(int connection, const std::vector<std::uint8_t>& token, std::vector<std::uint8_t>& bindings,
               std::vector<std::uint8_t>& out, std::string& who) {
    gss_channel_bindings_struct cb{};
    cb.application_data = {bindings.size(), bindings.data()};
    gss_buffer_desc in{token.size(), const_cast<std::uint8_t*>(token.data())};
    gss_buffer_desc reply{0, nullptr};
    gss_name_t source = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    // A reference, because GSSAPI stores the new context through it; the first token of a
    // connection creates the entry as a null handle, which starts a new handshake.
    gss_ctx_id_t& ctx = contexts[connection];
    const OM_uint32 major =
        gss_accept_sec_context(&minor, &ctx, cred, &in, &cb, &source, nullptr, &reply, nullptr, nullptr, nullptr);
    out.assign(static_cast<std::uint8_t*>(reply.value), static_cast<std::uint8_t*>(reply.value) + reply.length);
    gss_release_buffer(&minor, &reply);
    if (source != GSS_C_NO_NAME) {
      gss_buffer_desc name{0, nullptr};
      // The reported length may take in a terminating NUL, so the name is cut at the first one.
      if (gss_display_name(&minor, source, &name, nullptr) == GSS_S_COMPLETE)
        who.assign(static_cast<char*>(name.value), strnlen(static_cast<char*>(name.value), name.length));
      gss_release_buffer(&minor, &name);
      gss_release_name(&minor, &source);
    }
    // Clearing the handle lets the next token on this connection start a new handshake instead of
    // continuing a failed one.
    if (GSS_ERROR(major)) {
      if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
      ctx = GSS_C_NO_CONTEXT;
      return Outcome::Refused;
    }
    return major == GSS_S_COMPLETE ? Outcome::Complete : Outcome::Continue;
  }
};

HttpGateway::HttpGateway(asio::io_context& io, const IssuedCertificate& certificate, GatewayScript script)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), script.port)), script_(std::move(script)) {
  SSL_CTX_use_certificate(ctx_.native_handle(), certificate.cert.get());
  SSL_CTX_use_PrivateKey(ctx_.native_handle(), certificate.key.get());
  // Taken from the very certificate that TLS presents, so that a client hashing what it received
  // arrives at the same bindings.
  channel_bindings_ = end_point_bindings(certificate.cert.get());
  if (script_.ntlm_account) {
    ntlm_ = std::make_unique<Acceptor>(*script_.ntlm_account, &ntlmssp_oid);
    negotiate_ = std::make_unique<Acceptor>(*script_.ntlm_account, &spnego_oid);
  }
  // The detached coroutines use this object's members, so it must stay alive as long as io runs
  // any of them.
  asio::co_spawn(io, accept_loop(), asio::detached);
}

// One transport: its sender's link and its handler, shared by the connections it runs on.
struct HttpGateway::Tunnel {
  Tunnel(asio::any_io_executor executor, const PacketHandlerFactory& factory, TransportInfo info)
      : link(std::make_shared<PacketSender::Link>(executor)), handler(factory(PacketSender(link), info)) {}
  // Both halves of a transport call this when they finish; the flag lets on_end() run once. The
  // link is marked gone before wake(), so that code resumed by it sees the end.
  void end() {
    if (ended) return;
    ended = true;
    link->gone = true;
    link->wake();
    handler->on_end();
  }
  // Declared before handler, because members are built in this order and the handler's sender
  // needs the link.
  std::shared_ptr<PacketSender::Link> link;
  std::unique_ptr<PacketHandler> handler;
  // The cookie of the RDG_OUT_DATA request; the data request must bring the same one, or none if
  // there was none.
  std::optional<std::string> cookie;
  bool in_joined = false;
  bool ended = false;
};

// Defined here, where Acceptor and Tunnel are complete types and can be destroyed.
HttpGateway::~HttpGateway() = default;

asio::awaitable<void> HttpGateway::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket), connections_++), asio::detached);
  }
}

asio::awaitable<void> HttpGateway::serve(tcp::socket socket, int connection) {
  // Counted in a wrapper, so that the many early returns further down share one decrement.
  ++open_connections_;
  co_await serve_connection(std::move(socket), connection);
  --open_connections_;
}

asio::awaitable<void> HttpGateway::serve_connection(tcp::socket socket, int connection) {
  if (script_.plain) {
    co_await serve_http(socket, connection);
    co_return;
  }
  // Lives in this coroutine's frame, which outlasts serve_http and the references it hands on.
  asio::ssl::stream<tcp::socket> tls(std::move(socket), ctx_);
  auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hs) co_return;
  co_await serve_http(tls, connection);
}

template <class Stream>
asio::awaitable<void> HttpGateway::serve_http(Stream& stream, int connection) {
  // Kept across requests: a read may bring in bytes beyond the header, and they belong to the body
  // or to the next request.
  boost::beast::flat_buffer buffer;
  static const std::vector<std::string> kFirst = {"Host", "Rdg-Connection-Id", "Accept", "Cache-Control", "Pragma"};
  bool authenticated_here = false;
  while (true) {
    // A parser handles one message, hence a new one for each turn. With buffer_body the body stays
    // unread until asked for, and without a limit the packet stream can run on.
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec) co_return;
    auto& request = parser.get();
    SeenRequest seen{std::string(request.method_string()), std::string(request.target()), {}, std::nullopt, connection};
    for (const auto& f : request) seen.names.emplace_back(f.name_string());
    if (auto it = request.find(http::field::cookie); it != request.end()) seen.cookie = std::string(it->value());
    // Recorded before any check, so refused and malformed requests are listed too.
    requests_.push_back(seen);
    const std::string id(request["Rdg-Connection-Id"]);

    // The RDG_IN_DATA data request: its body is the client's packet stream.
    if (seen.method == "RDG_IN_DATA" && request.chunked()) {
      auto found = tunnels_.find(id);
      // The connection must have authenticated with an earlier request, and the id must name an
      // open outgoing half that has no partner yet and came with the same cookie.
      if (!authenticated_here || found == tunnels_.end() || found->second->in_joined ||
          found->second->cookie != seen.cookie) {
        ++in_refused_;
        static const std::string kRefused = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kRefused), kTuple);
        co_return;
      }
      // An own reference, since the outgoing half may drop the tunnel from the map while this one
      // is still reading.
      std::shared_ptr<Tunnel> tunnel = found->second;
      // Set before the scripted refusal, so a refused data request uses up the join and a second
      // one gets the 400 above.
      tunnel->in_joined = true;
      if (script_.faults.data_request_status != 0) {
        const std::string answer =
            "HTTP/1.1 " + std::to_string(script_.faults.data_request_status) + " Refused\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(answer), kTuple);
        co_return;
      }
      ++transports_;
      co_await serve_in_body(stream, buffer, parser, *tunnel->handler);
      tunnel->end();
      co_return;
    }
    // Other requests carry no body worth keeping.
    std::array<char, 4096> sink;
    // Drained so that the next header is read from a message boundary. need_buffer just says that
    // the sink is full and is handed over again.
    while (!parser.is_done()) {
      request.body().data = sink.data();
      request.body().size = sink.size();
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (bec && bec != http::error::need_buffer) co_return;
    }

    http::response<http::string_body> response(http::status::unauthorized, 11);
    // In the strict case the first five names must match in order and in letter case, and further
    // headers may follow; in the other case they need only be present, in any case of letters.
    const bool headers_in_place =
        script_.any_header_order
            ? std::all_of(kFirst.begin(), kFirst.end(),
                          [&](const std::string& name) { return request.find(name) != request.end(); })
            : seen.names.size() >= kFirst.size() && std::equal(kFirst.begin(), kFirst.end(), seen.names.begin());
    const bool well_formed = headers_in_place && seen.target == "/remoteDesktopGateway/" &&
                             (seen.method == "RDG_OUT_DATA" || seen.method == "RDG_IN_DATA") &&
                             request["Rdg-Connection-Id"].starts_with("{") &&
                             request["Rdg-Connection-Id"].ends_with("}");
    bool authenticated = false;
    std::string authorization(request[http::field::authorization]);
    if (!well_formed) {
      ++malformed_;
      response.result(http::status::bad_request);
    } else if (authorization.starts_with("Basic ")) {
      auto plain = decode64(authorization.substr(6));
      std::string text = plain ? std::string(plain->begin(), plain->end()) : std::string();
      // Splits at the first colon, so a password may contain others: "ann:a:b" is user "ann" with
      // password "a:b". Undecodable input leaves an empty text and ends as a 401.
      const auto colon = text.find(':');
      if (colon != std::string::npos) {
        auto it = script_.basic_users.find(text.substr(0, colon));
        if (it != script_.basic_users.end() && it->second == text.substr(colon + 1)) {
          authenticated = true;
          authenticated_.push_back(it->first);
        }
      }
    } else if (authorization.starts_with("NTLM ") && ntlm_) {
      auto token = decode64(authorization.substr(5));
      std::vector<std::uint8_t> out;
      std::string who;
      auto outcome = token ? ntlm_->step(connection, *token, channel_bindings_, out, who) : Acceptor::Outcome::Refused;
      if (outcome == Acceptor::Outcome::Complete) {
        authenticated = true;
        authenticated_.push_back(who);
      } else if (outcome == Acceptor::Outcome::Continue) {
        // The answer stays a 401 that carries the challenge, and having this header keeps the
        // general offers from being added below.
        response.insert(http::field::www_authenticate, "NTLM " + encode64(out));
      }
    } else if (authorization.starts_with("Negotiate ") && negotiate_) {
      auto token = decode64(authorization.substr(10));
      std::vector<std::uint8_t> out;
      std::string who;
      auto outcome =
          token ? negotiate_->step(connection, *token, channel_bindings_, out, who) : Acceptor::Outcome::Refused;
      // Unlike the NTLM branch, this one also sets a token on completion, as SPNEGO may close with
      // a last one for the client.
      if (outcome != Acceptor::Outcome::Refused && !out.empty())
        response.insert(http::field::www_authenticate, "Negotiate " + encode64(out));
      if (outcome == Acceptor::Outcome::Complete) {
        authenticated = true;
        authenticated_.push_back(who);
      }
    } else if (authorization == "SSPI_NTLM") {
      // This scheme brings no token here; the header alone is accepted and logged under its own
      // name.
      authenticated = true;
      authenticated_.push_back("SSPI_NTLM");
    }
    if (authenticated) authenticated_here = true;
    if (authenticated && script_.transport != TransportMode::None && seen.method == "RDG_OUT_DATA") {
      // Beast's is_upgrade wants a GET.
      const bool upgrade = script_.transport == TransportMode::WebSocket &&
                           boost::beast::iequals(request[http::field::upgrade], "websocket") &&
                           request.count(http::field::sec_websocket_key) != 0;
      // A request without the upgrade headers gets the two-connection transport even when the
      // script asks for WebSocket.
      const TransportInfo info{upgrade ? TransportMode::WebSocket : TransportMode::DualHttp, id};
      auto tunnel = std::make_shared<Tunnel>(stream.get_executor(), script_.handler, info);
      // Refers to this coroutine's stream, so it may be called only while the connection is
      // served; end() marks the link gone before the coroutine returns.
      tunnel->link->close_connections = [&stream] { tunnel_detail::close_lowest(stream); };
      if (upgrade) {
        ++transports_;
        co_await serve_websocket(stream, request, *tunnel->link, *tunnel->handler, script_.faults);
        tunnel->end();
        co_return;
      }
      tunnel->cookie = seen.cookie;
      // Entered with its cookie already set, since a data request can look it up as soon as this
      // coroutine waits. A later request with the same id replaces the entry.
      tunnels_[id] = tunnel;
      co_await serve_out_body(stream, *tunnel->link, script_.faults);
      tunnel->end();
      // Erased only if still its own: when connections 3 and 5 both open the same id, the end of 3
      // must leave the entry of 5 in place.
      if (auto it = tunnels_.find(id); it != tunnels_.end() && it->second == tunnel) tunnels_.erase(it);
      co_return;
    }
    if (authenticated && script_.transport != TransportMode::None && seen.method == "RDG_IN_DATA") {
      // Answers the request that authenticates the incoming half; the loop then reads the chunked
      // data request from the same connection.
      response.result(static_cast<http::status>(script_.faults.in_status));
    } else if (authenticated) {
      response.result(static_cast<http::status>(script_.final_status));
    } else if (well_formed && response.find(http::field::www_authenticate) == response.end()) {
      // insert adds a field without replacing the former, so the client gets one header per offer.
      for (const auto& offer : script_.offered) response.insert(http::field::www_authenticate, offer);
      // The cookie of a load balancer that pins the client to this server.
      if (!request.count(http::field::cookie)) response.insert(http::field::set_cookie, "RdgLb=node1; Path=/; Secure");
    }
    // A 400 keeps its body even when the script empties those of the 401s.
    const bool bare = authenticated || (script_.empty_401_body && response.result() == http::status::unauthorized);
    response.body() = bare ? "" : "<html>authentication required</html>";
    response.prepare_payload();
    auto [wec, written] = co_await http::async_write(stream, response, kTuple);
    if (wec) co_return;
  }
}

}  // namespace orvex::test_gateway
