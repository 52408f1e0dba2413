/*
 * Opens an RDP connection through a WebSocket proxy, from name resolution to the finished
 * connection sequence. connect_rdstillway_transport puts a deadline on connect_unlimited, which
 * connects TCP, opens the WebSocket, builds the connector, exchanges one request and one answer
 * with the proxy, and finalizes. An ordinary request carries the connector's own X.224 bytes, and
 * the answer steps that same connector; a VM console request carries a blob and continues in
 * vmconnect::connect_front. Both paths meet in connect_finalize, with the public key taken from
 * the answer. The connector's state has to follow the bytes exchanged, so the order of these steps
 * is fixed.
 */
#include "tessel/client/rdp/rdstillway.hpp"

#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

#include "tessel/client/rdp/security_upgrade.hpp"
#include "tessel/client/ws.hpp"
#include "tessel/netio/http_client.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/tls/certificate.hpp"
#include "tessel/tls/tls.hpp"
#include "tessel/tls/tls_verifier.hpp"
#include "tessel/vmconnect/vmconnect.hpp"

namespace tessel::client {

namespace {

namespace ssl = asio::ssl;
using async::IoError;
using async::IoErrorKind;
using connector::ConnectorErrorExt;
using rdstillway::RDStillwayPdu;
using tcp = asio::ip::tcp;

// Makes asynchronous calls return their error code as the first tuple element instead of throwing,
// so each failure can be wrapped in a ConnectorError that names its step.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The Host header: the URL's host (an IPv6 address in brackets) and its port when it names one.
std::string host_header(const Url& url) {
  // A DNS name cannot contain a colon, so a colon marks an IPv6 literal. Host "::1" with port 8443
  // becomes "[::1]:8443"; without the brackets the port could not be told from the address.
  std::string host = url.host().find(':') != std::string::npos ? "[" + url.host() + "]" : url.host();
  if (url.port()) host += ":" + std::to_string(*url.port());
  return host;
}

// Exists only when the configuration has both the VM id and the mode, so code that holds one need
// not check either part again.
struct VmConsole {
  std::string vm_id;
  ConsoleMode mode;
};

// The WebSocket opening handshake over the connected socket: plain for ws, after a verified TLS
// handshake for wss.
asio::awaitable<ConnectorResult<async::AnyStream>> open_websocket(tcp::socket socket, const Url& url) {
  // Failures of the scheme check, the TLS setup and both handshakes share the context "WS
  // connect"; the IoError kept as cause tells them apart.
  auto ws_error = [](IoError error) {
    return std::unexpected(ConnectorErrorExt::custom("WS connect", std::move(error)));
  };
  if (url.scheme() == "ws") {
    spdlog::warn("RDStillway URL uses ws://: the proxy token travels unencrypted target=tessel_client::rdp host={}",
                 url.host());
    ws::Client<tcp::socket> ws(std::move(socket));
    auto [ec] = co_await ws.async_handshake(host_header(url), url.path_and_query(), kTuple);
    if (ec) co_return ws_error(IoError::from_code(ec));
    co_return ws::make_ws_stream(std::move(ws));
  }
  // Only wss goes past this point, so everything below may assume TLS.
  if (url.scheme() != "wss") co_return ws_error(IoError(IoErrorKind::Other, "unsupported URL scheme: " + url.scheme()));

  // The proxy's certificate is checked against the system roots, with the URL's host as name.
  async::IoResult<tls::TlsClientConfig> config = tls::tls_client_config(false, url.host(), nullptr);
  if (!config) co_return ws_error(std::move(config).error());
  // The host is given here as well as to the configuration: the configuration checks the
  // certificate against it, and the session is made for it.
  async::IoResult<SSL*> session = tls::new_client_session(*config, url.host());
  if (!session) co_return ws_error(std::move(session).error());
  // The asio stream takes ownership of the SSL handle, so it must not be freed here.
  ws::Client<ssl::stream<tcp::socket>> ws(std::move(socket), *session);
  // The TLS stream lies two layers below the WebSocket client. Its handshake has to finish before
  // the WebSocket one, because the HTTP upgrade request, with its path and query, must travel
  // encrypted.
  ssl::stream<tcp::socket>& tls = ws.next_layer().next_layer();
  auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  // The failure is built from the SSL handle and the configuration as well as the error code, so
  // this must run while both are still alive.
  if (tls_ec) co_return ws_error(tls::handshake_failure(tls.native_handle(), tls_ec, *config));
  auto [ec] = co_await ws.async_handshake(host_header(url), url.path_and_query(), kTuple);
  if (ec) co_return ws_error(IoError::from_code(ec));
  // The configuration is a local that ends with this coroutine, while the stream lives on;
  // keep_alive() hands the stream what it still needs from it.
  co_return ws::make_ws_stream(std::move(ws), config->keep_alive());
}

// The server's public key: the subjectPublicKey octets of the chain's first certificate.
ConnectorResult<std::vector<std::uint8_t>> server_public_key(std::vector<std::vector<std::uint8_t>> chain) {
  // Must come before the calls to front(), which is undefined on an empty vector.
  if (chain.empty())
    return std::unexpected(ConnectorErrorExt::general("server cert chain missing from rdstillway response"));
  // The decoded certificate is not used further. Decoding it first means that malformed DER is
  // reported as such before the key is looked for.
  auto certificate = tls::Certificate::from_der(chain.front());
  if (!certificate)
    return std::unexpected(ConnectorErrorExt::custom("server cert decode", std::move(certificate).error()));
  auto key = tls::subject_public_key(chain.front());
  // Recognised by the message text, so this comparison has to change together with the wording in
  // tls::subject_public_key; otherwise the case falls through to the general "server cert decode"
  // error below.
  if (!key && key.error().message == "subjectPublicKey has unused bits")
    return std::unexpected(ConnectorErrorExt::general("subject public key BIT STRING is not aligned"));
  if (!key) return std::unexpected(ConnectorErrorExt::custom("server cert decode", std::move(key).error()));
  return std::move(*key);
}

// What the proxy's answer leaves for the rest of the path.
struct Answer {
  std::optional<std::vector<std::uint8_t>> x224_confirm;  // ordinary requests only
  std::vector<std::uint8_t> server_public_key;
};

// Sends the request and turns the proxy's answer into an Answer, or into an error for everything
// else it may send. vm_console tells which of the two response kinds fits the request; the other
// kind is refused, so on success x224_confirm has been assigned exactly when vm_console is false.
asio::awaitable<ConnectorResult<Answer>> rdstillway_handshake(async::Framed& framed, RDStillwayPdu request,
                                                              bool vm_console) {
  // Logs the destination and whether the optional parts are present, but neither the token nor the
  // contents of those parts.
  spdlog::debug(
      "Send RDStillway request target=tessel_client::rdp destination={} has_preconnection_blob={} "
      "has_x224_connection_pdu={}",
      request.destination.value_or(""), request.preconnection_blob.has_value(),
      request.x224_connection_pdu.has_value());
  auto encoded = request.to_der();
  if (!encoded)
    co_return std::unexpected(ConnectorErrorExt::custom("encode RDStillway request", std::move(encoded).error()));
  // The result is kept and checked only after the wipe, so the encoded token is erased from this
  // buffer whether or not the write succeeded.
  async::IoResult<void> written = co_await framed.write_all(*encoded);
  // The request holds the token.
  auth::wipe(*encoded);
  if (!written)
    co_return std::unexpected(
        ConnectorErrorExt::custom("couldn't write RDStillway request", std::move(written).error()));

  // RDStillwayHint decides how many bytes make up the answer. Its own failures, such as an answer
  // over the size limit, therefore surface here as "read RDStillway response" and not as a decode
  // error.
  async::IoResult<async::SharedBytes> raw = co_await framed.read_by_hint(RDStillwayHint());
  if (!raw) co_return std::unexpected(ConnectorErrorExt::custom("read RDStillway response", std::move(raw).error()));
  auto decoded = RDStillwayPdu::from_der(*raw);
  if (!decoded)
    co_return std::unexpected(ConnectorErrorExt::custom("decode RDStillway response", std::move(decoded).error()));
  spdlog::debug("Received RDStillway PDU target=tessel_client::rdp pdu={}", decoded->debug());
  auto message = std::move(*decoded).into_message();
  if (!message) co_return std::unexpected(ConnectorErrorExt::custom("invalid RDStillway PDU", message.error()));

  std::vector<std::vector<std::uint8_t>> chain;
  Answer answer;
  if (std::holds_alternative<rdstillway::Request>(*message) ||
      std::holds_alternative<rdstillway::VmConnectRequest>(*message)) {
    co_return std::unexpected(ConnectorErrorExt::general("received unexpected RDStillway type (request)"));
  } else if (auto* error = std::get_if<rdstillway::GeneralError>(&*message)) {
    co_return std::unexpected(ConnectorErrorExt::custom("received RDStillway error", error->error));
  } else if (auto* refusal = std::get_if<rdstillway::NegotiationError>(&*message)) {
    // The refusal carries the server's X.224 confirm. If it decodes to a failure, its code becomes
    // the negotiation error the caller sees; if it does not decode, or holds something else, only
    // the general error is left to report.
    core::ReadCursor cursor(refusal->x224_connection_pdu);
    auto confirm = pdu::X224<pdu::ConnectionConfirm>::decode(cursor);
    const auto* failure = confirm ? std::get_if<pdu::ConnectionConfirm::Failure>(&confirm->body.value) : nullptr;
    if (failure == nullptr)
      co_return std::unexpected(ConnectorErrorExt::general("received RDStillway negotiation error"));
    auto error = connector::negotiation_error(failure->code.value);
    co_return std::unexpected(
        connector::ConnectorError("RDP negotiation failed", std::move(error.kind()), core::Loc::current()));
  } else if (auto* response = std::get_if<rdstillway::Response>(&*message)) {
    // Without this check a VM console connection would go on although the proxy had answered a
    // different kind of request.
    if (vm_console)
      co_return std::unexpected(
          ConnectorErrorExt::general("response from RDStillway includes X.224 for a VMConnect request"));
    answer.x224_confirm = std::move(response->x224_connection_pdu);
    chain = std::move(response->server_cert_chain);
  } else {
    // Reached by elimination: std::get throws if the message holds anything else, so an
    // alternative added to the message type needs a branch of its own above.
    auto& vm_response = std::get<rdstillway::VmConnectResponse>(*message);
    if (!vm_console)
      co_return std::unexpected(
          ConnectorErrorExt::general("response from RDStillway is missing X.224 for an ordinary request"));
    chain = std::move(vm_response.server_cert_chain);
  }
  auto key = server_public_key(std::move(chain));
  if (!key) co_return std::unexpected(std::move(key).error());
  answer.server_public_key = std::move(*key);
  co_return answer;
}

// Does the whole connect without a deadline of its own; the caller wraps it in one. Each step
// returns its error at once, and the socket, stream and connector are locals that are released on
// the way out.
asio::awaitable<ConnectorResult<EstablishedConnection>> connect_unlimited(
    const Config& config, const Transport::RDStillway& rdstillway, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory,
    const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie) {
  const Url& url = rdstillway.url;
  if (url.host().empty()) co_return std::unexpected(ConnectorErrorExt::general("host missing from the URL"));
  // The URL's own port wins, then the default of its scheme; 443 is left for a scheme with no
  // known default, which open_websocket refuses later.
  const std::uint16_t port = url.port_or_known_default().value_or(443);

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url.host(), std::to_string(port), kTuple);
  if (resolve_ec) co_return std::unexpected(ConnectorErrorExt::custom("TCP connect", IoError::from_code(resolve_ec)));
  tcp::socket socket(executor);
  // Tries the resolved endpoints in turn until one connects, so an error here means that none did.
  auto [connect_ec, peer] = co_await asio::async_connect(socket, endpoints, kTuple);
  (void)peer;
  if (connect_ec) co_return std::unexpected(ConnectorErrorExt::custom("TCP connect", IoError::from_code(connect_ec)));
  boost::system::error_code ec;
  // Small writes go out at once instead of waiting to be merged with later ones. This overload
  // reports through ec rather than by throwing.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(ConnectorErrorExt::custom("set TCP_NODELAY", IoError::from_code(ec)));
  // Read now because the socket is moved into the WebSocket stream next, while the connector built
  // afterwards still needs the local address.
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return std::unexpected(ConnectorErrorExt::custom("get socket local address", IoError::from_code(ec)));

