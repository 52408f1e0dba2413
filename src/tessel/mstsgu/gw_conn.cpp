/*
 * Moves packets between a `PacketIo` and a `TunnelSequence`: the sequence decides what to send and
 * when a stage is over, and the connection carries its bytes out and the answers back in. `run`
 * takes the stages in order, and each is the same loop, `exchange_while`, waiting on another
 * stage. Failures travel as error values, and the first one ends the run. Progress is kept in
 * `sequence_`, so a step called while the sequence is in another stage sends and reads nothing.
 */
#include "tessel/mstsgu/gw_conn.hpp"

#include "tessel/mstsgu/http_auth/provider.hpp"

namespace tessel::mstsgu {

namespace asio = boost::asio;

namespace {

TunnelSequenceParams sequence_params(const std::string& client_name, const GwConnectTarget& target, std::uint16_t port,
                                     bool extended_auth_offered, TunnelRunOptions options) {
  TunnelSequenceParams params;
  params.client_name = client_name;
  params.server = target.server;
  params.port = port;
  params.extended_auth_offered = extended_auth_offered;
  params.reauth_context = options.reauth_context;
  params.consent = std::move(options.consent);
  params.decline_without_callback = options.decline_without_callback;
  if (extended_auth_offered) {
    // The closure owns its provider and copies of the credentials. It is mutable so that a
    // provider made on the first call is kept for later ones.
    params.new_extended_auth = [provider = std::move(options.provider), user = target.gw_user,
                                password = target.gw_pass]() mutable {
      if (!provider) provider = make_auth_provider(ProviderSettings{});
      return GatewayHttpAuth::new_extended_auth_ntlm(provider, user, password);
    };
  }
  return params;
}

}  // namespace

GwConn::GwConn(std::string client_name, GwConnectTarget target, PacketIo io, std::uint16_t port,
               bool extended_auth_offered, TunnelRunOptions options)
    : client_name_(std::move(client_name)),
      target_(std::move(target)),
      io_(std::move(io)),
      port_(port),
      sequence_(sequence_params(client_name_, target_, port_, extended_auth_offered, std::move(options))) {}

asio::awaitable<GwResult<void>> GwConn::send_packet(core::Bytes packet) { co_return co_await io_.send_bytes(packet); }

asio::awaitable<GwResult<ReadPacket>> GwConn::read_packet() {
  auto buffer = co_await io_.read_packet_buf();
  if (!buffer) co_return std::unexpected(std::move(buffer).error());
  // An empty optional is the end of the stream, distinct from a transport error.
  if (!*buffer) co_return std::unexpected(GwError(ctx::stream_closed, {GwErrorKind::Connect{}}));
  core::ReadCursor cursor(**buffer);
  auto header = PktHdr::decode(cursor);
  if (!header) co_return std::unexpected(GwError(ctx::pkt_hdr, {GwErrorKind::Decode{}}));
  // The header's length counts the header too, so it must equal the whole buffer.
  if (header->length != (*buffer)->size()) {
    co_return std::unexpected(GwError(ctx::read_packet, {GwErrorKind::PacketEof{}}));
  }
  co_return ReadPacket{*header, std::move(**buffer)};
}

asio::awaitable<GwResult<void>> GwConn::exchange_while(TunnelSequence::Stage stage) {
  while (sequence_.stage() == stage) {
    if (auto packet = sequence_.take_outgoing()) {
      auto sent = co_await send_packet(*packet);
      if (!sent) co_return sent;
    }
    auto answer = co_await read_packet();
    if (!answer) co_return std::unexpected(std::move(answer).error());
    auto fed = sequence_.receive(answer->header, answer->body());
    // `body()` is a view into these bytes, so they go back only after `receive`, and before the
    // error check so that a refused answer returns its buffer too.
    io_.recycle(std::move(answer->bytes));
    if (!fed) co_return fed;
  }
  co_return GwResult<void>{};
}

asio::awaitable<GwResult<void>> GwConn::handshake() {
  co_return co_await exchange_while(TunnelSequence::Stage::Handshake);
}

asio::awaitable<GwResult<void>> GwConn::extended_auth_sspi_ntlm() {
  co_return co_await exchange_while(TunnelSequence::Stage::ExtendedAuth);
}

asio::awaitable<GwResult<void>> GwConn::tunnel() { co_return co_await exchange_while(TunnelSequence::Stage::Tunnel); }

asio::awaitable<GwResult<TunnelAuthRespPkt>> GwConn::tunnel_auth() {
  auto done = co_await exchange_while(TunnelSequence::Stage::TunnelAuth);
  if (!done) co_return std::unexpected(std::move(done).error());
  // Needs the sequence to hold a response, so the earlier steps must have run.
  co_return *sequence_.tunnel_auth_response();
}

asio::awaitable<GwResult<void>> GwConn::channel() { co_return co_await exchange_while(TunnelSequence::Stage::Channel); }

asio::awaitable<GwResult<TunnelAuthRespPkt>> GwConn::run() {
  if (auto r = co_await handshake(); !r) co_return std::unexpected(std::move(r).error());
  if (auto r = co_await extended_auth_sspi_ntlm(); !r) co_return std::unexpected(std::move(r).error());
  if (auto r = co_await tunnel(); !r) co_return std::unexpected(std::move(r).error());
  auto authorised = co_await tunnel_auth();
  if (!authorised) co_return authorised;
  if (auto r = co_await channel(); !r) co_return std::unexpected(std::move(r).error());
  // The authorisation is returned only once the channel is open as well.
  co_return authorised;
}

}  // namespace tessel::mstsgu
