/*
 * Turns an authenticated connection into a packet transport. The stream, the buffer Beast reads
 * into and, for a body still being read, its parser travel together, since bytes already received
 * may sit in the buffer and not in the stream. The IN side reuses the request's cookie jar and
 * connection id and the authentication outcome of the OUT side. Failures return at once, and the
 * connections held by the coroutine go with it.
 */
#include "tessel/mstsgu/packet_io/transport_open.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "tessel/async/io_error.hpp"
#include "tessel/mstsgu/packet_io/transports.hpp"

namespace tessel::mstsgu {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using async::IoError;

// Completions return their error code in a tuple instead of throwing, so each step can turn it
// into its own error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Called once for each connection: the provider is made from that connection's bindings and must
// not be shared with the other.
RdgAuth auth_for(const TransportRequest& request, const GatewayConnection& connection) {
  return RdgAuth{request.make_provider(connection.channel_bindings), request.trust, request.target_name};
}

// The result points at the credentials inside `request`, so the request must stay in place as long
// as the params are used.
RdgRequestParams params_for(const TransportRequest& request, const char* method, bool upgrade) {
  return RdgRequestParams{method, request.host, request.connection_id, &request.credentials, upgrade};
}

// Skips the seed: the first 10 body bytes, however the body's chunks split them. A body that ends
// sooner leaves nothing to read; that is not an error here.
asio::awaitable<GwResult<void>> skip_seed(detail::OutBody& body) {
  std::array<std::uint8_t, kOutSeedSize> seed{};
  std::size_t skipped = 0;
  // Each read has room only for what the seed still lacks, so no packet byte is swallowed. With
  // chunks of 4 and 8 bytes, the reads take 4 and then 6, and 2 stay in the body.
  while (skipped < kOutSeedSize && !body.done()) {
    auto [ec, n] = co_await body.read_some(core::MutBytes(seed.data() + skipped, kOutSeedSize - skipped));
    skipped += n;
    if (ec) co_return std::unexpected(GwErrorExt::custom(ctx::read_rdg_out_seed, IoError::from_code(ec)));
  }
  co_return GwResult<void>{};
}

}  // namespace

asio::awaitable<GwResult<OpenedTransport>> open_transport_with_out_stream(GatewayConnection first,
                                                                          TransportRequest request,
                                                                          SecondConnectionOpener open_second) {
  beast::flat_buffer buffer;
  // `params` points into `request` from here on; that is why the request is later lent to the IN
  // step and not moved.
  const RdgRequestParams params = params_for(request, "RDG_OUT_DATA", true);
  auto response =
      co_await authenticated_rdg_request(first.io, buffer, params, *request.cookies, auth_for(request, first),
                                         ExtendedAuthSetting::WhenOffered, request.limits);
  if (!response) co_return std::unexpected(std::move(response).error());
  // Copied out now, before the branches below move parts of `first` and `response` away.
  const bool extended = response->extended_auth;
  const asio::ip::tcp::endpoint local_address = first.local_address;
  const unsigned status = response->head().result_int();

  if (status == 101) {
    // What Beast read beyond the 101 is the gateway's first WebSocket bytes: it goes first.
    const auto leftover = buffer.data();
    // A copy, since `leftover` only views `buffer`, which ends with this coroutine. With nothing
    // read ahead the prefix is empty.
    std::vector<std::uint8_t> prefix(static_cast<const std::uint8_t*>(leftover.data()),
                                     static_cast<const std::uint8_t*>(leftover.data()) + leftover.size());
    GatewayIo upgraded = buffered_gateway_stream(std::move(prefix), std::move(first.io));
    auto io = co_await detail::websocket_packet_io(std::move(upgraded), request.host);
    if (!io) co_return std::unexpected(std::move(io).error());
    co_return OpenedTransport{std::move(*io), extended, local_address};
  }

  if (status == 200) {
    // Body bytes may already be in `buffer`, and the parser knows how far into the body they
    // reach, so all three move together.
    auto body = std::make_unique<detail::OutBody>(std::move(first.io), std::move(buffer), std::move(response->parser));
    // Done before the second connection is opened, so a failed read here costs no further
    // connection.
    if (auto seeded = co_await skip_seed(*body); !seeded) co_return std::unexpected(std::move(seeded).error());
    auto second = co_await open_second();
    if (!second) co_return std::unexpected(std::move(second).error());
    DualHttpOut out{std::move(body)};
    // `request` is lent by reference, which holds because this coroutine's frame outlives the
    // awaited call. The OUT body moves in, so a failure there releases the first connection too.
    auto io = co_await open_in_channel(std::move(*second), request, extended, std::move(out));
    if (!io) co_return std::unexpected(std::move(io).error());
    co_return OpenedTransport{std::move(*io), extended, local_address};
  }

  // The body is read away before the status is reported; if that fails, the caller gets the drain
  // error and not the status.
  if (auto drained =
          co_await drain_response_body(first.io, buffer, *response->parser, ctx::drain_rdg_out_response_body);
      !drained)
    co_return std::unexpected(std::move(drained).error());
  co_return std::unexpected(GwError(ctx::rdg_out_data, {GwErrorKind::HttpStatus{static_cast<std::uint16_t>(status)}}));
}

asio::awaitable<GwResult<PacketIo>> open_in_channel(GatewayConnection second, const TransportRequest& request,
                                                    bool extended_auth, DualHttpOut out) {
  beast::flat_buffer buffer;
  const RdgRequestParams params = params_for(request, "RDG_IN_DATA", false);
  // Yes or No, no longer WhenOffered: the OUT rounds have settled the question, and both channels
  // must agree.
  auto response = co_await authenticated_rdg_request(
      second.io, buffer, params, *request.cookies, auth_for(request, second),
      extended_auth ? ExtendedAuthSetting::Yes : ExtendedAuthSetting::No, request.limits);
  if (!response) co_return std::unexpected(std::move(response).error());
  const unsigned status = response->head().result_int();
  if (status != 200) {
    if (auto drained =
            co_await drain_response_body(second.io, buffer, *response->parser, ctx::drain_rdg_in_response_body);
        !drained)
      co_return std::unexpected(std::move(drained).error());
    co_return std::unexpected(GwError(ctx::rdg_in_data, {GwErrorKind::HttpStatus{static_cast<std::uint16_t>(status)}}));
  }
  // Needed on success too: what remains of this response would otherwise stand before the
  // gateway's next response on the same connection.
  if (auto drained =
          co_await drain_response_body(second.io, buffer, *response->parser, ctx::drain_rdg_in_authentication_body);
      !drained)
    co_return std::unexpected(std::move(drained).error());

  // Built after the rounds, so that it carries the cookies the jar holds by now. Nothing is sent
  // here; the transport gets the head to send.
  auto head = build_rdg_request(params, std::nullopt, false, *request.cookies, true);
  if (!head) co_return std::unexpected(std::move(head).error());
  // `buffer` goes along with the stream, as it may hold bytes read beyond the drained response.
  co_return detail::dual_http_packet_io(std::move(out.body), std::move(second.io), std::move(buffer), std::move(*head));
}

}  // namespace tessel::mstsgu