  ConnectorResult<async::AnyStream> stream = co_await open_websocket(std::move(socket), url);
  if (!stream) co_return std::unexpected(std::move(stream).error());
  async::Framed framed(std::move(*stream));

  // UDP multitransport is not offered on this path, which agrees with the empty UdpTunnel returned
  // at the end.
  ConnectorResult<connector::ClientConnector> built =
      build_connector(config, socket_address(local), input, cliprdr_factory, rdpdr_factory,
                      /*drive_redirection_allowed=*/true, /*offer_udp_multitransport=*/false, auto_reconnect_cookie);
  if (!built) co_return std::unexpected(std::move(built).error());
  connector::ClientConnector connector = std::move(*built);

  const std::string destination = config.destination.to_string();
  std::optional<VmConsole> vm_console;
  // Both settings are required; with only one of them present the connection goes on as an
  // ordinary request.
  if (config.vmconnect_vm_id && config.vmconnect_mode)
    vm_console = VmConsole{*config.vmconnect_vm_id, *config.vmconnect_mode};
  netio::HttpNetworkClient network;
  spdlog::info("Begin RDStillway connection procedure target=tessel_client::rdp");

  core::WriteBuf output;
  // A placeholder error, since the result type needs some value to start with. Each branch below
  // either replaces it or returns.
  ConnectorResult<RDStillwayPdu> request = std::unexpected(ConnectorErrorExt::general("no request"));
  if (vm_console) {
    ConnectorResult<std::string> blob = vmconnect::preconnection_blob_payload(vm_console->vm_id, vm_console->mode);
    if (!blob) co_return std::unexpected(std::move(blob).error());
    auto built_request = RDStillwayPdu::new_vmconnect_request(destination, rdstillway.token, std::move(*blob));
    if (!built_request)
      co_return std::unexpected(ConnectorErrorExt::custom("build VMConnect RDStillway request", built_request.error()));
    request = std::move(*built_request);
  } else {
    // This moves the connector past sending its Connection Request. In the VM console branch the
    // connector is not stepped here but handed to connect_front in its initial state.
    request = build_ordinary_rdstillway_request(connector, output, destination, rdstillway.token);
  }
  if (!request) co_return std::unexpected(std::move(request).error());

