#include "tessel/mstsgu/packet_io/transport_factory.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tessel::mstsgu {

std::string new_connection_id() {
  boost::uuids::random_generator generate;
  return "{" + boost::uuids::to_string(generate()) + "}";
}

TransportFactory network_transport_factory(GwConnectTarget target, GatewayTransportSettings settings) {
  return [target = std::move(target), settings = std::move(settings)]() {
    return open_gateway_transport(target, settings);
  };
}

boost::asio::awaitable<GwResult<OpenedTransport>> open_gateway_transport(GwConnectTarget, GatewayTransportSettings) {
  co_return std::unexpected(GwError(ctx::connect, {GwErrorKind::UnsupportedFeature{}}));
}

}  // namespace tessel::mstsgu
