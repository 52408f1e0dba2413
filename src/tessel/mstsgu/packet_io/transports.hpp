// The two transports' constructors, for the transport opening (internal to the packet transports).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <memory>

#include "tessel/mstsgu/http_auth/rdg_request.hpp"
#include "tessel/mstsgu/packet_io/gateway_io.hpp"
#include "tessel/mstsgu/packet_io/out_body.hpp"
#include "tessel/mstsgu/packet_io/packet_io.hpp"

namespace tessel::mstsgu::detail {

// The WebSocket transport over a connection the gateway upgraded (bytes read beyond the 101
// already put in front). Errors: Custom "websocket upgrade connection lost" when the WebSocket
// layer cannot be taken up (not expected: nothing goes over the wire).
boost::asio::awaitable<GwResult<PacketIo>> websocket_packet_io(GatewayIo upgraded, std::string host);

// The dual HTTP transport: the OUT body after the seed, and the IN connection after its
// authentication rounds, with the head of the data request to send.
PacketIo dual_http_packet_io(std::unique_ptr<OutBody> out, GatewayIo in_io, boost::beast::flat_buffer in_buffer,
                             http::request_header<> data_request);

}  // namespace tessel::mstsgu::detail