  ConnectorResult<Answer> answer = co_await rdstillway_handshake(framed, std::move(*request), vm_console.has_value());
  if (!answer) co_return std::unexpected(std::move(answer).error());

  // Filled by both branches, since connect_finalize takes an Upgraded token as proof that the
  // security upgrade is behind it.
  std::optional<async::Upgraded> token;
  if (vm_console) {
    // The public key is passed without a move because connect_finalize needs it again below.
    ConnectorResult<async::Upgraded> front = co_await vmconnect::connect_front(
        framed, connector, network, config.destination.server_name(), answer->server_public_key, config.kerberos);
    if (!front) co_return std::unexpected(std::move(front).error());
    token.emplace(std::move(*front));
  } else {
    // build_ordinary_rdstillway_request should have left the connector waiting for the confirm; in
    // another state it would read the proxy's bytes as a different PDU.
    if (!connector.connector_state().is<connector::client_state::ConnectionInitiationWaitConfirm>())
      co_return std::unexpected(ConnectorErrorExt::general("invalid connector state (wait confirm)"));
    // The buffer still holds the Connection Request. Clearing it is fine because the request took
    // its own copy of those bytes.
    output.clear();
    // The proxy has done the X.224 exchange and TLS with the server: the confirm steps the
    // connector, and the security upgrade counts as done.
    ConnectorResult<connector::Written> stepped = connector.step(*answer->x224_confirm, std::nullopt, output);
    if (!stepped) co_return std::unexpected(std::move(stepped).error());
    async::UpgradeRequired upgrade = async::skip_connect_begin(connector);
    token.emplace(async::mark_as_upgraded(std::move(upgrade), connector));
  }

