/*
 * Copies a request's payload into a reply that owns its bytes, and checks that the cursor has room
 * for the whole reply before writing it unchanged.
 */
#include "tessel/echo/echo.hpp"

#include <spdlog/spdlog.h>

namespace tessel::echo {

core::EncodeResult<void> EchoResponsePdu::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("EchoResponsePdu::encode", cursor, size()));
  cursor.write_slice(payload);
  return {};
}

pdu::PduResult<dvc::DvcMessages> EchoClient::process(std::uint32_t, core::Bytes payload) {
  spdlog::debug("Received ECHO request size={}", payload.size());
  return dvc::dvc_messages(EchoResponsePdu{{payload.begin(), payload.end()}});
}

}  // namespace tessel::echo
