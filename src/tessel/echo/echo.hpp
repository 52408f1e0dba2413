// The "ECHO" dynamic channel: the server sends arbitrary bytes and the client sends the same bytes
// back, so that the server can measure the round trip over dynamic channels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/dvc/dvc.hpp"

namespace tessel::echo {

// The bytes sent back: the whole payload of one request, unchanged.
struct EchoResponsePdu {
  std::vector<std::uint8_t> payload;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "ECHO_RESPONSE_PDU"; }
  std::size_t size() const { return payload.size(); }
};

class EchoClient final : public dvc::DvcProcessor {
 public:
  static constexpr const char* kChannelName = "ECHO";

  std::string channel_name() const override { return kChannelName; }
  pdu::PduResult<dvc::DvcMessages> start(std::uint32_t) override { return dvc::DvcMessages{}; }
  // Answers every request with a copy of it; never fails.
  pdu::PduResult<dvc::DvcMessages> process(std::uint32_t channel_id, core::Bytes payload) override;
};

}  // namespace tessel::echo