  ConnectorResult<connector::ConnectionResult> result = co_await async::connect_finalize(
      std::move(*token), std::move(connector), framed, network, config.destination.server_name(),
      std::move(answer->server_public_key), config.kerberos);
  if (!result) co_return std::unexpected(std::move(result).error());
  co_return EstablishedConnection{std::move(*result), framed_for_session(std::move(framed)), UdpTunnel{}};
}

}  // namespace

// Three outcomes: a known length gives a match, too few bytes give an empty optional so that the
// reader fetches more and asks again, and anything else fails.
core::DecodeResult<std::optional<pdu::HintMatch>> RDStillwayHint::find_size(core::Bytes bytes) const {
  const rdstillway::DetectionResult detected = RDStillwayPdu::detect(bytes);
  if (const auto* found = std::get_if<rdstillway::DetectionResult::Detected>(&detected.value)) {
    // The limit itself is still allowed: 1048576 bytes pass and 1048577 fail. The length is the
    // one the peer announces, so it is checked before the reader is told to collect that much.
    if (found->total_length > kMaxRdstillwayResponse)
      return core::fail(core::other_err<core::DecodeError>("RDStillwayHint", "response too large"));
    return pdu::HintMatch{true, found->total_length};
  }
  if (std::holds_alternative<rdstillway::DetectionResult::NotEnoughBytes>(detected.value))
    return std::optional<pdu::HintMatch>();
  return core::fail(core::other_err<core::DecodeError>("RDStillwayHint", "detection failed"));
}

