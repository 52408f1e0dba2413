// The server side of the connection sequence: the input is a server byte stream, cut into frames
// by the frame splitter and fed to a connector as a server would, while every frame is also read
// by each server-to-client decoder the connector uses, whatever its state.
// Seeds: tests/data/captures
#include <cstddef>
#include <cstdint>

#include "tessel/connector/connection.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/pdu.hpp"
#include "tessel/pdu/rdp/capability_sets.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/pdu/rdp/server_error_info.hpp"
#include "tessel/pdu/rdp/server_license/license_pdu.hpp"
#include "tessel/pdu/x224.hpp"

namespace {

using namespace tessel;

template <class T>
void try_decode(core::Bytes bytes) {
  core::ReadCursor c(bytes);
  (void)T::decode(c);
}

// Every decoder a server frame may meet on its way through the connector.
void decode_everything(core::Bytes frame) {
  try_decode<pdu::X224<pdu::ConnectionConfirm>>(frame);
  try_decode<pdu::X224<pdu::McsMessage>>(frame);
  {
    core::ReadCursor c(frame);
    if (auto data = pdu::X224<pdu::X224Data>::decode(c)) try_decode<pdu::ConnectResponse>(data->body.data.bytes());
  }
  auto indication = pdu::decode_send_data_indication(frame);
  if (!indication) return;
  (void)pdu::decode_io_channel(*indication);
  (void)pdu::decode_share_control(*indication);
  const core::Bytes user_data = indication->user_data.bytes();
  try_decode<pdu::LicensePdu>(user_data);
  try_decode<pdu::ServerSetErrorInfoPdu>(user_data);
  try_decode<pdu::ServerDemandActive>(user_data);
}

bool picks_standard_security(core::Bytes stream) {
  core::ReadCursor c(stream);
  auto confirm = pdu::X224<pdu::ConnectionConfirm>::decode(c);
  if (!confirm) return false;
  const auto* response = std::get_if<pdu::ConnectionConfirm::Response>(&confirm->body.value);
  return response != nullptr && response->protocol.bits == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  connector::Config config;
  config.desktop_size = {1024, 768};
  // A client configured for the protocol the server picks (standard security or TLS, taken as
  // upgraded), so that the sequence goes on past the confirm.
  config.enable_tls = !picks_standard_security(core::Bytes(data, size));
  config.enable_standard_rdp_security = !config.enable_tls;
  // Standard security sends no password: the captured servers do not encrypt.
  config.credentials.value = connector::UsernamePassword{"user", config.enable_tls ? "password" : ""};
  connector::ClientConnector connector(config, connector::SocketAddress::v4({127, 0, 0, 1}, 40000));

  core::Bytes stream(data, size);
  bool connector_alive = true;
  for (int guard = 0; guard < 4096 && !stream.empty(); ++guard) {
    if (connector_alive && connector.should_perform_security_upgrade()) {
      connector.mark_security_upgrade_as_done();
      continue;
    }
    core::WriteBuf out;
    if (connector_alive && connector.next_pdu_hint() == nullptr && !connector.state().is_terminal()) {
      connector_alive = connector.step_no_input(out).has_value();
      continue;
    }
    auto info = pdu::find_size(stream);
    if (!info || !*info || (*info)->length == 0 || (*info)->length > stream.size()) break;
    const core::Bytes frame = stream.first((*info)->length);
    stream = stream.subspan((*info)->length);
    decode_everything(frame);
    if (connector_alive && !connector.state().is_terminal()) {
      if (const pdu::PduHint* hint = connector.next_pdu_hint()) (void)hint->find_size(frame);
      connector_alive = connector.step(frame, 0, out).has_value();
    }
  }
  return 0;
}
