#include "tessel/mstsgu/packet_io/transport_open.hpp"

namespace tessel::mstsgu {

boost::asio::awaitable<GwResult<OpenedTransport>> open_transport_with_out_stream(GatewayConnection,
                                                                                 TransportRequest,
                                                                                 SecondConnectionOpener) {
  co_return std::unexpected(GwError(ctx::rdg_out_data, {GwErrorKind::UnsupportedFeature{}}));
}

boost::asio::awaitable<GwResult<PacketIo>> open_in_channel(GatewayConnection, const TransportRequest&, bool,
                                                           DualHttpOut) {
  co_return std::unexpected(GwError(ctx::rdg_in_data, {GwErrorKind::UnsupportedFeature{}}));
}

}  // namespace tessel::mstsgu