// Leaves the connector waiting for the server's confirm, so it can be called once per connector; a
// second call fails the state check.
ConnectorResult<RDStillwayPdu> build_ordinary_rdstillway_request(connector::ClientConnector& connector,
                                                                 core::WriteBuf& output, std::string destination,
                                                                 const auth::SecretString& proxy_token) {
  if (!connector.connector_state().is<connector::client_state::ConnectionInitiationSendRequest>())
    return std::unexpected(ConnectorErrorExt::general("invalid connector state (send request)"));
  ConnectorResult<connector::Written> written = connector.step_no_input(output);
  if (!written) return std::unexpected(std::move(written).error());
  // The bytes are taken from the front of the buffer, so the caller passes an empty one, as
  // connect_unlimited does. A step that reports no size gives an empty range.
  const core::Bytes bytes = output.filled().first(written->size().value_or(0));
  auto request = RDStillwayPdu::new_request(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                            std::move(destination), proxy_token, std::nullopt);
  if (!request) return std::unexpected(ConnectorErrorExt::custom("new RDStillway request", std::move(request).error()));
  return std::move(*request);
}

asio::awaitable<ConnectorResult<EstablishedConnection>> connect_rdstillway_transport(
    const Config& config, const Transport::RDStillway& rdstillway, const RdpInputSender& input,
    CliprdrBackendFactory* cliprdr_factory, RdpdrBackendFactory* rdpdr_factory,
    const std::optional<pdu::ServerAutoReconnect>& auto_reconnect_cookie,
    std::chrono::steady_clock::duration time_limit) {
  // The limit covers everything from name resolution to the last PDU as one span, not each step
  // separately. The inner coroutine takes its arguments by reference and is awaited right here,
  // which keeps them alive while it runs.
  co_return co_await async::within_time_limit(
      connect_unlimited(config, rdstillway, input, cliprdr_factory, rdpdr_factory, auto_reconnect_cookie), time_limit);
}

}  // namespace tessel::client
